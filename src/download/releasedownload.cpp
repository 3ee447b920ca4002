/*
 * Fetches release archives over FTP, or takes one by its path, and leaves each as an unpacked
 * folder in the release folder. run() handles the names one by one: when release keys are set,
 * downloadSigned() fetches the signature and then the archive, installSigned() checks them, and
 * stageAndSwap() unpacks aside and exchanges the folders; with no key set the archive is unpacked
 * straight in place. unpack() stages a local archive in both cases. readKeysForRun() must come
 * before the code that uses m_keys, and plan(), run() and unpack() hold the update lock to their
 * end. Outcomes gather in the DownloadResult, while live progress goes to m_report, which may be
 * null.
 */
#include "download/releasedownload.h"
#include "core/common/jobreport.h"

#include "core/common/appvalues.h"
#include "core/common/errorlog.h"
#include "core/release/checktexts.h"
#include "download/cgunzipfiles.h"
#include "download/extractasker.h"
#include "download/ftpsettings.h"
#include "platform/apperror.h"
#include "platform/digest.h"
#include "platform/fileops.h"
#include "platform/ftpclient.h"
#include "platform/unzipengine.h"
#include "platform/updatelock.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>

#include <algorithm>
#include <mutex>

// There is no default label, so a compiler can warn when a new kind has no name here; a value
// outside the list gives a null string.
QString DownloadStep::kindName(Kind kind)
{
    switch (kind) {
    case Kind::Name:
        return QStringLiteral("name");
    case Kind::Download:
        return QStringLiteral("download");
    case Kind::Unzip:
        return QStringLiteral("unzip");
    case Kind::Remove:
        return QStringLiteral("remove");
    case Kind::Check:
        return QStringLiteral("check");
    }
    return {};
}

namespace {

using Kind = DownloadStep::Kind;

// A fresh DownloadStep already stands for success, so only the kind has to be set.
DownloadStep done(Kind kind)
{
    DownloadStep step;
    step.kind = kind;
    return step;
}

// A failure carries either the engine's status or an error number. When the engine returns 3,
// status is 3 and errorNumber 0, and the log says "status 3"; after an AppError status stays 0 and
// the log gives the error number instead.
DownloadStep failed(Kind kind, int32_t errorNumber, const QString& message, int32_t status = 0)
{
    DownloadStep step;
    step.kind = kind;
    step.ok = false;
    step.status = status;
    step.errorNumber = errorNumber;
    step.message = message;
    return step;
}

// Passes the extraction engine's progress on to the report. One extraction at a
// time; the engine's writers call in from several threads.
class ExtractionProgress
{
public:
    // The state is filled before the hook is set, because the engine may call the hook from then
    // on. Without a report nothing is set up, and the destructor recognizes this by the null
    // report.
    ExtractionProgress(ReleaseDownload::Report* report, const QString& name)
    {
        if (!report)
            return;
        State& s = state();
        s.report = report;
        s.name = name;
        s.total = 0;
        s.written = 0;
        s.shown = -1;
        UnzipEngine::setProgressHook(&s_hook);
    }
    // Takes the hook away first; the lock then waits for a writer still inside a report before the
    // pointer is cleared. The last count is sent here if full progress was never shown: 400 of 500
    // bytes is reported as it is, while 300 bytes with no planned total become 300 of 300.
    ~ExtractionProgress()
    {
        State& s = state();
        if (!s.report)
            return;
        UnzipEngine::setProgressHook(nullptr);
        const std::lock_guard lock(s.reporting);
        const qint64 written = qint64(s.written.load());
        if (written > 0 && s.shown < 1000)
            s.report->extractProgress(s.name, written, qMax<qint64>(written, qint64(s.total.load())));
        s.report = nullptr;
    }
    ExtractionProgress(const ExtractionProgress&) = delete;
    ExtractionProgress& operator=(const ExtractionProgress&) = delete;

private:
    // The hook's functions are static and receive only a number, so what they need has to live in
    // one shared place. The two counters are atomic so that writers can add without waiting; shown
    // is read and changed by them only under the mutex.
    struct State
    {
        ReleaseDownload::Report* report = nullptr;
        QString name;
        std::atomic<uint64_t> total{0};
        std::atomic<uint64_t> written{0};
        int shown = -1; // thousandths last reported, under reporting
        std::mutex reporting;
    };
    static State& state()
    {
        static State s;
        return s;
    }
    // Called with the size of the whole extraction before progress can be worked out. Setting
    // shown to 0 records that zero was reported, so the next report needs at least one full
    // thousandth.
    static void planned(uint64_t total)
    {
        State& s = state();
        s.total = total;
        const std::lock_guard lock(s.reporting);
        s.shown = 0;
        s.report->extractProgress(s.name, 0, qint64(total));
    }
    // fetch_add gives the count before the addition, so adding bytes again yields this call's own
    // running total, whatever other threads add meanwhile. With 2000 planned and 500 written, 250
    // more make 750, which is 375 thousandths. A total of 0 returns early, as there is nothing to
    // divide by.
    static void written(uint64_t bytes)
    {
        State& s = state();
        const uint64_t done = s.written.fetch_add(bytes) + bytes;
        const uint64_t total = s.total.load();
        if (total == 0)
            return;
        const int thousandths = done >= total ? 1000 : int(done * 1000 / total);
        // A writer that finds another one reporting leaves the next step to it.
        std::unique_lock lock(s.reporting, std::try_to_lock);
        // A thread can get the lock after another one with a higher count. Its lower value is
        // dropped, so that 375 arriving after 380 does not move the display backwards; equal
        // values are dropped too, which limits the reports to about a thousand per extraction.
        if (!lock.owns_lock() || thousandths <= s.shown)
            return;
        s.shown = thousandths;
        s.report->extractProgress(s.name, qint64(std::min(done, total)), qint64(total));
    }
    static constexpr UnzipEngine::ProgressHook s_hook{&planned, &written};
};

} // namespace

