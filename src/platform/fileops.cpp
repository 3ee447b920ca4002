#include "platform/fileops.h"

#include "platform/apperror.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace FileOps {

namespace {

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    void set(int fd)
    {
        reset();
        m_fd = fd;
    }
    int release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// A temporary file in the folder of target, opened for writing with mode.
struct TempFile
{
    QByteArray path;
    Fd fd;

    void create(const QString& target, unsigned mode)
    {
        QFileInfo info(target);
        QByteArray pattern = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName() +
                                               QStringLiteral(".tmp-XXXXXX"));
        int fdNum = ::mkstemp(pattern.data());
        if (fdNum < 0) {
            int err = errno;
            throw AppError(
                AppError::FileWrite,
                QStringLiteral("Cannot create a temporary file beside %1: %2").arg(target, errnoText(err)));
        }
        path = pattern;
        fd.set(fdNum);
        ::fchmod(fdNum, mode & 07777);
    }

    void commit(const QString& target, bool sync)
    {
        if (sync && ::fsync(fd.get()) != 0) {
            int err = errno;
            discard();
            throw AppError(AppError::FileWrite,
                           QStringLiteral("Cannot write %1: %2").arg(target, errnoText(err)));
        }
        if (::close(fd.release()) != 0) {
            int err = errno;
            discard();
            throw AppError(AppError::FileWrite,
                           QStringLiteral("Cannot write %1: %2").arg(target, errnoText(err)));
        }
        if (::rename(path.constData(), QFile::encodeName(target).constData()) != 0) {
            int err = errno;
            discard();
            throw AppError(AppError::FileWrite,
                           QStringLiteral("Cannot replace %1: %2").arg(target, errnoText(err)));
        }
        path.clear();
    }

    void discard()
    {
        fd.reset();
        if (!path.isEmpty())
            ::unlink(path.constData());
        path.clear();
    }

    ~TempFile() { discard(); }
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

bool wildcardMatch(const QChar* n, qsizetype nl, const QChar* p, qsizetype pl)
{
    // Iterative match with backtracking on the last '*'.
    qsizetype ni = 0, pi = 0, starP = -1, starN = 0;
    while (ni < nl) {
        if (pi < pl && (p[pi] == u'?' || p[pi].toCaseFolded() == n[ni].toCaseFolded())) {
            ++ni, ++pi;
        } else if (pi < pl && p[pi] == u'*') {
            starP = pi++;
            starN = ni;
        } else if (starP >= 0) {
            pi = starP + 1;
            ni = ++starN;
        } else {
            return false;
        }
    }
    while (pi < pl && p[pi] == u'*')
        ++pi;
    return pi == pl;
}

// Calls tick every few hundred entries of a long listing, so a window waiting
// on it can handle its events.
constexpr int kEntriesPerTick = 256;

QStringList sortedEntries(const QString& dir, QDir::Filters filters, const std::function<void()>& tick = {})
{
    // An iterator, not QDir::entryList, which holds a full file record for every
    // entry at once: a release folder may hold a hundred thousand files.
    QStringList names;
    qsizetype seen = 0;
    for (QDirIterator it(dir, filters | QDir::NoDotAndDotDot); it.hasNext();) {
        it.next();
        if (!it.fileName().startsWith(u'.'))
            names.append(it.fileName());
        if (tick && ++seen % kEntriesPerTick == 0)
            tick();
    }
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        int c = a.compare(b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    });
    return names;
}

} // namespace

bool isReadOnly(const QString& path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return (st.st_mode & 0222) == 0;
}

QString findEntry(const QString& dir, const QString& name)
{
    if (QFileInfo::exists(dir + u'/' + name))
        return name;
    const QStringList entries =
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& e : entries) {
        if (e.compare(name, Qt::CaseInsensitive) == 0)
            return e;
    }
    return {};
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
    return wildcardMatch(name.constData(), name.size(), p.constData(), p.size());
}

namespace {

QStringList listMatching(const QString& dir, const QString& patterns, const std::function<void()>& tick)
{
    const QStringList pats = patterns.split(u';', Qt::SkipEmptyParts);
    QStringList out;
    for (const QString& name : sortedEntries(dir, QDir::Files | QDir::System, tick)) {
        for (const QString& p : pats) {
            if (matches(name, p)) {
                out.append(name);
                break;
            }
        }
    }
    return out;
}

} // namespace

QStringList listFiles(const QString& dir, const QString& patterns)
{
    return listMatching(dir, patterns, {});
}

QStringList listFolders(const QString& dir)
{
    return sortedEntries(dir, QDir::Dirs);
}

