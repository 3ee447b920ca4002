#include "platform/unzipengine.h"

#include "platform/apperror.h"
#include "platform/fileops.h"

#include <QFile>
#include <QString>

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using namespace UnzipEngine;

namespace {

constexpr size_t kBufferSize = 1 << 20; // one read/write unit: large enough for streaming, flat memory
constexpr size_t kPrintChunk = 32768;

int rank(int32_t status)
{
    // Which of two statuses wins when an extraction meets several problems.
    switch (status) {
    case Ok:
        return 0;
    case Warning:
        return 1;
    case NoMatch:
        return 2;
    case BadPassword:
        return 3;
    case Unsupported:
        return 4;
    case BadArchive:
        return 5;
    case UnexpectedEnd:
        return 7;
    case OutOfMemory:
        return 8;
    case DiskFull:
        return 9;
    case UserAbort:
        return 10;
    default:
        return 11;
    }
}

// Status for a libzip error met while reading an entry's data.
int32_t readStatus(int zipError)
{
    switch (zipError) {
    case ZIP_ER_EOF:
        return UnexpectedEnd;
    case ZIP_ER_MEMORY:
        return OutOfMemory;
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
        return Unsupported;
    default: // CRC, zlib, compressed data, inconsistent, read and seek errors
        return BadArchive;
    }
}

bool isDataError(int zipError)
{
    return zipError == ZIP_ER_CRC || zipError == ZIP_ER_ZLIB || zipError == ZIP_ER_COMPRESSED_DATA;
}

// A full disk, an exhausted quota, or a file-size limit: no room for the file.
bool noSpace(int err)
{
    return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

std::string errnoText(int err)
{
    return std::strerror(err);
}

bool writeAll(int fd, const char* data, size_t size, int& err)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

struct ZipFile
{
    zip_file_t* f = nullptr;
    ~ZipFile() { close(); }
    void close()
    {
        if (f)
            zip_fclose(f);
        f = nullptr;
    }
};

// A file being written beside its target; removed unless committed.
class TempFile
{
public:
    ~TempFile() { discard(); }

    // Returns 0 or an errno.
    int create(const std::string& target)
    {
        size_t slash = target.rfind('/');
        std::string dir = target.substr(0, slash + 1);
        std::string base = target.substr(slash + 1);
        // Short form for long names so the temporary name stays within NAME_MAX.
        std::string stem = base.size() > 200 ? std::string(".puz") : "." + base + ".puz";
        for (int attempt = 0; attempt < 100; ++attempt) {
            m_path = dir + stem + std::to_string(s_pid) + "-" + std::to_string(++s_counter);
            m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (m_fd >= 0)
                return 0;
            if (errno != EEXIST) {
                int err = errno;
                m_path.clear();
                return err;
            }
        }
        m_path.clear();
        return EEXIST;
    }

    int fd() const { return m_fd; }

    // Empties the file for another attempt (another password). Returns 0 or an errno.
    int rewind()
    {
        if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0)
            return errno;
        return 0;
    }

    // Sets mode and time, closes and renames over target. Returns 0 or an errno.
    int commit(const std::string& target, mode_t mode, time_t mtime)
    {
        ::fchmod(m_fd, mode);
        if (mtime > 0) {
            struct timespec times[2];
            times[0].tv_sec = mtime;
            times[0].tv_nsec = 0;
            times[1] = times[0];
            ::futimens(m_fd, times);
        }
        int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0)
            return errno;
        if (::rename(m_path.c_str(), target.c_str()) != 0)
            return errno;
        m_path.clear();
        return 0;
    }

    void discard()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        if (!m_path.empty())
            ::unlink(m_path.c_str());
        m_path.clear();
    }

private:
    static inline const pid_t s_pid = ::getpid();
    static inline std::atomic<unsigned long> s_counter{0};
    int m_fd = -1;
    std::string m_path;
};

// A temporary file of TempFile whose extraction ended without its rename
// (the program was killed): its process no longer runs.
bool isStaleTemp(const std::string& name)
{
    size_t at = name.rfind(".puz");
    if (name.empty() || name[0] != '.' || at == std::string::npos)
        return false;
    size_t dash = name.find('-', at);
    if (dash == std::string::npos || dash == at + 4 || dash + 1 == name.size())
        return false;
    auto digits = [](const std::string& s) { return std::all_of(s.begin(), s.end(), ::isdigit); };
    std::string pid = name.substr(at + 4, dash - at - 4);
    if (!digits(pid) || !digits(name.substr(dash + 1)) || pid.size() > 9)
        return false;
    return ::kill(pid_t(std::stol(pid)), 0) != 0 && errno == ESRCH;
}

