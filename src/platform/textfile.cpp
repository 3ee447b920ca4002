/*
 * Converts between file bytes and QString by the encoding rules of TextDecode. decode picks the
 * encoding of a whole byte array and hands the bytes behind the mark to appendDecoded, and readAll
 * feeds it a file. The append helpers add to the caller's string and can work piece by piece: the
 * caller keeps carry between calls and sets last on the final piece. LineReader instead leaves
 * decoding to the UTF-8 line reader and converts each finished line. Failures to open or read a
 * file leave as AppError::FileOpen.
 */
#include "platform/textfile.h"

#include "platform/apperror.h"

#include <QStringDecoder>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace TextFile {

namespace {

// UTF-8 to text keeping a byte-order mark that starts the piece: only the one
// at the very start of a file is dropped, by the callers.
QString fromUtf8Keep(const char* data, qsizetype size)
{
    // fromUtf8 drops only a mark at the start; without one it is the same and faster.
    if (size < 3 || std::memcmp(data, "\xEF\xBB\xBF", 3) != 0)
        return QString::fromUtf8(data, size);
    // ConvertInitialBom passes the mark on as U+FEFF instead of swallowing it.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    return decoder.decode(QByteArrayView(data, size));
}

qsizetype utf8ValidLength(const unsigned char* p, qsizetype size, bool& bad)
{
    return qsizetype(TextDecode::utf8ValidLength(p, size_t(size), bad));
}

// The length of the sequence a valid UTF-8 lead byte starts.
int utf8LeadLength(unsigned char c)
{
    // The thresholds do not recognise a continuation byte, which would give 1, so callers must
    // pass a lead byte.
    if (c >= 0xF0)
        return 4;
    if (c >= 0xE0)
        return 3;
    if (c >= 0xC0)
        return 2;
    return 1;
}

qsizetype byteOrderMark(const char* data, qsizetype size, std::optional<Encoding>& utf16)
{
    return qsizetype(TextDecode::byteOrderMark(data, size_t(size), utf16));
}

void appendWindows1252(const char* data, qsizetype size, QString& out)
{
    const qsizetype start = out.size();
    // One byte gives exactly one code unit, so the size is known beforehand and no carry is
    // needed. The pointer is taken after resize, which may move the buffer.
    out.resize(start + size);
    auto* dst = reinterpret_cast<char16_t*>(out.data()) + start;
    for (qsizetype i = 0; i < size; ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        dst[i] = TextDecode::windows1252(c);
    }
}

// Valid UTF-8 (the whole file was checked): a sequence cut at the end of a piece waits in carry.
void appendUtf8(QByteArray& carry, const char* data, qsizetype size, bool last, QString& out)
{
    if (!carry.isEmpty()) {
        // With E2 82 in carry, the lead asks for three bytes, so need is 1.
        const qsizetype need = utf8LeadLength(static_cast<unsigned char>(carry.front())) - carry.size();
        const qsizetype take = std::min(need, size);
        carry.append(data, take);
        data += take;
        size -= take;
        // The piece was too short to complete the sequence; carry has absorbed it and waits for
        // the next one.
        if (take < need && !last)
            return;
        out += fromUtf8Keep(carry.constData(), carry.size());
        carry.clear();
    }
    qsizetype cut = size;
    if (!last) {
        auto p = reinterpret_cast<const unsigned char*>(data);
        // A cut sequence has at most three bytes present, so looking back further is pointless.
        // For a piece ending in E2 82, k = 2 finds E2, whose length 3 exceeds 2, and the cut falls
        // before it. With E2 82 AC the lead is found at k = 3 and nothing is cut.
        for (qsizetype k = 1; k <= std::min<qsizetype>(3, size); ++k) {
            if ((p[size - k] & 0xC0) != 0x80) {
                if (utf8LeadLength(p[size - k]) > k)
                    cut = size - k;
                break;
            }
        }
    }
    out += fromUtf8Keep(data, cut);
    // A copy, as the caller's buffer need not outlive the call; it is empty when no sequence was
    // cut.
    carry = QByteArray(data + cut, size - cut);
}

// UTF-16: a code unit or a surrogate pair cut at the end of a piece waits in carry; a lone
// surrogate or an odd last byte reads as the replacement character.
void appendUtf16(bool bigEndian, QByteArray& carry, const char* data, qsizetype size, bool last, QString& out)
{
    QByteArray joined;
    if (!carry.isEmpty()) {
        // fromRawData only wraps the bytes, and the concatenation copies them. joined must stay in
        // scope because data points into it from here on.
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
    // Room for the largest result: one unit for each unit read, plus a replacement character for
    // an odd last byte. The final resize trims it to the k units written.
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
                // QString holds UTF-16 itself, so a pair is copied as two units without computing
                // its code point.
                dst[k++] = u;
                dst[k++] = unit(++i);
            } else {
                dst[k++] = QChar::ReplacementCharacter;
            }
        } else {
            dst[k++] = QChar::isLowSurrogate(u) ? char16_t(QChar::ReplacementCharacter) : u;
        }
    }
    // i stands at units or on a waiting high surrogate, so carry receives zero to three bytes.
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
    // Windows-1252 ignores carry and last, since no character spans two bytes.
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
    // Comparing lengths also rejects a sequence cut at the end, for which bad stays false: a lone
    // E2 gives length 0 against size 1.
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
    // A UTF-8 mark does not decide by itself: if the bytes behind it are malformed, the answer is
    // still Windows-1252.
    return isValidUtf8(bytes.constData() + mark, bytes.size() - mark) ? Encoding::Utf8
                                                                      : Encoding::Windows1252;
}