// The keys of one run. readKeysForRun() makes a new object each time, so no key or error of an
// earlier run stays behind.
struct ReleaseDownload::Keys
{
    ReleaseSignature::TrustedKeys trusted;
};

void ReleaseDownload::Report::progress(const QString&) {}

// A report that does not override this keeps the existing file and is asked again for the next
// one, whereas Cancel would settle all further files of the extraction.
ExtractAsker::Answer ReleaseDownload::Report::askReplace(const QString&)
{
    return Answer::No;
}

// Empty means that no password is given, the same as when no asker is set.
QString ReleaseDownload::Report::askPassword()
{
    return {};
}

void ReleaseDownload::Report::transferProgress(const QString&, qint64, qint64) {}

void ReleaseDownload::Report::extractProgress(const QString&, qint64, qint64) {}

void ReleaseDownload::Report::error(const QString&, const AppError&) {}

// The callback captures this object, so the client must outlive it and the object must not move
// while the callback is set. The callback is also the way a stop request gets into a running
// transfer.
ReleaseDownload::ReleaseDownload(FtpClient& client, Report* report)
    : m_client(client), m_report(report), m_folder(defaultFolder())
{
    m_client.setProgressCallback([this](qint64 received, qint64 total) { progress(received, total); });
}

// Without this the client would keep a callback into a destroyed object and call it in its next
// transfer.
ReleaseDownload::~ReleaseDownload()
{
    m_client.setProgressCallback({});
}

QString ReleaseDownload::defaultFolder()
{
    return FileOps::resolve(app().appFolder, QStringLiteral("PatchRelease"));
}

void ReleaseDownload::setTimeLimits(const FtpSettings& settings)
{
    m_client.setConnectTimeout(settings.connectTimeout);
    m_client.setStallTimeout(settings.stallTimeout);
    m_client.setMinimumSpeed(settings.minimumSpeed);
    m_client.setMinimumSpeedTime(settings.minimumSpeedTime);
}

// Ends an earlier session first, then sets address, login and TLS before connecting, since a
// connection is made with the settings it finds. The notice about the unchecked certificate goes
// out before the attempt, so it is seen even if connecting fails. An error goes on to the caller;
// a time limit is also written to the error log.
void ReleaseDownload::connect(const QString& host, const QString& userName, const QString& password,
                              const QString& remoteFolder)
{
    m_client.disconnect();
    m_client.setRemoteAddress(host);
    m_client.setUserName(userName);
    m_client.setPassword(password);
    const TlsSettings tls = readTlsSettings();
    applyTlsSettings(m_client, tls);
    if (!tls.check && m_report)
        m_report->progress(certificateNotCheckedLine());
    try {
        m_client.connect();
        // The slash makes the path start at the server's root; an empty remoteFolder gives "/"
        // itself.
        m_client.setRemoteDirectory(QStringLiteral("/") + remoteFolder);
    } catch (const AppError& e) {
        if (e.number() == FtpClient::TimeLimitError)
            logTimeLimit(e);
        throw;
    }
}

// onEntry hears of each name while the listing is still being read. If the listing then fails, the
// caller gets the exception and no list, although onEntry has already seen some entries.
QStringList ReleaseDownload::list(const std::function<void(const QString&, uint32_t)>& onEntry)
{
    QStringList names;
    try {
        m_client.list(QStringLiteral("*.zip"), [&](const QString& name, uint32_t attributes) {
            names << name;
            if (onEntry)
                onEntry(name, attributes);
        });
    } catch (const AppError& e) {
        if (e.number() == FtpClient::TimeLimitError)
            logTimeLimit(e);
        throw;
    }
    return names;
}

void ReleaseDownload::makeFolder() const
{
    if (!QFileInfo(m_folder).isDir())
        FileOps::makePath(m_folder);
}

