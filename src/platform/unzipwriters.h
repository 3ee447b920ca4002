#pragma once

// Reading an entry's data and writing it to its file: one entry streamed with
// its CRC checked, one file written through a temporary file beside it, and the
// threads that write unencrypted files while the extraction goes on. Internal
// to the extraction engine.

#include "platform/unziplayout.h"
#include "platform/workerpool.h"

#include <zip.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace UnzipEngine {

struct ProgressHook;
// The hook set by setProgressHook, or null.
const ProgressHook* progressHook();

// One read/write unit: large enough for streaming, flat memory.
constexpr size_t kBufferSize = 1 << 20;

// Outcome of writing or testing one entry's data.
struct DataResult
{
    enum Kind
    {
        Done,
        WrongPassword,
        Failed
    } kind = Done;
    int32_t status = 0; // a Status
    std::string message;
};

struct EntryRef
{
    zip_uint64_t index = 0;
    uint64_t size = 0;
    std::string name; // as stored in the archive
};

// Takes one piece of an entry's data; returns 0 or an errno.
using DataSink = std::function<int(const char* data, size_t size)>;

// Reads an entry to its end, so that libzip checks its CRC, handing each piece
// to sink. buffer holds kBufferSize bytes. A password that opens the entry but
// does not decrypt its data is a wrong password.
DataResult streamEntry(zip_t* za, const EntryRef& entry, const char* password, char* buffer,
                       const DataSink& sink);

// An open folder below the extraction folder, reached without following any
// link; closed when the last user lets go.
struct FolderHandle
{
    int fd = -1;
    explicit FolderHandle(int f) : fd(f) {}
    ~FolderHandle();
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
};

// One file to write: the entry, where it goes, and what it gets.
struct FileJob
{
    EntryRef entry;
    std::shared_ptr<const FolderHandle>
        dir;            // the folder the file goes into: created, timed and renamed there
    std::string folder; // path of that folder, with or without a trailing '/', for messages
    std::string leaf;   // the file's name in it
    std::string rel;    // path below the extraction folder, for messages
    mode_t mode = 0644;
    time_t mtime = 0;
    // Stored and deflated entries without encryption: where the data lies and
    // what it must give, read and checked here rather than through libzip.
    bool direct = false;
    uint16_t method = 0;
    uint64_t dataOffset = 0;
    uint64_t compSize = 0;
    uint32_t crc = 0;

    std::string target() const
    {
        return !folder.empty() && folder.back() == '/' ? folder + leaf : folder + '/' + leaf;
    }
};

// Writes the entry to a temporary file beside its target and renames it into
// place once the whole entry has been read and its CRC checked out. The one
// place where the extraction writes a file.
DataResult extractFile(zip_t* za, const FileJob& job, const char* password, char* buffer);

// Writes unencrypted files on a few threads; every decision and every callback
// stays on the calling thread. Files are handed over in batches, with the
// data of small direct entries read here in archive order, so that each file
// costs its writer little more than creating, writing, timing and renaming it.
class FileWriters
{
public:
    FileWriters(std::string zipPath, unsigned maxThreads);
    ~FileWriters();

    // Queues a file, first waiting while many files wait.
    void submit(FileJob job);
    // Hands the files queued so far to the threads.
    void flush();

    // Waits until every queued file is written; returns the failures to
    // report, in entry order.
    std::vector<DataResult> waitAll();

    // A file found the disk full: the files queued after it are not begun.
    bool diskFull() const { return m_diskFull.load(); }
    // Files written so far.
    long written() const { return m_written.load(); }

private:
    // What one thread keeps: its handle on the archive (opened when first
    // needed), its buffers and its inflater.
    struct Reader;
    // Files handed over at once, with the data of the small direct ones.
    struct Batch
    {
        std::vector<FileJob> jobs;
        std::vector<size_t> dataAt; // in data, or npos: read by the writer (or through libzip)
        std::vector<char> data;
        std::vector<bool> unreadable; // the archive could not be read there
    };

    DataResult write(const FileJob& job, const char* data, bool unreadable, Reader& reader);
    DataResult writeDirect(const FileJob& job, const char* data, Reader& reader);

    const std::string m_zipPath;
    ArchiveFile m_archive; // read here, in archive order
    Batch m_batch;
    uint64_t m_batchBytes = 0;                      // compressed data of the files in m_batch
    std::vector<std::unique_ptr<Reader>> m_readers; // by worker
    std::atomic<bool> m_diskFull{false};
    std::atomic<long> m_written{0};
    WorkerPool<std::vector<DataResult>> m_pool; // last: its threads end before the rest goes
};

} // namespace UnzipEngine