bool wildcard(const char* n, const char* p, bool caseSensitive)
{
    const char* starP = nullptr;
    const char* starN = nullptr;
    auto same = [caseSensitive](char a, char b) {
        if (caseSensitive)
            return a == b;
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    while (*n) {
        if (*p == '?' || (*p && *p != '*' && same(*p, *n))) {
            ++n, ++p;
        } else if (*p == '*') {
            starP = p++;
            starN = n;
        } else if (starP) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (*p == '*')
        ++p;
    return *p == 0;
}

const char* methodName(uint16_t method)
{
    switch (method) {
    case ZIP_CM_STORE:
        return "Stored";
    case ZIP_CM_DEFLATE:
        return "Defl:N";
    case ZIP_CM_DEFLATE64:
        return "Defl64";
    case ZIP_CM_BZIP2:
        return "BZip2";
    case ZIP_CM_LZMA:
        return "LZMA";
    case ZIP_CM_XZ:
        return "XZ";
    default:
        return "Unk###";
    }
}

// Outcome of writing or testing one entry's data.
struct DataResult
{
    enum Kind
    {
        Done,
        WrongPassword,
        Failed
    } kind = Done;
    int32_t status = Ok;
    std::string message;
};

struct EntryRef
{
    zip_uint64_t index = 0;
    uint64_t size = 0;
    std::string name; // as stored in the archive
};

// Reads an entry to its end, so that libzip checks its CRC, handing each piece
// to sink (which returns 0 or an errno).
template <class Sink>
DataResult streamEntry(zip_t* za, const EntryRef& e, const char* password, char* buffer, Sink&& sink)
{
    DataResult r;
    ZipFile zf;
    zf.f = password ? zip_fopen_index_encrypted(za, e.index, 0, password) : zip_fopen_index(za, e.index, 0);
    if (!zf.f) {
        zip_error_t* err = zip_get_error(za);
        int code = zip_error_code_zip(err);
        if (code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_NOPASSWD) {
            zip_error_clear(za);
            r.kind = DataResult::WrongPassword;
            return r;
        }
        r.kind = DataResult::Failed;
        r.status = readStatus(code);
        r.message = "error:  cannot read " + e.name + ": " + zip_error_strerror(err);
        zip_error_clear(za);
        return r;
    }
    uint64_t total = 0;
    for (;;) {
        zip_int64_t n = zip_fread(zf.f, buffer, kBufferSize);
        if (n < 0) {
            zip_error_t* err = zip_file_get_error(zf.f);
            int code = zip_error_code_zip(err);
            if (password && isDataError(code)) {
                // The password passed the quick check but not the data: a wrong password.
                r.kind = DataResult::WrongPassword;
                return r;
            }
            r.kind = DataResult::Failed;
            r.status = readStatus(code);
            r.message = "error:  " + e.name + ": " +
                        (code == ZIP_ER_CRC ? std::string("bad CRC") : std::string(zip_error_strerror(err)));
            return r;
        }
        if (n == 0)
            break;
        total += uint64_t(n);
        if (int err = sink(buffer, size_t(n))) {
            r.kind = DataResult::Failed;
            r.status = noSpace(err) ? DiskFull : Warning;
            r.message = "error:  cannot write " + e.name + ": " + errnoText(err);
            return r;
        }
    }
    if (total != e.size) {
        r.kind = DataResult::Failed;
        r.status = BadArchive;
        r.message = "error:  " + e.name + ": size does not match the archive's directory";
    }
    return r;
}

// One file to write: the entry, where it goes, and what it gets.
struct FileJob
{
    EntryRef entry;
    std::string target; // full path
    std::string rel;    // path below the extraction folder, for messages
    mode_t mode = 0644;
    time_t mtime = 0;
    size_t order = 0;
};

// Writes the entry to a temporary file beside its target and renames it into
// place once the whole entry has been read and its CRC checked out.
DataResult extractFile(zip_t* za, const FileJob& job, const char* password, char* buffer)
{
    DataResult r;
    TempFile tmp;
    if (int e = tmp.create(job.target)) {
        r.kind = DataResult::Failed;
        r.status = noSpace(e) ? DiskFull : Warning;
        r.message = "error:  cannot create " + job.rel + ": " + errnoText(e);
        return r;
    }
    r = streamEntry(za, job.entry, password, buffer, [&tmp](const char* data, size_t size) {
        int err = 0;
        return writeAll(tmp.fd(), data, size, err) ? 0 : err;
    });
    if (r.kind != DataResult::Done)
        return r; // the temporary file goes with tmp
    if (int e = tmp.commit(job.target, job.mode, job.mtime)) {
        r.kind = DataResult::Failed;
        r.status = noSpace(e) ? DiskFull : Warning;
        r.message = "error:  cannot write " + job.rel + ": " + errnoText(e);
    }
    return r;
}

// Writes unencrypted files on a few threads, each with its own handle on the
// archive; every decision and every callback stays on the calling thread.
class Workers
{
public:
    Workers(std::string zipPath, unsigned maxThreads) : m_zipPath(std::move(zipPath)), m_max(maxThreads) {}
    ~Workers()
    {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_work.notify_all();
        for (std::thread& t : m_threads)
            t.join();
    }

    void submit(FileJob job)
    {
        std::unique_lock lock(m_mutex);
        m_space.wait(lock, [this] { return m_queue.size() < kQueueLimit; });
        m_queue.push_back(std::move(job));
        ++m_pending;
        // One more thread while more files wait than idle threads could take.
        if (m_threads.size() < m_max && m_queue.size() > m_idle) {
            try {
                m_threads.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                if (m_threads.empty())
                    throw;
            }
        }
        lock.unlock();
        m_work.notify_one();
    }

    // Waits until every submitted file is written; returns the failures in entry order.
    std::vector<std::pair<size_t, DataResult>> waitIdle()
    {
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [this] { return m_pending == 0; });
        std::vector<std::pair<size_t, DataResult>> out;
        out.swap(m_failures);
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return out;
    }

    bool diskFull() const { return m_diskFull.load(); }
    long written() const { return m_written.load(); }

private:
    static constexpr size_t kQueueLimit = 256;

    void work()
    {
        zip_t* za = nullptr;
        std::unique_ptr<char[]> buffer;
        std::string openError;
        try {
            buffer.reset(new char[kBufferSize]);
        } catch (const std::bad_alloc&) {
            openError = "out of memory";
        }
        int zerr = 0;
        if (openError.empty() && !(za = zip_open(m_zipPath.c_str(), ZIP_RDONLY, &zerr))) {
            zip_error_t e;
            zip_error_init_with_code(&e, zerr);
            openError = zip_error_strerror(&e);
            zip_error_fini(&e);
        }
        std::unique_lock lock(m_mutex);
        for (;;) {
            ++m_idle;
            m_work.wait(lock, [this] { return m_quit || !m_queue.empty(); });
            --m_idle;
            if (m_queue.empty())
                break;
            FileJob job = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            m_space.notify_one();
            DataResult r;
            if (!openError.empty()) {
                r.kind = DataResult::Failed;
                r.status = BadArchive;
                r.message = "error:  cannot read " + job.entry.name + ": " + openError;
            } else if (!m_diskFull) {
                try {
                    r = extractFile(za, job, nullptr, buffer.get());
                } catch (const std::bad_alloc&) {
                    r.kind = DataResult::Failed;
                    r.status = OutOfMemory;
                    r.message = "error:  out of memory writing " + job.rel;
                }
            } else {
                r.kind = DataResult::Failed; // not attempted once the disk is full
                r.status = DiskFull;
            }
            if (r.kind == DataResult::Done)
                ++m_written;
            else if (r.status == DiskFull)
                m_diskFull = true;
            lock.lock();
            if (r.kind != DataResult::Done && !r.message.empty())
                m_failures.emplace_back(job.order, std::move(r));
            if (--m_pending == 0)
                m_done.notify_all();
        }
        lock.unlock();
        if (za)
            zip_discard(za);
    }

    const std::string m_zipPath;
    const unsigned m_max;
    std::mutex m_mutex;
    std::condition_variable m_work, m_space, m_done;
    std::deque<FileJob> m_queue;
    std::vector<std::pair<size_t, DataResult>> m_failures;
    std::vector<std::thread> m_threads;
    size_t m_pending = 0;
    size_t m_idle = 0;
    bool m_quit = false;
    std::atomic<bool> m_diskFull{false};
    std::atomic<long> m_written{0};
};

class Extraction
{
public:
    Extraction(Options& o, UserFunctions& f) : m_opt(o), m_fn(f) {}

    int32_t run(int includeCount, char** includeNames, int excludeCount, char** excludeNames);

private:
    void note(int32_t status)
    {
        if (rank(status) > rank(m_status))
            m_status = status;
    }
    void print(const std::string& line);
    void printData(const char* data, size_t size);
    bool chatty() const { return m_opt.MessageLevel <= 0; }

    bool selected(const std::string& name);
    void listEntry(const zip_stat_t& st, bool isDir);
    void handleEntry(zip_uint64_t index);
    // Relative output path, or empty with a reason when the entry is refused.
    std::string outputPath(const std::string& name, zip_uint64_t index, bool& isDir, std::string& refusal);
    // Creates the folders of rel under the extraction folder (all but the last
    // part unless includeLast), reusing folders whose names differ only in case;
    // actualDir is the folder's path as it is on disk. False with a reason on failure.
    bool makeFolders(const std::string& rel, bool includeLast, std::string& actualDir, std::string& reason);
    static std::string fold(const std::string& name);
    // The entry of folder dirRel named name without regard to case (an exact match wins), else name.
    std::string actualName(const std::string& dirRel, const std::string& name);
    void remember(const std::string& dirRel, const std::string& name);
    // Whether the entry is to be written; existing is the target's status, or null.
    bool wantWrite(const std::string& rel, const zip_stat_t& st, const struct stat* existing);

    // Runs attempt (given a password, or null for an unencrypted entry) with
    // the password dialogue for encrypted entries.
    template <class Attempt>
    DataResult withPassword(const zip_stat_t& st, const std::string& shownName, Attempt&& attempt,
                            bool& passwordSkipped);
    // Takes in what the workers finished; with wait, once all of it is done.
    void collect(bool wait);

    Options& m_opt;
    UserFunctions& m_fn;
    zip_t* m_zip = nullptr;
    std::string m_zipName;
    std::string m_base; // extraction folder, with a trailing '/'
    std::vector<const char*> m_include;
    std::vector<const char*> m_exclude;
    std::vector<bool> m_includeHit;
    std::unique_ptr<char[]> m_buffer;
    struct FolderIndex
    {
        bool loaded = false;
        std::unordered_set<std::string> exact;
        std::unordered_map<std::string, std::string> byFolded;
    };
    std::unordered_map<std::string, FolderIndex> m_folders;      // by path below the extraction folder
    std::unordered_map<std::string, std::string> m_knownFolders; // folded archive path -> path on disk
    std::unique_ptr<Workers> m_workers;
    std::unordered_set<std::string> m_pendingTargets; // files handed to the workers since the last wait
    size_t m_order = 0;
    std::string m_lastPassword;
    bool m_havePassword = false;
    bool m_noMorePasswords = false;
    int m_replaceSticky = 0; // ReplaceAll or ReplaceNone once answered
    int32_t m_status = Ok;
    bool m_stop = false;
    long m_processed = 0;
    long m_passwordSkipped = 0;
};

void Extraction::print(const std::string& line)
{
    if (!m_fn.print)
        return;
    std::string copy = line;
    m_fn.print(copy.data(), static_cast<unsigned long>(copy.size()));
}

void Extraction::printData(const char* data, size_t size)
{
    while (size > 0) {
        size_t n = std::min(size, kPrintChunk);
        print(std::string(data, n));
        data += n;
        size -= n;
    }
}

bool Extraction::selected(const std::string& name)
{
    bool caseSensitive = m_opt.CaseSensitive != 0;
    if (!m_include.empty()) {
        bool hit = false;
        for (size_t i = 0; i < m_include.size(); ++i) {
            if (wildcard(name.c_str(), m_include[i], caseSensitive)) {
                m_includeHit[i] = true;
                hit = true;
            }
        }
        if (!hit)
            return false;
    }
    for (const char* p : m_exclude) {
        if (wildcard(name.c_str(), p, caseSensitive))
            return false;
    }
    return true;
}

int32_t Extraction::run(int includeCount, char** includeNames, int excludeCount, char** excludeNames)
{
    for (int i = 0; includeNames && i < includeCount; ++i) {
        if (includeNames[i] && *includeNames[i])
            m_include.push_back(includeNames[i]);
    }
    for (int i = 0; excludeNames && i < excludeCount; ++i) {
        if (excludeNames[i] && *excludeNames[i])
            m_exclude.push_back(excludeNames[i]);
    }
    m_includeHit.assign(m_include.size(), false);

    m_zipName = m_opt.ZipFileName ? m_opt.ZipFileName : "";
    if (m_zipName.empty()) {
        print("error:  no archive named\n");
        return NotFound;
    }
    int zerr = 0;
    m_zip = zip_open(m_zipName.c_str(), ZIP_RDONLY, &zerr);
    if (!m_zip) {
        zip_error_t e;
        zip_error_init_with_code(&e, zerr);
        print("error:  cannot open " + m_zipName + ": " + zip_error_strerror(&e) + "\n");
        zip_error_fini(&e);
        switch (zerr) {
        case ZIP_ER_MEMORY:
            return OutOfMemory;
        case ZIP_ER_INCONS:
        case ZIP_ER_READ:
        case ZIP_ER_SEEK:
            return BadArchive;
        default: // missing, unreadable, not a zip archive, multi-disk
            return NotFound;
        }
    }
    struct Closer
    {
        zip_t* z;
        ~Closer() { zip_discard(z); }
    } closer{m_zip};

    zip_int64_t count = zip_get_num_entries(m_zip, 0);
    uint64_t totalSize = 0, totalComp = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(m_zip, zip_uint64_t(i), 0, &st) == 0) {
            totalSize += st.size;
            totalComp += st.comp_size;
        }
    }
    auto clamp32 = [](uint64_t v) { return uint32_t(std::min<uint64_t>(v, UINT32_MAX)); };
    m_fn.TotalSize = clamp32(totalSize);
    m_fn.TotalSizeComp = clamp32(totalComp);
    m_fn.NumMembers = clamp32(uint64_t(count));
    m_fn.CompFactor =
        totalSize == 0 || totalComp >= totalSize ? 0 : uint32_t(100 - totalComp * 100 / totalSize);
    int commentLength = 0;
    const char* comment = zip_get_archive_comment(m_zip, &commentLength, 0);
    m_fn.cchComment = uint16_t(std::clamp(commentLength, 0, 65535));

    if (chatty())
        print("Archive:  " + m_zipName + "\n");
    if (m_opt.DisplayComment && comment && commentLength > 0) {
        printData(comment, size_t(commentLength));
        print("\n");
    }

    bool listing = m_opt.ExtractList != 0 || m_opt.Verbose != 0;
    bool writing = !listing && !m_opt.TestZip && !m_opt.WriteToStdOut;
    if (writing) {
        std::string dir = m_opt.ExtractDir ? m_opt.ExtractDir : "";
        // A trailing backslash is the Windows callers' folder separator.
        while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\'))
            dir.pop_back();
        if (dir.empty())
            dir = ".";
        try {
            FileOps::makePath(QFile::decodeName(dir.c_str()));
        } catch (const AppError& e) {
            print("error:  " + e.message().toStdString() + "\n");
            return Warning;
        }
        m_base = dir + "/";
    }

    if (count == 0) {
        print("warning [" + m_zipName + "]:  zipfile is empty\n");
        return Warning;
    }

    if (!listing) {
        try {
            m_buffer.reset(new char[kBufferSize]);
        } catch (const std::bad_alloc&) {
            return OutOfMemory;
        }
    }

    for (zip_int64_t i = 0; i < count && !m_stop; ++i)
        handleEntry(zip_uint64_t(i));
    collect(true);
    if (m_workers)
        m_processed += m_workers->written();
    m_workers.reset();

    for (size_t i = 0; i < m_include.size(); ++i) {
        if (!m_includeHit[i]) {
            print(std::string("caution: filename not matched:  ") + m_include[i] + "\n");
            note(NoMatch);
        }
    }
    if (m_passwordSkipped > 0)
        note(m_processed == 0 ? BadPassword : Warning);
    if (m_opt.TestZip && m_opt.MessageLevel <= 1 && m_status == Ok)
        print("No errors detected in compressed data of " + m_zipName + ".\n");
    return m_status;
}

