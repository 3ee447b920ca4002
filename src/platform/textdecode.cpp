/*
 * Turns the bytes of a file into UTF-8 lines. open settles the encoding by the byte-order mark or,
 * without a UTF-16 one, by validating the bytes, then seeks back to just after the mark. next
 * searches the decoded text for a line end and calls fill for another piece while it finds none.
 * They share m_text, where m_pos marks what has been returned and m_scanned how far the search has
 * come. open must come before next, which otherwise returns false.
 */
#include "platform/textdecode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace TextDecode {

namespace {

// Code points of Windows-1252 bytes 0x80..0x9F; the rest map as Latin-1.
const char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr size_t kChunk = 1 << 16;
constexpr char32_t kReplacement = 0xFFFD;

// Length of a UTF-8 sequence that is complete and well formed at p, 0 if malformed,
// -1 if it runs past the end.
int utf8SequenceLength(const unsigned char* p, size_t left)
{
    // Reads the first byte unchecked, so left must be at least 1.
    unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    int len;
    unsigned min;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, cp = c & 0x07;
    } else {
        // A continuation byte (0x80..0xBF) or 0xF8 and above cannot start a sequence.
        return 0;
    }
    for (int i = 1; i < len; ++i) {
        // Tested byte by byte, so a bad byte that is present wins over a cut: E2 41 at the end
        // gives 0, while E2 82 gives -1 and may still be completed.
        if (size_t(i) >= left)
            return -1;
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // min rejects overlong forms: C0 80 yields 0, below 0x80. ED A0 80 yields 0xD800, a surrogate,
    // which UTF-8 may not carry.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// Each trailing byte takes six bits, the lead byte the rest: 0x20AC becomes E2 82 AC. The value is
// not checked, so fill replaces lone surrogates before calling.
void appendUtf8(char32_t cp, std::string& out)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

bool isHighSurrogate(char16_t u)
{
    return u >= 0xD800 && u < 0xDC00;
}

bool isLowSurrogate(char16_t u)
{
    return u >= 0xDC00 && u < 0xE000;
}

} // namespace

// utf16 is written only for a UTF-16 mark, so the caller must pass it empty; a UTF-8 mark returns
// 3 and leaves it so.
size_t byteOrderMark(const char* data, size_t size, std::optional<Encoding>& utf16)
{
    auto p = reinterpret_cast<const unsigned char*>(data);
    if (size >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        utf16 = Encoding::Utf16LE;
        return 2;
    }
    if (size >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
        utf16 = Encoding::Utf16BE;
        return 2;
    }
    if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0)
        return 3;
    return 0;
}

// Stopping short of size with bad false means the last sequence is cut: the caller can keep the
// rest, append more bytes and try again.
size_t utf8ValidLength(const unsigned char* p, size_t size, bool& bad)
{
    bad = false;
    size_t i = 0;
    while (i < size) {
        // Plain ASCII is passed over eight bytes at a time.
        uint64_t word;
        // memcpy because p + i need not be aligned. The mask tests the top bit of each byte, so
        // byte order does not matter.
        if (i + 8 <= size && (std::memcpy(&word, p + i, 8), (word & 0x8080808080808080ULL) == 0)) {
            i += 8;
            continue;
        }
        int n = utf8SequenceLength(p + i, size - i);
        if (n <= 0) {
            bad = n == 0;
            break;
        }
        i += size_t(n);
    }
    return i;
}

char16_t windows1252(unsigned char c)
{
    // 0x80 maps through the table to 0x20AC, while 0xE9 stands for itself.
    return (c >= 0x80 && c < 0xA0) ? kCp1252High[c - 0x80] : char16_t(c);
}

Utf8LineReader::~Utf8LineReader()
{
    close();
}

size_t Utf8LineReader::read(char* buffer, size_t size)
{
    // A short count is either the end of the file or a failure, and only ferror tells them apart;
    // the end simply returns fewer bytes, at last 0.
    const size_t n = std::fread(buffer, 1, size, m_file);
    if (n < size && std::ferror(m_file))
        throw ReadError("Cannot read file " + m_path + ": " + std::strerror(errno));
    return n;
}

void Utf8LineReader::open(const std::string& path)
{
    close();
    m_path = path;
    m_file = std::fopen(path.c_str(), "rb");
    if (!m_file)
        throw ReadError("Cannot open file " + path + ": " + std::strerror(errno));
    std::string chunk(kChunk, '\0');
    chunk.resize(read(chunk.data(), kChunk));
    std::optional<Encoding> utf16;
    const size_t mark = byteOrderMark(chunk.data(), chunk.size(), utf16);
    if (utf16) {
        m_encoding = *utf16;
    } else {
        // Is the whole file valid UTF-8? Sequences may straddle chunks.
        std::string data = chunk.substr(mark);
        // A sequence cut by the end of a chunk stays in data, at most three bytes, and the next
        // chunk is joined to it: E2 82 waits for AC. The loop ends at the first malformed sequence
        // or at an empty read.
        bool valid = true;
        bool more = !chunk.empty();
        while (valid && more) {
            bool bad = false;
            const size_t good =
                utf8ValidLength(reinterpret_cast<const unsigned char*>(data.data()), data.size(), bad);
            valid = !bad;
            data.erase(0, good);
            if (valid) {
                chunk.resize(kChunk);
                chunk.resize(read(chunk.data(), kChunk));
                more = !chunk.empty();
                data += chunk;
            }
        }
        // Bytes left in data mean the file ends inside a sequence, so it is not valid UTF-8. An
        // empty file counts as UTF-8.
        m_encoding = valid && data.empty() ? Encoding::Utf8 : Encoding::Windows1252;
    }
    // Decoding starts over behind the mark, so fill never sees it. This needs a file that can
    // seek.
    if (std::fseek(m_file, long(mark), SEEK_SET) != 0)
        throw ReadError("Cannot read file " + path + ": " + std::strerror(errno));
}

