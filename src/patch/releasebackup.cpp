#include "patch/releasebackup.h"

#include "core/common/errorlog.h"
#include "core/db/scriptrunner.h"
#include "core/release/patchfiles.h"
#include "platform/apperror.h"
#include "platform/fileops.h"
#include "platform/settingsstore.h"
#include "platform/updatelock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kSource = QStringLiteral("ReleaseBackup");
const QString kManifestHeader = QStringLiteral("Patch Release Update backup 1");
const QString kStampFormat = QStringLiteral("yyyy-MM-dd HH-mm-ss");

QString backupRoot(const QString& appFolder)
{
    return FileOps::resolve(appFolder, QStringLiteral("Backup"));
}

// Manifest values stay on one line: '%', tab and line ends are written as %XX.
QString encode(const QString& value)
{
    QString out;
    for (QChar c : value) {
        if (c == u'%' || c == u'\t' || c == u'\r' || c == u'\n')
            out += QStringLiteral("%%1").arg(int(c.unicode()), 2, 16, QChar(u'0')).toUpper();
        else
            out += c;
    }
    return out;
}

QString decode(const QString& value)
{
    QString out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        bool ok = false;
        if (value[i] == u'%' && i + 2 < value.size()) {
            const int code = value.mid(i + 1, 2).toInt(&ok, 16);
            if (ok) {
                out += QChar(code);
                i += 2;
                continue;
            }
        }
        out += value[i];
    }
    return out;
}

// The parts of a relative path inside the application folder; refuses anything that could
// lead out of it, and the backups' own folder.
QStringList pathParts(const QString& relativePath)
{
    const QStringList parts = relativePath.split(u'/', Qt::SkipEmptyParts);
    bool ok = !relativePath.startsWith(u'/') && !parts.isEmpty() && !relativePath.contains(QChar(0));
    for (const QString& p : parts)
        ok = ok && p != QLatin1String(".") && p != QLatin1String("..");
    if (ok && parts.first().compare(QLatin1String("Backup"), Qt::CaseInsensitive) == 0)
        ok = false;
    if (ok && parts.size() == 1 && parts.first() == ReleaseBackup::manifestName())
        ok = false;
    if (!ok)
        throw AppError(
            AppError::BadInput,
            QStringLiteral("Cannot back up \"%1\": not a file of the application folder").arg(relativePath),
            kSource);
    return parts;
}

using EntryFinder = std::function<QString(const QString& dir, const QString& name)>;

// relativePath with every existing part named as on disk (found without regard to case, by find);
// existingParts says how many of its parts exist.
QString resolveParts(const QString& appFolder, const QStringList& parts, int* existingParts = nullptr,
                     const EntryFinder& find = FileOps::findEntry)
{
    QString dir = appFolder;
    QStringList named;
    int existing = 0;
    for (const QString& p : parts) {
        const QString entry = existing == named.size() ? find(dir, p) : QString();
        if (!entry.isEmpty()) {
            ++existing;
            named << entry;
            dir += u'/' + entry;
        } else {
            named << p;
        }
    }
    if (existingParts)
        *existingParts = existing;
    return named.join(u'/');
}

// The label as one folder name, short enough for the time stamp and a number after it.
QString folderLabel(const QString& label)
{
    QString out = label;
    for (QChar& c : out) {
        if (c == u'/' || c == u'\\' || c == QChar(0))
            c = u'_';
    }
    if (out.trimmed().isEmpty())
        out = QStringLiteral("Release");
    while (out.toUtf8().size() > 200)
        out.chop(1);
    return out;
}