void Extraction::listEntry(const zip_stat_t& st, bool isDir)
{
    struct tm tmv;
    std::memset(&tmv, 0, sizeof tmv);
    time_t t = st.mtime;
    localtime_r(&t, &tmv);
    unsigned factor =
        st.size == 0 || st.comp_size >= st.size ? 0 : unsigned(100 - st.comp_size * 100 / st.size);
    bool encrypted = st.encryption_method != ZIP_EM_NONE;
    if (m_fn.message) {
        m_fn.message(st.size, st.comp_size, factor, unsigned(tmv.tm_mon + 1), unsigned(tmv.tm_mday),
                     unsigned(tmv.tm_year + 1900), unsigned(tmv.tm_hour), unsigned(tmv.tm_min),
                     isDir ? '/' : ' ', st.name, methodName(st.comp_method), st.crc, encrypted ? 'E' : ' ');
    }
    if (m_opt.Verbose) {
        char line[128];
        std::snprintf(line, sizeof line, "%10llu  %-6s %10llu %3u%%  %04d-%02d-%02d %02d:%02d  %08x  ",
                      static_cast<unsigned long long>(st.size), methodName(st.comp_method),
                      static_cast<unsigned long long>(st.comp_size), factor, tmv.tm_year + 1900,
                      tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, st.crc);
        print(line + std::string(st.name) + "\n");
    }
}