// Must run under the update lock, because it removes temporary files of any writer, including
// those another run would still be using. A release whose exchange was cut short is put back and
// named in the log. An error while doing so is reported, and the run goes on.
void ReleaseDownload::removeLeftovers(DownloadResult& result)
{
    if (!QFileInfo(m_folder).isDir())
        return;
    try {
        for (const QString& name : FileOps::removeStagingLeftovers(m_folder))
            log(result,
                QStringLiteral("Release put back whole [%1]: its replacement was cut short").arg(name));
    } catch (const AppError& e) {
        if (m_report)
            m_report->error(Routine::DownloadFiles, e);
    }
    FileOps::removeLeftoverTemps(m_folder, FileOps::Writers::Any);
}

// Adds the outcome before the name is judged, so a refused name still appears in the result, with
// one failed step, and null is returned. The pointer leads into result.archives and holds only
// until the next outcome is added, which may move the list; callers use it within one pass of
// their loop.
ArchiveOutcome* ReleaseDownload::takeName(DownloadResult& result, const QString& name)
{
    ArchiveOutcome& archive = result.archives.emplaceBack();
    archive.name = name;
    // The name comes from the server and becomes part of a local path.
    if (!FtpClient::isPlainFileName(name)) {
        archive.steps.append(failed(Kind::Name, AppError::BadInput, QStringLiteral("not a plain file name")));
        log(result, QStringLiteral("Download failed [%1]: not a plain file name").arg(name));
        return nullptr;
    }
    archive.localFile = FileOps::resolve(m_folder, name);
    return &archive;
}

// Tells what run() would fetch without asking the server, so a name that the server does not hold
// is listed as well. It takes the same lock as run() and is therefore refused in the same
// situation. Accepted names get an outcome without steps.
DownloadResult ReleaseDownload::plan(const QStringList& names)
{
    DownloadResult result;
    const UpdateLock lock(app().appFolder);
    if (!lock.held()) {
        result.refusal = lock.refusal();
        return result;
    }
    const bool checked = readKeysForRun(result);
    for (const QString& name : names) {
        ArchiveOutcome* archive = takeName(result, name);
        if (!archive)
            continue;
        // One arg() call fills both marks: A.zip gives "Would download [A.zip] with its signature
        // A.zip.sig".
        log(result, checked ? QStringLiteral("Would download [%1] with its signature %1.sig").arg(name)
                            : QStringLiteral("Would download [%1]").arg(name));
    }
    return result;
}

DownloadResult ReleaseDownload::run(const QStringList& names)
{
    DownloadResult result;
    // Unpacking changes the application folder: one update of it at a time, held to the end.
    const UpdateLock lock(app().appFolder);
    if (!lock.held()) {
        result.refusal = lock.refusal();
        return result;
    }
    // Held: whatever an earlier run left here is no one's now.
    removeLeftovers(result);
    const bool checked = readKeysForRun(result);
    for (const QString& name : names) {
        // Looked at between two archives; during a transfer progress() ends the work by throwing.
        // Names not reached get no outcome, and those finished before stay counted.
        if (m_stopRequested)
            break;
        ArchiveOutcome* taken = takeName(result, name);
        if (!taken)
            continue;
        ArchiveOutcome& archive = *taken;
        // downloadSigned() records its own steps and raises the count itself, so the rest of this
        // pass is only for runs without keys.
        if (checked) {
            downloadSigned(result, archive);
            continue;
        }

        log(result, QStringLiteral("Downloading File [%1]...").arg(name));
        try {
            m_client.setRemoteFile(name);
            m_client.setLocalFile(archive.localFile);
            // The client's callback passes byte counts only, so progress() takes the name from
            // here. It is cleared on success and on failure, so that later traffic is not reported
            // under this archive's name.
            m_inTransfer = name;
            if (m_report)
                m_report->transferProgress(name, 0, -1);
            m_client.download();
            m_inTransfer.clear();
            archive.bytes = QFileInfo(archive.localFile).size();
            if (m_report)
                m_report->transferProgress(name, archive.bytes, archive.bytes);
            archive.steps.append(done(Kind::Download));
        } catch (const AppError& e) {
            m_inTransfer.clear();
            archive.steps.append(failed(Kind::Download, e.number(), e.message()));
            log(result, QStringLiteral("Download failed [%1]: %2").arg(name, e.message()));
            if (e.number() == FtpClient::TimeLimitError)
                logTimeLimit(e);
            continue;
        }

        log(result, QStringLiteral("Unziping File [%1]...").arg(name));
        // Without keys the archive is extracted directly over the release folder, not through
        // stageAndSwap(). The extraction's own overwrite options decide about files that exist
        // already.
        const DownloadStep unzip = Zip_UnzipFile(archive.localFile, m_folder + u'/');
        archive.steps.append(unzip);
        if (!unzip.ok) {
            // Kept for a look at what arrived; not counted as downloaded.
            const QString why = unzip.status != 0 ? QStringLiteral("status %1").arg(unzip.status)
                                                  : QStringLiteral("error %1").arg(unzip.errorNumber);
            log(result, QStringLiteral("Unzip failed [%1] (%2)").arg(name, why));
            continue;
        }

        log(result, QStringLiteral("Removing File [%1]...").arg(name));
        QFile file(archive.localFile);
        // Asked before removing, because on Unix-like systems deleting depends on the rights of
        // the directory and remove() would take a read-only file away without complaint.
        if (FileOps::isReadOnly(archive.localFile)) {
            archive.steps.append(
                failed(Kind::Remove, AppError::ReadOnlyTarget, QStringLiteral("the file is read-only")));
            log(result, QStringLiteral("Remove failed [%1]: the file is read-only").arg(name));
        } else if (!file.remove()) {
            archive.steps.append(failed(Kind::Remove, AppError::FileWrite, file.errorString()));
            log(result, QStringLiteral("Remove failed [%1]: %2").arg(name, file.errorString()));
        } else {
            archive.steps.append(done(Kind::Remove));
        }
        // Reached even when the archive could not be removed: the release is unpacked by then, and
        // the failed Remove step tells the rest. Only a failed download or extraction keeps an
        // archive from being counted.
        archive.counted = true;
        ++result.count;
    }
    if (m_stopRequested)
        log(result, QStringLiteral("Download stopped."));
    log(result, QString::number(result.count) + QStringLiteral(" File(s) downloaded"));
    return result;
}