// nullopt when the folder holds no manifest of ours (an unfinished backup, another folder);
// throws AppError naming the manifest when it is one but cannot be read within the limits.
// Without withFiles only the label and the time are kept: what pruning and ordering need.
std::optional<ReleaseBackup::Entry> readManifest(const QString& folder, bool withFiles = true)
{
    const QString path = folder + u'/' + ReleaseBackup::manifestName();
    auto damaged = [&](const QString& why) {
        return AppError(AppError::BadInput,
                        QStringLiteral("The backup manifest %1 is damaged: %2").arg(path, why), kSource);
    };
    // Never through a link, and never a FIFO, whose open would wait for a writer.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw damaged(QString::fromLocal8Bit(std::strerror(errno)));
    }
    QFile f;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw damaged(QStringLiteral("not a regular file"));
    }
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw damaged(f.errorString());
    }
    const qint64 maxBytes = ReleaseBackup::kMaxManifestBytes * ReleaseBackup::kMaxReadFactor;
    if (st.st_size > maxBytes)
        throw damaged(
            QStringLiteral("%1 bytes, more than a backup ever writes (%2)").arg(st.st_size).arg(maxBytes));
    ReleaseBackup::Entry e;
    e.folder = folder;
    e.name = QFileInfo(folder).fileName();
    qint64 lines = 0;
    QString lastReplaced;
    // Line by line, within the limits, so that no manifest costs more than a bounded memory.
    while (!f.atEnd()) {
        const QByteArray raw = f.readLine(ReleaseBackup::kMaxManifestLine + 1);
        if (raw.size() > ReleaseBackup::kMaxManifestLine || (!raw.endsWith('\n') && !f.atEnd()))
            throw damaged(QStringLiteral("line %1 is longer than a backup ever writes").arg(lines + 1));
        if (++lines > ReleaseBackup::kMaxManifestLines * ReleaseBackup::kMaxReadFactor)
            throw damaged(QStringLiteral("more lines than a backup ever writes"));
        QString line = QString::fromUtf8(raw);
        while (line.endsWith(u'\n') || line.endsWith(u'\r'))
            line.chop(1);
        if (lines == 1) {
            if (line.trimmed() != kManifestHeader)
                return std::nullopt;
            continue;
        }
        const qsizetype tab = line.indexOf(u'\t');
        if (tab < 0)
            continue;
        const QStringView key = QStringView(line).left(tab);
        if (!withFiles && key != QLatin1String("label") && key != QLatin1String("created"))
            continue;
        const QString value = decode(line.mid(tab + 1));
        if (key == QLatin1String("label"))
            e.label = value;
        else if (key == QLatin1String("created"))
            e.created = QDateTime::fromString(value, Qt::ISODateWithMs).toLocalTime();
        else if (key == QLatin1String("replaced")) {
            e.replaced << value;
            lastReplaced = value;
        } else if (key == QLatin1String("sha256")) {
            // The digest of the file on the line before.
            const QByteArray digest = QByteArray::fromHex(value.toLatin1());
            if (lastReplaced.isEmpty() || digest.size() != 32 || value.size() != 64)
                throw damaged(QStringLiteral("line %1 is no digest of a kept file").arg(lines));
            e.digests.insert(lastReplaced, digest);
            lastReplaced.clear();
        } else if (key == QLatin1String("restored")) {
            // A line cut short by a kill may name another file: only whole lines count.
            if (raw.endsWith('\n'))
                e.restored.insert(value);
        } else if (key == QLatin1String("link")) {
            lastReplaced.clear();
            e.replaced << value;
            e.links.insert(value);
        } else if (key == QLatin1String("added"))
            e.added << value;
        else if (key == QLatin1String("addedfolder"))
            e.addedFolders << value;
        // Other keys are from a later version: what is known is still enough to restore.
    }
    if (lines == 0)
        return std::nullopt;
    return e;
}

// A folder of ours: "<label> yyyy-mm-dd hh-mm-ss", maybe with " (n)" after it.
bool isBackupName(const QString& name)
{
    static const QRegularExpression re(QStringLiteral(R"(^.+ \d{4}-\d\d-\d\d \d\d-\d\d-\d\d( \(\d+\))?$)"));
    return re.match(name).hasMatch();
}

// The manifest goes first: a removal cut short leaves an unfinished backup, never a listed
// one with files missing. On folder handles: a link inside is removed, never followed, and
// a backup folder that is itself a link is refused by name and left alone.
void removeFolder(const QString& folder)
{
    try {
        if (QFileInfo(folder).isSymLink())
            FileOps::removeTree(folder, FileOps::Link::Refuse);
        FileOps::removeInside(folder, ReleaseBackup::manifestName());
        FileOps::removeTree(folder, FileOps::Link::Refuse);
    } catch (const AppError& e) {
        throw AppError(e.number(), QStringLiteral("Cannot remove the backup %1: %2").arg(folder, e.message()),
                       kSource);
    }
}

// What an earlier update killed half-way left in the application folder: the temporary
// files of its copies and its batch file. The caller holds the update lock.
void removeLeftovers(const QString& appFolder)
{
    FileOps::removeLeftoverTemps(appFolder);
    for (const PatchFiles::ReleasePart& part : PatchFiles::releaseParts()) {
        if (!part.target.isEmpty())
            FileOps::removeLeftoverTemps(FileOps::resolve(appFolder, part.target));
    }
    // A read-only one is never forced: the next script run names it.
    const QString batch = FileOps::findEntry(appFolder, QFileInfo(ScriptRunner::batchFilePath()).fileName());
    if (!batch.isEmpty() && (FileOps::kindInside(appFolder, batch) == FileOps::Kind::Link ||
                             !FileOps::isReadOnly(appFolder + u'/' + batch)))
        FileOps::removeInside(appFolder, batch);
}

QString logTime()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("dd/MM/yy HH:mm:ss"));
}

void appendRunLog(const QString& text)
{
    ErrorLog::appendToFile(ScriptRunner::runLogPath(), text.toUtf8());
}

constexpr qint64 kTickMs = 50;