std::string Extraction::outputPath(const std::string& name, zip_uint64_t index, bool& isDir,
                                   std::string& refusal)
{
    std::string n = name;
    std::replace(n.begin(), n.end(), '\\', '/');
    isDir = !n.empty() && n.back() == '/';

    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(m_zip, index, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
        mode_t type = (attr >> 16) & S_IFMT;
        if (type == S_IFLNK) {
            refusal = "symbolic link";
            return {};
        }
        if (type == S_IFDIR)
            isDir = true;
    }
    if (n.empty()) {
        refusal = "empty name";
        return {};
    }
    if (n.front() == '/' ||
        (n.size() >= 2 && n[1] == ':' && std::isalpha(static_cast<unsigned char>(n[0])))) {
        refusal = "absolute path";
        return {};
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= n.size()) {
        size_t end = n.find('/', start);
        if (end == std::string::npos)
            end = n.size();
        std::string part = n.substr(start, end - start);
        if (part == "..") {
            refusal = "path leads outside the extraction folder";
            return {};
        }
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    if (parts.empty())
        return {};
    if (!m_opt.HonorDirectories) {
        if (isDir)
            return {};
        parts.erase(parts.begin(), parts.end() - 1);
    }
    std::string rel;
    for (const std::string& p : parts) {
        if (!rel.empty())
            rel += '/';
        rel += p;
    }
    if (m_opt.SpaceToUnderScore)
        std::replace(rel.begin(), rel.end(), ' ', '_');
    return rel;
}

std::string Extraction::fold(const std::string& name)
{
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out = name;
        for (char& c : out)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }
    return QString::fromUtf8(name.data(), qsizetype(name.size())).toCaseFolded().toStdString();
}

