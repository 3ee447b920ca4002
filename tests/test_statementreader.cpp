#include "patch/statementreader.h"
#include "platform/apperror.h"
#include "support/testenv.h"

#include <gtest/gtest.h>

namespace {

struct Case
{
    const char* name;
    QByteArray file;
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
    unfinished = reader.unfinished();
    return out;
}

} // namespace

TEST(StatementReader, GathersStatementsByTheImportRules)
{
    const Case cases[] = {
        {"one line", "<INSERT INTO t VALUES (1)>\r\n", {"INSERT INTO t VALUES (1)"}, false},
        {"three lines joined", "<INSERT INTO t \r\nVALUES \r\n(1)>\r\n", {"INSERT INTO t VALUES (1)"}, false},
        {"no blank at line ends runs words together", "<INSERT INTO t\r\nVALUES\r\n(1)>", {"INSERT INTO tVALUES(1)"}, false},
        {"leading blanks removed", "   <SELECT 1>\r\n  <SELECT \r\n     2>\r\n", {"SELECT 1", "SELECT 2"}, false},
        {"tab before < starts nothing", "\t<SELECT 1>\r\n", {"\t<SELECT 1"}, false},
        {"blank lines add nothing", "<SELECT \r\n\r\n\r\n1>\r\n", {"SELECT 1"}, false},
        {"comment after a statement is dropped at the next <", "<SELECT 1>\r\n-- note\r\n<SELECT 2>\r\n",
         {"SELECT 1", "SELECT 2"}, false},
        {"executed statement is never executed again", "<SELECT 1>\r\nmore\r\nend>\r\n", {"SELECT 1", "moreend"}, false},
        {"LF and CR line ends", "<SELECT 1>\n<SELECT \r2>\r", {"SELECT 1", "SELECT 2"}, false},
        {"empty statement passed over", "<>\r\n<SELECT 1>\r\n", {"SELECT 1"}, false},
        {"unfinished last statement", "<SELECT 1>\r\n<INSERT INTO t \r\nVALUES (2)\r\n", {"SELECT 1"}, true},
        {"trailing comment is not unfinished", "<SELECT 1>\r\n-- the end\r\n", {"SELECT 1"}, false},
        {"empty file", "", {}, false},
        {"windows-1252 text", "<SELECT 'caf\xe9'>", {QStringLiteral("SELECT 'caf\u00e9'")}, false},
        {"byte-order mark of the file dropped", "\xEF\xBB\xBF<SELECT 'caf\xC3\xA9'>\r\n",
         {QStringLiteral("SELECT 'caf\u00e9'")}, false},
        {"byte-order mark inside the file kept: the line starts no statement",
         "<SELECT 1>\r\n\xEF\xBB\xBF<SELECT 2>\r\n", {"SELECT 1", QStringLiteral("\uFEFF<SELECT 2")}, false},
    };
    TestAppFolder dir;
    for (const Case& c : cases) {
        const QString path = dir.file("import.ts");
        writeFile(path, c.file);
        bool unfinished = false;
        EXPECT_EQ(readAll(path, unfinished), c.statements) << c.name;
        EXPECT_EQ(unfinished, c.unfinished) << c.name;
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
    ASSERT_TRUE(reader.unfinished());
    const AppError e = reader.unfinishedError();
    EXPECT_TRUE(e.message().contains(path));
    EXPECT_TRUE(e.message().contains(QStringLiteral("line 2: <UPDATE t SET a = 1")));
}

TEST(StatementReader, MissingFileRaises)
{
    StatementReader reader;
    EXPECT_THROW(reader.open(QStringLiteral("/nonexistent/x.ts")), AppError);
}
