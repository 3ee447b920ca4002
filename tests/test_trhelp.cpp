/*
 * Tests the rich-text reader and the window that shows a read-me. Rtf::isRtf() tells rich text
 * from plain, Rtf::parse() turns bytes into runs that each carry one format, and Rtf::plainText()
 * joins their texts. TRHELP loads the file while it is constructed, so the tests write the read-me
 * first and open a new window for each content.
 */
#include "core/common/rtfreader.h"
#include "shell/window/prompt.h"
#include "shell/window/trhelp.h"
#include "support/testenv.h"
#include "support/windowtest.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QStringEncoder>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>

#include <gtest/gtest.h>

namespace {

class TrhelpWindow : public WindowTest
{
};

} // namespace

TEST(Rtf, ReadsTextAndFormatsAndSkipsTables)
{
    const QByteArray doc = "{\\rtf1\\ansi{\\fonttbl{\\f0 Courier;}}{\\colortbl;\\red255\\green0\\blue0;}"
                           "{\\*\\generator Writer;}{\\info{\\title T}}"
                           "Plain \\b bold\\b0  \\i it\\i0  \\ul under\\ulnone\\par"
                           "\\cf1 red\\cf0\\tab caf\\'e9 \\u8364?\\fs40 big}";
    const QList<Rtf::Run> runs = Rtf::parse(doc);
    EXPECT_EQ(Rtf::plainText(runs), QStringLiteral("Plain bold it under\nred\tcaf\u00e9 \u20acbig"));
    // The first run that holds the text decides, so a word looked up here must not occur in an
    // earlier run.
    auto runOf = [&](const QString& text) {
        for (const Rtf::Run& r : runs)
            if (r.text.contains(text))
                return r.format;
        return Rtf::Format();
    };
    EXPECT_TRUE(runOf("bold").bold);
    EXPECT_TRUE(runOf("it").italic);
    EXPECT_TRUE(runOf("under").underline);
    EXPECT_TRUE(runOf("red").hasColor);
    EXPECT_EQ(runOf("red").rgb, 0xFF0000u);
    // \fs counts half points, so 40 stands for a 20 point font.
    EXPECT_EQ(runOf("big").halfPoints, 40);
    EXPECT_FALSE(runOf("Plain").bold);
}

// Everything runs several times slower under AddressSanitizer, more so beside a whole suite.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kParseLimitMs = 30000;
#else
constexpr qint64 kParseLimitMs = 5000;
#endif

TEST(Rtf, BadInputNeverCrashesOrHangs)
{
    QByteArray deep = "{\\rtf1 ";
    // With one nested call per group, a reader would need 200,000 stack frames here and run out of
    // stack.
    deep += QByteArray(200000, '{') + "deep" + QByteArray(200000, '}');
    QByteArray binary(1 << 20, '\0');
    // 7919 is odd, so each stretch of 256 bytes holds every byte value once (0, 239, 222 and so
    // on), NUL, braces and backslashes among them. The data is the same in each run.
    for (int i = 0; i < binary.size(); ++i)
        binary[i] = char((i * 7919) & 0xFF);
    QByteArray large = "{\\rtf1 ";
    // Each line is 24 bytes, about 2.4 MB in all; work that grows with the square of the size
    // would break the time limit.
    for (int i = 0; i < 100000; ++i)
        large += "\\b line\\b0  of text\\par\n";
    large += "}";
    struct Case
    {
        const char* name;
        QByteArray data;
        // Left empty where no text can be foretold; then only the time and the return from the
        // call count.
        QString contains;
    };
    const Case cases[] = {
        {"truncated", "{\\rtf1 {\\b cut off \\'e", "cut off"}, {"deep nesting", deep, "deep"},
        {"binary after signature", "{\\rtf1 " + binary, {}},   {"several MB", large, "of text"},
        {"unbalanced closing", "{\\rtf1 a}}}}b", "a"},
    };
    for (const Case& c : cases) {
        QElapsedTimer t;
        t.start();
        const QString text = Rtf::plainText(Rtf::parse(c.data));
        EXPECT_LT(t.elapsed(), kParseLimitMs) << c.name;
        if (!c.contains.isEmpty())
            EXPECT_TRUE(text.contains(c.contains)) << c.name;
    }
}