std::string Extraction::actualName(const std::string& dirRel, const std::string& name)
{
    FolderIndex& index = m_folders[dirRel];
    if (!index.loaded) {
        index.loaded = true;
        if (DIR* d = ::opendir((m_base + dirRel).c_str())) {
            while (struct dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (isStaleTemp(n)) {
                    ::unlinkat(::dirfd(d), n.c_str(), 0);
                    continue;
                }
                if (n != "." && n != "..") {
                    index.byFolded.emplace(fold(n), n);
                    index.exact.insert(n);
                }
            }
            ::closedir(d);
        }
    }
    if (index.exact.count(name))
        return name;
    auto it = index.byFolded.find(fold(name));
    return it == index.byFolded.end() ? name : it->second;
}

void Extraction::remember(const std::string& dirRel, const std::string& name)
{
    FolderIndex& index = m_folders[dirRel];
    if (index.exact.insert(name).second)
        index.byFolded.emplace(fold(name), name);
}

bool Extraction::makeFolders(const std::string& rel, bool includeLast, std::string& actualDir,
                             std::string& reason)
{
    actualDir.clear();
    size_t pos = 0;
    for (;;) {
        size_t slash = rel.find('/', pos);
        if (slash == std::string::npos) {
            if (!includeLast)
                return true;
            slash = rel.size();
        }
        std::string prefix = rel.substr(0, slash);
        std::string key = fold(prefix);
        auto known = m_knownFolders.find(key);
        if (known != m_knownFolders.end()) {
            actualDir = known->second;
        } else {
            // The folder of that name whatever its case, as on Windows.
            std::string part = actualName(actualDir, rel.substr(pos, slash - pos));
            std::string next = actualDir.empty() ? part : actualDir + "/" + part;
            std::string full = m_base + next;
            struct stat st;
            if (::lstat(full.c_str(), &st) == 0) {
                if (S_ISLNK(st.st_mode)) {
                    // Never follow a link out of the extraction folder.
                    reason = "folder " + next + " is a symbolic link";
                    return false;
                }
                if (!S_ISDIR(st.st_mode)) {
                    reason = next + " exists but is not a folder";
                    return false;
                }
            } else if (::mkdir(full.c_str(), 0777) != 0 && errno != EEXIST) {
                int err = errno;
                reason = "cannot create folder " + next + ": " + errnoText(err);
                return false;
            } else {
                m_folders[next].loaded = true; // new and empty
                if (chatty() && includeLast && slash == rel.size())
                    print("   creating: " + next + "/\n");
            }
            remember(actualDir, part);
            m_knownFolders.emplace(key, next);
            actualDir = next;
        }
        if (slash >= rel.size())
            return true;
        pos = slash + 1;
    }
}

