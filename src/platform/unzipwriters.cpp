/*
 * Writes archive entries to disk: the data goes into a temporary file, is checked against the size
 * and CRC the archive gives, and takes the target's name only if all of it fits. There are two
 * ways in. extractFile pulls an entry through libzip with streamEntry, while FileWriters groups
 * jobs into batches for a pool and inflates or copies direct entries itself. submit and flush fill
 * and hand over the batch on the calling thread, each worker keeps its own Reader, and waitAll
 * collects the failures. The workers share the archive's descriptor, the disk-full flag and the
 * count of written files.
 */
#include "platform/unzipwriters.h"

#include "platform/fileprimitives.h"
#include "platform/unzipengine.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <unistd.h>
#include <zlib.h>

namespace UnzipEngine {

namespace {

using FilePrimitives::errnoText;
using FilePrimitives::noSpace;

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

// Errors that decrypting with a wrong key can cause, since the garbage fails the CRC or does not
// inflate. streamEntry reads them as a wrong password only when a password was given; without one
// they mean a damaged archive.
bool isDataError(int zipError)
{
    return zipError == ZIP_ER_CRC || zipError == ZIP_ER_ZLIB || zipError == ZIP_ER_COMPRESSED_DATA;
}

// Closes the entry on every way out of streamEntry, including the early returns for errors. A null
// f, left by a failed open, is skipped.
struct ZipFile
{
    zip_file_t* f = nullptr;
    ~ZipFile()
    {
        if (f)
            zip_fclose(f);
    }
};

// A Failed result. An empty message makes the failure silent: waitAll drops such results instead
// of reporting them.
DataResult failed(int32_t status, std::string message)
{
    DataResult r;
    r.kind = DataResult::Failed;
    r.status = status;
    r.message = std::move(message);
    return r;
}

// A failed file step: a full disk stops the extraction, anything else skips the file.
DataResult writeFailed(const std::string& what, int err)
{
    return failed(noSpace(err) ? DiskFull : Warning, "error:  " + what + ": " + errnoText(err));
}

} // namespace

DataResult streamEntry(zip_t* za, const EntryRef& e, const char* password, char* buffer, const DataSink& sink)
{
    DataResult r;
    ZipFile zf;
    // Without a password the plain open is used, so an encrypted entry fails here with
    // ZIP_ER_NOPASSWD and takes the same path as a wrong password.
    zf.f = password ? zip_fopen_index_encrypted(za, e.index, 0, password) : zip_fopen_index(za, e.index, 0);
    if (!zf.f) {
        zip_error_t* err = zip_get_error(za);
        int code = zip_error_code_zip(err);
        if (code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_NOPASSWD) {
            // The error is cleared so that za can be used again, for instance to try the entry
            // with another password.
            zip_error_clear(za);
            r.kind = DataResult::WrongPassword;
            return r;
        }
        // The message is built before the clear, because err points into za and its text may go
        // with it.
        r = failed(readStatus(code), "error:  cannot read " + e.name + ": " + zip_error_strerror(err));
        zip_error_clear(za);
        return r;
    }
    uint64_t total = 0;
    for (;;) {
        // One byte past the declared size is enough to tell that the entry lies
        // about it: nothing beyond the declared size is ever handed on.
        const uint64_t left = e.size - total;
        // For a declared size of 10 the first read asks for 11 bytes. If 10 come, left is 0 and
        // the next read asks for 1, gets 0 and ends the loop; if 11 come, the entry is refused.
        // The extra byte also makes libzip reach the end of the data, where it checks the CRC.
        const uint64_t room = left < kBufferSize ? left + 1 : kBufferSize;
        zip_int64_t n = zip_fread(zf.f, buffer, zip_uint64_t(room));
        if (n < 0) {
            zip_error_t* err = zip_file_get_error(zf.f);
            int code = zip_error_code_zip(err);
            if (password && isDataError(code)) {
                // The password passed the quick check but not the data: a wrong password.
                r.kind = DataResult::WrongPassword;
                return r;
            }
            return failed(readStatus(code), "error:  " + e.name + ": " +
                                                (code == ZIP_ER_CRC ? std::string("bad CRC")
                                                                    : std::string(zip_error_strerror(err))));
        }
        if (n == 0)
            break;
        // Checked before total grows, so total never passes e.size and the subtraction for left
        // cannot wrap around.
        if (uint64_t(n) > left) {
            if (password) { // garbage from a wrong password
                r.kind = DataResult::WrongPassword;
                return r;
            }
            return failed(BadArchive,
                          "error:  " + e.name + ": more data than the archive's directory declares");
        }
        total += uint64_t(n);
        if (int err = sink(buffer, size_t(n)))
            return writeFailed("cannot write " + e.name, err);
    }
    // The loop already refused a longer entry, so a difference here means the data ended too soon.
    if (total != e.size)
        return failed(BadArchive, "error:  " + e.name + ": size does not match the archive's directory");
    return r;
}

namespace {
// Atomic because the writer threads read it while another thread may set it. Only the pointer is
// kept, so the hook must outlive every extraction that can still call it.
std::atomic<const ProgressHook*> s_progressHook{nullptr};
} // namespace

void setProgressHook(const ProgressHook* hook)
{
    s_progressHook.store(hook);
}

const ProgressHook* progressHook()
{
    return s_progressHook.load();
}

FolderHandle::~FolderHandle()
{
    if (fd >= 0)
        ::close(fd);
}

namespace {

// A finished, checked file: its time set, then renamed over the target. 0, or the error.
int putInPlace(FilePrimitives::TempFile& tmp, const FileJob& job)
{
    tmp.setTime(job.mtime);
    // An error from closing comes back before the rename, so a file that did not close well never
    // replaces the target.
    const int err = tmp.close(false);
    return err != 0 ? err : tmp.renameOver();
}

} // namespace

DataResult extractFile(zip_t* za, const FileJob& job, const char* password, char* buffer)
{
    FilePrimitives::TempFile tmp;
    // With an open folder the file is created relative to its descriptor; the path in job.folder
    // serves only when there is none.
    if (int err = job.dir ? tmp.create(job.dir->fd, job.leaf, job.mode)
                          : tmp.create(job.folder, job.leaf, job.mode))
        return writeFailed("cannot create " + job.rel, err);
    const ProgressHook* hook = progressHook();
    DataResult r = streamEntry(za, job.entry, password, buffer, [&tmp, hook](const char* data, size_t size) {
        const int err = FilePrimitives::writeAll(tmp.fd(), data, size);
        // Progress counts only bytes that were written without error. On a worker thread the hook
        // is called from that thread, so it must stand calls from several at once.
        if (err == 0 && hook && hook->written)
            hook->written(size);
        return err;
    });
    if (r.kind != DataResult::Done)
        return r; // the temporary file goes with tmp
    if (int err = putInPlace(tmp, job))
        return writeFailed("cannot write " + job.rel, err);
    return r;
}

namespace {

// Small direct entries have their data read by the calling thread, in archive order.
constexpr uint64_t kInlineData = 256 << 10;
// A batch: this many files, or this much compressed data, whichever comes first.
constexpr size_t kBatchFiles = 64;
// Four entries of 256 KiB fill a batch, and so does one large file alone, because the compressed
// size counts even when the data is not read ahead. A batch therefore holds less than 1.25 MiB of
// data.
constexpr uint64_t kBatchBytes = 1 << 20;
// Batches waiting for a thread, per thread.
constexpr size_t kBatchesQueued = 4;

} // namespace

// State that one worker reuses from file to file, so that the archive, the buffers and the
// inflater are set up once per thread. Neither a libzip handle nor a z_stream may be used by two
// threads at once, hence one Reader for each worker.
struct FileWriters::Reader
{
    const std::string& zipPath;
    zip_t* za = nullptr;
    bool opened = false;
    std::string openError;          // why the archive could not be opened on this thread
    std::unique_ptr<char[]> buffer; // output, and libzip's reads
    std::unique_ptr<char[]> input;  // direct entries too large to come with the batch
    z_stream z{};
    // True once inflateInit2 has succeeded on z; only then may inflateEnd be called.
    bool inflating = false;