void Utf8LineReader::fill()
{
    // Drop the text already returned once it is at least as long as the rest, so that
    // on average each byte is moved once however long its line.
    if (m_pos > 0 && m_pos >= m_text.size() - m_pos) {
        // next has moved m_scanned to m_pos or beyond before it calls, so the subtraction cannot
        // wrap.
        m_text.erase(0, m_pos);
        m_scanned -= m_pos;
        m_pos = 0;
    }
    std::string chunk(kChunk, '\0');
    chunk.resize(read(chunk.data(), kChunk));
    // Only an empty read sets the end, so the last call brings no new bytes and merely settles
    // what m_carry still holds.
    m_eof = chunk.empty();
    switch (m_encoding) {
    case Encoding::Utf8:
        // Valid as a whole: a line end never falls inside a sequence, so pieces join as they come.
        m_text += chunk;
        break;
    case Encoding::Windows1252:
        for (unsigned char c : chunk)
            appendUtf8(windows1252(c), m_text);
        break;
    case Encoding::Utf16LE:
    case Encoding::Utf16BE: {
        // A unit or a surrogate pair cut at the end of a piece waits in carry; a lone
        // surrogate or an odd last byte reads as the replacement character.
        const std::string data = m_carry + chunk;
        m_carry.clear();
        const bool big = m_encoding == Encoding::Utf16BE;
        auto p = reinterpret_cast<const unsigned char*>(data.data());
        auto unit = [&](size_t i) {
            return big ? char16_t((p[2 * i] << 8) | p[2 * i + 1]) : char16_t(p[2 * i] | (p[2 * i + 1] << 8));
        };
        const size_t units = data.size() / 2;
        size_t i = 0;
        for (; i < units; ++i) {
            const char16_t u = unit(i);
            if (isHighSurrogate(u)) {
                // Leaves i on the high surrogate, so that it goes into m_carry together with an
                // odd byte behind it, three bytes at most.
                if (i + 1 == units && !m_eof)
                    break;
                if (i + 1 < units && isLowSurrogate(unit(i + 1))) {
                    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                    appendUtf8(0x10000 + ((char32_t(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00), m_text);
                    ++i;
                } else {
                    appendUtf8(kReplacement, m_text);
                }
            } else {
                appendUtf8(isLowSurrogate(u) ? kReplacement : char32_t(u), m_text);
            }
        }
        if (!m_eof)
            m_carry = data.substr(2 * i);
        else if (data.size() % 2)
            appendUtf8(kReplacement, m_text);
        break;
    }
    }
}

bool Utf8LineReader::next(std::string& line)
{
    if (!m_file)
        return false;
    for (;;) {
        const size_t n = m_text.size();
        // Resumes where the last search stopped, so a line spanning many pieces is not searched
        // again from its start.
        size_t i = std::max(m_scanned, m_pos);
        while (i < n && m_text[i] != '\r' && m_text[i] != '\n')
            ++i;
        m_scanned = i;
        if (i < n) {
            // A CR at the end of the text may be the first half of CR LF.
            if (m_text[i] == '\r' && i + 1 == n && !m_eof) {
                // m_scanned stays on the CR, so the next round finds it again, now with its
                // successor or with m_eof set. fill may shift m_text, hence the fresh n and i.
                fill();
                continue;
            }
            line.assign(m_text, m_pos, i - m_pos);
            size_t after = i + 1;
            if (m_text[i] == '\r' && after < n && m_text[after] == '\n')
                ++after;
            m_pos = m_scanned = after;
            ++m_lineNumber;
            return true;
        }
        if (!m_eof) {
            fill();
            continue;
        }
        // The text ended with a line end, or the file was empty; what remains otherwise is a last
        // line without an end.
        if (m_pos >= n)
            return false;
        line.assign(m_text, m_pos, n - m_pos);
        m_pos = m_scanned = n;
        ++m_lineNumber;
        return true;
    }
}

void Utf8LineReader::close()
{
    if (m_file)
        std::fclose(m_file);
    // Everything a later open relies on starts from zero again; m_path and m_encoding are set
    // there.
    m_file = nullptr;
    m_carry.clear();
    m_text.clear();
    m_pos = 0;
    m_scanned = 0;
    m_eof = false;
    m_lineNumber = 0;
}

} // namespace TextDecode