// Runs job(0) to job(count - 1) on a few threads (reading and hashing files: the disk and the
// processor both at work), calling tick, when given, on this thread meanwhile. Returns the
// failure of the lowest-numbered job that failed, once all have ended.
std::optional<AppError> inParallel(qsizetype count, const std::function<void(qsizetype)>& job,
                                   const std::function<void()>& tick)
{
    if (count == 0)
        return std::nullopt;
    const qsizetype threads = std::clamp<qsizetype>(
        std::min<qsizetype>(qsizetype(std::thread::hardware_concurrency()), 8), 1, (count + 15) / 16);
    std::atomic<qsizetype> next{0};
    std::atomic<qsizetype> running{threads};
    // Each thread takes rising numbers, so its first failure is its lowest.
    std::vector<std::pair<qsizetype, std::optional<AppError>>> firsts{size_t(threads)};
    auto work = [&](size_t t) {
        for (qsizetype i; (i = next++) < count;) {
            try {
                job(i);
            } catch (const AppError& e) {
                if (!firsts[t].second)
                    firsts[t] = {i, e};
            }
        }
        --running;
    };
    std::vector<std::thread> pool;
    const qsizetype own = tick ? 0 : 1; // without a tick this thread works too
    for (qsizetype t = own; t < threads; ++t)
        pool.emplace_back(work, size_t(t));
    if (own)
        work(0);
    while (running > 0) {
        if (tick)
            tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (std::thread& t : pool)
        t.join();
    std::optional<AppError> first;
    qsizetype at = count;
    for (auto& [i, e] : firsts) {
        if (e && i < at) {
            at = i;
            first = e;
        }
    }
    return first;
}

} // namespace

int ReleaseBackup::backupCountSetting()
{
    bool isNumber = false;
    const int value = SettingsStore::read(QStringLiteral("BackupCount")).trimmed().toInt(&isNumber);
    return isNumber && value >= 0 ? value : kDefaultBackupCount;
}

ReleaseBackup::ReleaseBackup(QString appFolder, int backupCount, JobReport* report)
    : m_appFolder(std::move(appFolder)), m_count(std::max(0, backupCount)), m_report(report)
{
}

void ReleaseBackup::tick()
{
    if (!m_report)
        return;
    if (!m_sinceTick.isValid() || m_sinceTick.elapsed() >= kTickMs) {
        m_sinceTick.start();
        m_report->tick();
    }
}

ReleaseBackup::~ReleaseBackup()
{
    if (!m_committed)
        abandon();
}

void ReleaseBackup::abandon()
{
    m_appFolders.reset();
    m_keptFolders.reset();
    if (!m_folder.isEmpty()) {
        try {
            removeFolder(m_folder);
        } catch (const AppError&) {
            // Left as an unfinished backup (no manifest): the next prune removes it.
        }
    }
    m_folder.clear();
}

void ReleaseBackup::begin(const QString& label, const QDateTime& when)
{
    if (!enabled())
        return;
    if (!m_folder.isEmpty())
        throw AppError(AppError::BadInput, QStringLiteral("A backup was begun already"), kSource);
    removeLeftovers(m_appFolder);
    const QString root = backupRoot(m_appFolder);
    // Read-only binds whoever runs the program, as for the files it replaces.
    if (FileOps::isReadOnly(root))
        throw AppError(AppError::ReadOnlyTarget,
                       QStringLiteral("Cannot keep a backup: the folder %1 is read-only").arg(root), kSource);
    FileOps::makePath(root);
    const QString base = folderLabel(label) + u' ' + when.toString(kStampFormat);
    // Two updates within one second: the second gets a number after the time.
    QString name = base;
    for (int n = 2;; ++n) {
        if (!QFileInfo::exists(root + u'/' + name)) {
            if (QDir(root).mkdir(name))
                break;
            if (!QFileInfo::exists(root + u'/' + name))
                throw AppError(AppError::FileWrite,
                               QStringLiteral("Cannot create the backup folder %1").arg(root + u'/' + name),
                               kSource);
        }
        if (n > 1000)
            throw AppError(AppError::FileWrite,
                           QStringLiteral("Cannot create a backup folder in %1").arg(root), kSource);
        name = base + QStringLiteral(" (%1)").arg(n);
    }
    m_folder = root + u'/' + name;
    m_label = label;
    m_created = when;
    m_appFolders = std::make_unique<FileOps::FoldersInside>(m_appFolder);
    m_keptFolders = std::make_unique<FileOps::FoldersInside>(m_folder);
}

void ReleaseBackup::keep(const QString& relativePath)
{
    keepFile(relativePath, {}, {});
}

