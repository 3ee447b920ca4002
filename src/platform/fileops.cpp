#include "platform/fileops.h"

#include "platform/apperror.h"
#include "platform/digest.h"
#include "platform/fileprimitives.h"
#include "platform/workerpool.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace FileOps {

namespace {

QString errnoText(int err)
{
    return QString::fromLocal8Bit(FilePrimitives::errnoText(err));
}

class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// A temporary file beside target with mode; the AppError texts of this module.
struct TempFile : FilePrimitives::TempFile
{
    void create(const QString& target, unsigned mode)
    {
        const QFileInfo info(target);
        if (int err =
                FilePrimitives::TempFile::create(QFile::encodeName(info.absolutePath()).toStdString(),
                                                 QFile::encodeName(info.fileName()).toStdString(), mode)) {
            throw AppError(
                AppError::FileWrite,
                QStringLiteral("Cannot create a temporary file beside %1: %2").arg(target, errnoText(err)));
        }
    }

    void write(const QString& target, const char* data, size_t size)
    {
        if (int err = FilePrimitives::writeAll(fd(), data, size))
            throw AppError(AppError::FileWrite,
                           QStringLiteral("Cannot write %1: %2").arg(target, errnoText(err)));
    }

    // Closed, synced when asked to, not yet renamed.
    void finish(const QString& target, bool sync)
    {
        if (int err = close(sync)) {
            discard();
            throw AppError(AppError::FileWrite,
                           QStringLiteral("Cannot write %1: %2").arg(target, errnoText(err)));
        }
    }

    void place(const QString& target)
    {
        if (int err = renameOver()) {
            discard();
            throw AppError(AppError::FileWrite,
                           QStringLiteral("Cannot replace %1: %2").arg(target, errnoText(err)));
        }
    }

    void commit(const QString& target, bool sync)
    {
        finish(target, sync);
        place(target);
    }
};

AppError readOnlyError(const QString& target)
{
    return AppError(AppError::ReadOnlyTarget,
                    QStringLiteral("Permission denied: %1 is read-only").arg(target));
}

void refuseReadOnly(const QString& target)
{
    if (isReadOnly(target))
        throw readOnlyError(target);
}

// Calls tick every few hundred entries of a long listing, so a window waiting
// on it can handle its events.
constexpr int kEntriesPerTick = 256;

// Reads fd to its end in large pieces (release files are copied by the thousand), handing
// each to take; a failed read throws AppError naming path.
void readChunks(int fd, const QString& path, const std::function<void(const char*, size_t)>& take)
{
    // As large as a read needs to keep the disk busy, small enough for a few threads' worth.
    static thread_local QByteArray buffer(1 << 18, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            throw AppError(AppError::FileOpen,
                           QStringLiteral("Cannot read %1: %2").arg(path, errnoText(err)));
        }
        if (n == 0)
            return;
        take(buffer.constData(), size_t(n));
    }
}

// Copies total files (source, target, and the digest the bytes must have, when not empty), as
// copyMatching describes.
int copyPairs(qsizetype total, const std::function<QString(qsizetype)>& sourceOf,
              const std::function<QString(qsizetype)>& targetOf,
              const std::function<QByteArray(qsizetype)>& digestOf, const std::function<void()>& working,
              CopyBatch* batch);

void sortNames(QStringList& names)
{
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        int c = a.compare(b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    });
}

// others, when given, takes the entries that are not regular files (FIFOs and the like),
// which names then leaves out.
QStringList sortedEntries(const QString& dir, QDir::Filters filters, const std::function<void()>& tick = {},
                          QStringList* others = nullptr)
{
    // An iterator, not QDir::entryList, which holds a full file record for every
    // entry at once: a release folder may hold a hundred thousand files.
    QStringList names;
    qsizetype seen = 0;
    for (QDirIterator it(dir, filters | QDir::NoDotAndDotDot); it.hasNext();) {
        it.next();
        if (!it.fileName().startsWith(u'.')) {
            // The type the directory read gave, a stat only for links.
            if (others && !it.fileInfo().isFile())
                others->append(it.fileName());
            else
                names.append(it.fileName());
        }
        if (tick && ++seen % kEntriesPerTick == 0)
            tick();
    }
    sortNames(names);
    if (others)
        sortNames(*others);
    return names;
}

} // namespace

