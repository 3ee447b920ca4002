#include "download/releasedownload.h"

#include "download/cgunzipfiles.h"
#include "download/extractasker.h"
#include "download/ftpsettings.h"
#include "platform/apperror.h"
#include "platform/fileops.h"
#include "platform/ftpclient.h"
#include "platform/unzipengine.h"
#include "shell/appvalues.h"
#include "shell/errorlog.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <mutex>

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
    }
    return {};
}

namespace {

using Kind = DownloadStep::Kind;

DownloadStep done(Kind kind)
{
    DownloadStep step;
    step.kind = kind;
    return step;
}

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
    static void planned(uint64_t total)
    {
        State& s = state();
        s.total = total;
        const std::lock_guard lock(s.reporting);
        s.shown = 0;
        s.report->extractProgress(s.name, 0, qint64(total));
    }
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
        if (!lock.owns_lock() || thousandths <= s.shown)
            return;
        s.shown = thousandths;
        s.report->extractProgress(s.name, qint64(std::min(done, total)), qint64(total));
    }
    static constexpr UnzipEngine::ProgressHook s_hook{&planned, &written};
};

} // namespace

void ReleaseDownload::Report::logLine(const QString&) {}

void ReleaseDownload::Report::transferProgress(const QString&, qint64, qint64) {}

void ReleaseDownload::Report::extractProgress(const QString&, qint64, qint64) {}

void ReleaseDownload::Report::reportError(const AppError&, const QString&) {}

ReleaseDownload::ReleaseDownload(FtpClient& client, Report* report)
    : m_client(client), m_report(report), m_folder(defaultFolder())
{
    m_client.setProgressCallback([this](qint64 received, qint64 total) { progress(received, total); });
}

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

void ReleaseDownload::connect(const QString& host, const QString& userName, const QString& password,
                              const QString& remoteFolder)
{
    m_client.disconnect();
    m_client.setRemoteAddress(host);
    m_client.setUserName(userName);
    m_client.setPassword(password);
    try {
        m_client.connect();
        m_client.setRemoteDirectory(QStringLiteral("/") + remoteFolder);
    } catch (const AppError& e) {
        if (e.number() == FtpClient::TimeLimitError)
            logTimeLimit(e);
        throw;
    }
}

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

DownloadResult ReleaseDownload::run(const QStringList& names)
{
    DownloadResult result;
    for (const QString& name : names) {
        if (m_stopRequested)
            break;
        ArchiveOutcome& archive = result.archives.emplaceBack();
        archive.name = name;
        // The name comes from the server and becomes part of a local path.
        if (!FtpClient::isPlainFileName(name)) {
            archive.steps.append(
                failed(Kind::Name, AppError::BadInput, QStringLiteral("not a plain file name")));
            log(result, QStringLiteral("Download failed [%1]: not a plain file name").arg(name));
            continue;
        }
        archive.localFile = FileOps::resolve(m_folder, name);

        log(result, QStringLiteral("Downloading File [%1]...").arg(name));
        try {
            m_client.setRemoteFile(name);
            m_client.setLocalFile(archive.localFile);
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
        archive.counted = true;
        ++result.count;
    }
    if (m_stopRequested)
        log(result, QStringLiteral("Download stopped."));
    log(result, QString::number(result.count) + QStringLiteral(" File(s) downloaded"));
    return result;
}

DownloadStep ReleaseDownload::Zip_UnzipFile(const QString& zipFile, const QString& extractDir)
{
    const ExtractAsker::Scope asking(m_asker);
    const ExtractionProgress progress(m_report, QFileInfo(zipFile).fileName());
    try {
        CGUnzipFiles unzip;
        const int32_t status = unzip.Unzip(zipFile, extractDir);
        if (status == 0)
            return done(Kind::Unzip);
        return failed(Kind::Unzip, 0, unzip.GetLastMessage().trimmed(), status);
    } catch (const AppError& e) {
        if (m_report)
            m_report->reportError(e, QStringLiteral("Zip_UnzipFile"));
        return failed(Kind::Unzip, e.number(), e.message());
    }
}

void ReleaseDownload::log(DownloadResult& result, const QString& line)
{
    result.log << line;
    if (m_report)
        m_report->logLine(line);
}

void ReleaseDownload::progress(qint64 received, qint64 total)
{
    if (m_report)
        m_report->transferProgress(m_inTransfer, received, total);
    // Raised inside the client's callback, which ends the connect or transfer and removes what arrived.
    if (m_stopRequested)
        throw AppError(AppError::UserAbort, QStringLiteral("Stopped by the operator"));
}

void ReleaseDownload::logTimeLimit(const AppError& error)
{
    // A server that stalls or trickles is worth a line in the day's error log as well.
    try {
        ErrorLog::append(QStringLiteral("TRRCOPY"), QStringLiteral("DownloadFiles"),
                         QString::number(error.number()), error.message());
    } catch (const AppError&) {
        // The window's list already holds the reason.
    }
}