void ReleaseBackup::keepFile(const QString& relativePath, const QByteArray& knownSha256,
                             const FileOps::Stamp& knownStamp)
{
    if (!enabled())
        return;
    if (m_folder.isEmpty() || m_committed)
        throw AppError(AppError::BadInput,
                       QStringLiteral("Cannot back up %1: no backup is open").arg(relativePath), kSource);
    const QStringList parts = pathParts(relativePath);
    int existing = 0;
    const QString named =
        resolveParts(m_appFolder, parts, &existing,
                     [this](const QString& dir, const QString& name) { return m_entries.find(dir, name); });
    // A set, not a search of the lists: a release may write many thousand files. A file there
    // goes by its name on disk, which every spelling of it was resolved to (and which shares
    // its text with m_replaced); one not there yet by its name without regard to case.
    const QString key = existing == parts.size() ? named : named.toCaseFolded();
    if (m_kept.contains(key))
        return;
    const QString source = m_appFolder + u'/' + named;

    if (existing < parts.size()) {
        // Nothing there yet: the update adds it, and the folders it makes for it.
        const QStringList namedParts = named.split(u'/');
        for (int i = existing; i + 1 < namedParts.size(); ++i) {
            const QString folder = namedParts.mid(0, i + 1).join(u'/');
            if (!m_addedFolders.contains(folder, Qt::CaseInsensitive)) {
                countLine(QStringLiteral("addedfolder"), folder);
                m_addedFolders << folder;
            }
        }
        countLine(QStringLiteral("added"), named);
        m_added << named;
        m_kept.insert(key);
        return;
    }
    try {
        // Looked at without following a link anywhere on the way: a backup keeps only what is
        // inside the application folder.
        switch (FileOps::kindInside(*m_appFolders, named)) {
        case FileOps::Kind::Folder:
            throw AppError(AppError::BadInput, QStringLiteral("it is a folder"));
        case FileOps::Kind::Other:
            throw AppError(AppError::BadInput, QStringLiteral("not a regular file"));
        case FileOps::Kind::Link:
            // Kept as the link it is, never the bytes it points at.
            countLine(QStringLiteral("link"), named);
            FileOps::putInside(m_appFolder, named, m_folder, named, true);
            m_replaced << named;
            m_digests.emplace_back();
            m_links.insert(named);
            m_kept.insert(key);
            return;
        case FileOps::Kind::Missing:
        case FileOps::Kind::File:
            break;
        }
        // The digest's line after the file's: a reader that knows no digests passes it over.
        countLine(QStringLiteral("replaced"), named, 1, 8 + 2 * 32);
        // The plan's digest holds while nothing has written to the file since it was read.
        QByteArray digest =
            !knownSha256.isEmpty() && FileOps::stampOf(source) == knownStamp ? knownSha256 : QByteArray();
        // A hard link costs no room and no time; the update replaces the file by a rename, so the
        // linked bytes stay the old ones. Where the file system has no links, a copy, hashed
        // as it is written.
        if (!FileOps::linkInside(*m_appFolders, named, *m_keptFolders, named))
            FileOps::putInside(m_appFolder, named, m_folder, named, false, {}, &digest);
        m_digests.emplace_back(digest);
    } catch (const AppError& e) {
        throw AppError(
            e.number(),
            QStringLiteral("Cannot keep %1 in the backup %2: %3").arg(source, m_folder, e.message()),
            kSource);
    }
    m_replaced << named;
    m_kept.insert(key);
}

void ReleaseBackup::countLine(const QString& key, const QString& path, qint64 extraLines, qint64 extraBytes)
{
    // The header, the label and the time stamp come first.
    if (m_manifestBytes == 0)
        m_manifestBytes = 3 * 512;
    const qint64 line = (key + u'\t' + encode(path) + u'\n').toUtf8().size() + extraBytes;
    m_manifestLines += 1 + extraLines;
    const qint64 lines = 3 + m_manifestLines;
    if (line > kMaxManifestLine)
        throw AppError(AppError::BadInput,
                       QStringLiteral("Cannot back up \"%1\": its name is too long for a backup").arg(path),
                       kSource);
    if (lines > kMaxManifestLines || m_manifestBytes + line > kMaxManifestBytes)
        throw AppError(
            AppError::BadInput,
            QStringLiteral("Cannot back up \"%1\": a backup holds at most %2 files added, or half as many "
                           "replaced (set BackupCount=0 to update without one)")
                .arg(path)
                .arg(kMaxManifestLines - 3),
            kSource);
    m_manifestBytes += line;
}

void ReleaseBackup::keepMatching(const QString& sourceDir, const QString& patterns,
                                 const QString& targetSubdir)
{
    if (!enabled())
        return;
    const QString prefix = targetSubdir.isEmpty() ? QString() : targetSubdir + u'/';
    // The folder may hold a hundred thousand files: the window repaints while it is read, too.
    for (const QString& name : FileOps::listFiles(sourceDir, patterns, nullptr, [this] { tick(); })) {
        keep(prefix + name);
        tick();
    }
}

void ReleaseBackup::keepRelease(const QString& releaseFolder)
{
    if (!enabled())
        return;
    for (const PatchFiles::ReleasePart& part : PatchFiles::releaseParts()) {
        const QString source = PatchFiles::releaseSubfolder(releaseFolder, part.subfolder);
        if (!source.isEmpty())
            keepMatching(source, part.patterns, part.target);
    }
}

void ReleaseBackup::keepPlanned(const ReleasePlan::Plan& plan)
{
    if (!enabled())
        return;
    for (const ReleasePlan::Part& part : plan.parts) {
        for (const ReleasePlan::File& f : part.files) {
            if (f.state == ReleasePlan::File::State::Same)
                continue;
            const ReleasePlan::InstalledReading* read = f.installedReading.get();
            keepFile(part.shownDir + f.installed, read ? read->sha256 : QByteArray(),
                     read ? read->stamp : FileOps::Stamp());
            tick();
        }
    }
}

void ReleaseBackup::keepTerminal(const QString& serverPath)
{
    if (!enabled())
        return;
    for (const QString& name : PatchFiles::terminalFileNames()) {
        const QString found = FileOps::findEntry(serverPath, name);
        if (!found.isEmpty() && FileOps::isRegularFile(serverPath + u'/' + found))
            keep(name);
    }
}