bool isRegularFile(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

Stamp stampOf(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return {quint64(st.st_ino), qint64(st.st_size),
            qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

bool isReadOnly(const QString& path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return (st.st_mode & 0222) == 0;
}

namespace {

// Calls take with each name in dir but "." and "..", in the order the folder gives them: names
// only, so a folder of many thousand entries costs no memory.
void eachName(const QString& dir, const std::function<void(const QString&)>& take)
{
    DIR* d = ::opendir(QFile::encodeName(dir).constData());
    if (!d)
        return;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            take(QFile::decodeName(e->d_name));
    }
    ::closedir(d);
}

// Of two entries that equal a name without regard to case, the one a sorted listing gives first.
bool before(const QString& a, const QString& b)
{
    const int folded = a.compare(b, Qt::CaseInsensitive);
    return folded != 0 ? folded < 0 : a < b;
}

} // namespace

QString findEntry(const QString& dir, const QString& name)
{
    if (QFileInfo::exists(dir + u'/' + name))
        return name;
    return FolderEntries().find(dir, name);
}

QString FolderEntries::find(const QString& dir, const QString& name)
{
    auto it = m_folders.find(dir);
    if (it == m_folders.end()) {
        Names names;
        std::vector<std::pair<quint32, size_t>> entries; // where each name starts, its hash
        eachName(dir, [&](const QString& e) {
            entries.emplace_back(quint32(names.text.size()), qHash(e.toCaseFolded()));
            names.text += e.toUtf8();
            names.text += '\0';
        });
        size_t size = 8;
        while (size < 2 * entries.size())
            size *= 2;
        names.table.assign(size, 0);
        for (const auto& [at, hash] : entries) {
            size_t slot = hash & (size - 1);
            while (names.table[slot] != 0)
                slot = (slot + 1) & (size - 1);
            names.table[slot] = at + 1;
        }
        it = m_folders.insert(dir, std::move(names));
    }
    const Names& names = *it;
    const QString folded = name.toCaseFolded();
    const size_t mask = names.table.size() - 1;
    QString found;
    for (size_t slot = qHash(folded) & mask; names.table[slot] != 0; slot = (slot + 1) & mask) {
        const QString entry = QString::fromUtf8(names.text.constData() + names.table[slot] - 1);
        if (entry == name)
            return name;
        if (entry.toCaseFolded() == folded && (found.isEmpty() || before(entry, found)))
            found = entry;
    }
    return found;
}

QString resolve(const QString& dir, const QString& name)
{
    QString found = findEntry(dir, name);
    return dir + u'/' + (found.isEmpty() ? name : found);
}

bool matches(const QString& name, const QString& pattern)
{
    QString p = pattern.trimmed();
    if (p == QStringLiteral("*.*") || p == QStringLiteral("*"))
        return true;
    return FilePrimitives::wildcardMatch(
        name.constData(), size_t(name.size()), p.constData(), size_t(p.size()),
        [](QChar a, QChar b) { return a.toCaseFolded() == b.toCaseFolded(); });
}

namespace {

QStringList matching(const QStringList& names, const QString& patterns)
{
    const QStringList pats = patterns.split(u';', Qt::SkipEmptyParts);
    QStringList out;
    for (const QString& name : names) {
        for (const QString& p : pats) {
            if (matches(name, p)) {
                out.append(name);
                break;
            }
        }
    }
    return out;
}

// The regular files of dir that match; the other entries that match go to others.
QStringList listMatching(const QString& dir, const QString& patterns, const std::function<void()>& tick,
                         QStringList* others)
{
    QStringList rest;
    const QStringList out = matching(sortedEntries(dir, QDir::Files | QDir::System, tick, &rest), patterns);
    if (others)
        *others = matching(rest, patterns);
    return out;
}

} // namespace

QStringList listFiles(const QString& dir, const QString& patterns, QStringList* others,
                      const std::function<void()>& tick)
{
    return listMatching(dir, patterns, tick, others);
}

QStringList listNonFolders(const QString& dir, const QString& patterns)
{
    return matching(sortedEntries(dir, QDir::Files | QDir::System), patterns);
}

QStringList listFolders(const QString& dir)
{
    return sortedEntries(dir, QDir::Dirs);
}

void writeAtomic(const QString& path, const QByteArray& data, unsigned newFileMode, bool syncToDisk,
                 Mode rule)
{
    writeAtomicInPieces(
        path, [&data](const PieceWriter& write) { write(data); }, newFileMode, syncToDisk, rule);
}

void writeAtomicInPieces(const QString& path, const std::function<void(const PieceWriter& write)>& produce,
                         unsigned newFileMode, bool syncToDisk, Mode rule)
{
    refuseReadOnly(path);
    // A writer killed before its rename leaves its temporary file behind.
    const QFileInfo info(path);
    FilePrimitives::removeStaleTemps(QFile::encodeName(info.absolutePath()).toStdString());
    // Earlier versions named it with six random letters and no process id; one
    // writer at a time per file, so any such leftover is stale.
    const QStringList older =
        QDir(info.absolutePath())
            .entryList({QStringLiteral(".") + info.fileName() + QStringLiteral(".tmp-??????")},
                       QDir::Files | QDir::Hidden);
    for (const QString& name : older) {
        if (!name.right(6).contains(u'-'))
            QFile::remove(info.absolutePath() + u'/' + name);
    }
    unsigned mode = newFileMode;
    struct stat st;
    if (rule == Mode::KeepExisting && ::stat(QFile::encodeName(path).constData(), &st) == 0)
        mode = st.st_mode & 07777;
    TempFile tmp;
    tmp.create(path, mode);
    produce([&tmp, &path](QByteArrayView piece) { tmp.write(path, piece.data(), size_t(piece.size())); });
    tmp.commit(path, syncToDisk);
    // The rename itself on the disk too: after a power cut the name holds the new file.
    if (syncToDisk)
        syncFolder(info.absolutePath());
}

namespace {

// The copy of source in a temporary file beside target, closed, not yet renamed.
void copyToTemp(const QString& source, const QString& target, TempFile& tmp, bool sync,
                const QByteArray& expectedSha256)
{
    // Looked at before it is opened: opening a FIFO waits for a writer for ever. O_NONBLOCK
    // in case one is put there in between; it changes nothing for a regular file.
    if (!isRegularFile(source) && QFileInfo(source).exists())
        throw AppError(AppError::FileOpen, QStringLiteral("Cannot copy %1: not a regular file").arg(source));
    Fd in(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) {
        int err = errno;
        throw AppError(AppError::FileOpen, QStringLiteral("Cannot open %1: %2").arg(source, errnoText(err)));
    }
    struct stat st;
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw AppError(AppError::FileOpen, QStringLiteral("Cannot copy %1: not a regular file").arg(source));
    refuseReadOnly(target);
    tmp.create(target, st.st_mode & 07777);
    // In-kernel copy first: no round trip of the data through this process. Bytes that must
    // match a digest pass through here, so the bytes hashed are the bytes written.
    const bool check = !expectedSha256.isEmpty();
    std::optional<Digest::Sha256> hash;
    if (check)
        hash.emplace();
    off_t copied = 0;
    while (!check && copied < st.st_size) {
        ssize_t n = ::copy_file_range(in.get(), nullptr, tmp.fd(), nullptr, size_t(st.st_size - copied), 0);
        if (n <= 0)
            break;
        copied += n;
    }
    // Both file offsets have moved past what the kernel copied. The rest (all of
    // it where the kernel cannot copy between these two files) by reading and
    // writing, with a large buffer, since release files are copied by the thousand.
    readChunks(in.get(), source, [&](const char* data, size_t size) {
        if (hash)
            hash->add(data, size);
        tmp.write(target, data, size);
    });
    if (hash && hash->finish() != expectedSha256)
        throw AppError(AppError::ChangedAfterCheck,
                       QStringLiteral("[%1] changed after it was checked").arg(source));
    // Not synced here: the batch syncs all its files at once. Their writing to the disk
    // starts now, without waiting, so that it goes on while the next files are copied.
    if (!sync)
        ::sync_file_range(tmp.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    tmp.finish(target, sync);
}

} // namespace

void copyAtomic(const QString& source, const QString& target, const QByteArray& expectedSha256,
                Durability durability)
{
    // The data on the disk before the rename, and the rename after it: a power cut leaves
    // the old file or the new one, never an empty one.
    const bool durable = durability == Durability::Synced;
    TempFile tmp;
    copyToTemp(source, target, tmp, durable, expectedSha256);
    tmp.place(target);
    if (durable)
        syncFolder(QFileInfo(target).absolutePath());
}

struct StreamedFile::Temp : TempFile
{
};

StreamedFile::StreamedFile(const QString& target, unsigned newFileMode) : m_temp(new Temp), m_target(target)
{
    try {
        refuseReadOnly(target);
        unsigned mode = newFileMode;
        struct stat st;
        if (::stat(QFile::encodeName(target).constData(), &st) == 0)
            mode = st.st_mode & 07777;
        // A download killed before its rename leaves its temporary file behind.
        FilePrimitives::removeStaleTemps(QFile::encodeName(QFileInfo(target).absolutePath()).toStdString());
        m_temp->create(target, mode);
    } catch (...) {
        delete m_temp;
        throw;
    }
}

StreamedFile::~StreamedFile()
{
    delete m_temp;
}

bool StreamedFile::write(const char* data, size_t size)
{
    if (!m_temp->isOpen()) {
        m_error = QStringLiteral("the file is closed");
        return false;
    }
    if (int err = FilePrimitives::writeAll(m_temp->fd(), data, size)) {
        m_error = errnoText(err);
        return false;
    }
    return true;
}

void StreamedFile::commit()
{
    m_temp->commit(m_target, false);
}

namespace {

// Runs job on a thread of its own, calling working on this one every few milliseconds
// until it ends; its AppError is thrown here.
void whileWorking(const std::function<void()>& job, const std::function<void()>& working)
{
    if (!working) {
        job();
        return;
    }
    std::atomic<bool> done{false};
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            job();
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    });
    while (!done) {
        working();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    worker.join();
    if (error)
        std::rethrow_exception(error);
}

} // namespace

struct CopyBatch::Group
{
    qsizetype ready = 0; // the temporary files before the first failure, complete
    std::unique_ptr<TempFile[]> temps;
};

CopyBatch::CopyBatch() = default;

CopyBatch::~CopyBatch() = default; // the temporary files not renamed are removed

void CopyBatch::add(std::unique_ptr<Group> group)
{
    m_groups.push_back(std::move(group));
}

void CopyBatch::commit(const std::function<void()>& working)
{
    std::vector<std::unique_ptr<Group>> groups = std::move(m_groups);
    m_groups.clear();
    // One sync for each file system the files are on; a sync may take seconds, so the
    // window handles its events meanwhile.
    QStringList folders;
    for (const auto& g : groups) {
        for (qsizetype i = 0; i < g->ready; ++i) {
            const QString folder = QFile::decodeName(QByteArray::fromStdString(g->temps[size_t(i)].folder()));
            if (folders.isEmpty() || folders.constLast() != folder)
                folders.append(folder);
        }
    }
    folders.removeDuplicates();
    auto syncAll = [&] {
        std::vector<dev_t> synced;
        for (const QString& folder : folders) {
            struct stat st;
            if (::stat(QFile::encodeName(folder).constData(), &st) != 0 ||
                std::find(synced.begin(), synced.end(), st.st_dev) != synced.end())
                continue;
            synced.push_back(st.st_dev);
            whileWorking([&] { syncFileSystem(folder); }, working);
        }
    };
    syncAll();
    qsizetype placed = 0;
    for (const auto& g : groups) {
        for (qsizetype i = 0; i < g->ready; ++i) {
            TempFile& t = g->temps[size_t(i)];
            t.place(QFile::decodeName(QByteArray::fromStdString(t.targetPath())));
            if (working && ++placed % kEntriesPerTick == 0)
                working();
        }
    }
    // The renames themselves.
    syncAll();
}

int copyMatching(const QString& sourceDir, const QString& patterns, const QString& targetDir,
                 const std::function<void()>& working,
                 const std::function<void(const QString& name)>& skipped, CopyBatch* batch)
{
    qsizetype seen = 0;
    auto tick = [&] {
        if (working && ++seen % kEntriesPerTick == 0)
            working();
    };
    QStringList others;
    const QStringList files = listMatching(sourceDir, patterns, working, &others);
    if (skipped) {
        for (const QString& name : others)
            skipped(name);
    }
    QHash<QString, QString> byFolded;
    for (QDirIterator it(targetDir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
         it.hasNext();) {
        it.next();
        const QString name = it.fileName();
        byFolded.insert(name.toCaseFolded(), name);
        tick();
    }
    // Target names only: full paths are made file by file, so a release of
    // many thousand files costs little memory.
    QStringList targets;
    targets.reserve(files.size());
    for (const QString& name : files) {
        targets.append(byFolded.contains(name.toCaseFolded()) && !QFileInfo::exists(targetDir + u'/' + name)
                           ? byFolded.value(name.toCaseFolded())
                           : name);
        tick();
    }
    byFolded.clear();
    return copyPairs(
        files.size(), [&](qsizetype i) { return sourceDir + u'/' + files[i]; },
        [&](qsizetype i) { return targetDir + u'/' + targets[i]; }, [](qsizetype) { return QByteArray(); },
        working, batch);
}

int copyListed(qsizetype count, const std::function<CopyItem(qsizetype i)>& itemAt,
               const std::function<void()>& working, CopyBatch* batch)
{
    return copyPairs(
        count, [&](qsizetype i) { return itemAt(i).source; }, [&](qsizetype i) { return itemAt(i).target; },
        [&](qsizetype i) { return itemAt(i).sha256; }, working, batch);
}

namespace {

int copyPairs(qsizetype total, const std::function<QString(qsizetype)>& sourceOf,
              const std::function<QString(qsizetype)>& targetOf,
              const std::function<QByteArray(qsizetype)>& digestOf, const std::function<void()>& working,
              CopyBatch* batch)
{
    qsizetype seen = 0;
    auto tick = [&] {
        if (working && ++seen % kEntriesPerTick == 0)
            working();
    };

    // The copy stops before the first read-only target and leaves every file
    // after it as it was.
    qsizetype count = total;
    for (qsizetype i = 0; i < total; ++i) {
        if (isReadOnly(targetOf(i))) {
            count = i;
            break;
        }
        tick();
    }

    // Each file is read, hashed against its plan and written: up to eight threads keep
    // more of it going at once (measured: 0.95 of cp -a + sync with eight, 1.07 with four).
    // Each file still goes through its own temporary file. One thread alone is this one.
    const qsizetype threads =
        std::min<qsizetype>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u), count / 8);
    // The lowest-numbered file that failed: files after it are not begun, files
    // before it are all copied (or fail themselves).
    std::atomic<qsizetype> failedAt{count};
    std::optional<AppError> failure;
    // Every file is written to its temporary file first; one sync of the disk then covers
    // them all before any is renamed into place, and one more the renames.
    std::unique_ptr<TempFile[]> temps(new TempFile[size_t(std::max<qsizetype>(count, 1))]);
    auto copyOne = [&](qsizetype i) -> std::optional<AppError> {
        if (i > failedAt)
            return std::nullopt;
        std::optional<AppError> error;
        try {
            copyToTemp(sourceOf(i), targetOf(i), temps[size_t(i)], false, digestOf(i));
            return std::nullopt;
        } catch (const AppError& e) {
            error = e;
        } catch (const std::exception& e) {
            error = AppError(
                AppError::FileWrite,
                QStringLiteral("Cannot copy %1: %2").arg(sourceOf(i), QString::fromLocal8Bit(e.what())));
        }
        for (qsizetype at = failedAt; i < at && !failedAt.compare_exchange_weak(at, i);) {
        }
        return error;
    };
    // The reports come in name order: the first is the failure to throw.
    auto take = [&](std::vector<AppError> reports) {
        if (!failure && !reports.empty())
            failure = std::move(reports.front());
        if (working)
            working();
    };
    // A deep queue, so that the threads never run dry while this one waits for
    // its turn on a busy machine. After what its jobs use, so that it ends first.
    WorkerPool<AppError> pool(threads > 1 ? unsigned(threads) : 0, 4096);
    const std::function<void()> wait = [&] {
        if (working)
            working();
    };
    for (qsizetype i = 0; i < count && failedAt == count; ++i) {
        pool.submit([&copyOne, i](unsigned) { return copyOne(i); }, wait);
        take(pool.takeReady());
    }
    while (pool.outstanding() > 0)
        take(pool.takeNext());
    // The files before the first failure are whole: they go into place, the rest are dropped
    // with their temporary files.
    auto group = std::make_unique<CopyBatch::Group>();
    group->ready = failure ? qsizetype(failedAt) : count;
    group->temps = std::move(temps);
    CopyBatch own;
    CopyBatch& into = batch ? *batch : own;
    into.add(std::move(group));
    // A copy that stops puts what is before the stop in place first, with the batch's earlier copies.
    if (!batch || failure || count < total)
        into.commit(working);
    if (failure)
        throw *failure;
    if (count < total)
        throw readOnlyError(targetOf(count));
    return int(count);
}

} // namespace

QString makePrivateFolder(const QString& parent, const QString& prefix)
{
    QByteArray name = QFile::encodeName(parent + u'/' + prefix) + "XXXXXX";
    if (!::mkdtemp(name.data())) {
        int err = errno;
        throw AppError(AppError::FileWrite,
                       QStringLiteral("Cannot create a folder in %1: %2").arg(parent, errnoText(err)));
    }
    return QFile::decodeName(name);
}

void removePrivateFolder(const QString& path)
{
    const QByteArray bytes = QFile::encodeName(path);
    struct stat st;
    if (::lstat(bytes.constData(), &st) != 0)
        return;
    auto fail = [&path](int err) {
        return AppError(AppError::FileWrite,
                        QStringLiteral("Cannot remove %1: %2").arg(path, errnoText(err)));
    };
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(bytes.constData()) != 0 && errno != ENOENT)
            throw fail(errno);
        return;
    }
    Fd dir(::open(bytes.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0)
        throw fail(errno);
    DIR* d = ::fdopendir(::dup(dir.get()));
    if (!d)
        throw fail(errno);
    while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0)
            continue;
        if (::unlinkat(dir.get(), n, 0) != 0 && errno != ENOENT) {
            int err = errno;
            ::closedir(d);
            throw fail(err);
        }
    }
    ::closedir(d);
    if (::rmdir(bytes.constData()) != 0 && errno != ENOENT)
        throw fail(errno);
}

