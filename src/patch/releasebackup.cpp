#include "patch/releasebackup.h"

#include "core/common/errorlog.h"
#include "core/db/scriptrunner.h"
#include "core/release/patchfiles.h"
#include "platform/apperror.h"
#include "platform/fileops.h"
#include "platform/settingsstore.h"
#include "platform/updatelock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <optional>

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

QString resolveRelative(const QString& appFolder, const QString& relativePath)
{
    return appFolder + u'/' + resolveParts(appFolder, pathParts(relativePath));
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

std::optional<ReleaseBackup::Entry> readManifest(const QString& folder)
{
    QFile f(folder + u'/' + ReleaseBackup::manifestName());
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
    if (lines.isEmpty() || lines.first().trimmed() != kManifestHeader)
        return std::nullopt;
    ReleaseBackup::Entry e;
    e.folder = folder;
    e.name = QFileInfo(folder).fileName();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QString line = lines[i];
        if (line.endsWith(u'\r'))
            line.chop(1);
        const qsizetype tab = line.indexOf(u'\t');
        if (tab < 0)
            continue;
        const QString key = line.left(tab);
        const QString value = decode(line.mid(tab + 1));
        if (key == QLatin1String("label"))
            e.label = value;
        else if (key == QLatin1String("created"))
            e.created = QDateTime::fromString(value, Qt::ISODateWithMs).toLocalTime();
        else if (key == QLatin1String("replaced"))
            e.replaced << value;
        else if (key == QLatin1String("added"))
            e.added << value;
        else if (key == QLatin1String("addedfolder"))
            e.addedFolders << value;
        // Other keys are from a later version: what is known is still enough to restore.
    }
    return e;
}

// A folder of ours: "<label> yyyy-mm-dd hh-mm-ss", maybe with " (n)" after it.
bool isBackupName(const QString& name)
{
    static const QRegularExpression re(QStringLiteral(R"(^.+ \d{4}-\d\d-\d\d \d\d-\d\d-\d\d( \(\d+\))?$)"));
    return re.match(name).hasMatch();
}

void removeFolder(const QString& folder)
{
    if (!QDir(folder).removeRecursively())
        throw AppError(AppError::FileWrite, QStringLiteral("Cannot remove the backup %1").arg(folder),
                       kSource);
}

QString logTime()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("dd/MM/yy HH:mm:ss"));
}

void appendRunLog(const QString& text)
{
    ErrorLog::appendToFile(ScriptRunner::runLogPath(), text.toUtf8());
}

} // namespace

int ReleaseBackup::backupCountSetting()
{
    bool isNumber = false;
    const int value = SettingsStore::read(QStringLiteral("BackupCount")).trimmed().toInt(&isNumber);
    return isNumber && value >= 0 ? value : kDefaultBackupCount;
}

ReleaseBackup::ReleaseBackup(QString appFolder, int backupCount)
    : m_appFolder(std::move(appFolder)), m_count(std::max(0, backupCount))
{
}

ReleaseBackup::~ReleaseBackup()
{
    if (!m_committed)
        abandon();
}

void ReleaseBackup::abandon()
{
    if (!m_folder.isEmpty())
        QDir(m_folder).removeRecursively();
    m_folder.clear();
}

void ReleaseBackup::begin(const QString& label, const QDateTime& when)
{
    if (!enabled())
        return;
    if (!m_folder.isEmpty())
        throw AppError(AppError::BadInput, QStringLiteral("A backup was begun already"), kSource);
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
}