void ReleaseBackup::commit()
{
    if (!enabled())
        return;
    if (m_folder.isEmpty() || m_committed)
        throw AppError(AppError::BadInput, QStringLiteral("No backup is open"), kSource);
    // The digests not known yet, of the kept files themselves: the bytes a restore puts back.
    std::vector<qsizetype> pending;
    for (qsizetype i = 0; i < m_replaced.size(); ++i)
        if (m_digests[i].isEmpty() && !m_links.contains(m_replaced[i]))
            pending.push_back(i);
    // Each thread writes its own elements: the list is made unshared once, before they start.
    Digest::Sha256Value* const digests = m_digests.data();
    const QStringList& replaced = m_replaced;
    if (std::optional<AppError> failed = inParallel(
            qsizetype(pending.size()),
            [this, &pending, digests, &replaced](qsizetype i) {
                const qsizetype at = pending[size_t(i)];
                digests[at] = FileOps::digestInside(*m_keptFolders, replaced[at]);
            },
            m_report ? std::function<void()>([this] { tick(); }) : std::function<void()>()))
        throw AppError(
            failed->number(),
            QStringLiteral("Cannot keep a file in the backup %1: %2").arg(m_folder, failed->message()),
            kSource);
    // What finds and counts the files is done with: let go before the text is made.
    m_kept = {};
    m_entries = {};
    // Written as UTF-8 from the start and handed to the file a quarter of a megabyte at a time, each
    // name let go once it is written: a backup of many thousand files never holds its text whole.
    FileOps::writeAtomicInPieces(m_folder + u'/' + manifestName(), [this](const FileOps::PieceWriter& write) {
        constexpr qsizetype kPiece = 256 * 1024;
        QByteArray text;
        text.reserve(kPiece + 4096);
        const auto add = [&text, &write](QLatin1StringView key, const QString& value) {
            text += key;
            text += '\t';
            text += encode(value).toUtf8();
            text += '\n';
            if (text.size() >= kPiece) {
                write(text);
                text.resize(0);
            }
        };
        text += kManifestHeader.toUtf8() + '\n';
        add(QLatin1StringView("label"), m_label);
        add(QLatin1StringView("created"), m_created.toUTC().toString(Qt::ISODateWithMs));
        for (qsizetype i = 0; i < m_replaced.size(); ++i) {
            const QString p = std::exchange(m_replaced[i], QString());
            if (m_links.contains(p)) {
                add(QLatin1StringView("link"), p);
                continue;
            }
            add(QLatin1StringView("replaced"), p);
            text += "sha256\t" + m_digests[size_t(i)].toHex() + '\n';
        }
        for (const QString& p : m_added)
            add(QLatin1StringView("added"), p);
        for (const QString& p : m_addedFolders)
            add(QLatin1StringView("addedfolder"), p);
        write(text);
    });
    m_committed = true;
    // A committed backup takes no more files: its lists are let go while the update copies.
    m_appFolders.reset();
    m_keptFolders.reset();
    m_replaced = {};
    m_digests = {};
    m_added = {};
    m_addedFolders = {};
    m_links = {};
}

void ReleaseBackup::commitUnlessEmpty()
{
    if (!enabled())
        return;
    if (m_replaced.isEmpty() && m_added.isEmpty())
        abandon();
    else
        commit();
}

void ReleaseBackup::prune() const
{
    prune(m_appFolder, m_count);
}

void ReleaseBackup::pruneAfterUpdate() const
{
    if (!enabled())
        return;
    try {
        prune();
    } catch (const AppError& e) {
        if (m_report)
            m_report->progress(e.message());
    }
}

namespace {

QList<ReleaseBackup::Entry> listBackups(const QString& appFolder, QStringList* damaged, bool withFiles)
{
    using Entry = ReleaseBackup::Entry;
    QList<Entry> out;
    const QString root = backupRoot(appFolder);
    for (const QString& name : QDir(root).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
        // A link is no backup of ours: what it points at is outside the application folder.
        if (QFileInfo(root + u'/' + name).isSymLink())
            continue;
        try {
            if (std::optional<Entry> e = readManifest(root + u'/' + name, withFiles))
                out << *e;
        } catch (const AppError& e) {
            // One damaged backup hides none of the others.
            if (damaged)
                damaged->append(e.message());
        }
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
        return a.created != b.created ? a.created > b.created : a.name > b.name;
    });
    return out;
}

} // namespace

QList<ReleaseBackup::Entry> ReleaseBackup::list(const QString& appFolder, QStringList* damaged)
{
    return listBackups(appFolder, damaged, true);
}

void ReleaseBackup::prune(const QString& appFolder, int keepCount)
{
    // Every folder is tried; the first failure is told at the end.
    std::optional<AppError> failure;
    auto remove = [&](const QString& folder) {
        try {
            removeFolder(folder);
        } catch (const AppError& e) {
            if (!failure)
                failure = e;
        }
    };
    const QList<Entry> entries = listBackups(appFolder, nullptr, false);
    for (qsizetype i = std::max(0, keepCount); i < entries.size(); ++i)
        remove(entries[i].folder);
    // What an update that stopped while backing up left behind: nothing of it was replaced.
    const QString root = backupRoot(appFolder);
    for (const QString& name : QDir(root).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
        const QString folder = root + u'/' + name;
        if (!isBackupName(name))
            continue;
        if (QFileInfo(folder).isSymLink())
            remove(folder); // refused by name, left alone
        else if (!QFileInfo(folder + u'/' + manifestName()).isSymLink() &&
                 !QFileInfo::exists(folder + u'/' + manifestName()))
            remove(folder);
    }
    if (failure)
        throw *failure;
}

