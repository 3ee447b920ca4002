#include "platform/textfile.h"

#include "platform/apperror.h"

#include <QStringDecoder>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace TextFile {

namespace {

// Code points of Windows-1252 bytes 0x80..0x9F; the rest map as Latin-1.
const char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr qsizetype kChunk = 1 << 16;

// UTF-8 to text keeping a byte-order mark that starts the piece: only the one
// at the very start of a file is dropped, by the callers.
QString fromUtf8Keep(const char* data, qsizetype size)
{
    // fromUtf8 drops only a mark at the start; without one it is the same and faster.
    if (size < 3 || std::memcmp(data, "\xEF\xBB\xBF", 3) != 0)
        return QString::fromUtf8(data, size);
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    return decoder.decode(QByteArrayView(data, size));
}

// Length of a UTF-8 sequence that is complete and well formed at p, 0 if malformed,
// -1 if it runs past the end.
int utf8SequenceLength(const unsigned char* p, qsizetype left)
{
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
        return 0;
    }
    for (int i = 1; i < len; ++i) {
        if (i >= left)
            return -1;
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// The length of the well-formed UTF-8 at p, up to a sequence that is malformed (bad set)
// or runs past the end. Plain ASCII is passed over eight bytes at a time.
qsizetype utf8ValidLength(const unsigned char* p, qsizetype size, bool& bad)
{
    bad = false;
    qsizetype i = 0;
    while (i < size) {
        uint64_t word;
        if (i + 8 <= size && (std::memcpy(&word, p + i, 8), (word & 0x8080808080808080ULL) == 0)) {
            i += 8;
            continue;
        }
        int n = utf8SequenceLength(p + i, size - i);
        if (n <= 0) {
            bad = n == 0;
            break;
        }
        i += n;
    }
    return i;
}

// The length of the sequence a valid UTF-8 lead byte starts.
int utf8LeadLength(unsigned char c)
{
    if (c >= 0xF0)
        return 4;
    if (c >= 0xE0)
        return 3;
    if (c >= 0xC0)
        return 2;
    return 1;
}

// The byte-order mark a file starts with: its length, and the UTF-16 encoding it names.
qsizetype byteOrderMark(const char* data, qsizetype size, std::optional<Encoding>& utf16)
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

void appendWindows1252(const char* data, qsizetype size, QString& out)
{
    const qsizetype start = out.size();
    out.resize(start + size);
    auto* dst = reinterpret_cast<char16_t*>(out.data()) + start;
    for (qsizetype i = 0; i < size; ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        dst[i] = (c >= 0x80 && c < 0xA0) ? kCp1252High[c - 0x80] : char16_t(c);
    }
}

// Valid UTF-8 (the whole file was checked): a sequence cut at the end of a piece waits in carry.
void appendUtf8(QByteArray& carry, const char* data, qsizetype size, bool last, QString& out)
{
    if (!carry.isEmpty()) {
        const qsizetype need = utf8LeadLength(static_cast<unsigned char>(carry.front())) - carry.size();
        const qsizetype take = std::min(need, size);
        carry.append(data, take);
        data += take;
        size -= take;
        if (take < need && !last)
            return;
        out += fromUtf8Keep(carry.constData(), carry.size());
        carry.clear();
    }
    qsizetype cut = size;
    if (!last) {
        auto p = reinterpret_cast<const unsigned char*>(data);
        for (qsizetype k = 1; k <= std::min<qsizetype>(3, size); ++k) {
            if ((p[size - k] & 0xC0) != 0x80) {
                if (utf8LeadLength(p[size - k]) > k)
                    cut = size - k;
                break;
            }
        }
    }
    out += fromUtf8Keep(data, cut);
    carry = QByteArray(data + cut, size - cut);
}

// UTF-16: a code unit or a surrogate pair cut at the end of a piece waits in carry; a lone
// surrogate or an odd last byte reads as the replacement character.
void appendUtf16(bool bigEndian, QByteArray& carry, const char* data, qsizetype size, bool last, QString& out)
{
    QByteArray joined;
    if (!carry.isEmpty()) {
        joined = carry + QByteArray::fromRawData(data, size);
        data = joined.constData();
        size = joined.size();
        carry.clear();
    }
    auto p = reinterpret_cast<const unsigned char*>(data);
    auto unit = [&](qsizetype i) {
        return bigEndian ? char16_t((p[2 * i] << 8) | p[2 * i + 1])
                         : char16_t(p[2 * i] | (p[2 * i + 1] << 8));
    };
    const qsizetype units = size / 2;
    const qsizetype start = out.size();
    out.resize(start + units + 1);
    auto* dst = reinterpret_cast<char16_t*>(out.data()) + start;
    qsizetype k = 0;
    qsizetype i = 0;
    for (; i < units; ++i) {
        const char16_t u = unit(i);
        if (QChar::isHighSurrogate(u)) {
            if (i + 1 == units && !last)
                break;
            if (i + 1 < units && QChar::isLowSurrogate(unit(i + 1))) {
                dst[k++] = u;
                dst[k++] = unit(++i);
            } else {
                dst[k++] = QChar::ReplacementCharacter;
            }
        } else {
            dst[k++] = QChar::isLowSurrogate(u) ? char16_t(QChar::ReplacementCharacter) : u;
        }
    }
    if (!last)
        carry = QByteArray(data + 2 * i, size - 2 * i);
    else if (size % 2)
        dst[k++] = QChar::ReplacementCharacter;
    out.resize(start + k);
}

// Appends the text of one piece of a file; the first piece starts after the byte-order mark.
void appendDecoded(Encoding encoding, QByteArray& carry, const char* data, qsizetype size, bool last,
                   QString& out)
{
    switch (encoding) {
    case Encoding::Utf8:
        appendUtf8(carry, data, size, last, out);
        break;
    case Encoding::Windows1252:
        appendWindows1252(data, size, out);
        break;
    case Encoding::Utf16LE:
    case Encoding::Utf16BE:
        appendUtf16(encoding == Encoding::Utf16BE, carry, data, size, last, out);
        break;
    }
}

} // namespace

bool isValidUtf8(const char* data, qsizetype size)
{
    bool bad = false;
    return utf8ValidLength(reinterpret_cast<const unsigned char*>(data), size, bad) == size;
}

QString decodeWindows1252(const char* data, qsizetype size)
{
    QString out;
    appendWindows1252(data, size, out);
    return out;
}

Encoding encodingOf(const QByteArray& bytes)
{
    std::optional<Encoding> utf16;
    const qsizetype mark = byteOrderMark(bytes.constData(), bytes.size(), utf16);
    if (utf16)
        return *utf16;
    return isValidUtf8(bytes.constData() + mark, bytes.size() - mark) ? Encoding::Utf8
                                                                      : Encoding::Windows1252;
}

QString decode(const QByteArray& bytes)
{
    std::optional<Encoding> utf16;
    const qsizetype mark = byteOrderMark(bytes.constData(), bytes.size(), utf16);
    QString out;
    QByteArray carry;
    appendDecoded(encodingOf(bytes), carry, bytes.constData() + mark, bytes.size() - mark, true, out);
    return out;
}

QByteArray encode(const QString& text, Encoding encoding)
{
    if (encoding != Encoding::Utf16LE && encoding != Encoding::Utf16BE)
        return text.toUtf8();
    const bool bigEndian = encoding == Encoding::Utf16BE;
    QByteArray out(2 + 2 * text.size(), Qt::Uninitialized);
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    auto put = [&](qsizetype at, char16_t u) {
        dst[at] = bigEndian ? u >> 8 : u & 0xFF;
        dst[at + 1] = bigEndian ? u & 0xFF : u >> 8;
    };
    put(0, 0xFEFF);
    const char16_t* src = reinterpret_cast<const char16_t*>(text.constData());
    for (qsizetype i = 0; i < text.size(); ++i)
        put(2 + 2 * i, src[i]);
    return out;
}

QStringList splitLines(const QString& text)
{
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        QChar c = text.at(i);
        if (c == u'\r' || c == u'\n') {
            lines.append(text.mid(start, i - start));
            if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n')
                ++i;
            start = i + 1;
        }
    }
    if (start < n)
        lines.append(text.mid(start));
    return lines;
}