bool Extraction::wantWrite(const std::string& rel, const zip_stat_t& st, const struct stat* existing)
{
    // Update and freshen: only entries newer than the file on disk.
    if (m_opt.ExtractNewer && !existing)
        return false;
    if ((m_opt.ExtractNewer || m_opt.ExtractOnlyNewer) && existing) {
        // Zip times have two-second steps: round the file's time up to one.
        time_t fileTime = existing->st_mtime + (existing->st_mtime & 1);
        if (st.mtime <= fileTime)
            return false;
    }
    if (!existing)
        return true;
    if (m_opt.PromptOverwrite) {
        if (m_replaceSticky == ReplaceAll)
            return true;
        if (m_replaceSticky == ReplaceNone)
            return false;
        int answer = ReplaceNo;
        if (m_fn.replace) {
            std::vector<char> name(rel.begin(), rel.end());
            name.resize(std::max<size_t>(name.size() + 1, 260), '\0');
            answer = m_fn.replace(name.data());
        }
        switch (answer) {
        case ReplaceYes:
            return true;
        case ReplaceAll:
            m_replaceSticky = ReplaceAll;
            return true;
        case ReplaceNone:
            m_replaceSticky = ReplaceNone;
            return false;
        default:
            return false;
        }
    }
    return m_opt.OverWriteFiles != 0;
}

