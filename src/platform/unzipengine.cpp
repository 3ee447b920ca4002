#include "platform/unzipengine.h"

#include "platform/apperror.h"
#include "platform/fileops.h"
#include "platform/unzipentries.h"
#include "platform/unziplayout.h"
#include "platform/unzipwriters.h"

#include <QFile>
#include <QString>

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

using namespace UnzipEngine;

namespace {

uint64_t statvfsFreeSpace(const char* folder)
{
    struct statvfs sv;
    if (::statvfs(folder, &sv) != 0)
        return UINT64_MAX;
    return uint64_t(sv.f_bavail) * uint64_t(sv.f_frsize);
}

FreeSpaceFn s_freeSpace = &statvfsFreeSpace;

// The process's umask, read without changing it where the system allows.
mode_t processUmask()
{
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "Umask:", 6) == 0) {
                std::fclose(f);
                return mode_t(std::strtoul(line + 6, nullptr, 8)) & 0777;
            }
        }
        std::fclose(f);
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

constexpr size_t kPrintChunk = 32768;
// What libzip keeps per entry of an open archive, about, and how much of that
// the writers' own handles may take together.
constexpr uint64_t kDirectoryBytesPerEntry = 320;
constexpr uint64_t kWriterDirectoryBudget = 96 << 20;
constexpr size_t kPendingTargetsKept = 4096;
// The most deflate can expand: 258 bytes from a little over two bits.
constexpr uint64_t kDeflateCeiling = 1032;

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

// The Windows-1252 byte of each character from U+0080 up that has one.
int cp1252Byte(char32_t c)
{
    if (c >= 0xa0 && c <= 0xff)
        return int(c);
    static const char16_t high[32] = {0x20ac, 0,      0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021,
                                      0x02c6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017d, 0,
                                      0,      0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014,
                                      0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0,      0x017e, 0x0178};
    for (int i = 0; i < 32; ++i) {
        if (high[i] != 0 && high[i] == c)
            return 0x80 + i;
    }
    return -1;
}

