/*
 * Checks how text files are decoded, encoded and read line by line. One table of byte strings is
 * decoded whole and also streamed from a file, and both ways must agree with the expected text.
 * Encoding is compared with bytes built here by a separate encoder. The last test sends one very
 * long line through five readers and compares the time for 8 MB with that for 32 MB.
 */
#include "core/common/rtfreader.h"
#include "core/db/statementreader.h"
#include "osql.h"
#include "platform/textfile.h"
#include "support/testenv.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStringEncoder>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

// Puts the mark in front by hand, because QStringEncoder writes none by default. "ab" in little
// endian becomes FF FE 61 00 62 00.
QByteArray utf16(const QString& text, bool bigEndian)
{
    QStringEncoder encoder(bigEndian ? QStringConverter::Utf16BE : QStringConverter::Utf16LE);
    return (bigEndian ? QByteArray("\xFE\xFF") : QByteArray("\xFF\xFE")) + QByteArray(encoder(text));
}

QStringList streamedLines(const QString& path)
{
    TextFile::LineReader reader;
    reader.open(path);
    QStringList lines;
    QString line;
    while (reader.next(line))
        lines << line;
    return lines;
}

} // namespace

TEST(TextFile, DecodesByByteOrderMarkElseUtf8ElseWindows1252AndStreamsTheSameLines)
{
    struct Case
    {
        const char* name;
        QByteArray bytes;
        QString text;
    };
    // Mixes the three line ends CR LF, CR and LF with a character beyond 16 bits, which takes a
    // surrogate pair in UTF-16.
    const QString sample = QStringLiteral("caf\u00e9 \u20ac \U0001F600\r\nline 2\rline 3\n");
    // E9 followed by a blank is not valid UTF-8, so those bytes are read as Windows-1252, where 80
    // is the euro sign. In UTF-16 a leftover byte or an unpaired surrogate becomes U+FFFD and the
    // text after it is kept. Some literals are split because a letter such as "c" or "a" straight
    // after a \x escape would be read as another hex digit. The explicit lengths are needed where
    // the bytes contain NUL, which would otherwise end the string.
    const Case cases[] = {
        {"UTF-8", "caf\xC3\xA9\r\n", QStringLiteral("caf\u00e9\r\n")},
        {"UTF-8 with its mark",
         "\xEF\xBB\xBF"
         "caf\xC3\xA9",
         QStringLiteral("caf\u00e9")},
        {"Windows-1252", "caf\xE9 \x80", QStringLiteral("caf\u00e9 \u20ac")},
        {"UTF-16 LE", utf16(sample, false), sample},
        {"UTF-16 BE", utf16(sample, true), sample},
        {"UTF-16 mark alone", "\xFF\xFE", QString()},
        {"UTF-16 LE, odd last byte", utf16("ab", false) + "c", QStringLiteral("ab\uFFFD")},
        {"UTF-16 LE, lone high surrogate before a letter",
         QByteArray("\xFF\xFE\x3D\xD8"
                    "a\0",
                    6),
         QStringLiteral("\uFFFDa")},
        {"UTF-16 BE, lone low surrogate, high surrogate at the end",
         QByteArray("\xFE\xFF\xDE\x00\0b\xD8\x3D", 8), QStringLiteral("\uFFFDb\uFFFD")},
        {"UTF-16 keeps a NUL and a later mark", utf16(QString::fromUtf16(u"a\0b\uFEFF", 4), false),
         QString::fromUtf16(u"a\0b\uFEFF", 4)},
        {"FF FE inside a file is not a mark", "a\xFF\xFE", QStringLiteral("a\u00ff\u00fe")},
    };
    TestAppFolder dir;
    for (const Case& c : cases) {
        EXPECT_EQ(TextFile::decode(c.bytes), c.text) << c.name;
        const QString path = dir.file("t.txt");
        writeFile(path, c.bytes);
        // The streamed lines are compared with the expected text and not with the decoded one, so
        // a fault in either path shows on its own.
        EXPECT_EQ(streamedLines(path), TextFile::splitLines(c.text)) << c.name;
    }
}

