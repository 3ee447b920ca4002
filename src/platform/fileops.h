#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// File-system operations with the rules the product relies on: names found
// without regard to case, read-only targets never forced, and every replace
// done through a temporary file beside the target that is renamed into place.
namespace FileOps {

// No write permission bit at all; binds root too, as a read-only attribute would.
bool isReadOnly(const QString& path);

// The entry of dir whose name equals name without regard to case (an exact
// match wins), or an empty string when there is none.
QString findEntry(const QString& dir, const QString& name);

// dir + "/" + the existing entry's name when one matches name without regard
// to case, else dir + "/" + name.
QString resolve(const QString& dir, const QString& name);

// findEntry() over folders' entries as they were when each was first asked about: a folder
// is read once for thousands of names, which would otherwise read it again for each.
class FolderEntries
{
public:
    QString find(const QString& dir, const QString& name);

private:
    // A folder's names as UTF-8 one after another, each found through a table by the hash of
    // its case-folded form: a folder of many thousand files costs a few bytes a name.
    struct Names
    {
        QByteArray text;            // each name, then a NUL
        std::vector<quint32> table; // 1 + where a name starts in text; 0: a free slot
    };
    QHash<QString, Names> m_folders;
};

// Whether name matches one wildcard pattern (* and ?) without regard to case;
// "*.*" matches every name, with or without a dot.
bool matches(const QString& name, const QString& pattern);

// A regular file, or a link to one: not a folder, FIFO, device, socket or broken link,
// which a copy or a read must never open (opening a FIFO waits for a writer for ever).
bool isRegularFile(const QString& path);

// What a file's status says of its bytes: a write, a rename over it or a new link moves it on.
struct Stamp
{
    quint64 inode = 0;
    qint64 size = -1; // -1: no such file
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    bool operator==(const Stamp&) const = default;
};
// The stamp of path, not following a link.
Stamp stampOf(const QString& path);

// Regular files (isRegularFile) of dir that match any of the ';'-separated
// patterns, sorted by name without regard to case; hidden names (leading '.')
// left out. The other entries that match and are not folders (FIFOs, devices,
// sockets, broken links) go to others, when given, in the same order. tick,
// when given, is called every few hundred entries, as copyMatching's working.
QStringList listFiles(const QString& dir, const QString& patterns, QStringList* others = nullptr,
                      const std::function<void()>& tick = {});

// Every entry of dir that is not a folder and matches, regular or not, in the
// order of listFiles: for lists whose user says which entries it passes over.
QStringList listNonFolders(const QString& dir, const QString& patterns);

// Sub-folders of dir, sorted by name without regard to case, hidden ones left out.
QStringList listFolders(const QString& dir);

// How writeAtomic picks the mode of the file it writes.
enum class Mode
{
    KeepExisting, // a new file gets newFileMode, an existing one keeps its mode
    Always,       // the file gets newFileMode whatever it had (files holding a login)
};

// Writes data to path through a temporary file and a rename; with syncToDisk the
// data reaches the disk before the rename and the folder after it. Throws AppError
// on a read-only target or any failed step; the old file is then untouched.
void writeAtomic(const QString& path, const QByteArray& data, unsigned newFileMode = 0644,
                 bool syncToDisk = true, Mode rule = Mode::KeepExisting);
// The same for data made piece by piece: produce is handed a function that writes each piece, so a
// large text is never held whole. An AppError thrown by produce leaves the old file untouched.
using PieceWriter = std::function<void(QByteArrayView piece)>;
void writeAtomicInPieces(const QString& path, const std::function<void(const PieceWriter& write)>& produce,
                         unsigned newFileMode = 0644, bool syncToDisk = true, Mode rule = Mode::KeepExisting);

// Copies source to target through a temporary file beside target that takes
// the source's mode, synced to the disk before the rename and the folder after.
// Throws AppError; the old target stays whole on failure.
// With expectedSha256 given, the bytes are hashed as they are written and a
// copy whose bytes differ is never renamed into place (AppError
// ChangedAfterCheck, naming the source).
// Durability::Synced (the default) puts the data on the disk before the rename
// and the folder after it; Durability::Passing skips both, for a copy that does
// not outlive the run that made it.
enum class Durability
{
    Synced,
    Passing
};
void copyAtomic(const QString& source, const QString& target, const QByteArray& expectedSha256 = {},
                Durability durability = Durability::Synced);

// A file written piece by piece through a temporary file beside its target and
// renamed over it by commit(), so the target is either the old file or the new
// one, never a part. A new file gets newFileMode, an existing one keeps its mode.
// Not synced to disk (a download, fetched again when lost). Dropped without commit(), the temporary
// file is removed.
class StreamedFile
{
public:
    // Throws AppError on a read-only target or when the temporary file cannot be made.
    explicit StreamedFile(const QString& target, unsigned newFileMode = 0644);
    ~StreamedFile();
    StreamedFile(const StreamedFile&) = delete;
    StreamedFile& operator=(const StreamedFile&) = delete;