template <class Attempt>
DataResult Extraction::withPassword(const zip_stat_t& st, const std::string& shownName, Attempt&& attempt,
                                    bool& passwordSkipped)
{
    passwordSkipped = false;
    if (st.encryption_method == ZIP_EM_NONE)
        return attempt(nullptr);

    DataResult r;
    // The password that opened the last entry is tried first, without asking.
    if (m_havePassword) {
        r = attempt(m_lastPassword.c_str());
        if (r.kind != DataResult::WrongPassword)
            return r;
    }
    for (int i = 0; i < PasswordAttempts && !m_noMorePasswords && m_fn.password; ++i) {
        char buffer[PasswordBufferSize];
        std::memset(buffer, 0, sizeof buffer);
        std::string prompt = i == 0 ? "[" + m_zipName + "] " + shownName + " password: "
                                    : std::string("password incorrect--reenter: ");
        int answer = m_fn.password(buffer, PasswordBufferSize, prompt.c_str(), shownName.c_str());
        if (answer == PasswordCancelAll)
            m_noMorePasswords = true;
        if (answer != PasswordEntered)
            break;
        buffer[PasswordBufferSize - 1] = 0;
        std::string pw(buffer);
        std::memset(buffer, 0, sizeof buffer);
        r = attempt(pw.c_str());
        if (r.kind != DataResult::WrongPassword) {
            if (r.kind == DataResult::Done) {
                m_lastPassword = pw;
                m_havePassword = true;
            }
            return r;
        }
    }
    passwordSkipped = true;
    r.kind = DataResult::WrongPassword;
    r.message = "   skipping: " + shownName + "  incorrect or missing password";
    return r;
}

void Extraction::collect(bool wait)
{
    if (!m_workers)
        return;
    if (wait || m_workers->diskFull()) {
        for (auto& [order, r] : m_workers->waitIdle()) {
            print(r.message + "\n");
            note(r.status);
        }
        m_pendingTargets.clear();
    }
    if (m_workers->diskFull())
        m_stop = true;
}