// Text that came from a Windows-1252 file is written back as UTF-8, so its é changes from E9 to C3
// A9. A file in UTF-16 keeps its byte order and its mark.
TEST(TextFile, EncodeKeepsUtf16WithItsMarkAndWritesEverythingElseAsUtf8)
{
    const QString text = QStringLiteral("[GENERAL]\r\nHostName=caf\u00e9\r\n");
    EXPECT_EQ(TextFile::encode(text, TextFile::Encoding::Utf16LE), utf16(text, false));
    EXPECT_EQ(TextFile::encode(text, TextFile::Encoding::Utf16BE), utf16(text, true));
    EXPECT_EQ(TextFile::encode(text, TextFile::Encoding::Utf8), text.toUtf8());
    EXPECT_EQ(TextFile::encode(text, TextFile::Encoding::Windows1252), text.toUtf8());
    EXPECT_EQ(TextFile::encodingOf(utf16(text, false)), TextFile::Encoding::Utf16LE);
    EXPECT_EQ(TextFile::encodingOf(utf16(text, true)), TextFile::Encoding::Utf16BE);
    EXPECT_EQ(TextFile::encodingOf("caf\xC3\xA9"), TextFile::Encoding::Utf8);
    // A lone E9 at the end would start a longer UTF-8 sequence that does not follow, so the bytes
    // cannot be UTF-8.
    EXPECT_EQ(TextFile::encodingOf("caf\xE9"), TextFile::Encoding::Windows1252);
}

// A statement or a script line of many megabytes is read in time proportional to its length:
// four times the length may take about four times as long, never sixteen.
TEST(TextFile, LongLinesAreReadInLinearTime)
{
    TestAppFolder dir;
    const QString path = dir.file("long.txt");
    // Writes head, filler and tail as one line. The filler count is the wanted size divided by the
    // filler's length, so 8 MB of a two-byte filler is 4194304 repeats. An empty filler would
    // divide by zero.
    auto writeLine = [&](qsizetype megabytes, const QByteArray& head, const QByteArray& filler,
                         const QByteArray& tail) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(head);
        f.write(filler.repeated((megabytes << 20) / filler.size()));
        f.write(tail);
    };
    struct Reader
    {
        const char* name;
        QByteArray head, filler, tail;
        std::function<qsizetype()> read; // the length of what it read, so nothing is optimised away
    };
    // Head and tail give each reader what it needs to find an end: angle brackets for an import
    // statement, GO for a batch, a closing brace for rich text. The UTF-16 tail drops its first
    // two bytes, since the mark belongs only at the start of the file.
    const Reader readers[] = {
        {"import", "<SELECT '", "x", "'>\r\n",
         [&] {
             StatementReader r;
             r.open(path);
             QString s;
             qsizetype n = 0;
             while (r.next(s))
                 n += s.size();
             return n;
         }},
        {"query tool", "SELECT '", "x", "'\r\nGO\r\n",
         [&] {
             Osql::BatchReader r;
             r.open(path.toStdString());
             Osql::Batch b;
             qsizetype n = 0;
             while (r.next(b))
                 n += qsizetype(b.text.size());
             return n;
         }},
        {"UTF-16 import", utf16("<SELECT '", false), QByteArray("x\0", 2), utf16("'>", false).mid(2),
         [&] {
             TextFile::LineReader r;
             r.open(path);
             QString s;
             qsizetype n = 0;
             while (r.next(s))
                 n += s.size();
             return n;
         }},
        {"read-me", "", "x", "\r\n",
         [&] {
             QFile f(path);
             EXPECT_TRUE(f.open(QIODevice::ReadOnly));
             return TextFile::decode(f.readAll()).size();
         }},
        {"rich-text read-me", "{\\rtf1\\ansi ", "x", "\\par}",
         [&] {
             QFile f(path);
             EXPECT_TRUE(f.open(QIODevice::ReadOnly));
             return Rtf::plainText(Rtf::parse(f.readAll())).size();
         }},
    };
#if defined(__SANITIZE_ADDRESS__)
    const qint64 limitMs = 20000; // everything runs several times slower
#else
    const qint64 limitMs = 2000;
#endif
    for (const Reader& r : readers) {
        // The best of two runs, so one pause of a busy machine does not count.
        auto msFor = [&](qsizetype megabytes) {
            writeLine(megabytes, r.head, r.filler, r.tail);
            qint64 best = -1;
            for (int run = 0; run < 2; ++run) {
                QElapsedTimer t;
                t.start();
                // Proves that the reader took in the whole line. A reader that stopped early would
                // look fast.
                EXPECT_GE(r.read(), (megabytes << 20) / r.filler.size()) << r.name;
                // -1 means that no run has been timed yet, since 0 ms is a possible result.
                best = best < 0 ? t.elapsed() : std::min(best, t.elapsed());
            }
            return best;
        };
        const qint64 ms8 = msFor(8);
        const qint64 ms32 = msFor(32);
        // Linear reading takes about 4 times as long for 32 MB and quadratic about 16 times, so 8
        // lies between them. The extra 200 ms covers very short times: 10 ms for 8 MB allows up to
        // 280 ms for 32 MB.
        EXPECT_LT(ms32, 8 * ms8 + 200) << r.name << ": 8 MB took " << ms8 << " ms, 32 MB " << ms32 << " ms";
        // The ratio alone would accept a reader that is linear but very slow, so there is a fixed
        // limit as well.
        EXPECT_LT(ms32, limitMs) << r.name;
    }
}