void ReleaseBackup::keep(const QString& relativePath)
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
                     [this](const QString& dir, const QString& name) { return findEntry(dir, name); });
    // A set, not a search of the lists: a release may write many thousand files.
    const QString folded = named.toCaseFolded();
    if (m_kept.contains(folded))
        return;
    const QString source = m_appFolder + u'/' + named;

    if (existing < parts.size()) {
        // Nothing there yet: the update adds it, and the folders it makes for it.
        const QStringList namedParts = named.split(u'/');
        for (int i = existing; i + 1 < namedParts.size(); ++i) {
            const QString folder = namedParts.mid(0, i + 1).join(u'/');
            if (!m_addedFolders.contains(folder, Qt::CaseInsensitive))
                m_addedFolders << folder;
        }
        m_added << named;
        m_kept.insert(folded);
        return;
    }
    const QFileInfo info(source);
    if (info.isDir())
        throw AppError(AppError::BadInput, QStringLiteral("Cannot back up %1: it is a folder").arg(source),
                       kSource);

    const QString target = m_folder + u'/' + named;
    try {
        FileOps::makePath(QFileInfo(target).absolutePath());
        // A hard link costs no room and no time; the update replaces the file by a rename, so the
        // linked bytes stay the old ones. Where the file system has no links, a copy.
        if (::link(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) != 0)
            FileOps::copyAtomic(source, target);
    } catch (const AppError& e) {
        throw AppError(
            e.number(),
            QStringLiteral("Cannot keep %1 in the backup %2: %3").arg(source, m_folder, e.message()),
            kSource);
    }
    m_replaced << named;
    m_kept.insert(folded);
}

QString ReleaseBackup::findEntry(const QString& dir, const QString& name)
{
    // Each folder is read once: a release of thousands of new files would otherwise read the
    // whole folder for each. Nothing in the application folder changes while a backup is made.
    auto it = m_entries.find(dir);
    if (it == m_entries.end()) {
        Entries entries;
        for (const QString& e :
             QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            entries.exact.insert(e);
            if (!entries.byFolded.contains(e.toCaseFolded()))
                entries.byFolded.insert(e.toCaseFolded(), e);
        }
        it = m_entries.insert(dir, entries);
    }
    if (it->exact.contains(name))
        return name;
    return it->byFolded.value(name.toCaseFolded());
}

void ReleaseBackup::keepMatching(const QString& sourceDir, const QString& patterns,
                                 const QString& targetSubdir, const std::function<void()>& working)
{
    if (!enabled())
        return;
    const QString prefix = targetSubdir.isEmpty() ? QString() : targetSubdir + u'/';
    // The folder may hold a hundred thousand files: the window repaints while it is read, too.
    for (const QString& name : FileOps::listFiles(sourceDir, patterns, nullptr, working)) {
        keep(prefix + name);
        if (working)
            working();
    }
}