TEST(Rtf, NothingOutsideTheOutermostGroupIsText)
{
    const struct
    {
        const char* name;
        // A NUL is appended as a QByteArray of its own, because a plain literal is read only up to
        // its first NUL.
        QByteArray data;
        // Compared whole, so a single character taken from outside the group fails the case. In
        // "{\rtf1 a}}}}b" the first closing brace ends the document and "b" is dropped.
        QString text;
    } cases[] = {
        {"NUL after the last brace, as word processors save it",
         QByteArray("{\\rtf1 Hello\\par}") + QByteArray(1, '\0'), "Hello\n"},
        {"line end and NULs after it", QByteArray("{\\rtf1 Hello}\r\n") + QByteArray(2, '\0'), "Hello"},
        {"text and groups after it", "{\\rtf1 a}}}}b{\\b c}\\par d", "a"},
        {"UTF-8 mark before it", "\xEF\xBB\xBF{\\rtf1 x}", "x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Rtf::plainText(Rtf::parse(c.data)), c.text) << c.name;
}

namespace {

QByteArray utf16(const QString& text, bool bigEndian)
{
    // The encoder writes no byte order mark unless told to, so the next line puts it in front: FE
    // FF for big endian, FF FE for little endian.
    QStringEncoder encoder(bigEndian ? QStringConverter::Utf16BE : QStringConverter::Utf16LE);
    return (bigEndian ? QByteArray("\xFE\xFF") : QByteArray("\xFF\xFE")) + QByteArray(encoder(text));
}

} // namespace

// Notepad's "Unicode" turns a rich-text read-me into UTF-16; its characters may then be typed as they are.
TEST(Rtf, Utf16DocumentIsReadAsRichText)
{
    const QString doc = QStringLiteral("{\\rtf1\\ansi\\uc0{\\fonttbl{\\f0 Tahoma;}}Caf\u00e9 \\b \u20ac\\b0 "
                                       "\U0001F600 caf\\'e9 \\u8364 x\\par}\0");
    for (bool bigEndian : {false, true}) {
        const QByteArray data = utf16(doc, bigEndian);
        EXPECT_TRUE(Rtf::isRtf(data));
        const QList<Rtf::Run> runs = Rtf::parse(data);
        EXPECT_EQ(Rtf::plainText(runs), QStringLiteral("Caf\u00e9 \u20ac\U0001F600 caf\u00e9 \u20acx\n"));
        ASSERT_GE(runs.size(), 2);
        // Run 0 is the text before \b, so the bold euro sign typed as a plain character has to be
        // run 1.
        EXPECT_EQ(runs[1].text, QStringLiteral("\u20ac"));
        EXPECT_TRUE(runs[1].format.bold);
    }
    // The byte order mark alone does not make a document rich text.
    EXPECT_FALSE(Rtf::isRtf(utf16("Plain text", false)));
}

TEST_F(TrhelpWindow, ShowsReadmeSavedAsUtf16AndNoBoxAfterTheLastLine)
{
    // In test mode boxes are recorded instead of opened, so the empty record at the end shows that
    // no file raised one.
    Prompt::setTesting(true);
    TestAppFolder dir;
    const struct
    {
        const char* name;
        QByteArray file;
        QString shown;
    } cases[] = {
        {"UTF-16 LE plain text", utf16(QStringLiteral("Einf\u00fchrung\r\nsecond line\r\n"), false),
         QStringLiteral("Einf\u00fchrung\nsecond line\n")},
        {"UTF-16 BE plain text", utf16(QStringLiteral("Einf\u00fchrung"), true),
         QStringLiteral("Einf\u00fchrung")},
        {"UTF-16 LE rich text", utf16(QStringLiteral("{\\rtf1 Hello \\b W\u00f6rld\\b0\\par}"), false),
         QStringLiteral("Hello W\u00f6rld\n")},
        {"rich text with a NUL after it",
         QByteArray("{\\rtf1 Hello \\b World\\b0\\par}") + QByteArray(1, '\0'), "Hello World\n"},
    };
    for (const auto& c : cases) {
        // Written before the window is made. The next test spells the name README.TXT, and the
        // window has to find either spelling.
        writeFile(dir.file("Readme.txt"), c.file);
        TRHELP w;
        EXPECT_EQ(w.RTF->toPlainText(), c.shown) << c.name;
    }
    EXPECT_TRUE(Prompt::shown().isEmpty());
}

TEST_F(TrhelpWindow, ShowsReadmeAfreshEachOpeningAsRichOrPlainText)
{
    TestAppFolder dir;
    writeFile(dir.file("README.TXT"), "{\\rtf1 Hello \\b World\\b0\\par}");
    {
        TRHELP w;
        EXPECT_EQ(w.RTF->toPlainText(), "Hello World\n");
        EXPECT_EQ(w.RTF->font().family(), "Courier");
        click(&w, "Command1");
        EXPECT_EQ(w.result(), QDialog::Accepted);
    }
    // The signature stands inside the line and not at its start, so the file counts as plain text
    // and its braces are shown as they are. Only the CR LF becomes a single line end.
    writeFile(dir.file("README.TXT"), "Plain {\\rtf1 not rich\r\nsecond line");
    TRHELP w;
    EXPECT_EQ(w.RTF->toPlainText(), "Plain {\\rtf1 not rich\nsecond line");
    EXPECT_TRUE(Prompt::shown().isEmpty());
}