namespace {

std::string bytes(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

} // namespace

struct FoldersInside::Cache
{
    QString root;
    std::mutex mutex; // the handles below are opened by whichever thread first needs one
    int rootFd = -1;
    std::map<std::string, int> folders; // relative folder -> its handle
    ~Cache()
    {
        for (const auto& [name, fd] : folders)
            ::close(fd);
        if (rootFd >= 0)
            ::close(rootFd);
    }
};

FoldersInside::FoldersInside(const QString& root) : m_cache(std::make_unique<Cache>())
{
    m_cache->root = root;
}

FoldersInside::~FoldersInside() = default;

const QString& FoldersInside::root() const
{
    return m_cache->root;
}

namespace {

// A folder's handle, closed at the end unless a FoldersInside keeps it.
class Dir
{
public:
    Dir(int fd, bool owned) : m_fd(fd), m_owned(owned) {}
    ~Dir()
    {
        if (m_owned && m_fd >= 0)
            ::close(m_fd);
    }
    Dir(Dir&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_owned(other.m_owned) {}
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
    bool m_owned;
};

// The folder holding relative inside root, reached without following a link (-1 when a part
// of the way is missing and create is false); leaf takes the last part's name. With folders,
// each handle is opened once and lent out.
Dir openParentInside(const QString& root, const QString& relative, std::string& leaf, bool create = false,
                     FoldersInside::Cache* folders = nullptr)
{
    const std::string rel = bytes(relative);
    const size_t slash = rel.rfind('/');
    leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    if (leaf.empty() || leaf == "." || leaf == "..")
        throw AppError(AppError::BadInput, QStringLiteral("%1 is not a name inside %2").arg(relative, root));
    std::unique_lock<std::mutex> lock;
    if (folders) {
        lock = std::unique_lock(folders->mutex);
        const auto known = folders->folders.find(parent);
        if (known != folders->folders.end())
            return Dir(known->second, false);
    }
    std::optional<Fd> ownRoot;
    int rootFd = folders ? folders->rootFd : -1;
    if (rootFd < 0) {
        rootFd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (rootFd < 0) {
            const int err = errno;
            throw AppError(AppError::FileOpen,
                           QStringLiteral("Cannot open folder %1: %2").arg(root, errnoText(err)));
        }
        if (folders)
            folders->rootFd = rootFd;
        else
            ownRoot.emplace(rootFd);
    }
    const int fd = FilePrimitives::openFolderInside(rootFd, parent, create);
    if (fd >= 0 && folders) {
        folders->folders.emplace(parent, fd);
        return Dir(fd, false);
    }
    if (fd < 0) {
        const int err = errno;
        const QString folder = root + u'/' + QFile::decodeName(QByteArray::fromStdString(parent));
        if (err == ELOOP || err == ENOTDIR)
            throw AppError(AppError::BadInput,
                           QStringLiteral("%1 is a link or not a folder: what lies behind it is outside %2")
                               .arg(folder, root));
        if (err != ENOENT)
            throw AppError(AppError::FileOpen,
                           QStringLiteral("Cannot open folder %1: %2").arg(folder, errnoText(err)));
    }
    return Dir(fd, true);
}

} // namespace

void removeTree(const QString& path, Link rule)
{
    const QFileInfo info(path);
    Fd parent(::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) {
        if (errno == ENOENT)
            return;
        const int err = errno;
        throw AppError(AppError::FileWrite, QStringLiteral("Cannot remove %1: %2").arg(path, errnoText(err)));
    }
    const int err = FilePrimitives::removeTreeAt(parent.get(), bytes(info.fileName()), rule == Link::Refuse);
    if (err == ELOOP && rule == Link::Refuse)
        throw AppError(AppError::BadInput,
                       QStringLiteral("%1 is a link, not a folder: it is left alone").arg(path));
    if (err != 0)
        throw AppError(AppError::FileWrite, QStringLiteral("Cannot remove %1: %2").arg(path, errnoText(err)));
}

Kind kindInside(const QString& root, const QString& relative)
{
    FoldersInside once(root);
    return kindInside(once, relative);
}

Kind kindInside(FoldersInside& folders, const QString& relative, bool* readOnly)
{
    if (readOnly)
        *readOnly = false;
    const QString& root = folders.root();
    std::string leaf;
    Dir dir(openParentInside(root, relative, leaf, false, folders.m_cache.get()));
    if (dir.get() < 0)
        return Kind::Missing;
    struct stat st;
    if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return Kind::Missing;
        const int err = errno;
        throw AppError(AppError::FileOpen,
                       QStringLiteral("Cannot look at %1: %2").arg(root + u'/' + relative, errnoText(err)));
    }
    if (readOnly && !S_ISLNK(st.st_mode))
        *readOnly = (st.st_mode & 0222) == 0;
    if (S_ISREG(st.st_mode))
        return Kind::File;
    if (S_ISLNK(st.st_mode))
        return Kind::Link;
    if (S_ISDIR(st.st_mode))
        return Kind::Folder;
    return Kind::Other;
}

QString linkTextInside(const QString& root, const QString& relative)
{
    std::string leaf;
    Dir dir(openParentInside(root, relative, leaf));
    std::string text(PATH_MAX, '\0');
    const ssize_t n = dir.get() < 0 ? -1 : ::readlinkat(dir.get(), leaf.c_str(), text.data(), text.size());
    if (n < 0 || size_t(n) >= text.size()) {
        const int err = n < 0 && dir.get() >= 0 ? errno : ENOENT;
        throw AppError(
            AppError::FileOpen,
            QStringLiteral("Cannot read the link %1: %2").arg(root + u'/' + relative, errnoText(err)));
    }
    text.resize(size_t(n));
    return QFile::decodeName(QByteArray::fromStdString(text));
}

bool removeInside(const QString& root, const QString& relative)
{
    std::string leaf;
    Dir dir(openParentInside(root, relative, leaf));
    if (dir.get() < 0)
        return false;
    struct stat st;
    if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
        return false;
    if (::unlinkat(dir.get(), leaf.c_str(), 0) != 0) {
        if (errno == ENOENT)
            return false;
        const int err = errno;
        throw AppError(AppError::FileWrite,
                       QStringLiteral("Cannot remove %1: %2").arg(root + u'/' + relative, errnoText(err)));
    }
    return true;
}

void removeEmptyFolderInside(const QString& root, const QString& relative)
{
    std::string leaf;
    try {
        Dir dir(openParentInside(root, relative, leaf));
        // AT_REMOVEDIR removes an empty folder only, never a link's target.
        if (dir.get() >= 0)
            ::unlinkat(dir.get(), leaf.c_str(), AT_REMOVEDIR);
    } catch (const AppError&) {
        // A folder behind a link is not ours to remove; the files in it were not touched either.
    }
}

void putInside(const QString& sourceRoot, const QString& sourceRelative, const QString& targetRoot,
               const QString& targetRelative, bool asLink, const QByteArray& expectedSha256,
               QByteArray* writtenSha256)
{
    const QString source = sourceRoot + u'/' + sourceRelative;
    const QString target = targetRoot + u'/' + targetRelative;
    std::string sourceLeaf, targetLeaf;
    Dir sourceDir(openParentInside(sourceRoot, sourceRelative, sourceLeaf));
    if (sourceDir.get() < 0)
        throw AppError(AppError::FileOpen,
                       QStringLiteral("Cannot open %1: %2").arg(source, errnoText(ENOENT)));
    Dir targetDir(openParentInside(targetRoot, targetRelative, targetLeaf, true));
    if (targetDir.get() < 0)
        throw AppError(AppError::FileWrite, QStringLiteral("Cannot create the folder of %1").arg(target));
    struct stat there;
    if (::fstatat(targetDir.get(), targetLeaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISLNK(there.st_mode) && (there.st_mode & 0222) == 0)
        throw readOnlyError(target);

    FilePrimitives::TempFile tmp;
    if (asLink) {
        const QByteArray text = QFile::encodeName(linkTextInside(sourceRoot, sourceRelative));
        // Named as TempFile names its files, so a leftover is cleaned up the same way.
        const std::string temp = ".pu-" + std::to_string(::getpid()) + "-" +
                                 QByteArray::number(QRandomGenerator::global()->generate64(), 16)
                                     .rightJustified(16, '0')
                                     .toStdString();
        ::unlinkat(targetDir.get(), temp.c_str(), 0);
        if (::symlinkat(text.constData(), targetDir.get(), temp.c_str()) != 0 ||
            ::renameat(targetDir.get(), temp.c_str(), targetDir.get(), targetLeaf.c_str()) != 0) {
            const int err = errno;
            ::unlinkat(targetDir.get(), temp.c_str(), 0);
            throw AppError(AppError::FileWrite,
                           QStringLiteral("Cannot replace %1: %2").arg(target, errnoText(err)));
        }
        return;
    }
    Fd in(::openat(sourceDir.get(), sourceLeaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = in.get() < 0 ? errno : EINVAL;
        throw AppError(AppError::FileOpen,
                       QStringLiteral("Cannot copy %1: %2")
                           .arg(source, err == ELOOP || err == EINVAL ? QStringLiteral("not a regular file")
                                                                      : errnoText(err)));
    }
    if (int err = tmp.create(targetDir.get(), targetLeaf, st.st_mode & 07777))
        throw AppError(
            AppError::FileWrite,
            QStringLiteral("Cannot create a temporary file beside %1: %2").arg(target, errnoText(err)));
    std::optional<Digest::Sha256> hash;
    if (!expectedSha256.isEmpty() || writtenSha256)
        hash.emplace();
    readChunks(in.get(), source, [&](const char* data, size_t size) {
        if (hash)
            hash->add(data, size);
        if (int err = FilePrimitives::writeAll(tmp.fd(), data, size))
            throw AppError(AppError::FileWrite,
                           QStringLiteral("Cannot write %1: %2").arg(target, errnoText(err)));
    });
    if (hash) {
        const QByteArray written = hash->finish();
        if (!expectedSha256.isEmpty() && written != expectedSha256)
            throw AppError(AppError::ChangedAfterCheck,
                           QStringLiteral("[%1] changed after it was checked").arg(source));
        if (writtenSha256)
            *writtenSha256 = written;
    }
    if (int err = tmp.close(true))
        throw AppError(AppError::FileWrite,
                       QStringLiteral("Cannot write %1: %2").arg(target, errnoText(err)));
    if (int err = tmp.renameOver())
        throw AppError(AppError::FileWrite,
                       QStringLiteral("Cannot replace %1: %2").arg(target, errnoText(err)));
}

bool moveInside(const QString& sourceRoot, const QString& sourceRelative, const QString& targetRoot,
                const QString& targetRelative)
{
    FoldersInside source(sourceRoot), target(targetRoot);
    return moveInside(source, sourceRelative, target, targetRelative);
}

bool moveInside(FoldersInside& source, const QString& sourceRelative, FoldersInside& target,
                const QString& targetRelative)
{
    const QString& sourceRoot = source.root();
    const QString& targetRoot = target.root();
    std::string sourceLeaf, targetLeaf;
    Dir sourceDir(openParentInside(sourceRoot, sourceRelative, sourceLeaf, false, source.m_cache.get()));
    if (sourceDir.get() < 0)
        throw AppError(
            AppError::FileOpen,
            QStringLiteral("Cannot open %1: %2").arg(sourceRoot + u'/' + sourceRelative, errnoText(ENOENT)));
    Dir targetDir(openParentInside(targetRoot, targetRelative, targetLeaf, true, target.m_cache.get()));
    if (targetDir.get() < 0)
        throw AppError(
            AppError::FileWrite,
            QStringLiteral("Cannot create the folder of %1").arg(targetRoot + u'/' + targetRelative));
    if (::renameat(sourceDir.get(), sourceLeaf.c_str(), targetDir.get(), targetLeaf.c_str()) == 0)
        return true;
    const int err = errno;
    if (err == EXDEV)
        return false;
    throw AppError(AppError::FileWrite, QStringLiteral("Cannot move %1 to %2: %3")
                                            .arg(sourceRoot + u'/' + sourceRelative,
                                                 targetRoot + u'/' + targetRelative, errnoText(err)));
}

bool linkInside(FoldersInside& source, const QString& sourceRelative, FoldersInside& target,
                const QString& targetRelative)
{
    std::string sourceLeaf, targetLeaf;
    Dir sourceDir(openParentInside(source.root(), sourceRelative, sourceLeaf, false, source.m_cache.get()));
    if (sourceDir.get() < 0)
        throw AppError(AppError::FileOpen,
                       QStringLiteral("Cannot open %1: %2")
                           .arg(source.root() + u'/' + sourceRelative, errnoText(ENOENT)));
    Dir targetDir(openParentInside(target.root(), targetRelative, targetLeaf, true, target.m_cache.get()));
    if (targetDir.get() < 0)
        throw AppError(
            AppError::FileWrite,
            QStringLiteral("Cannot create the folder of %1").arg(target.root() + u'/' + targetRelative));
    if (::linkat(sourceDir.get(), sourceLeaf.c_str(), targetDir.get(), targetLeaf.c_str(), 0) == 0)
        return true;
    const int err = errno;
    if (err == EXDEV || err == EPERM || err == EMLINK || err == EOPNOTSUPP)
        return false;
    throw AppError(AppError::FileWrite, QStringLiteral("Cannot link %1 to %2: %3")
                                            .arg(source.root() + u'/' + sourceRelative,
                                                 target.root() + u'/' + targetRelative, errnoText(err)));
}

QByteArray digestInside(const QString& root, const QString& relative)
{
    FoldersInside once(root);
    return digestInside(once, relative);
}

QByteArray digestInside(FoldersInside& folders, const QString& relative)
{
    const QString& root = folders.root();
    const QString path = root + u'/' + relative;
    std::string leaf;
    Dir dir(openParentInside(root, relative, leaf, false, folders.m_cache.get()));
    Fd in(dir.get() < 0 ? -1
                        : ::openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = dir.get() < 0 ? ENOENT : in.get() < 0 ? errno : EINVAL;
        throw AppError(AppError::FileOpen,
                       QStringLiteral("Cannot read %1: %2")
                           .arg(path, err == ELOOP || err == EINVAL ? QStringLiteral("not a regular file")
                                                                    : errnoText(err)));
    }
    Digest::Sha256 hash;
    readChunks(in.get(), path, [&hash](const char* data, size_t size) { hash.add(data, size); });
    return hash.finish();
}

void syncFileSystem(const QString& path)
{
    Fd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::syncfs(fd.get()) != 0) {
        const int err = errno;
        throw AppError(AppError::FileWrite,
                       QStringLiteral("Cannot bring %1 to the disk: %2").arg(path, errnoText(err)));
    }
}

namespace {

const QString kReplaced = QStringLiteral(".replaced");

void renameOrThrow(const QString& from, const QString& to, const QString& what)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        const int err = errno;
        throw AppError(AppError::FileWrite, what.arg(errnoText(err)));
    }
}

} // namespace