// Holds the folder to the manifest from both sides. Each file found is passed on, so one the
// manifest does not list is refused, and the callback answers true for every manifest path, so a
// missing one is refused too. The folder must already hold its release.sig and bear the signed
// name. m_keys must be set.
void ReleaseDownload::checkUnpacked(const QString& folder) const
{
    QStringList files;
    const QDir dir(folder);
    namespace RS = ReleaseSignature;
    // Hidden and system entries are asked for as well; without these flags such a file would be
    // left out of the list and never compared.
    for (QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString rel = dir.relativeFilePath(it.next());
        // The signature file cannot list itself, so it is left out. The whole relative path is
        // compared: release.sig at the top is skipped, but sub/release.sig is checked like any
        // other file.
        if (rel.compare(QLatin1String(RS::kReleaseManifestName), Qt::CaseInsensitive) != 0)
            files.append(rel);
    }
    const RS::CheckResult check =
        RS::checkReleaseFolder(folder, files, m_keys->trusted, [](const QString&) { return true; });
    if (!check.ok())
        throw AppError(
            AppError::BadInput,
            QStringLiteral("The unpacked release differs from its signature: %1").arg(check.message));
}

// Turns both ways an extraction can fail into a step: a nonzero status brings the engine's printed
// text as message, an AppError brings its number and is also sent to the report's error(). It does
// not throw AppError, so callers only look at ok. A null report leaves the extraction without an
// asker.
DownloadStep ReleaseDownload::Zip_UnzipFile(const QString& zipFile, const QString& extractDir)
{
    // The extraction's questions go to the job's report, as every question of a job does.
    const ExtractAsker::Scope asking(m_report);
    const ExtractionProgress progress(m_report, QFileInfo(zipFile).fileName());
    try {
        CGUnzipFiles unzip;
        const int32_t status = unzip.Unzip(zipFile, extractDir);
        if (status == 0)
            return done(Kind::Unzip);
        return failed(Kind::Unzip, 0, unzip.GetLastMessage().trimmed(), status);
    } catch (const AppError& e) {
        if (m_report)
            m_report->error(Routine::ZipUnzipFile, e);
        return failed(Kind::Unzip, e.number(), e.message());
    }
}

void ReleaseDownload::log(DownloadResult& result, const QString& line)
{
    result.log << line;
    if (m_report)
        m_report->progress(line);
}

// Runs inside the client's calls. The count is reported before the stop is looked at, so the
// display shows the last bytes that arrived; outside a transfer the name passed on is empty.
void ReleaseDownload::progress(qint64 received, qint64 total)
{
    if (m_report)
        m_report->transferProgress(m_inTransfer, received, total);
    // Raised inside the client's callback, which ends the connect or transfer and removes what arrived.
    if (m_stopRequested)
        throw AppError(AppError::UserAbort, QStringLiteral("Stopped by the operator"));
}

// Called from catch blocks, some of which rethrow afterwards. An error from the log itself must
// not escape, or it would take the place of the one being handled.
void ReleaseDownload::logTimeLimit(const AppError& error)
{
    // A server that stalls or trickles is worth a line in the day's error log as well.
    try {
        ErrorLog::append(QStringLiteral("TRRCOPY"), Routine::DownloadFiles, QString::number(error.number()),
                         error.message());
    } catch (const AppError&) {
        // The window's list already holds the reason.
    }
}