    // False on a failed write; errorString() then says why.
    bool write(const char* data, size_t size);
    QString errorString() const { return m_error; }
    // Throws AppError when the file cannot be closed or renamed into place.
    void commit();

private:
    struct Temp;
    Temp* m_temp;
    QString m_target;
    QString m_error;
};

// Copies the files of sourceDir matching patterns into targetDir, each replacing
// a file of the same name whatever its case, several files at a time. Returns
// the number copied. Throws the failure of the first file (in name order) that
// could not be copied; the files before it are copied. Only regular files are
// copied: the name of each other matching entry goes to skipped, when given,
// and it is never opened. Read-only targets are
// looked for before anything is copied, so none of the files after one is
// touched; after another failure (a full disk) a few after it may be copied.
// working, when given, is called on the calling thread every few hundred
// entries while the folders are read and after each file that thread copied,
// so a window can handle its events during a copy of thousands of files.
class CopyBatch;
int copyMatching(const QString& sourceDir, const QString& patterns, const QString& targetDir,
                 const std::function<void()>& working = {},
                 const std::function<void(const QString& name)>& skipped = {}, CopyBatch* batch = nullptr);

// Several copyMatching() or copyListed() calls brought to the disk together: given a batch, a copy leaves
// its files in their temporary files, and commit() syncs the disk once for all of them,
// renames each into place in the order copied and syncs once more for the renames. A copy
// that fails commits the batch itself before it throws, so everything before the failure is
// in place. Files not committed are dropped with the batch.
class CopyBatch
{
public:
    CopyBatch();
    ~CopyBatch();
    CopyBatch(const CopyBatch&) = delete;
    CopyBatch& operator=(const CopyBatch&) = delete;

    // Throws AppError; the files before a failed rename are in place.
    void commit(const std::function<void()>& working = {});

    // The files one copy left to the batch (built by the copies alone).
    struct Group;
    void add(std::unique_ptr<Group> group);

private:
    std::vector<std::unique_ptr<Group>> m_groups;
};

// Removes path and, for a folder, everything in it, working on folder handles: a link
// inside is removed as a link and never followed. A path that is itself a link is
// removed as a link, or with Link::Refuse left alone and refused by name (AppError).
// A missing path is no failure. Throws AppError naming what could not be removed.
enum class Link
{
    RemoveIt,
    Refuse,
};
void removeTree(const QString& path, Link rule = Link::RemoveIt);

// What relative ('/' between folders) names inside root, looked at without following a
// link at any of its parts. Throws AppError when one of its folders is a link: what lies
// behind it is outside root.
enum class Kind
{
    Missing,
    File, // a regular file
    Link, // a symbolic link, whatever it points at
    Folder,
    Other, // a FIFO, device or socket
};
Kind kindInside(const QString& root, const QString& relative);

// The folders inside one root, each opened once (without following a link) for all the
// files of a long piece of work in them, such as a restore. May be shared between threads.
class FoldersInside
{
public:
    explicit FoldersInside(const QString& root);
    ~FoldersInside();
    FoldersInside(const FoldersInside&) = delete;
    FoldersInside& operator=(const FoldersInside&) = delete;
    const QString& root() const;