QString readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw AppError(AppError::FileOpen,
                       QStringLiteral("Cannot open file %1: %2").arg(path, f.errorString()));
    QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError)
        throw AppError(AppError::FileOpen,
                       QStringLiteral("Cannot read file %1: %2").arg(path, f.errorString()));
    return decode(bytes);
}

LineReader::~LineReader() = default;

void LineReader::open(const QString& path)
{
    close();
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::ReadOnly))
        throw AppError(AppError::FileOpen,
                       QStringLiteral("Cannot open file %1: %2").arg(path, m_file.errorString()));
    auto read = [&] {
        QByteArray chunk = m_file.read(kChunk);
        if (m_file.error() != QFileDevice::NoError)
            throw AppError(AppError::FileOpen,
                           QStringLiteral("Cannot read file %1: %2").arg(path, m_file.errorString()));
        return chunk;
    };

    const QByteArray head = read();
    std::optional<Encoding> utf16;
    const qsizetype mark = byteOrderMark(head.constData(), head.size(), utf16);
    if (utf16) {
        m_encoding = *utf16;
    } else {
        // Is the whole file valid UTF-8? Sequences may straddle chunks.
        QByteArray carry;
        QByteArray chunk = head.mid(mark);
        bool valid = true;
        bool more = !head.isEmpty();
        while (valid && more) {
            const QByteArray data = carry.isEmpty() ? chunk : carry + chunk;
            bool bad = false;
            const qsizetype good =
                utf8ValidLength(reinterpret_cast<const unsigned char*>(data.constData()), data.size(), bad);
            valid = !bad;
            carry = data.mid(good);
            if (valid) {
                chunk = read();
                more = !chunk.isEmpty();
            }
        }
        m_encoding = valid && carry.isEmpty() ? Encoding::Utf8 : Encoding::Windows1252;
    }
    m_file.seek(mark);
}