// The answer chooses the way for the whole run: false means that no key is set and archives are
// taken unchecked, true that each needs a valid signature. Failing to read the keys counts as an
// invalid entry, not as having none, so a read error does not switch the checks off.
bool ReleaseDownload::readKeysForRun(DownloadResult& result)
{
    m_keys = std::make_unique<Keys>();
    try {
        m_keys->trusted = ReleaseSignature::readTrustedKeys();
    } catch (const AppError& e) {
        // Keys that cannot be read check every archive and pass none.
        m_keys->trusted.invalid << e.message();
    }
    if (!m_keys->trusted.isSet()) {
        log(result, ReleaseSignature::noReleaseKeyLine());
        return false;
    }
    // The endings follow the number: 1 gives "1 entry that is", 2 gives "2 entries that are".
    if (!m_keys->trusted.invalid.isEmpty())
        log(result,
            QStringLiteral("ReleaseKeys holds %1 entr%2 that %3 not a release key")
                .arg(m_keys->trusted.invalid.size())
                .arg(m_keys->trusted.invalid.size() == 1 ? QStringLiteral("y") : QStringLiteral("ies"))
                .arg(m_keys->trusted.invalid.size() == 1 ? QStringLiteral("is") : QStringLiteral("are")));
    return true;
}

// True means the file is at localFile. False has three meanings: the server has no such file, the
// file exceeds maxBytes, or the transfer failed. The first two are left to a caller that passed
// the matching pointer, and nothing is logged for them; otherwise the failed step and its log line
// are already written here.
bool ReleaseDownload::fetch(DownloadResult& result, ArchiveOutcome& archive, const QString& remoteName,
                            const QString& localFile, bool* notThere, qint64 maxBytes, bool* tooLarge)
{
    // Lifts the limit on every way out, so the bound set for a signature does not cut off the
    // archive fetched next through the same client.
    struct Bound
    {
        FtpClient& client;
        ~Bound() { client.setMaxDownloadBytes(0); }
    } bound{m_client};
    m_client.setMaxDownloadBytes(maxBytes);
    try {
        m_client.setRemoteFile(remoteName);
        m_client.setLocalFile(localFile);
        // The archive's name is shown for its signature too, so both transfers appear under one
        // entry.
        m_inTransfer = archive.name;
        if (m_report)
            m_report->transferProgress(archive.name, 0, -1);
        m_client.download();
        m_inTransfer.clear();
        const qint64 bytes = QFileInfo(localFile).size();
        if (m_report)
            m_report->transferProgress(archive.name, bytes, bytes);
        return true;
    } catch (const AppError& e) {
        m_inTransfer.clear();
        if (notThere && e.number() == FtpClient::FileNotFoundError) {
            *notThere = true;
            return false;
        }
        if (tooLarge && e.number() == FtpClient::FileTooLargeError) {
            *tooLarge = true;
            return false;
        }
        archive.steps.append(failed(Kind::Download, e.number(), e.message()));
        log(result, QStringLiteral("Download failed [%1]: %2").arg(remoteName, e.message()));
        if (e.number() == FtpClient::TimeLimitError)
            logTimeLimit(e);
        return false;
    }
}

namespace {

// Whether folder holds exactly the manifest's files, each with its size and bytes, and besides
// them at most the manifest text signature (as release.sig); an unreadable file is a difference.
bool holdsRelease(const QString& folder, const ReleaseSignature::Manifest& manifest,
                  const std::optional<QByteArray>& signature)
{
    namespace RS = ReleaseSignature;
    // The pointers lead into manifest.files, which stays unchanged during the comparison. Paths
    // must agree in case as well, so a file renamed only in case counts as a difference.
    QHash<QString, const RS::ManifestFile*> wanted;
    for (const RS::ManifestFile& f : manifest.files)
        wanted.insert(f.path, &f);
    bool sigFound = false;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    qsizetype matched = 0;
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(folder).relativeFilePath(path);
        // When the manifest itself lists this path, the file is compared as an ordinary release
        // file further down.
        if (relative == QLatin1String(RS::kReleaseManifestName) && !wanted.contains(relative)) {
            QFile sig(path);
            // One byte more than the limit is read, so that a file that is too long cannot pass by
            // having the same beginning as a signature within the limit.
            if (!signature || !sig.open(QIODevice::ReadOnly) ||
                sig.read(RS::kMaxManifestBytes + 1) != *signature)
                return false;
            sigFound = true;
            continue;
        }
        const RS::ManifestFile* f = wanted.value(relative);
        // The cheap tests come first: a wrong size settles the matter without hashing the file. A
        // link is refused because size and digest would be those of its target, not of a file in
        // the folder.
        if (!f || QFileInfo(path).isSymLink() || quint64(QFileInfo(path).size()) != f->size)
            return false;
        try {
            if (Digest::digestFile(path).sha256 != f->sha256)
                return false;
        } catch (const AppError&) {
            return false;
        }
        ++matched;
    }
    // An unlisted file has already ended the loop, so equal counts mean that none is missing: two
    // files found of three listed give 2 against 3 and false. With a signature release.sig must
    // have been seen; without one it must not have been.
    return matched == manifest.files.size() && sigFound == signature.has_value();
}

} // namespace