// The typed password (UTF-8) in the forms an archive may hold it: a ZipCrypto
// archive made on Windows took one byte per character of the ANSI code page,
// so that form goes first, then UTF-8 as other systems write it. AES archives
// take UTF-8 alone, as do texts with a character the code page lacks.
std::vector<std::string> passwordForms(const std::string& typed, uint16_t method)
{
    std::vector<std::string> forms;
    if (method == ZIP_EM_TRAD_PKWARE) {
        const QString text = QString::fromUtf8(typed.data(), qsizetype(typed.size()));
        std::string ansi;
        bool mapped = text.toUtf8().toStdString() == typed;
        for (char32_t c : text.toUcs4()) {
            const int b = c < 0x80 ? int(c) : cp1252Byte(c);
            if (b < 0 || !mapped) {
                mapped = false;
                break;
            }
            ansi.push_back(char(b));
        }
        if (mapped && ansi != typed)
            forms.push_back(std::move(ansi));
    }
    forms.push_back(typed);
    return forms;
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

// One entry of the archive as the extraction handles it.
struct Entry
{
    zip_uint64_t index = 0;
    zip_stat_t st{};
    std::string name;    // as stored
    mode_t unixMode = 0; // when made on a Unix system, else 0
    OutputPath path;

    EntryRef ref() const { return {index, st.size, name}; }
};

class Extraction
{
public:
    Extraction(Options& o, UserFunctions& f, EntrySelection selection)
        : m_opt(o), m_fn(f), m_selection(std::move(selection))
    {
    }

    int32_t run();

private:
    void note(int32_t status)
    {
        if (rank(status) > rank(m_status))
            m_status = status;
    }
    void print(const std::string& line);
    void printData(const char* data, size_t size);
    bool chatty() const { return m_opt.MessageLevel <= 0; }
    bool listing() const { return m_opt.ExtractList != 0 || m_opt.Verbose != 0; }
    bool writing() const { return !listing() && !m_opt.TestZip && !m_opt.WriteToStdOut; }

    // The steps of run.
    int32_t openArchive();
    zip_int64_t describeArchive();
    bool prepareExtractDir();
    int32_t checkArchive(zip_int64_t count);
    int32_t finish();

    // The steps of one entry, in this order; each false or void return ends the entry.
    void handleEntry(zip_uint64_t index);
    bool readEntry(zip_uint64_t index, Entry& e);
    bool serviceAllows(const Entry& e);
    void listEntry(const Entry& e);
    bool acceptable(const Entry& e);
    void testOrPrint(const Entry& e);
    void makeFolder(const Entry& e);
    bool prepareFile(const Entry& e, FileJob& job);
    bool placeFile(const Entry& e, FileJob& job, std::string& actualDir);
    bool mayWrite(const Entry& e, const FileJob& job, bool absent);
    void writeFile(const Entry& e, FileJob job);

    // Whether the entry is to be written; existing is the target's status, or null.
    bool wantWrite(const std::string& rel, const zip_stat_t& st, const struct stat* existing);
    // The replace callback's answer for an existing file, kept when it says "all" or "none".
    bool askReplace(const std::string& rel);
    // Runs attempt (given a password, or null for an unencrypted entry) with
    // the password dialogue for encrypted entries.
    template <class Attempt>
    DataResult withPassword(const Entry& e, Attempt&& attempt, bool& passwordSkipped);
    // Prints and notes the outcome of an entry read or written on this thread.
    void report(const DataResult& r, bool passwordSkipped);
    // Takes in what the writers finished; with wait, once all of it is done.
    void collect(bool wait);

    Options& m_opt;
    UserFunctions& m_fn;
    EntrySelection m_selection;
    std::unique_ptr<zip_t, void (*)(zip_t*)> m_zip{nullptr, [](zip_t* z) { zip_discard(z); }};
    std::string m_zipName;
    OutputFolders m_folders;
    std::unique_ptr<char[]> m_buffer;
    std::unique_ptr<FileWriters> m_writers;
    std::unordered_set<std::string> m_pendingTargets; // files handed to the writers since the last wait
    std::vector<EntryData> m_layout;                  // where each entry's data lies, by index
    bool m_writersNeedLibzip = false; // an unencrypted entry of a method read only through libzip
    std::string m_lastPassword;
    bool m_havePassword = false;
    bool m_noMorePasswords = false;
    int m_replaceSticky = 0; // ReplaceAll or ReplaceNone once answered
    int32_t m_status = Ok;
    zip_int64_t m_entryCount = 0;
    const mode_t m_umask = processUmask();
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

int32_t Extraction::run()
{
    if (int32_t status = openArchive(); status != Ok)
        return status;
    const zip_int64_t count = describeArchive();
    m_entryCount = count;
    if (writing() && !prepareExtractDir())
        return Warning;
    if (count == 0) {
        print("warning [" + m_zipName + "]:  zipfile is empty\n");
        return Warning;
    }
    if (!listing()) {
        if (int32_t status = checkArchive(count); status != Ok)
            return status;
        try {
            m_buffer.reset(new char[kBufferSize]);
        } catch (const std::bad_alloc&) {
            return OutOfMemory;
        }
    }
    for (zip_int64_t i = 0; i < count && !m_stop; ++i)
        handleEntry(zip_uint64_t(i));
    return finish();
}

int32_t Extraction::openArchive()
{
    m_zipName = m_opt.ZipFileName ? m_opt.ZipFileName : "";
    if (m_zipName.empty()) {
        print("error:  no archive named\n");
        return NotFound;
    }
    int zerr = 0;
    m_zip.reset(zip_open(m_zipName.c_str(), ZIP_RDONLY, &zerr));
    if (m_zip)
        return Ok;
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

// Fills in the info fields of the user-function record and prints the
// archive's heading and comment; returns the number of entries.
zip_int64_t Extraction::describeArchive()
{
    zip_t* za = m_zip.get();
    const zip_int64_t count = zip_get_num_entries(za, 0);
    uint64_t totalSize = 0, totalComp = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(za, zip_uint64_t(i), 0, &st) == 0) {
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
    const char* comment = zip_get_archive_comment(za, &commentLength, 0);
    m_fn.cchComment = uint16_t(std::clamp(commentLength, 0, 65535));

    if (chatty())
        print("Archive:  " + m_zipName + "\n");
    if (m_opt.DisplayComment && comment && commentLength > 0) {
        printData(comment, size_t(commentLength));
        print("\n");
    }
    return count;
}

bool Extraction::prepareExtractDir()
{
    std::string dir = m_opt.ExtractDir ? m_opt.ExtractDir : "";
    // A trailing backslash is the Windows callers' folder separator.
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\'))
        dir.pop_back();
    if (dir.empty())
        dir.push_back('.');
    try {
        FileOps::makePath(QFile::decodeName(dir.c_str()));
    } catch (const AppError& e) {
        print("error:  " + e.message().toStdString() + "\n");
        return false;
    }
    m_folders = OutputFolders(dir + "/");
    std::string reason;
    if (!m_folders.openRoot(reason)) {
        print("error:  " + reason + "\n");
        return false;
    }
    return true;
}

// Before anything is written: entries that share data or claim more than
// their data can hold, and archives larger than the room left for them.
int32_t Extraction::checkArchive(zip_int64_t count)
{
    const std::string problem = layoutProblem(m_zipName, m_zip.get(), &m_layout);
    if (!problem.empty()) {
        print("error:  " + m_zipName + ": " + problem + "\n");
        return BadArchive;
    }
    const uint64_t maxExpansion =
        uint64_t(m_opt.MaxExpansion > 0 ? m_opt.MaxExpansion : kDefaultMaxExpansion);
    uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(m_zip.get(), zip_uint64_t(i), 0, &st) != 0 || !st.name) // reported with the entry
            continue;
        const std::string name = st.name;
        if (name.empty() || name.back() == '/' || name.back() == '\\' || !m_selection.selected(name))
            continue;
        // Deflate packs long runs of one byte about 1030 to 1: a bound below
        // that would refuse plain files of zeros that any zip tool makes.
        const uint64_t bound =
            st.comp_method == ZIP_CM_DEFLATE ? std::max(maxExpansion, kDeflateCeiling) : maxExpansion;
        if (st.size > kSmallEntry && (st.comp_size == 0 || st.size / st.comp_size > bound)) {
            print("error:  " + name + ": declares " + std::to_string(st.size) + " bytes from " +
                  std::to_string(st.comp_size) + " compressed, more than " + std::to_string(bound) +
                  " times as much\n");
            return BadArchive;
        }
        total = st.size > UINT64_MAX - total ? UINT64_MAX : total + st.size;
        if (st.encryption_method == ZIP_EM_NONE && st.comp_method != ZIP_CM_STORE &&
            st.comp_method != ZIP_CM_DEFLATE)
            m_writersNeedLibzip = true;
    }
    if (!writing())
        return Ok;
    if (const ProgressHook* hook = progressHook(); hook && hook->planned)
        hook->planned(total);
    const uint64_t free = s_freeSpace(m_folders.base().c_str());
    if (total > free) {
        print("error:  not enough room: needs " + std::to_string(total) + " bytes, free " +
              std::to_string(free) + " bytes\n");
        return DiskFull;
    }
    return Ok;
}

int32_t Extraction::finish()
{
    collect(true);
    if (m_writers)
        m_processed += m_writers->written();
    m_writers.reset();

    for (const std::string& pattern : m_selection.unmatched()) {
        print("caution: filename not matched:  " + pattern + "\n");
        note(NoMatch);
    }
    if (m_passwordSkipped > 0)
        note(m_processed == 0 ? BadPassword : Warning);
    if (m_opt.TestZip && m_opt.MessageLevel <= 1 && m_status == Ok)
        print("No errors detected in compressed data of " + m_zipName + ".\n");
    return m_status;
}

void Extraction::handleEntry(zip_uint64_t index)
{
    Entry e;
    if (!readEntry(index, e) || !m_selection.selected(e.name) || !serviceAllows(e))
        return;
    e.path = outputPath(e.name, e.unixMode, m_opt);
    if (listing()) {
        listEntry(e);
        ++m_processed;
        return;
    }
    if (!acceptable(e))
        return;
    if (m_opt.TestZip || m_opt.WriteToStdOut) {
        testOrPrint(e);
        return;
    }
    if (e.path.isDir) {
        makeFolder(e);
        return;
    }
    FileJob job;
    if (prepareFile(e, job))
        writeFile(e, std::move(job));
}

bool Extraction::readEntry(zip_uint64_t index, Entry& e)
{
    e.index = index;
    if (zip_stat_index(m_zip.get(), index, 0, &e.st) != 0 || !e.st.name) {
        print("error:  cannot read entry " + std::to_string(index) + ": " + zip_strerror(m_zip.get()) + "\n");
        note(BadArchive);
        return false;
    }
    e.name = e.st.name;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(m_zip.get(), index, 0, &opsys, &attr) == 0 &&
        opsys == ZIP_OPSYS_UNIX)
        e.unixMode = mode_t(attr >> 16);
    return true;
}