QStringList ReleaseBackup::names(const QString& appFolder)
{
    QStringList out;
    for (const Entry& e : listBackups(appFolder, nullptr, false))
        out << e.name;
    return out;
}

QStringList ReleaseBackup::restoreOrder(const QString& appFolder, const QString& name)
{
    QStringList out;
    for (const Entry& e : listBackups(appFolder, nullptr, false)) {
        out << e.name;
        if (e.name == name)
            return out;
    }
    return {};
}

QString ReleaseBackup::restoreQuestion(const QStringList& order)
{
    return QStringLiteral("Restore %1, newest first?\n\n%2\n\nThe files they replaced go back and the files "
                          "they added are removed. Database scripts are not undone.")
        .arg(order.size() == 1 ? QStringLiteral("this backup")
                               : QStringLiteral("these %1 backups").arg(order.size()),
             order.join(u'\n'));
}

namespace {

// Appends "restored" lines to a backup's manifest as its files go back: a restore cut short
// knows from them what is back already. Written a few hundred lines at a time and not synced:
// a line lost to a kill or a power cut is made up for by the digest of the file put back.
class RestoreJournal
{
public:
    explicit RestoreJournal(const QString& folder) : m_path(folder + u'/' + ReleaseBackup::manifestName())
    {
        m_fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (m_fd < 0)
            throw AppError(AppError::FileWrite,
                           QStringLiteral("Cannot write %1: %2")
                               .arg(m_path, QString::fromLocal8Bit(std::strerror(errno))),
                           kSource);
        // A line a kill cut short is ended, so the next one is read whole.
        struct stat st;
        char last = '\n';
        if (::fstat(m_fd, &st) == 0 && st.st_size > 0 && ::pread(m_fd, &last, 1, st.st_size - 1) == 1 &&
            last != '\n')
            m_pending = "\n";
    }
    ~RestoreJournal()
    {
        try {
            flush();
        } catch (const AppError&) {
            // Only a restore that failed already ends here with lines unwritten.
        }
        ::close(m_fd);
    }
    RestoreJournal(const RestoreJournal&) = delete;
    RestoreJournal& operator=(const RestoreJournal&) = delete;

    // Called from several threads at once.
    void add(const QString& path)
    {
        const QByteArray line = (QStringLiteral("restored\t") + encode(path) + u'\n').toUtf8();
        const std::lock_guard lock(m_mutex);
        // The bytes copied, never the line's data shared with this thread.
        m_pending.append(line.constData(), line.size());
        if (m_pending.size() >= kFlushBytes)
            flushLocked();
    }
    void flush()
    {
        const std::lock_guard lock(m_mutex);
        flushLocked();
    }

private:
    static constexpr qsizetype kFlushBytes = 16 * 1024;