// Checks the archive against its signature and the accepted sequence, then unpacks it. True also
// covers a release already in place and a check-only call, and neither of these changes the stored
// sequence. keepSame allows the first case; with it false the folder is replaced even if equal.
// With received null the archive is read from archive.localFile.
bool ReleaseDownload::installSigned(DownloadResult& result, ArchiveOutcome& archive,
                                    const QByteArray& signature, bool keepSame,
                                    const Digest::FileDigest* received)
{
    namespace RS = ReleaseSignature;
    const QString& name = archive.name;
    auto refuse = [&](const RS::CheckResult& check) {
        archive.steps.append(failed(Kind::Check, AppError::BadInput, check.message));
        log(result, RS::logLine(check, name));
    };
    quint64 accepted = 0;
    try {
        accepted = readReleaseSequence();
    } catch (const AppError& e) {
        // Nothing to compare the sequence with: the setting itself is named.
        archive.steps.append(failed(Kind::Check, e.number(), e.message()));
        log(result, QStringLiteral("Older release refused [%1] (%2)").arg(name, e.message()));
        return false;
    }
    // A download was hashed as it arrived; an archive given by path is read here.
    const RS::CheckResult check =
        received ? RS::checkArchive(*received, name, signature, m_keys->trusted, accepted)
                 : RS::checkArchive(archive.localFile, name, signature, m_keys->trusted, accepted);
    if (!check.ok()) {
        refuse(check);
        return false;
    }
    archive.steps.append(done(Kind::Check));
    log(result, check.message);
    archive.top = check.manifest.top;
    archive.sequence = check.sequence;

    const QString existing = FileOps::findEntry(m_folder, check.manifest.top);
    if (keepSame && !existing.isEmpty() &&
        holdsRelease(m_folder + u'/' + existing, check.manifest, signature)) {
        archive.unchanged = true;
        log(result, QStringLiteral("Release already in place [%1]").arg(check.manifest.top));
        return true;
    }
    if (m_checkOnly) {
        log(result, QStringLiteral("Would unpack [%1]").arg(check.manifest.top));
        return true;
    }
    if (!stageAndSwap(result, archive, check.manifest.top, signature))
        return false;

    try {
        // Done only after the exchange, so a release that failed to unpack does not raise the bar.
        // With 7 accepted and 9 installed, 9 is stored: 8 is refused from then on, while 9 itself
        // still passes, being not lower.
        raiseReleaseSequence(check.sequence);
    } catch (const AppError& e) {
        // The release is in place; the next download compares with the sequence stored before.
        if (m_report)
            m_report->error(Routine::DownloadFiles, e);
    }
    return true;
}

