#include "platform/unziplayout.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace UnzipEngine {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
constexpr size_t kEndSize = 22;
constexpr size_t kLocator64Size = 20;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;

uint16_t get16(const unsigned char* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

uint32_t get32(const unsigned char* p)
{
    return uint32_t(get16(p)) | (uint32_t(get16(p + 2)) << 16);
}

uint64_t get64(const unsigned char* p)
{
    return uint64_t(get32(p)) | (uint64_t(get32(p + 4)) << 32);
}

using File = ArchiveFile;

// Where one entry's local header begins and its data ends.
struct Range
{
    uint64_t begin;
    uint64_t end;
};

struct Directory
{
    uint64_t count = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

// The directory an end record at position at describes, the zip64 one when
// there is one.
bool readEnd(File& f, uint64_t at, Directory& d)
{
    unsigned char e[kEndSize];
    if (!f.readAt(at, e, sizeof e) || get32(e) != kEndSig)
        return false;
    d.count = get16(e + 10);
    d.size = get32(e + 12);
    d.offset = get32(e + 16);
    unsigned char loc[kLocator64Size];
    if (at < kLocator64Size || !f.readAt(at - kLocator64Size, loc, sizeof loc) || get32(loc) != kLocator64Sig)
        return true;
    unsigned char e64[56];
    if (!f.readAt(get64(loc + 8), e64, sizeof e64) || get32(e64) != kEnd64Sig)
        return false;
    d.count = get64(e64 + 32);
    d.size = get64(e64 + 40);
    d.offset = get64(e64 + 48);
    return true;
}

// Reads the directory's entries as ranges; false when it cannot be read or
// does not describe the entries libzip found.
bool readRanges(File& f, const Directory& d, zip_t* za, std::vector<Range>& ranges)
{
    const zip_int64_t libzipCount = zip_get_num_entries(za, 0);
    if (libzipCount < 0 || uint64_t(libzipCount) != d.count || d.offset > f.size() ||
        d.size > f.size() - d.offset)
        return false;
    ranges.clear();
    ranges.reserve(size_t(d.count));
    uint64_t pos = d.offset;
    std::vector<unsigned char> extra;
    for (uint64_t i = 0; i < d.count; ++i) {
        unsigned char h[kCentralSize];
        if (!f.readAt(pos, h, sizeof h) || get32(h) != kCentralSig)
            return false;
        uint64_t comp = get32(h + 20);
        const uint64_t size = get32(h + 24);
        const uint16_t nameLength = get16(h + 28), extraLength = get16(h + 30), commentLength = get16(h + 32);
        uint64_t offset = get32(h + 42);
        extra.resize(extraLength);
        if (!f.readAt(pos + kCentralSize + nameLength, extra.data(), extra.size()))
            return false;
        // The zip64 field holds, in this order, exactly the values whose 32-bit field is full.
        for (size_t x = 0; x + 4 <= extra.size();) {
            const uint16_t id = get16(&extra[x]), length = get16(&extra[x + 2]);
            const size_t end = x + 4 + length;
            if (end > extra.size())
                break;
            if (id == 0x0001) {
                size_t at = x + 4;
                auto take = [&](uint64_t& value) {
                    if (value != 0xffffffffu || at + 8 > end)
                        return;
                    value = get64(&extra[at]);
                    at += 8;
                };
                uint64_t s = size;
                take(s);
                take(comp);
                take(offset);
            }
            x = end;
        }
        zip_stat_t st;
        if (zip_stat_index(za, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_COMP_SIZE) || st.comp_size != comp)
            return false;
        ranges.push_back({offset, comp});
        pos += kCentralSize + nameLength + extraLength + commentLength;
    }
    return true;
}

} // namespace

ArchiveFile::ArchiveFile(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
{
    struct stat st;
    if (m_fd >= 0 && ::fstat(m_fd, &st) == 0)
        m_size = uint64_t(st.st_size);
}

ArchiveFile::~ArchiveFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ArchiveFile::readAt(uint64_t offset, void* out, size_t size)
{
    if (offset > m_size || size > m_size - offset)
        return false;
    if (size == 0)
        return true;
    // Inside the buffer of the last sequential read: no system call.
    if (offset >= m_bufferAt && offset + size <= m_bufferAt + m_buffer.size()) {
        std::memcpy(out, m_buffer.data() + (offset - m_bufferAt), size);
        return true;
    }
    if (size > m_chunk / 2)
        return preadAll(m_fd, offset, out, size);
    m_buffer.resize(size_t(std::min<uint64_t>(m_chunk, m_size - offset)));
    if (!preadAll(m_fd, offset, m_buffer.data(), m_buffer.size())) {
        m_buffer.clear();
        return false;
    }
    m_bufferAt = offset;
    std::memcpy(out, m_buffer.data(), size);
    return true;
}

bool ArchiveFile::preadAll(int fd, uint64_t offset, void* out, size_t size)
{
    char* p = static_cast<char*>(out);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        offset += uint64_t(n);
        size -= size_t(n);
    }
    return true;
}

std::string layoutProblem(const std::string& path, zip_t* za, std::vector<EntryData>* where)
{
    File f(path);
    if (!f.isOpen())
        return "cannot read the archive's directory";
    // The end record is within the last 64 KiB and its own size; the last one
    // that describes the entries libzip found is the one it read.
    const uint64_t tail = std::min<uint64_t>(f.size(), kEndSize + 0xffff);
    std::vector<unsigned char> buffer(static_cast<size_t>(tail));
    if (!f.readAt(f.size() - tail, buffer.data(), buffer.size()))
        return "cannot read the archive's directory";
    Directory d;
    std::vector<Range> ranges;
    bool found = false;
    for (size_t i = buffer.size() >= kEndSize ? buffer.size() - kEndSize + 1 : 0; i-- > 0 && !found;) {
        if (get32(&buffer[i]) == kEndSig)
            found = readEnd(f, f.size() - tail + i, d) && readRanges(f, d, za, ranges);
    }
    if (!found)
        return "the archive's directory does not match its entries";

    // The data of each entry begins after its local header, whose name and
    // extra field may differ in length from the directory's. Headers lie far
    // apart when the files are large: read little around each; close together
    // when they are small: read many at once.
    f.setChunk(d.offset / std::max<uint64_t>(d.count, 1) < 16384 ? size_t(1) << 20 : 4096);
    if (where)
        where->assign(ranges.size(), EntryData{});
    for (size_t i = 0; i < ranges.size(); ++i) {
        Range& r = ranges[i];
        unsigned char h[kLocalSize];
        if (!f.readAt(r.begin, h, sizeof h) || get32(h) != kLocalSig)
            return "an entry's local header is missing";
        const uint64_t comp = r.end;
        const uint64_t header = kLocalSize + get16(h + 26) + get16(h + 28);
        if (r.begin > d.offset || header > d.offset - r.begin || comp > d.offset - r.begin - header)
            return "an entry reaches into the archive's directory";
        r.end = r.begin + header + comp;
        if (where)
            (*where)[i] = {r.begin + header, comp};
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].begin < ranges[i - 1].end)
            return "entries overlap in the archive";
    }
    return {};
}

} // namespace UnzipEngine