    struct Cache;
    std::unique_ptr<Cache> m_cache;
};
// readOnly, when given, tells whether an entry that is no link has no write permission bit.
Kind kindInside(FoldersInside& folders, const QString& relative, bool* readOnly = nullptr);

// The text of the link relative inside root (kindInside() gave Kind::Link). Throws AppError.
QString linkTextInside(const QString& root, const QString& relative);

// Removes the file or link relative inside root, never through a link; a missing one is
// no failure, a folder is left. Returns whether something was removed. Throws AppError.
bool removeInside(const QString& root, const QString& relative);

// Removes the folder relative inside root when it is empty; anything else is left as it is.
void removeEmptyFolderInside(const QString& root, const QString& relative);

// Puts at targetRelative inside targetRoot (its missing folders made, none of them reached
// through a link) a copy of the regular file sourceRelative inside sourceRoot, or, with
// asLink, a link with the link text of that entry; through a temporary file and a rename,
// so a link or a file already there is replaced and never written through. The data
// reaches the disk before the rename. Throws AppError; what was there stays on failure.
// With expectedSha256 given, a copy whose bytes differ is never renamed into place (AppError
// ChangedAfterCheck, naming the source); with writtenSha256 given, it takes the digest of
// the bytes copied.
void putInside(const QString& sourceRoot, const QString& sourceRelative, const QString& targetRoot,
               const QString& targetRelative, bool asLink = false, const QByteArray& expectedSha256 = {},
               QByteArray* writtenSha256 = nullptr);

// Renames the entry sourceRelative inside sourceRoot to targetRelative inside targetRoot
// (its missing folders made), replacing what is there; neither side is reached through a
// link. Not synced. Returns false, changing nothing, when the two lie on different file
// systems; throws AppError on any other failure.
bool moveInside(const QString& sourceRoot, const QString& sourceRelative, const QString& targetRoot,
                const QString& targetRelative);
bool moveInside(FoldersInside& source, const QString& sourceRelative, FoldersInside& target,
                const QString& targetRelative);

// Makes targetRelative inside target (its missing folders made) a hard link of the entry
// sourceRelative inside source, neither reached through a link nor a link followed. Returns
// false, changing nothing, where the file system cannot link the two (other file systems,
// no hard links there); throws AppError on any other failure, such as an entry already there.
bool linkInside(FoldersInside& source, const QString& sourceRelative, FoldersInside& target,
                const QString& targetRelative);

// The SHA-256 of the regular file relative inside root, opened without following a link
// anywhere on its way. Throws AppError naming it when it cannot be read or is no regular file.
QByteArray digestInside(const QString& root, const QString& relative);
QByteArray digestInside(FoldersInside& folders, const QString& relative);

// Brings the names of folder (renames, new and removed entries) to the disk. Throws AppError.
void syncFolder(const QString& folder);

// Flushes every file and folder written on the file system of path to the disk.
// Throws AppError when the disk reports a failure.
void syncFileSystem(const QString& path);

// The name every staging folder starts with: a folder beside its destination where a new
// folder is made whole before swapFolder() puts it in place.
inline QString stagingPrefix()
{
    return QStringLiteral(".unpack-");
}

// Puts fresh, a folder inside staging (a folder of folder named stagingPrefix() + ...), in
// place of the entry of folder named name, found without regard to case. Its data reaches
// the disk first; the old folder then moves into staging and fresh takes its place. A kill
// in between leaves the old folder in staging, where removeStagingLeftovers() finds it and
// puts it back. Throws AppError; the old folder is back in place then. staging stays, for
// the caller to remove.
void swapFolder(const QString& staging, const QString& fresh, const QString& folder, const QString& name);

// For a job holding the update lock: removes every staging folder of folder (no one else
// is making one), first putting back an old folder that a swap cut short left in it, so
// the old folder or the new one is whole. Returns the names put back. Throws AppError
// naming what could not be removed or put back.
QStringList removeStagingLeftovers(const QString& folder);

// Removes the temporary files that writers killed before their rename left in folder: of a
// process that no longer runs or written before the system started, or with
// Writers::Any every one (a folder only jobs holding the update lock write in).
enum class Writers
{
    Gone,
    Any,
};
void removeLeftoverTemps(const QString& folder, Writers which = Writers::Gone);

// One file of copyListed: its bytes must have sha256 when it is not empty.
struct CopyItem
{
    QString source;
    QString target;
    QByteArray sha256;
};
// Copies items 0 to count - 1 (itemAt(i) gives each, when asked, so a long
// list need not be held as paths) as copyMatching copies its files, in that
// order: the same threads, the same stop before a read-only target, the same
// first failure thrown.
int copyListed(qsizetype count, const std::function<CopyItem(qsizetype i)>& itemAt,
               const std::function<void()>& working = {}, CopyBatch* batch = nullptr);

// Makes a new folder in parent named prefix + six random characters, mode 0700
// (only this user may read or change what is put there); its full path.
// Throws AppError.
QString makePrivateFolder(const QString& parent, const QString& prefix);
// Removes a folder of files that makePrivateFolder made: a link in its place is
// removed as a link, never followed; each entry is unlinked without following
// it. Quiet when it is gone; throws AppError when it cannot be removed.
void removePrivateFolder(const QString& path);

// Creates the folder and its parents; throws AppError when that fails.
void makePath(const QString& dir);

} // namespace FileOps
