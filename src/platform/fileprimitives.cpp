#include "platform/fileprimitives.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FilePrimitives {

namespace {

// strerror_r comes in two forms (GNU returns the text, POSIX fills the buffer).
[[maybe_unused]] const char* errorTextOf(int result, const char* buffer)
{
    return result == 0 ? buffer : "Unknown error";
}

[[maybe_unused]] const char* errorTextOf(const char* result, const char*)
{
    return result;
}

const pid_t s_pid = ::getpid();
std::atomic<unsigned long> s_counter{0};

// Every temporary file is named ".pu-" + pid + "-" + 16 hex digits: short
// beside any name a folder allows, and the same for every writer.
constexpr const char* kPrefix = ".pu-";
// The tags of earlier versions' names, still cleaned up: "." + name + ".tmp-"
// (or ".tmp-" alone for long names) and the extraction's ".puz", each followed
// by pid + "-" + counter.
constexpr const char* kOldTag = ".tmp-";
constexpr const char* kOldExtractTag = ".puz";

bool allDigits(const std::string& s)
{
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit((unsigned char)c); });
}

bool allHex(const std::string& s)
{
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit((unsigned char)c); });
}

pid_t pidOf(const std::string& digits)
{
    return allDigits(digits) && digits.size() <= 9 ? pid_t(std::stol(digits)) : 0;
}

// The process id in a name ending in tag + pid + "-" + counter, or 0.
pid_t oldWriterOf(const std::string& name, const std::string& tag)
{
    const size_t at = name.rfind(tag);
    if (at == std::string::npos)
        return 0;
    const size_t from = at + tag.size();
    const size_t dash = name.find('-', from);
    if (dash == std::string::npos || !allDigits(name.substr(dash + 1)))
        return 0;
    return pidOf(name.substr(from, dash - from));
}

// The process id in ".pu-" + pid + "-" + hex digits, or 0.
pid_t writerOf(const std::string& name)
{
    const std::string prefix = kPrefix;
    if (name.compare(0, prefix.size(), prefix) != 0)
        return 0;
    const size_t dash = name.find('-', prefix.size());
    if (dash == std::string::npos || !allHex(name.substr(dash + 1)))
        return 0;
    return pidOf(name.substr(prefix.size(), dash - prefix.size()));
}

bool randomBytes(unsigned char* out, size_t size)
{
    // Taken from a store of random bytes kept by each thread: one system call
    // for hundreds of names.
    thread_local unsigned char pool[4096];
    thread_local size_t left = 0;
    if (left < size) {
        if (::getrandom(pool, sizeof pool, GRND_NONBLOCK) != ssize_t(sizeof pool))
            return false;
        left = sizeof pool;
    }
    std::memcpy(out, pool + sizeof pool - left, size);
    std::memset(pool + sizeof pool - left, 0, size);
    left -= size;
    return true;
}

// Random bytes for a name, so it is not guessed ahead of the writer; a counter where the system
// gives no random bytes (O_EXCL still keeps names apart).
void randomNameBytes(unsigned char* bytes, size_t size)
{
    if (!randomBytes(bytes, size)) {
        unsigned long n = ++s_counter ^ (unsigned long)::time(nullptr) << 20;
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = (unsigned char)n;
            n >>= 8;
        }
    }
}

} // namespace

std::string errnoText(int err)
{
    char buffer[256];
    buffer[0] = 0;
    return errorTextOf(::strerror_r(err, buffer, sizeof buffer), buffer);
}

bool noSpace(int err)
{
    return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

int writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += n;
        size -= size_t(n);
    }
    return 0;
}

bool isStaleTemp(const std::string& name)
{
    if (name.empty() || name[0] != '.')
        return false;
    pid_t pid = writerOf(name);
    if (pid == 0)
        pid = oldWriterOf(name, kOldTag);
    if (pid == 0)
        pid = oldWriterOf(name, kOldExtractTag);
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

namespace {

// When the system started, in seconds since the epoch; 0 when unknown.
time_t bootTime()
{
    static const time_t booted = [] {
        time_t t = 0;
        if (FILE* f = std::fopen("/proc/stat", "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, f)) {
                long long v = 0;
                if (std::sscanf(line, "btime %lld", &v) == 1) {
                    t = time_t(v);
                    break;
                }
            }
            std::fclose(f);
        }
        return t;
    }();
    return booted;
}

// A file last written before the system started: no process writes it any more, whatever
// process now runs with the id a temporary file's name carries.
bool predatesBoot(int dirFd, const char* name)
{
    struct stat st;
    const time_t booted = bootTime();
    return booted > 0 && ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_mtime < booted;
}

// A name of TempFile's, or of earlier versions'.
bool isTempName(const std::string& name)
{
    return !name.empty() && name[0] == '.' &&
           (writerOf(name) != 0 || oldWriterOf(name, kOldTag) != 0 || oldWriterOf(name, kOldExtractTag) != 0);
}

} // namespace

bool isLeftoverTemp(int dirFd, const std::string& name)
{
    return isTempName(name) && (isStaleTemp(name) || predatesBoot(dirFd, name.c_str()));
}

void removeStaleTemps(const std::string& folder, bool anyWriter)
{
    DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!d)
        return;
    while (struct dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (anyWriter ? isTempName(n) : isLeftoverTemp(::dirfd(d), n))
            ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

int openFolderInside(int rootFd, const std::string& relative, bool create)
{
    int at = ::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t pos = 0; at >= 0 && pos < relative.size();) {
        size_t slash = relative.find('/', pos);
        if (slash == std::string::npos)
            slash = relative.size();
        const std::string part = relative.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            ::close(at);
            errno = EINVAL;
            return -1;
        }
        int next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create && ::mkdirat(at, part.c_str(), 0755) == 0)
            next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            int err = errno;
            struct stat st;
            // O_NOFOLLOW with O_DIRECTORY reports a link as ENOTDIR on some systems.
            if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                err = ELOOP;
            ::close(at);
            errno = err;
            return -1;
        }
        ::close(at);
        at = next;
    }
    return at;
}