bool Extraction::serviceAllows(const Entry& e)
{
    if (!m_fn.service || m_fn.service(e.st.name, static_cast<unsigned long>(e.st.size)) == 0)
        return true;
    print("error:  extraction stopped\n");
    note(UserAbort);
    m_stop = true;
    return false;
}

void Extraction::listEntry(const Entry& e)
{
    const zip_stat_t& st = e.st;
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
                     e.path.isDir ? '/' : ' ', st.name, methodName(st.comp_method), st.crc,
                     encrypted ? 'E' : ' ');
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

// Refused paths, entries with nothing to write, and methods libzip cannot read.
bool Extraction::acceptable(const Entry& e)
{
    if (!e.path.refusal.empty()) {
        print("warning:  skipped \"" + e.name + "\": " + e.path.refusal + "\n");
        note(Warning);
        return false;
    }
    if (e.path.rel.empty())
        return false;
    if (e.path.isDir)
        return true;
    const bool compressionOk = zip_compression_method_supported(e.st.comp_method, 0) != 0;
    const bool encryptionOk = e.st.encryption_method == ZIP_EM_NONE ||
                              zip_encryption_method_supported(e.st.encryption_method, 0) != 0;
    if (compressionOk && encryptionOk)
        return true;
    print("   skipping: " + e.name + "  unsupported " +
          (compressionOk ? std::string("encryption")
                         : std::string("compression method ") + methodName(e.st.comp_method)) +
          "\n");
    note(Unsupported);
    return false;
}

