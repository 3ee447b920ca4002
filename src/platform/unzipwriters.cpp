#include "platform/unzipwriters.h"

#include "platform/fileprimitives.h"
#include "platform/unzipengine.h"

#include <algorithm>
#include <new>
#include <unistd.h>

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

bool isDataError(int zipError)
{
    return zipError == ZIP_ER_CRC || zipError == ZIP_ER_ZLIB || zipError == ZIP_ER_COMPRESSED_DATA;
}

struct ZipFile
{
    zip_file_t* f = nullptr;
    ~ZipFile()
    {
        if (f)
            zip_fclose(f);
    }
};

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
    zf.f = password ? zip_fopen_index_encrypted(za, e.index, 0, password) : zip_fopen_index(za, e.index, 0);
    if (!zf.f) {
        zip_error_t* err = zip_get_error(za);
        int code = zip_error_code_zip(err);
        if (code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_NOPASSWD) {
            zip_error_clear(za);
            r.kind = DataResult::WrongPassword;
            return r;
        }
        r = failed(readStatus(code), "error:  cannot read " + e.name + ": " + zip_error_strerror(err));
        zip_error_clear(za);
        return r;
    }
    uint64_t total = 0;
    for (;;) {
        // One byte past the declared size is enough to tell that the entry lies
        // about it: nothing beyond the declared size is ever handed on.
        const uint64_t left = e.size - total;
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
    if (total != e.size)
        return failed(BadArchive, "error:  " + e.name + ": size does not match the archive's directory");
    return r;
}

namespace {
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

DataResult extractFile(zip_t* za, const FileJob& job, const char* password, char* buffer)
{
    FilePrimitives::TempFile tmp;
    if (int err = job.dir ? tmp.create(job.dir->fd, job.leaf, job.mode)
                          : tmp.create(job.folder, job.leaf, job.mode))
        return writeFailed("cannot create " + job.rel, err);
    const ProgressHook* hook = progressHook();
    DataResult r = streamEntry(za, job.entry, password, buffer, [&tmp, hook](const char* data, size_t size) {
        const int err = FilePrimitives::writeAll(tmp.fd(), data, size);
        if (err == 0 && hook && hook->written)
            hook->written(size);
        return err;
    });
    if (r.kind != DataResult::Done)
        return r; // the temporary file goes with tmp
    tmp.setTime(job.mtime);
    int err = tmp.close(false);
    if (err == 0)
        err = tmp.renameOver();
    if (err != 0)
        return writeFailed("cannot write " + job.rel, err);
    return r;
}

struct FileWriters::Reader
{
    zip_t* za = nullptr;
    std::unique_ptr<char[]> buffer;
    std::string openError; // why the archive could not be opened on this thread

    explicit Reader(const std::string& zipPath)
    {
        try {
            buffer.reset(new char[kBufferSize]);
        } catch (const std::bad_alloc&) {
            openError = "out of memory";
            return;
        }
        int zerr = 0;
        if (!(za = zip_open(zipPath.c_str(), ZIP_RDONLY, &zerr))) {
            zip_error_t e;
            zip_error_init_with_code(&e, zerr);
            openError = zip_error_strerror(&e);
            zip_error_fini(&e);
        }
    }
    ~Reader()
    {
        if (za)
            zip_discard(za);
    }
};

FileWriters::FileWriters(std::string zipPath, unsigned maxThreads)
    : m_zipPath(std::move(zipPath)), m_readers(std::max(maxThreads, 1u)), m_pool(maxThreads)
{
}

FileWriters::~FileWriters() = default;

DataResult FileWriters::write(const FileJob& job, Reader& reader)
{
    if (!reader.openError.empty())
        return failed(BadArchive, "error:  cannot read " + job.entry.name + ": " + reader.openError);
    if (m_diskFull)
        return failed(DiskFull, {}); // not begun once the disk is full
    try {
        return extractFile(reader.za, job, nullptr, reader.buffer.get());
    } catch (const std::bad_alloc&) {
        return failed(OutOfMemory, "error:  out of memory writing " + job.rel);
    }
}

void FileWriters::submit(FileJob job)
{
    m_pool.submit([this, job = std::move(job)](unsigned worker) -> std::optional<DataResult> {
        DataResult r;
        try {
            std::unique_ptr<Reader>& reader = m_readers[worker];
            if (!reader)
                reader = std::make_unique<Reader>(m_zipPath);
            r = write(job, *reader);
        } catch (const std::bad_alloc&) {
            r = failed(OutOfMemory, "error:  out of memory writing " + job.rel);
        }
        if (r.kind == DataResult::Done) {
            ++m_written;
            return std::nullopt;
        }
        if (r.status == DiskFull)
            m_diskFull = true;
        return r;
    });
}

std::vector<DataResult> FileWriters::waitAll()
{
    std::vector<DataResult> out = m_pool.takeAll();
    out.erase(std::remove_if(out.begin(), out.end(), [](const DataResult& r) { return r.message.empty(); }),
              out.end());
    return out;
}

} // namespace UnzipEngine