void ReleaseBackup::keepRelease(const QString& releaseFolder, const std::function<void()>& working)
{
    if (!enabled())
        return;
    for (const PatchFiles::ReleasePart& part : PatchFiles::releaseParts()) {
        const QString source = PatchFiles::releaseSubfolder(releaseFolder, part.subfolder);
        if (!source.isEmpty())
            keepMatching(source, part.patterns, part.target, working);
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
    QString text = kManifestHeader + u'\n';
    text += QStringLiteral("label\t") + encode(m_label) + u'\n';
    text += QStringLiteral("created\t") + m_created.toUTC().toString(Qt::ISODateWithMs) + u'\n';
    for (const QString& p : m_replaced)
        text += QStringLiteral("replaced\t") + encode(p) + u'\n';
    for (const QString& p : m_added)
        text += QStringLiteral("added\t") + encode(p) + u'\n';
    for (const QString& p : m_addedFolders)
        text += QStringLiteral("addedfolder\t") + encode(p) + u'\n';
    FileOps::writeAtomic(m_folder + u'/' + manifestName(), text.toUtf8());
    m_committed = true;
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

void ReleaseBackup::pruneAfterUpdate(const std::function<void(const QString& line)>& note) const
{
    if (!enabled())
        return;
    try {
        prune();
    } catch (const AppError& e) {
        note(e.message());
    }
}

QList<ReleaseBackup::Entry> ReleaseBackup::list(const QString& appFolder)
{
    QList<Entry> out;
    const QString root = backupRoot(appFolder);
    for (const QString& name : QDir(root).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (std::optional<Entry> e = readManifest(root + u'/' + name))
            out << *e;
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
        return a.created != b.created ? a.created > b.created : a.name > b.name;
    });
    return out;
}

void ReleaseBackup::prune(const QString& appFolder, int keepCount)
{
    const QList<Entry> entries = list(appFolder);
    for (qsizetype i = std::max(0, keepCount); i < entries.size(); ++i)
        removeFolder(entries[i].folder);
    // What an update that stopped while backing up left behind: nothing of it was replaced.
    const QString root = backupRoot(appFolder);
    for (const QString& name : QDir(root).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (isBackupName(name) && !QFileInfo::exists(root + u'/' + name + u'/' + manifestName()))
            removeFolder(root + u'/' + name);
    }
}

QStringList ReleaseBackup::restoreOrder(const QString& appFolder, const QString& name)
{
    QStringList out;
    for (const Entry& e : list(appFolder)) {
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

QStringList ReleaseBackup::restore(const QString& appFolder, const QString& name,
                                   const std::function<void()>& working)
{
    // The restore is an update of the folder: one at a time.
    const UpdateLock lock(appFolder);
    lock.require();
    const QList<Entry> entries = list(appFolder);
    qsizetype upTo = -1;
    for (qsizetype i = 0; i < entries.size() && upTo < 0; ++i) {
        if (entries[i].name == name)
            upTo = i;
    }
    if (upTo < 0)
        throw AppError(AppError::FileOpen, QStringLiteral("There is no backup \"%1\"").arg(name), kSource);
    const QList<Entry> todo = entries.mid(0, upTo + 1);

    // Everything that could stop the restore half-way is looked for first.
    for (const Entry& e : todo) {
        for (const QString& p : e.replaced) {
            const QString kept = e.folder + u'/' + p;
            if (!QFileInfo(kept).isFile())
                throw AppError(
                    AppError::FileOpen,
                    QStringLiteral("Cannot restore the backup %1: %2 is missing from it").arg(e.name, p),
                    kSource);
            const QString target = resolveRelative(appFolder, p);
            if (FileOps::isReadOnly(target))
                throw AppError(AppError::ReadOnlyTarget,
                               QStringLiteral("Cannot restore %1: the file is read-only").arg(target),
                               kSource);
        }
        for (const QString& p : e.added) {
            const QString target = resolveRelative(appFolder, p);
            if (QFileInfo::exists(target) && FileOps::isReadOnly(target))
                throw AppError(AppError::ReadOnlyTarget,
                               QStringLiteral("Cannot remove %1: the file is read-only").arg(target),
                               kSource);
        }
    }

    QStringList restored;
    for (const Entry& e : todo) {
        // A log that cannot be written stops the restore before it changes anything.
        appendRunLog(
            QStringLiteral("==== %1 Restore Backup[%2] Replaced[%3] Added[%4]\n")
                .arg(logTime(), e.name, QString::number(e.replaced.size()), QString::number(e.added.size())));
        QString done;
        try {
            for (const QString& p : e.replaced) {
                const QString target = resolveRelative(appFolder, p);
                FileOps::makePath(QFileInfo(target).absolutePath());
                FileOps::copyAtomic(e.folder + u'/' + p, target);
                done += QStringLiteral("Restored ") + p + u'\n';
                if (working)
                    working();
            }
            for (const QString& p : e.added) {
                const QString target = resolveRelative(appFolder, p);
                if (QFileInfo(target).isFile() || QFileInfo(target).isSymLink()) {
                    QFile f(target);
                    if (!f.remove())
                        throw AppError(AppError::FileWrite,
                                       QStringLiteral("Cannot remove %1: %2").arg(target, f.errorString()),
                                       kSource);
                    done += QStringLiteral("Removed ") + p + u'\n';
                    if (working)
                        working();
                }
            }
            // Deepest first; a folder that holds anything else stays.
            for (qsizetype i = e.addedFolders.size() - 1; i >= 0; --i)
                QDir(appFolder).rmdir(resolveRelative(appFolder, e.addedFolders[i]));
        } catch (const AppError& err) {
            appendRunLog(done + QStringLiteral("Restore of %1 stopped: %2\n").arg(e.name, err.message()));
            throw;
        }
        appendRunLog(done + QStringLiteral("Restore of %1 completed.\n").arg(e.name));
        removeFolder(e.folder);
        restored << e.name;
    }
    return restored;
}
