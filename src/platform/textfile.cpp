#include "platform/textfile.h"

#include "platform/apperror.h"

#include <QStringDecoder>

#include <cstring>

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

} // namespace

bool isValidUtf8(const char* data, qsizetype size)
{
    auto p = reinterpret_cast<const unsigned char*>(data);
    qsizetype i = 0;
    while (i < size) {
        int n = utf8SequenceLength(p + i, size - i);
        if (n <= 0)
            return false;
        i += n;
    }
    return true;
}

QString decodeWindows1252(const char* data, qsizetype size)
{
    QString out(size, Qt::Uninitialized);
    auto* dst = reinterpret_cast<char16_t*>(out.data());
    for (qsizetype i = 0; i < size; ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        dst[i] = (c >= 0x80 && c < 0xA0) ? kCp1252High[c - 0x80] : char16_t(c);
    }
    return out;
}

QString decode(const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype size = bytes.size();
    if (size >= 3 && bytes.startsWith("\xEF\xBB\xBF")) {
        data += 3;
        size -= 3;
    }
    if (isValidUtf8(data, size))
        return fromUtf8Keep(data, size);
    return decodeWindows1252(data, size);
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
        throw AppError(AppError::FileOpen, QStringLiteral("Cannot open file %1: %2").arg(path, f.errorString()));
    QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError)
        throw AppError(AppError::FileOpen, QStringLiteral("Cannot read file %1: %2").arg(path, f.errorString()));
    return decode(bytes);
}

LineReader::~LineReader() = default;

void LineReader::open(const QString& path)
{
    close();
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::ReadOnly))
        throw AppError(AppError::FileOpen, QStringLiteral("Cannot open file %1: %2").arg(path, m_file.errorString()));

    // First pass: is the whole file valid UTF-8? Sequences may straddle chunks.
    QByteArray carry;
    m_utf8 = true;
    bool first = true;
    while (m_utf8) {
        QByteArray chunk = m_file.read(kChunk);
        if (m_file.error() != QFileDevice::NoError)
            throw AppError(AppError::FileOpen, QStringLiteral("Cannot read file %1: %2").arg(path, m_file.errorString()));
        if (chunk.isEmpty())
            break;
        if (first && chunk.startsWith("\xEF\xBB\xBF"))
            chunk.remove(0, 3);
        first = false;
        QByteArray data = carry + chunk;
        auto p = reinterpret_cast<const unsigned char*>(data.constData());
        qsizetype i = 0;
        carry.clear();
        while (i < data.size()) {
            int n = utf8SequenceLength(p + i, data.size() - i);
            if (n == 0) {
                m_utf8 = false;
                break;
            }
            if (n < 0) {
                carry = data.mid(i);
                break;
            }
            i += n;
        }
    }
    if (!carry.isEmpty())
        m_utf8 = false;

    m_file.seek(0);
    m_buffer.clear();
    m_pos = 0;
    m_eof = false;
    m_lineNumber = 0;
    if (fill() && m_buffer.startsWith("\xEF\xBB\xBF"))
        m_pos = 3;
}

bool LineReader::fill()
{
    if (m_eof)
        return false;
    QByteArray chunk = m_file.read(kChunk);
    if (m_file.error() != QFileDevice::NoError)
        throw AppError(AppError::FileOpen,
                       QStringLiteral("Cannot read file %1: %2").arg(m_file.fileName(), m_file.errorString()));
    if (chunk.isEmpty()) {
        m_eof = true;
        return false;
    }
    m_buffer = m_buffer.mid(m_pos) + chunk;
    m_pos = 0;
    return true;
}

bool LineReader::next(QString& line)
{
    if (!m_file.isOpen())
        return false;
    for (;;) {
        // Read through a const pointer: indexing the buffer itself checks for sharing at every byte.
        const char* b = std::as_const(m_buffer).constData();
        const qsizetype n = m_buffer.size();
        qsizetype i = m_pos;
        while (i < n && b[i] != '\r' && b[i] != '\n')
            ++i;
        if (i < n) {
            // A CR at the end of the buffer may be the first half of CR LF.
            if (b[i] == '\r' && i + 1 == n && fill())
                continue;
            const char* start = b + m_pos;
            line = m_utf8 ? fromUtf8Keep(start, i - m_pos) : decodeWindows1252(start, i - m_pos);
            qsizetype after = i + 1;
            if (b[i] == '\r' && after < n && b[after] == '\n')
                ++after;
            m_pos = after;
            ++m_lineNumber;
            return true;
        }
        if (!fill()) {
            if (m_pos >= m_buffer.size())
                return false;
            const char* start = m_buffer.constData() + m_pos;
            qsizetype len = m_buffer.size() - m_pos;
            line = m_utf8 ? fromUtf8Keep(start, len) : decodeWindows1252(start, len);
            m_pos = m_buffer.size();
            ++m_lineNumber;
            return true;
        }
    }
}

void LineReader::close()
{
    if (m_file.isOpen())
        m_file.close();
    m_buffer.clear();
    m_pos = 0;
}

} // namespace TextFile