void writeAtomic(const QString& path, const QByteArray& data, unsigned newFileMode, bool syncToDisk)
{
    refuseReadOnly(path);
    // A writer killed before its rename leaves its temporary file behind; one
    // writer at a time per file, so any such leftover is stale.
    const QFileInfo info(path);
    const QStringList stale =
        QDir(info.absolutePath())
            .entryList({QStringLiteral(".") + info.fileName() + QStringLiteral(".tmp-??????")},
                       QDir::Files | QDir::Hidden);
    for (const QString& name : stale)
        QFile::remove(info.absolutePath() + u'/' + name);
    unsigned mode = newFileMode;
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) == 0)
        mode = st.st_mode & 07777;
    TempFile tmp;
    tmp.create(path, mode);
    if (!writeAll(tmp.fd.get(), data.constData(), size_t(data.size()))) {
        int err = errno;
        throw AppError(AppError::FileWrite, QStringLiteral("Cannot write %1: %2").arg(path, errnoText(err)));
    }
    tmp.commit(path, syncToDisk);
}

void copyAtomic(const QString& source, const QString& target)
{
    Fd in(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        int err = errno;
        throw AppError(AppError::FileOpen, QStringLiteral("Cannot open %1: %2").arg(source, errnoText(err)));
    }
    struct stat st;
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw AppError(AppError::FileOpen, QStringLiteral("Cannot copy %1: not a regular file").arg(source));
    refuseReadOnly(target);
    TempFile tmp;
    tmp.create(target, st.st_mode & 07777);
    // In-kernel copy first: no round trip of the data through this process.
    off_t copied = 0;
    while (copied < st.st_size) {
        ssize_t n =
            ::copy_file_range(in.get(), nullptr, tmp.fd.get(), nullptr, size_t(st.st_size - copied), 0);
        if (n <= 0)
            break;
        copied += n;
    }
    // Both file offsets have moved past what the kernel copied. The rest (all of
    // it where the kernel cannot copy between these two files) by reading and
    // writing, with a large buffer, since release files are copied by the thousand.
    static thread_local QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        ssize_t n = ::read(in.get(), buffer.data(), size_t(buffer.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            throw AppError(AppError::FileOpen,
                           QStringLiteral("Cannot read %1: %2").arg(source, errnoText(err)));
        }
        if (n == 0)
            break;
        if (!writeAll(tmp.fd.get(), buffer.constData(), size_t(n))) {
            int err = errno;
            throw AppError(AppError::FileWrite,
                           QStringLiteral("Cannot write %1: %2").arg(target, errnoText(err)));
        }
    }
    tmp.commit(target, false);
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
    if (m_temp->fd.get() < 0) {
        m_error = QStringLiteral("the file is closed");
        return false;
    }
    if (writeAll(m_temp->fd.get(), data, size))
        return true;
    m_error = errnoText(errno);
    return false;
}

void StreamedFile::commit()
{
    m_temp->commit(m_target, false);
}

int copyMatching(const QString& sourceDir, const QString& patterns, const QString& targetDir,
                 const std::function<void()>& working)
{
    qsizetype seen = 0;
    auto tick = [&] {
        if (working && ++seen % kEntriesPerTick == 0)
            working();
    };
    const QStringList files = listMatching(sourceDir, patterns, working);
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
    auto sourceOf = [&](qsizetype i) { return sourceDir + u'/' + files[i]; };
    auto targetOf = [&](qsizetype i) { return targetDir + u'/' + targets[i]; };

    // The copy stops before the first read-only target and leaves every file
    // after it as it was.
    qsizetype count = files.size();
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (isReadOnly(targetOf(i))) {
            count = i;
            break;
        }
        tick();
    }

    // Most of a copy is the kernel's work on one file; a few threads keep more
    // of it going at once. Each file still goes through its own temporary file.
    const qsizetype threads =
        std::min<qsizetype>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u), count / 8);
    std::atomic<qsizetype> next{0};
    std::atomic<bool> failed{false};
    std::mutex lock;
    qsizetype failedAt = count;
    std::optional<AppError> failure;
    auto fail = [&](qsizetype i, const AppError& e) {
        std::lock_guard<std::mutex> guard(lock);
        if (i < failedAt) {
            failedAt = i;
            failure = e;
        }
        failed = true;
    };
    auto work = [&](bool caller) {
        for (qsizetype i = next++; i < count && !failed; i = next++) {
            try {
                copyAtomic(sourceOf(i), targetOf(i));
            } catch (const AppError& e) {
                fail(i, e);
            } catch (const std::exception& e) {
                fail(i,
                     AppError(AppError::FileWrite, QStringLiteral("Cannot copy %1: %2")
                                                       .arg(sourceOf(i), QString::fromLocal8Bit(e.what()))));
            }
            if (caller && working)
                working();
        }
    };
    std::vector<std::thread> helpers;
    for (qsizetype t = 1; t < threads; ++t)
        helpers.emplace_back(work, false);
    work(true);
    for (std::thread& t : helpers)
        t.join();
    if (failure)
        throw *failure;
    if (count < files.size())
        throw readOnlyError(targetOf(count));
    return int(count);
}

void makePath(const QString& dir)
{
    if (!QDir().mkpath(dir))
        throw AppError(AppError::FileWrite, QStringLiteral("Cannot create folder %1").arg(dir));
}

} // namespace FileOps