    void flushLocked()
    {
        // Whole lines only: a kill leaves at most a part of the last, which a reader passes over.
        const QByteArray text = std::exchange(m_pending, {});
        for (qsizetype at = 0; at < text.size();) {
            const ssize_t n = ::write(m_fd, text.constData() + at, size_t(text.size() - at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw AppError(AppError::FileWrite,
                               QStringLiteral("Cannot note the restored files in %1: %2")
                                   .arg(m_path, QString::fromLocal8Bit(std::strerror(errno))),
                               kSource);
            at += n;
        }
    }

    QString m_path;
    int m_fd = -1;
    std::mutex m_mutex;
    QByteArray m_pending;
};

// A file of a backup that a restore checks and puts back.
struct KeptFile
{
    const ReleaseBackup::Entry* entry;
    QString path;      // relative, as the manifest names it
    QString target;    // relative to the application folder, as on disk
    bool back = false; // a restore cut short put it back already
};

} // namespace

QStringList ReleaseBackup::restore(const QString& appFolder, const QString& name, JobReport* report)
{
    QElapsedTimer sinceTick;
    sinceTick.start();
    const auto tick = [&] {
        if (report && sinceTick.elapsed() >= kTickMs) {
            report->tick();
            sinceTick.restart();
        }
    };
    // The restore is an update of the folder: one at a time.
    const UpdateLock lock(appFolder);
    lock.require();
    const QList<Entry> entries = listBackups(appFolder, nullptr, false);
    qsizetype upTo = -1;
    for (qsizetype i = 0; i < entries.size() && upTo < 0; ++i) {
        if (entries[i].name == name)
            upTo = i;
    }
    if (upTo < 0)
        throw AppError(AppError::FileOpen, QStringLiteral("There is no backup \"%1\"").arg(name), kSource);
    // The files of the backups restored, and of no other.
    QList<Entry> todo;
    for (qsizetype i = 0; i <= upTo; ++i) {
        std::optional<Entry> e = readManifest(entries[i].folder);
        if (!e)
            throw AppError(AppError::FileOpen,
                           QStringLiteral("There is no backup \"%1\"").arg(entries[i].name), kSource);
        todo << *e;
    }
    removeLeftovers(appFolder);
    // Each target named as on disk, found once, before anything changes; the restore writes
    // where it looked. Each folder is read once for all its names.
    FileOps::FolderEntries names;
    const auto targetOf = [&](const QString& p) {
        return resolveParts(appFolder, pathParts(p), nullptr,
                            [&names](const QString& dir, const QString& n) { return names.find(dir, n); });
    };

    // Each folder opened once for all its files (a release may replace many thousand).
    FileOps::FoldersInside appFolders(appFolder);
    std::map<const Entry*, std::unique_ptr<FileOps::FoldersInside>> keptFolders;
    for (const Entry& e : todo)
        keptFolders[&e] = std::make_unique<FileOps::FoldersInside>(e.folder);
    // Everything that could stop the restore half-way is looked for first.
    std::vector<KeptFile> checked;           // kept files with a digest, to be read and compared
    QHash<const Entry*, QSet<QString>> back; // put back already by a restore cut short
    QHash<const Entry*, QStringList> replacedTargets, addedTargets; // relative, as on disk
    for (const Entry& e : todo) {
        QStringList& targets = replacedTargets[&e];
        for (const QString& p : e.replaced) {
            const QString targetRel = targetOf(p);
            const QString target = appFolder + u'/' + targetRel;
            targets << targetRel;
            const FileOps::Kind kept = FileOps::kindInside(*keptFolders[&e], p);
            const bool isLink = e.links.contains(p);
            const QByteArray digest = e.digests.value(p);
            const bool movedBack = kept == FileOps::Kind::Missing && !isLink && !digest.isEmpty();
            if (!movedBack && kept != (isLink ? FileOps::Kind::Link : FileOps::Kind::File))
                throw AppError(
                    AppError::FileOpen,
                    QStringLiteral("Cannot restore the backup %1: %2 is missing from it").arg(e.name, p),
                    kSource);
            // Written only inside the application folder, never through a link's folder.
            bool readOnly = false;
            const FileOps::Kind there = FileOps::kindInside(appFolders, targetRel, &readOnly);
            if (there == FileOps::Kind::Folder)
                throw AppError(AppError::BadInput,
                               QStringLiteral("Cannot restore %1: a folder is there now").arg(target),
                               kSource);
            if (movedBack) {
                // Gone from the backup: a restore cut short moved it back, as its line or the
                // bytes now in place say; anything else is a file missing.
                if (e.restored.contains(p))
                    back[&e].insert(p);
                else
                    checked.push_back({&e, p, targetRel, true});
                continue;
            }
            if (there == FileOps::Kind::File && readOnly)
                throw AppError(AppError::ReadOnlyTarget,
                               QStringLiteral("Cannot restore %1: the file is read-only").arg(target),
                               kSource);
            if (!digest.isEmpty())
                checked.push_back({&e, p, targetRel, false});
        }
        for (const QString& p : e.added) {
            const QString targetRel = targetOf(p);
            addedTargets[&e] << targetRel;
            // Refuses a folder on the way that has become a link: nothing behind it is removed.
            bool readOnly = false;
            if (FileOps::kindInside(appFolders, targetRel, &readOnly) == FileOps::Kind::File && readOnly)
                throw AppError(AppError::ReadOnlyTarget,
                               QStringLiteral("Cannot remove %1: the file is read-only")
                                   .arg(appFolder + u'/' + targetRel),
                               kSource);
        }
    }
    // Each kept file holds the bytes its backup recorded, or nothing is restored: a damaged
    // or altered file never goes back into the application folder.
    std::vector<char> differs(checked.size(), 0);
    if (std::optional<AppError> failed = inParallel(
            qsizetype(checked.size()),
            [&](qsizetype i) {
                const KeptFile& k = checked[size_t(i)];
                const QByteArray digest = k.entry->digests.value(k.path);
                if (k.back) {
                    const bool same = FileOps::kindInside(appFolders, k.target) == FileOps::Kind::File &&
                                      FileOps::digestInside(appFolders, k.target) == digest;
                    differs[size_t(i)] = same ? 0 : 2;
                } else {
                    differs[size_t(i)] =
                        FileOps::digestInside(*keptFolders.at(k.entry), k.path) == digest ? 0 : 1;
                }
            },
            report ? std::function<void()>(tick) : std::function<void()>()))
        throw AppError(failed->number(),
                       QStringLiteral("Cannot restore: %1; nothing was restored").arg(failed->message()),
                       kSource);
    for (size_t i = 0; i < checked.size(); ++i) {
        const KeptFile& k = checked[i];
        if (differs[i] == 1)
            throw AppError(
                AppError::ChangedAfterCheck,
                QStringLiteral("Cannot restore the backup %1: %2 holds other bytes than the backup "
                               "recorded; nothing was restored")
                    .arg(k.entry->name, k.path),
                kSource);
        if (differs[i] == 2)
            throw AppError(AppError::FileOpen,
                           QStringLiteral("Cannot restore the backup %1: %2 is missing from it")
                               .arg(k.entry->name, k.path),
                           kSource);
    }
    for (const KeptFile& k : checked)
        if (k.back)
            back[k.entry].insert(k.path);

    QStringList restored;
    for (const Entry& e : todo) {
        // A log that cannot be written stops the restore before it changes anything.
        appendRunLog(
            QStringLiteral("==== %1 Restore Backup[%2] Replaced[%3] Added[%4]\n")
                .arg(logTime(), e.name, QString::number(e.replaced.size()), QString::number(e.added.size())));
        if (report)
            report->progress(QStringLiteral("Restoring Backup...[%1]").arg(e.name));
        const bool unchecked = e.digests.isEmpty() && e.replaced.size() > e.links.size();
        if (unchecked) {
            const QString line =
                QStringLiteral("The backup %1 records no digests: its files are put back unchecked.")
                    .arg(e.name);
            appendRunLog(line + u'\n');
            if (report)
                report->progress(line);
        }
        const QStringList& targets = replacedTargets[&e];
        std::vector<char> done(size_t(e.replaced.size()), 0);
        const auto doneLog = [&] {
            QString text;
            for (qsizetype i = 0; i < e.replaced.size(); ++i)
                if (done[size_t(i)])
                    text += QStringLiteral("Restored ") + e.replaced[i] + u'\n';
            return text;
        };
        QString removed;
        try {
            RestoreJournal journal(e.folder);
            // Links and files of a backup without digests are copied, so the backup stays whole
            // until the end and the restore can be run again; two names that found one file go
            // back one after the other. Every other kept file itself goes back by a rename, on a
            // few threads: the rename frees the file it replaces, which may wait on the disk.
            std::vector<qsizetype> moves, inTurn;
            QSet<QString> seen;
            const QSet<QString> backHere = back.value(&e);
            for (qsizetype i = 0; i < e.replaced.size(); ++i) {
                const QString& p = e.replaced[i];
                if (backHere.contains(p))
                    done[size_t(i)] = 1;
                else if (e.links.contains(p) || e.digests.value(p).isEmpty() || seen.contains(targets[i]))
                    inTurn.push_back(i);
                else
                    moves.push_back(i);
                seen.insert(targets[i]);
            }
            const auto putBack = [&](qsizetype i) {
                const QString& p = e.replaced[i];
                const QByteArray digest = e.digests.value(p);
                if (e.links.contains(p) || digest.isEmpty()) {
                    FileOps::putInside(e.folder, p, appFolder, targets[i], e.links.contains(p));
                } else {
                    // A rename where the kept file lies on the application folder's file
                    // system, else a copy that must match the digest again.
                    if (!FileOps::moveInside(*keptFolders.at(&e), p, appFolders, targets[i]))
                        FileOps::putInside(e.folder, p, appFolder, targets[i], false, digest);
                    journal.add(p);
                }
                done[size_t(i)] = 1;
            };
            // After a failure no further file is started: the restore stops where it failed.
            std::atomic<bool> stopped{false};
            std::optional<AppError> failed = inParallel(
                qsizetype(moves.size()),
                [&](qsizetype n) {
                    if (stopped)
                        return;
                    try {
                        putBack(moves[size_t(n)]);
                    } catch (const AppError&) {
                        stopped = true;
                        throw;
                    }
                },
                report ? std::function<void()>(tick) : std::function<void()>());
            if (failed)
                throw *failed;
            for (const qsizetype i : inTurn) {
                putBack(i);
                tick();
            }
            journal.flush();
            const QStringList& added = addedTargets[&e];
            for (qsizetype i = 0; i < added.size(); ++i) {
                // A link is removed as a link; nothing behind a linked folder is touched.
                if (FileOps::removeInside(appFolder, added[i])) {
                    removed += QStringLiteral("Removed ") + e.added[i] + u'\n';
                    tick();
                }
            }
            // Deepest first; a folder that holds anything else stays.
            for (qsizetype i = e.addedFolders.size() - 1; i >= 0; --i)
                FileOps::removeEmptyFolderInside(appFolder, targetOf(e.addedFolders[i]));
        } catch (const AppError& err) {
            appendRunLog(doneLog() + removed +
                         QStringLiteral("Restore of %1 stopped: %2\n").arg(e.name, err.message()));
            throw;
        }
        // The backup is the only way back until what it restored is on the disk.
        FileOps::syncFileSystem(appFolder);
        appendRunLog(doneLog() + removed + QStringLiteral("Restore of %1 completed.\n").arg(e.name));
        removeFolder(e.folder);
        restored << e.name;
        if (report)
            report->progress(QStringLiteral("Restore of %1 completed.").arg(e.name));
    }
    return restored;
}

ReleaseBackup::Restore ReleaseBackup::restore(const QString& appFolder, const QString& name,
                                              JobReport& report)
{
    Restore result;
    try {
        result.restored = restore(appFolder, name, &report);
    } catch (const AppError& e) {
        if (e.number() == AppError::UpdateBusy) {
            result.refused = true;
            report.refused(e.message());
        } else {
            result.failed = true;
            report.error(Routine::RestoreBackup, e);
        }
    }
    return result;
}