void syncFolder(const QString& folder)
{
    Fd fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        const int err = errno;
        throw AppError(AppError::FileWrite,
                       QStringLiteral("Cannot bring %1 to the disk: %2").arg(folder, errnoText(err)));
    }
}

void swapFolder(const QString& staging, const QString& fresh, const QString& folder, const QString& name)
{
    // The new files on the disk before any name points at them: a power cut after the swap
    // must not find them empty.
    syncFileSystem(staging);
    const QString existing = findEntry(folder, name);
    const QString aside = staging + u'/' + kReplaced;
    if (!existing.isEmpty()) {
        makePath(aside);
        renameOrThrow(folder + u'/' + existing, aside + u'/' + existing,
                      QStringLiteral("%1 cannot be replaced: %2").arg(folder + u'/' + existing));
    }
    // (A kill here leaves the old folder in aside: put back by removeStagingLeftovers.)
    try {
        renameOrThrow(fresh, folder + u'/' + name,
                      QStringLiteral("%1 cannot be written: %2").arg(folder + u'/' + name));
    } catch (const AppError&) {
        if (!existing.isEmpty())
            ::rename(QFile::encodeName(aside + u'/' + existing).constData(),
                     QFile::encodeName(folder + u'/' + existing).constData());
        throw;
    }
    syncFolder(folder);
}