    explicit Reader(const std::string& path) : zipPath(path) { buffer.reset(new char[kBufferSize]); }
    ~Reader()
    {
        if (za)
            zip_discard(za);
        if (inflating)
            inflateEnd(&z);
    }

    // libzip's handle on the archive, opened on first use.
    zip_t* archive()
    {
        if (opened)
            return za;
        // Set before the attempt, so a failed open is not repeated for each file: later calls
        // return null at once and openError still tells why.
        opened = true;
        int zerr = 0;
        if (!(za = zip_open(zipPath.c_str(), ZIP_RDONLY, &zerr))) {
            zip_error_t e;
            zip_error_init_with_code(&e, zerr);
            openError = zip_error_strerror(&e);
            zip_error_fini(&e);
        }
        return za;
    }
};

FileWriters::FileWriters(std::string zipPath, unsigned maxThreads)
    : m_zipPath(std::move(zipPath)), m_archive(m_zipPath), m_readers(std::max(maxThreads, 1u)),
      m_pool(maxThreads, kBatchesQueued * std::max(maxThreads, 1u))
{
}

// Defined here, where Reader is a complete type, as the unique_ptrs in m_readers need to delete
// it.
FileWriters::~FileWriters() = default;

DataResult FileWriters::write(const FileJob& job, const char* data, bool unreadable, Reader& reader)
{
    // The message is empty because the file that found the disk full already reports it; waitAll
    // leaves these out.
    if (m_diskFull)
        return failed(DiskFull, {}); // not begun once the disk is full
    if (unreadable)
        return failed(BadArchive, "error:  cannot read " + job.entry.name + ": " + errnoText(EIO));
    try {
        // Direct entries never open libzip's handle, so a batch made only of them spares its
        // thread that cost.
        if (job.direct)
            return writeDirect(job, data, reader);
        if (!reader.archive())
            return failed(BadArchive, "error:  cannot read " + job.entry.name + ": " + reader.openError);
        return extractFile(reader.za, job, nullptr, reader.buffer.get());
    } catch (const std::bad_alloc&) {
        return failed(OutOfMemory, "error:  out of memory writing " + job.rel);
    }
}

// A stored or deflated entry, read from data (or from the archive) and checked
// as libzip would: its size against the directory's, its CRC, its deflate stream.
DataResult FileWriters::writeDirect(const FileJob& job, const char* data, Reader& reader)
{
    const std::string& name = job.entry.name;
    const uint64_t size = job.entry.size;
    // A stored entry's compressed bytes are its content, so too many are refused before a file is
    // created. Too few are caught by the size check at the end.
    if (job.method == ZIP_CM_STORE && job.compSize > size)
        return failed(BadArchive, "error:  " + name + ": more data than the archive's directory declares");
    if (job.method == ZIP_CM_DEFLATE && !reader.inflating) {
        // Negative window bits select raw deflate without a zlib header or trailer, which is how
        // ZIP stores it. The CRC must therefore be checked here.
        if (inflateInit2(&reader.z, -MAX_WBITS) != Z_OK)
            return failed(OutOfMemory, "error:  out of memory writing " + job.rel);
        reader.inflating = true;
    }
    if (!data && !reader.input)
        reader.input.reset(new char[kBufferSize]);

    FilePrimitives::TempFile tmp;
    // job.dir must be set for a direct job: unlike extractFile, there is no fallback to the
    // folder's path.
    if (int err = tmp.createMasked(job.dir->fd, job.leaf, job.mode))
        return writeFailed("cannot create " + job.rel, err);
    uint32_t crc = uint32_t(crc32(0, nullptr, 0));
    uint64_t total = 0;
    const ProgressHook* hook = progressHook();
    // Every output byte passes through here, so crc and total describe exactly what was sent to
    // the file.
    auto emit = [&](const char* p, size_t n) {
        crc = uint32_t(crc32_z(crc, reinterpret_cast<const Bytef*>(p), n));
        total += n;
        const int err = FilePrimitives::writeAll(tmp.fd(), p, n);
        if (err == 0 && hook && hook->written)
            hook->written(n);
        return err;
    };
    // The compressed data piece by piece: all at once from the batch, else a buffer at a time.
    uint64_t readSoFar = 0;
    // Gives the next piece and moves readSoFar past it. An entry of 2.5 MiB not held in the batch
    // comes as 1, 1 and 0.5 MiB. The read names its own offset, so threads can share the
    // descriptor without disturbing each other.
    auto nextInput = [&](const char*& p, size_t& n) {
        if (data) {
            p = data + readSoFar;
            n = size_t(job.compSize - readSoFar);
        } else {
            n = size_t(std::min<uint64_t>(kBufferSize, job.compSize - readSoFar));
            p = reader.input.get();
            if (!ArchiveFile::preadAll(m_archive.fd(), job.dataOffset + readSoFar, reader.input.get(), n))
                return false;
        }
        readSoFar += n;
        return true;
    };
    if (job.method == ZIP_CM_STORE) {
        while (readSoFar < job.compSize) {
            const char* p;
            size_t n;
            // Cleared so that a read that fails without setting errno, such as one past the end of
            // the file, is reported as EIO and not as some older error.
            errno = 0;
            if (!nextInput(p, n))
                return failed(BadArchive,
                              "error:  cannot read " + name + ": " + errnoText(errno ? errno : EIO));
            if (int err = emit(p, n))
                return writeFailed("cannot write " + name, err);
        }
    } else {
        z_stream& z = reader.z;
        // Makes the inflater forget the previous entry, which may have been abandoned halfway,
        // while keeping its memory.
        inflateReset(&z);
        int zr = Z_OK;
        z.avail_in = 0;
        while (zr != Z_STREAM_END) {
            if (z.avail_in == 0) {
                const char* p;
                size_t n;
                errno = 0;
                if (readSoFar == job.compSize)
                    return failed(BadArchive, "error:  " + name + ": the compressed data ends early");
                if (!nextInput(p, n))
                    return failed(BadArchive,
                                  "error:  cannot read " + name + ": " + errnoText(errno ? errno : EIO));
                z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
                z.avail_in = uInt(n);
            }
            // One byte past the declared size tells that the entry lies about
            // it: nothing beyond the declared size is ever written.
            const uint64_t left = size - total;
            z.next_out = reinterpret_cast<Bytef*>(reader.buffer.get());
            z.avail_out = uInt(left < kBufferSize ? left + 1 : kBufferSize);
            zr = inflate(&z, Z_NO_FLUSH);
            // Z_BUF_ERROR only says that no progress was possible this time. With the input used
            // up it is harmless, and the next round fetches more.
            if (zr != Z_OK && zr != Z_STREAM_END && zr != Z_BUF_ERROR)
                return failed(BadArchive, "error:  " + name + ": Compressed data invalid");
            const size_t n = size_t(reinterpret_cast<char*>(z.next_out) - reader.buffer.get());
            if (n > left)
                return failed(BadArchive,
                              "error:  " + name + ": more data than the archive's directory declares");
            if (n > 0) {
                if (int err = emit(reader.buffer.get(), n))
                    return writeFailed("cannot write " + name, err);
            } else if (zr == Z_BUF_ERROR && z.avail_in > 0) {
                return failed(BadArchive, "error:  " + name + ": Compressed data invalid");
            }
        }
    }
    if (total != size)
        return failed(BadArchive, "error:  " + name + ": size does not match the archive's directory");
    // Compared before putInPlace, so damaged content leaves any existing target untouched; tmp
    // goes with the return.
    if (crc != job.crc)
        return failed(BadArchive, "error:  " + name + ": bad CRC");
    if (int err = putInPlace(tmp, job))
        return writeFailed("cannot write " + job.rel, err);
    return {};
}

void FileWriters::submit(FileJob job)
{
    size_t at = std::string::npos;
    bool unreadable = false;
    if (job.direct && job.compSize <= kInlineData) {
        at = m_batch.data.size();
        m_batch.data.resize(at + size_t(job.compSize));
        // On a failed read the space is given back and the job is still queued, marked unreadable.
        // The worker then reports it in its turn, which keeps the failures in entry order.
        if (!m_archive.readAt(job.dataOffset, m_batch.data.data() + at, size_t(job.compSize))) {
            m_batch.data.resize(at);
            at = std::string::npos;
            unreadable = true;
        }
    }
    m_batchBytes += job.compSize;
    m_batch.jobs.push_back(std::move(job));
    // jobs, dataAt and unreadable must grow together, since the worker uses one index for all
    // three. An offset is kept rather than a pointer because data may move as it grows.
    m_batch.dataAt.push_back(at);
    m_batch.unreadable.push_back(unreadable);
    if (m_batch.jobs.size() >= kBatchFiles || m_batchBytes >= kBatchBytes)
        flush();
}

void FileWriters::flush()
{
    if (m_batch.jobs.empty())
        return;
    // The task owns the batch from here on, so the calling thread can fill a new one while a
    // worker still reads this one.
    auto batch = std::make_shared<Batch>(std::move(m_batch));
    m_batch = Batch();
    m_batchBytes = 0;
    m_pool.submit([this, batch](unsigned worker) -> std::optional<std::vector<DataResult>> {
        std::vector<DataResult> out;
        // Each worker touches only the slot with its own number, so the readers need no lock.
        std::unique_ptr<Reader>& reader = m_readers[worker];
        for (size_t i = 0; i < batch->jobs.size(); ++i) {
            const FileJob& job = batch->jobs[i];
            DataResult r;
            // Covers the Reader's own allocation as well. Running out of memory fails this one
            // file and the loop goes on with the rest of the batch.
            try {
                if (!reader)
                    reader = std::make_unique<Reader>(m_zipPath);
                const size_t at = batch->dataAt[i];
                r = write(job, at == std::string::npos ? nullptr : batch->data.data() + at,
                          batch->unreadable[i], *reader);
            } catch (const std::bad_alloc&) {
                r = failed(OutOfMemory, "error:  out of memory writing " + job.rel);
            }
            if (r.kind == DataResult::Done) {
                ++m_written;
                continue;
            }
            if (r.status == DiskFull)
                m_diskFull = true;
            out.push_back(std::move(r));
        }
        if (out.empty())
            return std::nullopt;
        return out;
    });
}

std::vector<DataResult> FileWriters::waitAll()
{
    // Without this the last batch, usually not full, would never reach the pool and its files
    // would be missing.
    flush();
    std::vector<DataResult> out;
    for (std::vector<DataResult>& batch : m_pool.takeAll()) {
        for (DataResult& r : batch) {
            if (!r.message.empty())
                out.push_back(std::move(r));
        }
    }
    return out;
}

} // namespace UnzipEngine