// Reads a file entry to check it, or to hand its contents to the print callback.
void Extraction::testOrPrint(const Entry& e)
{
    if (e.path.isDir)
        return;
    const bool toPrint = !m_opt.TestZip;
    const EntryRef ref = e.ref();
    bool passwordSkipped = false;
    DataResult r = withPassword(
        e,
        [&](const char* pw) {
            return streamEntry(m_zip.get(), ref, pw, m_buffer.get(), [&](const char* data, size_t size) {
                if (toPrint)
                    printData(data, size);
                return 0;
            });
        },
        passwordSkipped);
    report(r, passwordSkipped);
    if (!passwordSkipped && r.kind != DataResult::Failed && m_opt.TestZip && chatty())
        print("    testing: " + e.name + "   OK\n");
}

void Extraction::makeFolder(const Entry& e)
{
    std::string reason, actualDir;
    bool created = false;
    if (!m_folders.makeFolders(e.path.rel, true, actualDir, reason, created)) {
        print("error:  " + reason + "\n");
        note(Warning);
        return;
    }
    if (created && chatty())
        print("   creating: " + actualDir + "/\n");
    ++m_processed;
}

// Decides where the file goes and whether it is written; false when it is not.
bool Extraction::prepareFile(const Entry& e, FileJob& job)
{
    std::string actualDir;
    if (!placeFile(e, job, actualDir) || !mayWrite(e, job, m_folders.surelyAbsent(actualDir, job.leaf)))
        return false;
    job.entry = e.ref();
    if (e.st.encryption_method == ZIP_EM_NONE &&
        (e.st.comp_method == ZIP_CM_STORE || e.st.comp_method == ZIP_CM_DEFLATE) &&
        e.index < m_layout.size() && (e.st.valid & ZIP_STAT_CRC)) {
        job.direct = true;
        job.method = e.st.comp_method;
        job.dataOffset = m_layout[e.index].offset;
        job.compSize = m_layout[e.index].size;
        job.crc = e.st.crc;
    }
    job.rel = e.path.rel;
    job.mtime = e.st.mtime;
    // Mode from the entry when it was made on a Unix system; owner may always
    // read and write. The umask applies, and nobody else may ever write.
    const mode_t m = e.unixMode;
    if (((m & S_IFMT) == S_IFREG || (m & S_IFMT) == 0) && (m & 0777) != 0)
        job.mode = (m & 0777) | 0600;
    job.mode &= ~m_umask & ~mode_t(S_IWOTH);
    m_folders.remember(actualDir, job.leaf);
    return true;
}

