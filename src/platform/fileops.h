#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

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

// Whether name matches one wildcard pattern (* and ?) without regard to case;
// "*.*" matches every name, with or without a dot.
bool matches(const QString& name, const QString& pattern);

// A regular file, or a link to one: not a folder, FIFO, device, socket or broken link,
// which a copy or a read must never open (opening a FIFO waits for a writer for ever).
bool isRegularFile(const QString& path);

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

// Writes data to path through a temporary file and a rename. Throws AppError
// on a read-only target or any failed step; the old file is then untouched.
void writeAtomic(const QString& path, const QByteArray& data, unsigned newFileMode = 0644,
                 bool syncToDisk = true, Mode rule = Mode::KeepExisting);

// Copies source to target through a temporary file beside target that takes
// the source's mode. Throws AppError; the old target stays whole on failure.
// With expectedSha256 given, the bytes are hashed as they are written and a
// copy whose bytes differ is never renamed into place (AppError
// ChangedAfterCheck, naming the source).
void copyAtomic(const QString& source, const QString& target, const QByteArray& expectedSha256 = {});

// A file written piece by piece through a temporary file beside its target and
// renamed over it by commit(), so the target is either the old file or the new
// one, never a part. A new file gets newFileMode, an existing one keeps its mode.
// Not synced to disk, like copyAtomic. Dropped without commit(), the temporary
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
int copyMatching(const QString& sourceDir, const QString& patterns, const QString& targetDir,
                 const std::function<void()>& working = {},
                 const std::function<void(const QString& name)>& skipped = {});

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
               const std::function<void()>& working = {});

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