namespace {

// Everything inside the folder open as dirFd, which stays open.
int removeContents(int dirFd)
{
    const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
        const int err = errno;
        if (fd >= 0)
            ::close(fd);
        return err;
    }
    int first = 0;
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0 && first == 0)
                first = errno;
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (int err = removeTreeAt(dirFd, name, false); err != 0 && first == 0)
            first = err;
    }
    ::closedir(d);
    return first;
}

} // namespace

int removeTreeAt(int dirFd, const std::string& leaf, bool refuseLink)
{
    struct stat st;
    if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (S_ISLNK(st.st_mode) && refuseLink)
        return ELOOP;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(dirFd, leaf.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
    // O_NOFOLLOW: should a link have taken the folder's place since, it is not entered.
    const int sub = ::openat(dirFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0)
        return errno;
    const int err = removeContents(sub);
    ::close(sub);
    if (err != 0)
        return err;
    return ::unlinkat(dirFd, leaf.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

std::string TempFile::path(const std::string& leaf) const
{
    const std::string& folder = this->folder();
    if (folder.empty())
        return leaf;
    return folder.back() == '/' ? folder + leaf : folder + '/' + leaf;
}

int TempFile::create(const std::string& folder, const std::string& leaf, mode_t mode)
{
    return createIn(AT_FDCWD, folder, leaf, mode);
}

int TempFile::create(int dirFd, const std::string& leaf, mode_t mode)
{
    return createIn(dirFd, std::string(), leaf, mode);
}

int TempFile::createMasked(int dirFd, const std::string& leaf, mode_t mode)
{
    return createIn(dirFd, std::string(), leaf, mode, true);
}

int TempFile::createIn(int dirFd, const std::string& folder, const std::string& leaf, mode_t mode,
                       bool masked)
{
    discard();
    m_dirFd = dirFd;
    // Shared with the file made before in the same folder: a copy of many thousand files
    // keeps one copy of its folder's name.
    thread_local std::shared_ptr<const std::string> last;
    if (folder.empty())
        m_folder.reset();
    else if (last && *last == folder)
        m_folder = last;
    else
        m_folder = last = std::make_shared<const std::string>(folder);
    m_leaf = leaf;
    for (int attempt = 0; attempt < 100; ++attempt) {
        randomNameBytes(m_tempRandom.data(), m_tempRandom.size());
        m_hasTemp = true;
        m_fd = ::openat(m_dirFd, path(tempLeaf()).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        masked ? mode & 0777 : 0600);
        if (m_fd >= 0) {
            if (!masked)
                ::fchmod(m_fd, mode & 07777);
            return 0;
        }
        if (errno != EEXIST) {
            const int err = errno;
            m_hasTemp = false;
            return err;
        }
    }
    m_hasTemp = false;
    return EEXIST;
}

int TempFile::rewind()
{
    if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0)
        return errno;
    return 0;
}

void TempFile::setTime(time_t mtime)
{
    if (mtime <= 0 || m_fd < 0)
        return;
    struct timespec times[2];
    times[0].tv_sec = mtime;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ::futimens(m_fd, times);
}

int TempFile::close(bool syncToDisk)
{
    if (syncToDisk && ::fsync(m_fd) != 0)
        return errno;
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0)
        return errno;
    return 0;
}

int TempFile::renameOver()
{
    if (::renameat(m_dirFd, path(tempLeaf()).c_str(), m_dirFd, path(m_leaf).c_str()) != 0)
        return errno;
    m_hasTemp = false;
    return 0;
}

void TempFile::discard()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (m_hasTemp)
        ::unlinkat(m_dirFd, path(tempLeaf()).c_str(), 0);
    m_hasTemp = false;
}

std::string TempFile::tempLeaf() const
{
    static const char hex[] = "0123456789abcdef";
    std::string out = kPrefix + std::to_string(s_pid) + "-";
    for (const unsigned char b : m_tempRandom) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

} // namespace FilePrimitives