// Makes the file's folders and finds its folder and name as they are on disk.
bool Extraction::placeFile(const Entry& e, FileJob& job, std::string& actualDir)
{
    const std::string& rel = e.path.rel;
    std::string reason;
    bool created = false;
    if (!m_folders.makeFolders(rel, false, actualDir, reason, created)) {
        print("error:  " + reason + "\n");
        note(Warning);
        return false;
    }
    // A file replaces the one of the same name whatever its case, as on Windows.
    job.leaf = m_folders.actualName(actualDir, rel.substr(rel.rfind('/') + 1));
    job.folder = m_folders.base() + actualDir;
    job.dir = m_folders.folder(actualDir, reason);
    if (!job.dir) {
        print("error:  " + reason + "\n");
        note(Warning);
        return false;
    }
    return true;
}

// The rules for a file that exists: the options, the replace question, and
// read-only files never replaced.
bool Extraction::mayWrite(const Entry& e, const FileJob& job, bool absent)
{
    const std::string& rel = e.path.rel;
    // A second entry of the same name: the earlier one must be in place first.
    if (!absent && m_pendingTargets.count(job.target()))
        collect(true);
    // A name the folder's listing lacks needs no look of its own.
    struct stat ts;
    const bool exists = !absent && ::fstatat(job.dir->fd, job.leaf.c_str(), &ts, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISDIR(ts.st_mode)) {
        print("error:  cannot create " + rel + ": a folder of that name exists\n");
        note(Warning);
        return false;
    }
    if (!wantWrite(rel, e.st, exists ? &ts : nullptr))
        return false;
    // The read-only rule of FileOps::isReadOnly, on the status already at hand.
    if (exists && S_ISREG(ts.st_mode) && (ts.st_mode & 0222) == 0) {
        print("error:  cannot replace " + rel + ": the file is read-only\n");
        note(Warning);
        return false;
    }
    return true;
}

