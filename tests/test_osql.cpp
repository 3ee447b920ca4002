#include "osql.h"
#include "support/testenv.h"

#include <gtest/gtest.h>

using namespace Osql;

TEST(OsqlArguments, ReadsEverySwitchAndTakesThePasswordFromTheEnvironment)
{
    QString error;
    auto o = parseArguments({"-U", "sa", "-P", "-pw x", "-S", "h:1", "-d", "store", "-i", "/a b.sql"}, std::nullopt,
                            error);
    ASSERT_TRUE(o) << qPrintable(error);
    EXPECT_EQ(o->login, "sa");
    EXPECT_EQ(o->password, "-pw x");
    EXPECT_EQ(o->instance, "h:1");
    EXPECT_EQ(o->database, "store");
    EXPECT_EQ(o->inputFile, "/a b.sql");

    o = parseArguments({"-i", "f", "-d", "", "-S", "h", "-U", "-P"}, QString("env pw"), error);
    ASSERT_TRUE(o) << qPrintable(error);
    EXPECT_EQ(o->login, "-P");
    EXPECT_EQ(o->password, "env pw");
    EXPECT_EQ(o->database, "");

    o = parseArguments({"-Usa", "-Psecret", "-Sh", "-dstore", "-if"}, std::nullopt, error);
    ASSERT_TRUE(o) << qPrintable(error);
    EXPECT_EQ(o->login, "sa");
    EXPECT_EQ(o->password, "secret");
    EXPECT_EQ(o->database, "store");

    o = parseArguments({"-U", "sa", "-P", "", "-S", "h", "-d", "x", "-i", "f"}, QString("env"), error);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->password, "") << "-P wins over the environment";
}

TEST(OsqlArguments, RefusesEverythingElseWithOneLineReason)
{
    const struct
    {
        QStringList args;
        bool env;
        const char* reason;
    } cases[] = {
        {{}, true, "-U login is missing"},
        {{"-U", "sa", "-S", "h", "-d", "x"}, true, "-i file is missing"},
        {{"-U", "sa", "-S", "h", "-i", "f"}, true, "-d database is missing"},
        {{"-U", "sa", "-d", "x", "-i", "f"}, true, "-S instance is missing"},
        {{"-U", "sa", "-S", "h", "-d", "x", "-i"}, true, "-i needs a value"},
        {{"-U", "sa", "-S", "h", "-d", "x", "-i", "f", "-o", "out"}, true, "unknown argument -o"},
        {{"-U", "sa", "-S", "h", "-D", "x", "-i", "f"}, true, "unknown argument -D"},
        {{"-U", "sa", "-S", "h", "-d", "x", "-i", "f", "extra"}, true, "unknown argument extra"},
        {{"-U", "sa", "-S", "h", "-d", "x", "-i", "f", "-"}, true, "unknown argument -"},
        {{"-U", "sa", "-U", "sb", "-S", "h", "-d", "x", "-i", "f"}, true, "-U given twice"},
        {{"-U", "sa", "-S", "h", "-d", "x", "-i", "f"}, false, "no password: give -P or set OSQLPASSWORD"},
    };
    for (const auto& c : cases) {
        QString error;
        EXPECT_FALSE(parseArguments(c.args, c.env ? std::optional<QString>("pw") : std::nullopt, error))
            << qPrintable(c.args.join(' '));
        EXPECT_EQ(error, c.reason) << qPrintable(c.args.join(' '));
    }
}

TEST(OsqlArguments, UsageErrorIsOneLineOnStandardErrorWithStatus2)
{
    QString outText, errText;
    QTextStream out(&outText), err(&errText);
    EXPECT_EQ(run({"-U", "sa", "-x"}, QString("pw"), out, err), UsageError);
    err.flush();
    EXPECT_EQ(errText, "OSQL: unknown argument -x; " + usage() + "\n");
    EXPECT_TRUE(outText.isEmpty());
}