void Extraction::handleEntry(zip_uint64_t index)
{
    zip_stat_t st;
    if (zip_stat_index(m_zip, index, 0, &st) != 0 || !st.name) {
        print("error:  cannot read entry " + std::to_string(index) + ": " + zip_strerror(m_zip) + "\n");
        note(BadArchive);
        return;
    }
    const std::string name = st.name;
    if (!selected(name))
        return;
    if (m_fn.service && m_fn.service(st.name, static_cast<unsigned long>(st.size)) != 0) {
        print("error:  extraction stopped\n");
        note(UserAbort);
        m_stop = true;
        return;
    }

    std::string refusal;
    bool isDir = false;
    std::string rel = outputPath(name, index, isDir, refusal);
    if (m_opt.ExtractList != 0 || m_opt.Verbose != 0) {
        listEntry(st, isDir);
        ++m_processed;
        return;
    }
    if (!refusal.empty()) {
        print("warning:  skipped \"" + name + "\": " + refusal + "\n");
        note(Warning);
        return;
    }
    if (rel.empty())
        return;

    if (!isDir) {
        bool compressionOk = zip_compression_method_supported(st.comp_method, 0) != 0;
        bool encryptionOk = st.encryption_method == ZIP_EM_NONE ||
                            zip_encryption_method_supported(st.encryption_method, 0) != 0;
        if (!compressionOk || !encryptionOk) {
            print("   skipping: " + name + "  unsupported " +
                  (compressionOk ? std::string("encryption")
                                 : std::string("compression method ") + methodName(st.comp_method)) +
                  "\n");
            note(Unsupported);
            return;
        }
    }

    const EntryRef entry{index, st.size, name};
    bool passwordSkipped = false;
    if (m_opt.TestZip || m_opt.WriteToStdOut) {
        if (isDir)
            return;
        bool toPrint = !m_opt.TestZip;
        DataResult r = withPassword(
            st, name,
            [&](const char* pw) {
                return streamEntry(m_zip, entry, pw, m_buffer.get(), [&](const char* data, size_t size) {
                    if (toPrint)
                        printData(data, size);
                    return 0;
                });
            },
            passwordSkipped);
        if (passwordSkipped) {
            print(r.message + "\n");
            ++m_passwordSkipped;
        } else if (r.kind == DataResult::Failed) {
            print(r.message + "\n");
            note(r.status);
        } else {
            ++m_processed;
            if (m_opt.TestZip && chatty())
                print("    testing: " + name + "   OK\n");
        }
        return;
    }

    std::string reason;
    std::string actualDir;
    if (isDir) {
        if (!makeFolders(rel, true, actualDir, reason)) {
            print("error:  " + reason + "\n");
            note(Warning);
        } else {
            ++m_processed;
        }
        return;
    }
    if (!makeFolders(rel, false, actualDir, reason)) {
        print("error:  " + reason + "\n");
        note(Warning);
        return;
    }
    // A file replaces the one of the same name whatever its case, as on Windows.
    const std::string leaf = actualName(actualDir, rel.substr(rel.rfind('/') + 1));
    const std::string target = m_base + (actualDir.empty() ? leaf : actualDir + "/" + leaf);
    // A second entry of the same name: the earlier one must be in place first.
    if (m_pendingTargets.count(target))
        collect(true);
    struct stat ts;
    bool exists = ::lstat(target.c_str(), &ts) == 0;
    if (exists && S_ISDIR(ts.st_mode)) {
        print("error:  cannot create " + rel + ": a folder of that name exists\n");
        note(Warning);
        return;
    }
    if (!wantWrite(rel, st, exists ? &ts : nullptr))
        return;
    // The read-only rule of FileOps::isReadOnly, on the status already at hand.
    if (exists && S_ISREG(ts.st_mode) && (ts.st_mode & 0222) == 0) {
        print("error:  cannot replace " + rel + ": the file is read-only\n");
        note(Warning);
        return;
    }

    FileJob job;
    job.entry = entry;
    job.target = target;
    job.rel = rel;
    job.mtime = st.mtime;
    job.order = m_order++;
    // Mode from the entry when it was made on a Unix system; owner may always read and write.
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(m_zip, index, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
        mode_t m = (attr >> 16);
        if (((m & S_IFMT) == S_IFREG || (m & S_IFMT) == 0) && (m & 0777) != 0)
            job.mode = (m & 0777) | 0600;
    }
    if (chatty())
        print(std::string(st.comp_method == ZIP_CM_STORE ? " extracting: " : "  inflating: ") + rel + "\n");

    remember(actualDir, leaf);
    if (st.encryption_method == ZIP_EM_NONE) {
        if (!m_workers)
            m_workers =
                std::make_unique<Workers>(m_zipName, std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
        m_pendingTargets.insert(target);
        m_workers->submit(std::move(job));
        collect(false);
        return;
    }

    // Encrypted entries stay on this thread: their passwords are asked for here.
    DataResult r = withPassword(
        st, name, [&](const char* pw) { return extractFile(m_zip, job, pw, m_buffer.get()); },
        passwordSkipped);
    if (passwordSkipped) {
        print(r.message + "\n");
        ++m_passwordSkipped;
        return;
    }
    if (r.kind == DataResult::Failed) {
        print(r.message + "\n");
        note(r.status);
        if (r.status == DiskFull)
            m_stop = true;
        return;
    }
    ++m_processed;
}

} // namespace

int32_t Wiz_SingleEntryUnzip(int includeCount, char** includeNames, int excludeCount, char** excludeNames,
                             Options* options, UserFunctions* functions)
{
    if (!options)
        return InvalidOptions;
    UserFunctions none{};
    try {
        Extraction x(*options, functions ? *functions : none);
        return x.run(includeCount, includeNames, excludeCount, excludeNames);
    } catch (const std::bad_alloc&) {
        return OutOfMemory;
    } catch (...) {
        return BadArchive;
    }
}