void LineReader::fill()
{
    // Drop the text already returned once it is at least as long as the rest, so that
    // on average each character is moved once however long its line.
    if (m_pos > 0 && m_pos >= m_text.size() - m_pos) {
        m_text.remove(0, m_pos);
        m_scanned -= m_pos;
        m_pos = 0;
    }
    const QByteArray chunk = m_file.read(kChunk);
    if (m_file.error() != QFileDevice::NoError)
        throw AppError(
            AppError::FileOpen,
            QStringLiteral("Cannot read file %1: %2").arg(m_file.fileName(), m_file.errorString()));
    m_eof = chunk.isEmpty();
    appendDecoded(m_encoding, m_carry, chunk.constData(), chunk.size(), m_eof, m_text);
}

bool LineReader::next(QString& line)
{
    if (!m_file.isOpen())
        return false;
    for (;;) {
        // Read through a const pointer: indexing the text itself checks for sharing at every character.
        const char16_t* b = reinterpret_cast<const char16_t*>(std::as_const(m_text).constData());
        const qsizetype n = m_text.size();
        qsizetype i = std::max(m_scanned, m_pos);
        while (i < n && b[i] != u'\r' && b[i] != u'\n')
            ++i;
        m_scanned = i;
        if (i < n) {
            // A CR at the end of the text may be the first half of CR LF.
            if (b[i] == u'\r' && i + 1 == n && !m_eof) {
                fill();
                continue;
            }
            line = m_text.mid(m_pos, i - m_pos);
            qsizetype after = i + 1;
            if (b[i] == u'\r' && after < n && b[after] == u'\n')
                ++after;
            m_pos = m_scanned = after;
            ++m_lineNumber;
            return true;
        }
        if (!m_eof) {
            fill();
            continue;
        }
        if (m_pos >= n)
            return false;
        line = m_text.mid(m_pos);
        m_pos = m_scanned = n;
        ++m_lineNumber;
        return true;
    }
}

void LineReader::close()
{
    if (m_file.isOpen())
        m_file.close();
    m_carry.clear();
    m_text.clear();
    m_pos = 0;
    m_scanned = 0;
    m_eof = false;
    m_lineNumber = 0;
}

} // namespace TextFile
