#include "shell/prompt.h"
#include "shell/rtfreader.h"
#include "shell/trhelp.h"
#include "support/testenv.h"
#include "support/windowtest.h"

#include <QElapsedTimer>
#include <QPushButton>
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
    EXPECT_EQ(runOf("big").halfPoints, 40);
    EXPECT_FALSE(runOf("Plain").bold);
}

TEST(Rtf, BadInputNeverCrashesOrHangs)
{
    QByteArray deep = "{\\rtf1 ";
    deep += QByteArray(200000, '{') + "deep" + QByteArray(200000, '}');
    QByteArray binary(1 << 20, '\0');
    for (int i = 0; i < binary.size(); ++i)
        binary[i] = char((i * 7919) & 0xFF);
    QByteArray large = "{\\rtf1 ";
    for (int i = 0; i < 100000; ++i)
        large += "\\b line\\b0  of text\\par\n";
    large += "}";
    struct Case
    {
        const char* name;
        QByteArray data;
        QString contains;
    };
    const Case cases[] = {
        {"truncated", "{\\rtf1 {\\b cut off \\'e", "cut off"},
        {"deep nesting", deep, "deep"},
        {"binary after signature", "{\\rtf1 " + binary, {}},
        {"several MB", large, "of text"},
        {"unbalanced closing", "{\\rtf1 a}}}}b", "ab"},
    };
    for (const Case& c : cases) {
        QElapsedTimer t;
        t.start();
        const QString text = Rtf::plainText(Rtf::parse(c.data));
        EXPECT_LT(t.elapsed(), 5000) << c.name;
        if (!c.contains.isEmpty())
            EXPECT_TRUE(text.contains(c.contains)) << c.name;
    }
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
    writeFile(dir.file("README.TXT"), "Plain {\\rtf1 not rich\r\nsecond line");
    TRHELP w;
    EXPECT_EQ(w.RTF->toPlainText(), "Plain {\\rtf1 not rich\nsecond line");
    EXPECT_TRUE(Prompt::shown().isEmpty());
}
