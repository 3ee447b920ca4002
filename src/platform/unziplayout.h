#pragma once

// Where the entries of an archive lie in its file, read from the archive's own
// end record and central directory, since libzip reports no offsets and does
// not check that entries stay apart. Internal to the extraction engine.

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace UnzipEngine {

// The archive file read at given offsets through one buffer: reads that follow
// one another cost one system call per chunk, however small each is. Not
// shared between threads.
class ArchiveFile
{
public:
    explicit ArchiveFile(const std::string& path);
    ~ArchiveFile();
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    uint64_t size() const { return m_size; }
    // How much a small read takes in at once, for the reads after it.
    void setChunk(size_t chunk) { m_chunk = chunk; }

    // Exactly size bytes at offset, or false.
    bool readAt(uint64_t offset, void* out, size_t size);

    // Exactly size bytes at offset of the file open as fd, or false; safe on any thread.
    static bool preadAll(int fd, uint64_t offset, void* out, size_t size);

private:
    int m_fd;
    uint64_t m_size = 0;
    size_t m_chunk = 1 << 20;
    std::vector<unsigned char> m_buffer;
    uint64_t m_bufferAt = 0;
};

// Where one entry's data lies in the archive file.
struct EntryData
{
    uint64_t offset = 0; // first byte after its local header
    uint64_t size = 0;   // compressed size
};

// Checks that every entry's local header and data lie before the central
// directory and that no two entries share any byte, so that no archive can
// make the same compressed data count as many entries. za is the archive as
// libzip opened it from path; the directory read here must describe the same
// entries with the same compressed sizes. Returns empty when the layout is
// sound, else why not; where, when given, then holds each entry's data by
// entry index.
std::string layoutProblem(const std::string& path, zip_t* za, std::vector<EntryData>* where = nullptr);

} // namespace UnzipEngine