QStringList removeStagingLeftovers(const QString& folder)
{
    QStringList putBack;
    std::optional<AppError> failure;
    const QStringList entries =
        QDir(folder).entryList({stagingPrefix() + u'*'}, QDir::AllEntries | QDir::Hidden | QDir::System);
    for (const QString& staging : entries) {
        const QString path = folder + u'/' + staging;
        try {
            // A swap cut between its two renames: the old folder is put back whole, and
            // the new one, which never took its place, goes with the staging folder.
            const QString aside = path + u'/' + kReplaced;
            if (!QFileInfo(path).isSymLink() && QFileInfo(aside).isDir() && !QFileInfo(aside).isSymLink()) {
                for (const QString& old :
                     QDir(aside).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
                    if (!findEntry(folder, old).isEmpty())
                        continue; // the new one took its place: the swap was complete
                    renameOrThrow(aside + u'/' + old, folder + u'/' + old,
                                  QStringLiteral("%1 cannot be put back: %2").arg(folder + u'/' + old));
                    putBack << old;
                }
                if (!putBack.isEmpty())
                    syncFolder(folder);
            }
            removeTree(path);
        } catch (const AppError& e) {
            if (!failure)
                failure = e;
        }
    }
    if (failure)
        throw *failure;
    return putBack;
}

void removeLeftoverTemps(const QString& folder, Writers which)
{
    FilePrimitives::removeStaleTemps(bytes(folder), which == Writers::Any);
}

void makePath(const QString& dir)
{
    if (!QDir().mkpath(dir))
        throw AppError(AppError::FileWrite, QStringLiteral("Cannot create folder %1").arg(dir));
}

} // namespace FileOps