// Unpacks into a temporary folder and exchanges it for the old release only when it is complete,
// so a failure before the exchange leaves the old one as it was. Exactly one Unzip step is
// recorded, whichever part failed. A signature, when given, is stored in the new folder and
// checked there.
bool ReleaseDownload::stageAndSwap(DownloadResult& result, ArchiveOutcome& archive, const QString& top,
                                   const std::optional<QByteArray>& signature)
{
    const QString& name = archive.name;
    log(result, QStringLiteral("Unziping File [%1]...").arg(name));
    // Made inside the release folder, so the new release is already next to its final place. Qt
    // replaces the XXXXXX with random characters, and the prefix marks the folder as staging for
    // the cleanup of a later run.
    QTemporaryDir staging(m_folder + u'/' + FileOps::stagingPrefix() + QStringLiteral("XXXXXX"));
    // Removed on folder handles, never following a link the archive's files may be.
    staging.setAutoRemove(false);
    // Runs on every way out and also takes the old release that the exchange moved in here. An
    // exception leaving a destructor would end the program, so it is caught. The path is empty
    // when no folder could be made, and then nothing is removed.
    struct RemoveStaging
    {
        QString path;
        ~RemoveStaging()
        {
            try {
                if (!path.isEmpty())
                    FileOps::removeTree(path, FileOps::Link::Refuse);
            } catch (const AppError&) {
                // Left for the next run, which removes every staging folder it finds.
            }
        }
    } removeStaging{staging.isValid() ? staging.path() : QString()};
    DownloadStep unzip;
    if (!staging.isValid()) {
        unzip =
            failed(Kind::Unzip, AppError::FileWrite,
                   QStringLiteral("No folder to unpack into in %1: %2").arg(m_folder, staging.errorString()));
    } else {
        unzip = Zip_UnzipFile(archive.localFile, staging.path() + u'/');
    }
    if (unzip.ok) {
        // The extraction writes the signed bytes; one top folder is all it may have made.
        const QStringList made =
            QDir(staging.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        // With top "R12", a folder R12 alone passes; R12 beside readme.txt, r12 in other case, or
        // a plain file named R12 does not. Hidden entries count as well.
        if (made != QStringList{top} || !QFileInfo(staging.path() + u'/' + top).isDir())
            unzip = failed(Kind::Unzip, AppError::BadInput,
                           QStringLiteral("The archive did not unpack into its one folder %1").arg(top));
    }
    if (unzip.ok) {
        try {
            const QString fresh = staging.path() + u'/' + top;
            if (signature) {
                // Must come before checkUnpacked(), which reads the signature from the folder it
                // checks, and before the exchange, so that the release never stands in its place
                // without it.
                FileOps::writeAtomic(fresh + u'/' + QLatin1String(ReleaseSignature::kReleaseManifestName),
                                     *signature, 0644);
                // What was unpacked is checked, not the archive read before: an archive replaced
                // between its check and its extraction never reaches the release folder.
                checkUnpacked(fresh);
            }
            // The old folder of that name, in whatever case, moves aside and goes with the staging folder.
            FileOps::swapFolder(staging.path(), fresh, m_folder, top);
        } catch (const AppError& e) {
            if (m_report)
                m_report->error(Routine::ZipUnzipFile, e);
            unzip = failed(Kind::Unzip, e.number(), e.message());
        }
    }
    archive.steps.append(unzip);
    if (!unzip.ok) {
        const QString why = unzip.status != 0 ? QStringLiteral("status %1").arg(unzip.status)
                                              : QStringLiteral("error %1").arg(unzip.errorNumber);
        log(result, QStringLiteral("Unzip failed [%1] (%2)").arg(name, why));
        return false;
    }
    return true;
}

// Installs one archive from a local path. The outcome is returned, not added to result.archives,
// and result.count is left alone; counted tells whether it succeeded, a check-only pass included.
// When the lock is refused the outcome comes back empty and result.refusal holds the reason. The
// archive and its signature file are not removed.
ArchiveOutcome ReleaseDownload::unpack(const QString& archivePath, DownloadResult& result, bool checkOnly)
{
    ArchiveOutcome archive;
    // Unpacking changes the application folder: one update of it at a time, held to the end.
    const UpdateLock lock(app().appFolder);
    if (!lock.held()) {
        result.refusal = lock.refusal();
        return archive;
    }
    m_checkOnly = checkOnly;
    // Puts the flag back on every return, so that a later run() on the same object really unpacks.
    struct Reset
    {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{m_checkOnly};
    namespace RS = ReleaseSignature;
    archive.name = QFileInfo(archivePath).fileName();
    archive.localFile = QFileInfo(archivePath).absoluteFilePath();
    archive.bytes = QFileInfo(archivePath).size();
    if (!readKeysForRun(result)) {
        // Unchecked, but still as one release: its one folder, replaced whole, or left when the same.
        RS::Manifest manifest;
        try {
            // Made from the archive itself, to learn its top folder and the files to compare with.
            // The sequence 0 is only a filler: this branch neither compares nor stores one.
            manifest = RS::buildManifest(archive.localFile, 0, QDateTime::currentDateTimeUtc());
        } catch (const AppError& e) {
            archive.steps.append(failed(Kind::Check, e.number(), e.message()));
            log(result, QStringLiteral("Unzip failed [%1] (%2)").arg(archive.name, e.message()));
            return archive;
        }
        const QString existing = FileOps::findEntry(m_folder, manifest.top);
        // Passing no signature means that a folder with a release.sig the archive does not contain
        // is not the same, so it is replaced.
        if (!existing.isEmpty() && holdsRelease(m_folder + u'/' + existing, manifest, std::nullopt)) {
            archive.unchanged = true;
            log(result, QStringLiteral("Release already in place [%1]").arg(manifest.top));
        } else if (m_checkOnly) {
            log(result, QStringLiteral("Would unpack [%1]").arg(manifest.top));
        } else if (!stageAndSwap(result, archive, manifest.top, std::nullopt)) {
            return archive;
        }
        archive.top = manifest.top;
        archive.counted = true;
        return archive;
    }
    const QString sigPath = archive.localFile + QLatin1String(RS::kSignatureSuffix);
    QFile sig(sigPath);
    // The tests run from left to right, and the message below repeats their order to name the one
    // that failed. A file of exactly the limit is still accepted. Only a missing file is
    // NotSigned; one that is too large or unreadable is SignatureFailed.
    if (!sig.exists() || sig.size() > RS::kMaxManifestBytes || !sig.open(QIODevice::ReadOnly)) {
        RS::CheckResult check;
        check.status = sig.exists() ? RS::Status::SignatureFailed : RS::Status::NotSigned;
        check.message = !sig.exists() ? QStringLiteral("There is no %1").arg(sigPath)
                        : sig.size() > RS::kMaxManifestBytes
                            ? QStringLiteral("%1 is larger than any signature (%2 bytes at most)")
                                  .arg(sigPath)
                                  .arg(RS::kMaxManifestBytes)
                            : QStringLiteral("%1 cannot be read: %2").arg(sigPath, sig.errorString());
        archive.steps.append(failed(Kind::Check, AppError::BadInput, check.message));
        log(result, RS::logLine(check, archive.name));
        return archive;
    }
    const QByteArray signature = sig.readAll();
    // keepSame is true here, so installing the same archive a second time leaves an intact folder
    // alone.
    if (installSigned(result, archive, signature, true))
        archive.counted = true;
    return archive;
}

// Fetches the small signature first, so an archive without one costs no transfer. Every early
// return has put a failed step into the outcome, and the count rises only at the end, after the
// release is in place or, in a check-only pass, found good.
void ReleaseDownload::downloadSigned(DownloadResult& result, ArchiveOutcome& archive)
{
    namespace RS = ReleaseSignature;
    const QString& name = archive.name;
    const QString sigName = name + QLatin1String(RS::kSignatureSuffix);
    // Hidden names nobody takes for a release, short whatever the archive's name (one run at a
    // time holds the update lock), removed whatever happens.
    archive.localFile = FileOps::resolve(m_folder, QStringLiteral(".archive.unchecked"));
    const QString sigFile = FileOps::resolve(m_folder, QStringLiteral(".archive.sig.unchecked"));
    struct Received
    {
        QStringList files;
        ~Received()
        {
            for (const QString& f : files)
                QFile::remove(f);
        }
    } received{{archive.localFile, sigFile}};
    auto refuse = [&](const RS::CheckResult& check) {
        archive.steps.append(failed(Kind::Check, AppError::BadInput, check.message));
        log(result, RS::logLine(check, name));
    };

    log(result, QStringLiteral("Downloading File [%1]...").arg(name));
    bool noSignature = false;
    bool sigTooLarge = false;
    std::optional<QByteArray> signature;
    // No manifest is larger than this: a server offering more is not sending one, and is not
    // let fill the disk with it.
    if (fetch(result, archive, sigName, sigFile, &noSignature, RS::kMaxManifestBytes, &sigTooLarge)) {
        QFile f(sigFile);
        if (!f.open(QIODevice::ReadOnly)) {
            archive.steps.append(failed(Kind::Download, AppError::FileOpen, f.errorString()));
            log(result, QStringLiteral("Download failed [%1]: %2").arg(sigName, f.errorString()));
            return;
        }
        signature = f.read(RS::kMaxManifestBytes + 1);
    } else if (sigTooLarge) {
        RS::CheckResult check;
        check.status = RS::Status::SignatureFailed;
        check.message = QStringLiteral("%1 is larger than any signature (%2 bytes at most)")
                            .arg(sigName)
                            .arg(RS::kMaxManifestBytes);
        refuse(check);
        return;
    } else if (!noSignature) {
        // fetch() has already recorded and logged this failure, so adding a step here would report
        // it twice.
        return;
    }
    if (!signature) {
        // Not fetched: there is nothing it could be checked against.
        RS::CheckResult check;
        check.status = RS::Status::NotSigned;
        check.message = QStringLiteral("The server holds no %1").arg(sigName);
        refuse(check);
        return;
    }
    // Hashed as it arrives: its check reads it no second time.
    m_client.setDigestWanted(true);
    const bool fetched = fetch(result, archive, name, archive.localFile);
    // Switched off before the result is looked at, so a failed transfer does not leave hashing on
    // for the next one.
    m_client.setDigestWanted(false);
    if (!fetched)
        return;
    archive.bytes = QFileInfo(archive.localFile).size();
    archive.steps.append(done(Kind::Download));

    // The digest is the client's record of its last transfer, so no other download may come
    // between the fetch above and this call.
    if (!installSigned(result, archive, *signature, false, &m_client.lastDigest()))
        return;

    log(result, QStringLiteral("Removing File [%1]...").arg(name));
    QFile::remove(sigFile);
    // A file that is already gone counts as removed. If removing fails, the step says so, the
    // release still counts, and the guard above tries once more on return.
    if (QFile::remove(archive.localFile) || !QFileInfo::exists(archive.localFile)) {
        archive.steps.append(done(Kind::Remove));
    } else {
        archive.steps.append(failed(Kind::Remove, AppError::FileWrite, QStringLiteral("cannot be removed")));
        log(result, QStringLiteral("Remove failed [%1]: cannot be removed").arg(name));
    }
    archive.counted = true;
    ++result.count;
}