// Unencrypted files go to the writers; encrypted ones are written here, where
// their passwords are asked for.
void Extraction::writeFile(const Entry& e, FileJob job)
{
    if (chatty())
        print(std::string(e.st.comp_method == ZIP_CM_STORE ? " extracting: " : "  inflating: ") + job.rel +
              "\n");
    if (e.st.encryption_method == ZIP_EM_NONE) {
        if (!m_writers) {
            // Writers of entries only libzip reads each open their own
            // handle, which holds its own copy of the archive's directory:
            // fewer of them for huge archives.
            const uint64_t perWriter =
                uint64_t(std::max<zip_int64_t>(m_entryCount, 1)) * kDirectoryBytesPerEntry;
            const unsigned most = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
            const unsigned threads =
                m_writersNeedLibzip
                    ? unsigned(std::clamp<uint64_t>(kWriterDirectoryBudget / perWriter, 1, most))
                    : most;
            m_writers = std::make_unique<FileWriters>(m_zipName, threads);
        }
        // The names only guard against a second entry of a name still being
        // written: wait now and then, so that they stay few.
        if (m_pendingTargets.size() >= kPendingTargetsKept)
            collect(true);
        m_pendingTargets.insert(job.target());
        m_writers->submit(std::move(job));
        collect(false);
        return;
    }
    bool passwordSkipped = false;
    DataResult r = withPassword(
        e, [&](const char* pw) { return extractFile(m_zip.get(), job, pw, m_buffer.get()); },
        passwordSkipped);
    report(r, passwordSkipped);
    if (!passwordSkipped && r.kind == DataResult::Failed && r.status == DiskFull)
        m_stop = true;
}

void Extraction::report(const DataResult& r, bool passwordSkipped)
{
    if (passwordSkipped) {
        print(r.message + "\n");
        ++m_passwordSkipped;
    } else if (r.kind == DataResult::Failed) {
        print(r.message + "\n");
        note(r.status);
    } else {
        ++m_processed;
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
    if (m_opt.PromptOverwrite)
        return askReplace(rel);
    return m_opt.OverWriteFiles != 0;
}

bool Extraction::askReplace(const std::string& rel)
{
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

template <class Attempt>
DataResult Extraction::withPassword(const Entry& e, Attempt&& attempt, bool& passwordSkipped)
{
    passwordSkipped = false;
    if (e.st.encryption_method == ZIP_EM_NONE)
        return attempt(nullptr);

    const std::string& shownName = e.name;
    DataResult r;
    // Each form of the typed text's bytes the entry's method may have been made with.
    auto tryTyped = [&](const std::string& typed) {
        for (const std::string& pw : passwordForms(typed, e.st.encryption_method)) {
            r = attempt(pw.c_str());
            if (r.kind != DataResult::WrongPassword)
                return true;
        }
        return false;
    };
    // The password that opened the last entry is tried first, without asking.
    if (m_havePassword && tryTyped(m_lastPassword))
        return r;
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
        if (tryTyped(pw)) {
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
    if (!m_writers)
        return;
    if (wait || m_writers->diskFull()) {
        for (const DataResult& r : m_writers->waitAll()) {
            print(r.message + "\n");
            note(r.status);
        }
        m_pendingTargets.clear();
    }
    if (m_writers->diskFull())
        m_stop = true;
}

} // namespace

void UnzipEngine::setFreeSpaceProbe(FreeSpaceFn probe)
{
    s_freeSpace = probe ? probe : &statvfsFreeSpace;
}

int32_t Wiz_SingleEntryUnzip(int includeCount, char** includeNames, int excludeCount, char** excludeNames,
                             Options* options, UserFunctions* functions)
{
    if (!options)
        return InvalidOptions;
    UserFunctions none{};
    try {
        Extraction x(*options, functions ? *functions : none,
                     EntrySelection(includeCount, includeNames, excludeCount, excludeNames,
                                    options->CaseSensitive != 0));
        return x.run();
    } catch (const std::bad_alloc&) {
        return OutOfMemory;
    } catch (...) {
        return BadArchive;
    }
}