TEST(OsqlBatches, SplitsAtLinesHoldingOnlyGo)
{
    EXPECT_TRUE(isBatchSeparator("GO"));
    EXPECT_TRUE(isBatchSeparator("go"));
    EXPECT_TRUE(isBatchSeparator("  Go\t "));
    EXPECT_FALSE(isBatchSeparator("GO;"));
    EXPECT_FALSE(isBatchSeparator("GOTO x"));
    EXPECT_FALSE(isBatchSeparator("-- GO"));
    EXPECT_FALSE(isBatchSeparator("SELECT 1 GO"));

    TestAppFolder dir;
    const QString path = dir.file("s.sql");
    // BOM, Windows line ends, a Windows-1252 character, an empty batch, no GO at the end.
    writeFile(path, "\xEF\xBB\xBF" "CREATE TABLE t (a int)\r\nGO\r\n\r\n  go  \r\n\r\n"
                    "INSERT t VALUES (1)\r\nINSERT t VALUES (2)\r\nGO\r\n  \r\ngo\r\nPRINT 'last'");
    BatchReader reader;
    reader.open(path);
    Batch b;
    ASSERT_TRUE(reader.next(b));
    EXPECT_EQ(b.text, "CREATE TABLE t (a int)");
    EXPECT_EQ(b.firstLine, 1);
    ASSERT_TRUE(reader.next(b));
    EXPECT_EQ(b.text, "\nINSERT t VALUES (1)\nINSERT t VALUES (2)");
    EXPECT_EQ(b.firstLine, 5) << "leading blank lines stay, so the server's line numbers still fit";
    ASSERT_TRUE(reader.next(b));
    EXPECT_EQ(b.text, "PRINT 'last'");
    EXPECT_EQ(b.firstLine, 11);
    EXPECT_FALSE(reader.next(b));

    writeFile(path, "PRINT 'caf\xE9'\nGO\n");
    reader.open(path);
    ASSERT_TRUE(reader.next(b));
    EXPECT_EQ(b.text, QString::fromUtf8("PRINT 'caf\xC3\xA9'")) << "Windows-1252 when not UTF-8";
    EXPECT_FALSE(reader.next(b));

    writeFile(path, "\n\nGO\n \n");
    reader.open(path);
    EXPECT_FALSE(reader.next(b)) << "a script of blanks sends nothing";
}

TEST(OsqlPrinter, MessagesAndResultSetsAreReadable)
{
    QString text;
    QTextStream out(&text);
    Printer p(out);
    p.message(0, 0, 1, 1, "hello", 4);
    p.message(102, 15, 1, 3, "Incorrect syntax near 'FROMM'.", 10);
    p.columns({"id", "name"});
    p.row({"1", "alpha"});
    p.row({"22", QString()});
    p.done(2);
    p.columns({"n"});
    p.row({std::nullopt});
    p.done(1);
    p.done(3);
    p.done(-1);
    // A long result set is aligned on its first rows and streamed after them.
    p.columns({"k"});
    for (int i = 0; i < Printer::kAlignRows + 2; ++i)
        p.row({i == Printer::kAlignRows + 1 ? QString("wide value") : QString::number(i % 10)});
    p.done(-1);
    out.flush();
    EXPECT_EQ(text, "hello\n"
                    "Msg 102, Level 15, State 1, Line 3 (script line 12)\n"
                    "Incorrect syntax near 'FROMM'.\n"
                    "id name\n"
                    "-- -----\n"
                    "1  alpha\n"
                    "22\n"
                    "(2 rows affected)\n\n"
                    "n\n"
                    "----\n"
                    "NULL\n"
                    "(1 row affected)\n\n"
                    "(3 rows affected)\n" +
                        QString("k\n-\n") + [] {
                            QString rows;
                            for (int i = 0; i < Printer::kAlignRows + 1; ++i)
                                rows += QString::number(i % 10) + "\n";
                            return rows;
                        }() + "wide value\n\n");
}