QString decode(const QByteArray& bytes)
{
    std::optional<Encoding> utf16;
    const qsizetype mark = byteOrderMark(bytes.constData(), bytes.size(), utf16);
    QString out;
    QByteArray carry;
    // The whole content goes in as one final piece, so nothing is left behind in carry.
    appendDecoded(encodingOf(bytes), carry, bytes.constData() + mark, bytes.size() - mark, true, out);
    return out;
}

QByteArray encode(const QString& text, Encoding encoding)
{
    // Windows1252 takes this branch too: the result is UTF-8, without a mark.
    if (encoding != Encoding::Utf16LE && encoding != Encoding::Utf16BE)
        return text.toUtf8();
    const bool bigEndian = encoding == Encoding::Utf16BE;
    // Two bytes for the mark and two per code unit; each is written below, so the buffer can start
    // uninitialized.
    QByteArray out(2 + 2 * text.size(), Qt::Uninitialized);
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    auto put = [&](qsizetype at, char16_t u) {
        dst[at] = bigEndian ? u >> 8 : u & 0xFF;
        dst[at + 1] = bigEndian ? u & 0xFF : u >> 8;
    };
    // The mark goes through put like any other unit, which gives FF FE for little endian and FE FF
    // for big endian.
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
        // CR LF counts as one end: "a\r\nb\n" gives "a" and "b". The last LF moves start to n, so
        // no empty line follows, and an empty text gives an empty list.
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
    // readAll returns whatever it got before a failure, so the error state must be checked before
    // the bytes are decoded.
    if (f.error() != QFileDevice::NoError)
        throw AppError(AppError::FileOpen,
                       QStringLiteral("Cannot read file %1: %2").arg(path, f.errorString()));
    return decode(bytes);
}

void LineReader::open(const QString& path)
{
    try {
        // The reader opens the file by a byte path, so the name is first put into the encoding the
        // system uses for file names.
        m_reader.open(QFile::encodeName(path).toStdString());
    } catch (const TextDecode::ReadError& e) {
        throw AppError(AppError::FileOpen, QString::fromLocal8Bit(e.what()));
    }
}

bool LineReader::next(QString& line)
{
    try {
        // Returning here leaves line as the caller passed it. m_line is a member, so its buffer
        // can be reused from line to line.
        if (!m_reader.next(m_line))
            return false;
    } catch (const TextDecode::ReadError& e) {
        throw AppError(AppError::FileOpen, QString::fromLocal8Bit(e.what()));
    }
    // A byte-order mark at the start of a later line is part of its text.
    line = fromUtf8Keep(m_line.data(), qsizetype(m_line.size()));
    return true;
}

} // namespace TextFile
