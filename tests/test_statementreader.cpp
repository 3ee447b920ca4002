/*
 * Checks how StatementReader splits an import file into statements delimited by < and >, decodes
 * its text and reports a statement left open at the end. The tests write raw bytes into a
 * temporary folder, open the file by path and pull statements until next returns false. Only then
 * do they ask whether the input was unfinished, because that answer concerns the end of the file.
 */
#include "core/db/statementreader.h"
#include "platform/apperror.h"
#include "support/testenv.h"

#include <QStringEncoder>

#include <gtest/gtest.h>

namespace {

struct Case
{
    const char* name;
    // Raw bytes, not text, so a case can fix its exact encoding and line ends. The literals used
    // here stop at the first zero byte, so UTF-16 input needs its own test.
    QByteArray file;
    // Expected results in file order, without the enclosing < and >.
    QStringList statements;
    bool unfinished;
};

QStringList readAll(const QString& path, bool& unfinished)
{
    StatementReader reader;
    reader.open(path);
    QStringList out;
    QString s;
    while (reader.next(s))
        out.append(s);
    // Read after the loop has drained the file and before the local reader is destroyed.
    unfinished = reader.unfinished();
    return out;
}

// The text as a Windows editor saves it as "Unicode": a byte-order mark, then UTF-16.
QByteArray utf16(const QString& text, bool bigEndian)
{
    // The encoder writes no byte-order mark by default, so the mark is put in front by hand.
    QStringEncoder encoder(bigEndian ? QStringConverter::Utf16BE : QStringConverter::Utf16LE);
    return (bigEndian ? QByteArray("\xFE\xFF") : QByteArray("\xFF\xFE")) + QByteArray(encoder(text));
}

} // namespace

TEST(StatementReader, GathersStatementsByTheImportRules)
{
    // Lines are joined with nothing between them, so a separating blank must already be in the
    // file. Text after a finished statement is still gathered: a new < discards it, but a closing
    // > delivers it, so "more" and "end>" give "moreend".
    const Case cases[] = {
        {"one line", "<INSERT INTO t VALUES (1)>\r\n", {"INSERT INTO t VALUES (1)"}, false},
        {"three lines joined", "<INSERT INTO t \r\nVALUES \r\n(1)>\r\n", {"INSERT INTO t VALUES (1)"}, false},
        {"no blank at line ends runs words together",
         "<INSERT INTO t\r\nVALUES\r\n(1)>",
         {"INSERT INTO tVALUES(1)"},
         false},
        {"leading blanks removed",
         "   <SELECT 1>\r\n  <SELECT \r\n     2>\r\n",
         {"SELECT 1", "SELECT 2"},
         false},
        {"tab before < starts nothing", "\t<SELECT 1>\r\n", {"\t<SELECT 1"}, false},
        {"blank lines add nothing", "<SELECT \r\n\r\n\r\n1>\r\n", {"SELECT 1"}, false},
        {"comment after a statement is dropped at the next <",
         "<SELECT 1>\r\n-- note\r\n<SELECT 2>\r\n",
         {"SELECT 1", "SELECT 2"},
         false},
        {"executed statement is never executed again",
         "<SELECT 1>\r\nmore\r\nend>\r\n",
         {"SELECT 1", "moreend"},
         false},
        {"LF and CR line ends", "<SELECT 1>\n<SELECT \r2>\r", {"SELECT 1", "SELECT 2"}, false},
        {"empty statement passed over", "<>\r\n<SELECT 1>\r\n", {"SELECT 1"}, false},
        {"unfinished last statement", "<SELECT 1>\r\n<INSERT INTO t \r\nVALUES (2)\r\n", {"SELECT 1"}, true},
        {"trailing comment is not unfinished", "<SELECT 1>\r\n-- the end\r\n", {"SELECT 1"}, false},
        {"empty file", "", {}, false},
        {"windows-1252 text", "<SELECT 'caf\xe9'>", {QStringLiteral("SELECT 'caf\u00e9'")}, false},
        {"byte-order mark of the file dropped",
         "\xEF\xBB\xBF<SELECT 'caf\xC3\xA9'>\r\n",
         {QStringLiteral("SELECT 'caf\u00e9'")},
         false},
        {"byte-order mark inside the file kept: the line starts no statement",
         "<SELECT 1>\r\n\xEF\xBB\xBF<SELECT 2>\r\n",
         {"SELECT 1", QStringLiteral("\uFEFF<SELECT 2")},
         false},
    };
    TestAppFolder dir;
    for (const Case& c : cases) {
        const QString path = dir.file("import.ts");
        writeFile(path, c.file);
        bool unfinished = false;
        // This call also fills unfinished, so it must come before the next check.
        EXPECT_EQ(readAll(path, unfinished), c.statements) << c.name;
        EXPECT_EQ(unfinished, c.unfinished) << c.name;
    }
}

TEST(StatementReader, ReadsUtf16FilesByTheirByteOrderMark)
{
    // Long enough that lines, CR LF pairs and surrogate pairs cross the reader's 64 KB reads.
    QString text = QStringLiteral("<INSERT INTO t \r\nVALUES ('caf\u00e9 \u20ac')>\r\n\r\n  <SELECT 2>\n");
    QStringList expected = {QStringLiteral("INSERT INTO t VALUES ('caf\u00e9 \u20ac')"), "SELECT 2"};
    for (int i = 0; i < 30000; ++i) {
        // The run of x varies from 0 to 6, which keeps shifting the alignment: i = 9 gives two x,
        // the emoji and "9". The emoji takes two UTF-16 units.
        const QString value = QString(i % 7, u'x') + QStringLiteral("\U0001F600") + QString::number(i);
        text += QStringLiteral("<SELECT '%1'>\r\n").arg(value);
        expected << QStringLiteral("SELECT '%1'").arg(value);
    }
    // No line end follows, so the closing > at the very end of the file must suffice.
    text += QStringLiteral("<SELECT 'last'>");
    expected << "SELECT 'last'";
    TestAppFolder dir;
    for (bool bigEndian : {false, true}) {
        const QString path = dir.file("import.ts");
        writeFile(path, utf16(text, bigEndian));
        bool unfinished = true;
        const QStringList got = readAll(path, unfinished);
        EXPECT_EQ(got.size(), expected.size()) << (bigEndian ? "big endian" : "little endian");
        // Compared as a bool so that a mismatch doesn't print some 30,000 strings.
        EXPECT_TRUE(got == expected) << (bigEndian ? "big endian" : "little endian");
        EXPECT_FALSE(unfinished);
    }
}

TEST(StatementReader, UnfinishedErrorNamesFileAndFirstLine)
{
    TestAppFolder dir;
    const QString path = dir.file("upd.ts");
    writeFile(path, "<SELECT 1>\r\n  <UPDATE t SET a = 1\r\nWHERE b = 2\r\n");
    StatementReader reader;
    reader.open(path);
    QString s;
    while (reader.next(s)) {
    }
    // Stops the test here if nothing is open, since the error below describes the open statement.
    ASSERT_TRUE(reader.unfinished());
    const AppError e = reader.unfinishedError();
    EXPECT_TRUE(e.message().contains(path));
    EXPECT_TRUE(e.message().contains(QStringLiteral("line 2: <UPDATE t SET a = 1")));
}

TEST(StatementReader, MissingFileRaises)
{
    StatementReader reader;
    // The failure must come from open itself, before any call to next.
    EXPECT_THROW(reader.open(QStringLiteral("/nonexistent/x.ts")), AppError);
}
