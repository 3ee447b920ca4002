/*
 * Exercises the OSQL query tool at two levels. The argument, batch and printer tests call its
 * functions inside the test process and compare texts exactly. The tool tests start the built
 * program against a local TdsTestServer and judge it by exit status, printed output, the server's
 * journal and the rows left in its database. Such a test starts the server, writes a script into a
 * temporary folder and then runs the tool. The journal and the database last as long as the server
 * object, so several runs in one test add to the same record.
 */
#include "osql.h"
#include "support/tdsserver.h"
#include "support/testenv.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QStringEncoder>

#include <gtest/gtest.h>

#include <sstream>

using namespace Osql;

namespace {

// Used as failure text, so that a failing table row can be recognised. The space goes in front of
// an argument once out holds something, which avoids a trailing blank.
std::string joined(const std::vector<std::string>& args)
{
    std::string out;
    for (const std::string& a : args)
        out += (out.empty() ? "" : " ") + a;
    return out;
}

} // namespace

// Covers where a value may come from: the next argument, the rest of the same argument, or the
// environment for the password.
TEST(OsqlArguments, ReadsEverySwitchAndTakesThePasswordFromTheEnvironment)
{
    std::string error;
    // The argument after a switch is its value even when it starts with a dash, so a password such
    // as "-pw x" needs no special form.
    auto o = parseArguments({"-U", "sa", "-P", "-pw x", "-S", "h:1", "-d", "store", "-i", "/a b.sql"},
                            std::nullopt, error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->login, "sa");
    EXPECT_EQ(o->password, "-pw x");
    EXPECT_EQ(o->instance, "h:1");
    EXPECT_EQ(o->database, "store");
    EXPECT_EQ(o->inputFile, "/a b.sql");

    // Here -U swallows "-P" as the login. No password switch is left, so the environment value is
    // used. The empty -d value still counts as given and is not reported as missing.
    o = parseArguments({"-i", "f", "-d", "", "-S", "h", "-U", "-P"}, std::string("env pw"), error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->login, "-P");
    EXPECT_EQ(o->password, "env pw");
    EXPECT_EQ(o->database, "");

    // Values may also be attached to the switch: "-dstore" means the same as "-d" followed by
    // "store".
    o = parseArguments({"-Usa", "-Psecret", "-Sh", "-dstore", "-if"}, std::nullopt, error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->login, "sa");
    EXPECT_EQ(o->password, "secret");
    EXPECT_EQ(o->database, "store");

    // An empty -P value is still a given password. Falling back to the environment here would log
    // in with a password the caller did not ask for.
    o = parseArguments({"-U", "sa", "-P", "", "-S", "h", "-d", "x", "-i", "f"}, std::string("env"), error);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->password, "") << "-P wins over the environment";
}

TEST(OsqlArguments, RefusesEverythingElseWithOneLineReason)
{
    // The -D row pins that switches are case-sensitive, and -Xy that -X takes no attached value.
    // The two bad -H rows keep anything but a plain row number out: both "7; DROP TABLE t" and
    // "-7" are refused.
    const struct
    {
        std::vector<std::string> args;
        // True supplies "pw" as the environment password, so that a missing password cannot be the
        // cause of the refusal. The one false row tests exactly that cause.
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
        {{"-U", "sa", "-S", "h", "-d", "x", "-i", "f", "-H", "7"}, true, "-H needs -X"},
        {{"-U", "sa", "-S", "h", "-d", "x", "-i", "f", "-X", "-H", "7; DROP TABLE t"},
         true,
         "-H needs the number of a history row"},
        {{"-U", "sa", "-S", "h", "-d", "x", "-i", "f", "-X", "-H", "-7"},
         true,
         "-H needs the number of a history row"},
        {{"-U", "sa", "-S", "h", "-d", "x", "-i", "f", "-X", "-X"}, true, "-X given twice"},
        {{"-U", "sa", "-S", "h", "-d", "x", "-i", "f", "-Xy"}, true, "unknown argument -Xy"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parseArguments(c.args, c.env ? std::optional<std::string>("pw") : std::nullopt, error))
            << joined(c.args);
        // The whole text is compared, so changing the wording of a reason in the parser means
        // changing this table too.
        EXPECT_EQ(error, c.reason) << joined(c.args);
    }
}

TEST(OsqlArguments, UsageErrorIsOneLineOnStandardErrorWithStatus2)
{
    std::ostringstream out, err;
    // This command line also lacks -S, -d and -i, yet the unknown switch is what gets reported: it
    // takes precedence over missing ones.
    EXPECT_EQ(run({"-U", "sa", "-x"}, std::string("pw"), out, err), UsageError);
    EXPECT_EQ(err.str(), "OSQL: unknown argument -x; " + usage() + "\n");
    EXPECT_TRUE(out.str().empty());
}

TEST(OsqlBatches, SplitsAtLinesHoldingOnlyGo)
{
    // Letter case and blanks or tabs around the word do not matter. Any other text on the line,
    // even a semicolon, makes it part of the batch.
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
    writeFile(path, "\xEF\xBB\xBF"
                    "CREATE TABLE t (a int)\r\nGO\r\n\r\n  go  \r\n\r\n"
                    "INSERT t VALUES (1)\r\nINSERT t VALUES (2)\r\nGO\r\n  \r\ngo\r\nPRINT 'last'");
    BatchReader reader;
    reader.open(path.toStdString());
    Batch b;
    // The byte order mark is gone from the text, the Windows line ends have become plain ones, and
    // the line end before GO is not part of the batch.
    ASSERT_TRUE(reader.next(b));
    EXPECT_EQ(b.text, "CREATE TABLE t (a int)");
    EXPECT_EQ(b.firstLine, 1);
    ASSERT_TRUE(reader.next(b));
    EXPECT_EQ(b.text, "\nINSERT t VALUES (1)\nINSERT t VALUES (2)");
    EXPECT_EQ(b.firstLine, 5) << "leading blank lines stay, so the server's line numbers still fit";
    ASSERT_TRUE(reader.next(b));
    EXPECT_EQ(b.text, "PRINT 'last'");
    EXPECT_EQ(b.firstLine, 11);
    // The last batch had no GO after it and was still returned; after that, next reports the end.
    EXPECT_FALSE(reader.next(b));

    writeFile(path, "PRINT 'caf\xE9'\nGO\n");
    // The same reader is opened again after reaching the end, so open has to discard the position
    // and line count of the previous file.
    reader.open(path.toStdString());
    ASSERT_TRUE(reader.next(b));
    EXPECT_EQ(b.text, "PRINT 'caf\xC3\xA9'") << "Windows-1252 when not UTF-8";
    EXPECT_FALSE(reader.next(b));

    writeFile(path, "\n\nGO\n \n");
    reader.open(path.toStdString());
    EXPECT_FALSE(reader.next(b)) << "a script of blanks sends nothing";

    // UTF-16 with its mark, a character beyond the BMP and a lone surrogate among them.
    const char16_t units[] = {0xFEFF, u'S',   u'E',   u'L',  u'E',  u'C',  u'T', u' ', u'\'',
                              0xD83D, 0xDE00, 0xDC00, u'\'', u'\r', u'\n', u'g', u'o', u'\n'};
    QByteArray le;
    // Writes the low byte first, which turns the mark 0xFEFF into the bytes FF FE, the sign of
    // little-endian UTF-16.
    for (char16_t u : units)
        le += char(u & 0xFF), le += char(u >> 8);
    writeFile(path, le);
    reader.open(path.toStdString());
    ASSERT_TRUE(reader.next(b));
    // The pair D83D DE00 becomes the one character U+1F600, four bytes in UTF-8. The DC00 after it
    // has no partner and becomes the replacement character, EF BF BD, instead of ending the read.
    EXPECT_EQ(b.text, "SELECT '\xF0\x9F\x98\x80\xEF\xBF\xBD'");
    EXPECT_FALSE(reader.next(b));
}

TEST(OsqlPrinter, MessagesAndResultSetsAreReadable)
{
    std::ostringstream out;
    Printer p(out);
    // An informational message of level 0 prints as bare text, without the Msg header that the
    // level 15 error below gets.
    p.message(0, 0, 1, 1, "hello", 4);
    p.message(102, 15, 1, 3, "Incorrect syntax near 'FROMM'.", 10);
    p.columns({"id", "name"});
    p.row({"1", "alpha"});
    // An empty string prints as nothing and the padding before it is dropped, so the line is "22"
    // without trailing blanks. A missing value, further down, prints as NULL and widens its column
    // to four.
    p.row({"22", std::string()});
    p.done(2);
    p.columns({"n"});
    p.row({std::nullopt});
    p.done(1);
    // With no result set open, a count prints with a single line end, and -1, meaning no count,
    // prints nothing. After a result set, -1 still prints the blank line that closes it.
    p.done(3);
    p.done(-1);
    // Columns are as wide as their widest text in characters, not bytes.
    p.columns({"caf\xC3\xA9", "x"});
    // The euro sign takes three bytes but one column. Under the four characters of the heading it
    // gets three blanks of padding plus the one between columns.
    p.row({"\xE2\x82\xAC", "1"});
    p.done(-1);
    // A long result set is aligned on its first rows and streamed after them.
    p.columns({"k"});
    // The wide value comes after the rows used for alignment, so the rule under k stays one dash
    // wide and the long text simply overruns it.
    for (size_t i = 0; i < Printer::kAlignRows + 2; ++i)
        p.row({i == Printer::kAlignRows + 1 ? std::string("wide value") : std::to_string(i % 10)});
    p.done(-1);
    std::string rows;
    for (size_t i = 0; i < Printer::kAlignRows + 1; ++i)
        rows += std::to_string(i % 10) + "\n";
    EXPECT_EQ(out.str(), "hello\n"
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
                         "(3 rows affected)\n"
                         "caf\xC3\xA9 x\n"
                         "---- -\n"
                         "\xE2\x82\xAC    1\n\n"
                         "k\n-\n" +
                             rows + "wide value\n\n");
}

// The query tool itself, run as the runner runs it, against the SQL Server stand-in.
namespace {

struct ToolRun
{
    // Stays -1 when the tool did not start or end in time, and becomes -2 after a crash, so
    // neither can be mistaken for a status the tests expect.
    int status = -1;
    QString out;
    QString err;
};

// wrapper, when given, runs the tool: its program and arguments come before the tool's.
ToolRun runTool(const QStringList& args,
                const std::optional<QString>& password = TdsTestServer::defaultPassword(),
                const QStringList& wrapper = {})
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Drops any password inherited from the shell that runs the tests. Otherwise a run with
    // nullopt could still find one and the test for a missing password would depend on the
    // machine.
    env.remove("OSQLPASSWORD");
    if (password)
        env.insert("OSQLPASSWORD", *password);
    p.setProcessEnvironment(env);
    const QString tool = QStringLiteral(PU_BIN_DIR "/OSQL");
    // With a wrapper, the wrapper becomes the started program, and the tool's path and arguments
    // follow its own. The status read below is then the wrapper's.
    if (wrapper.isEmpty())
        p.start(tool, args);
    else
        p.start(wrapper.first(), wrapper.mid(1) + QStringList{tool} + args);
    ToolRun r;
    // Two minutes bound a hanging tool. After kill the second wait reaps the process, so that p is
    // not destroyed while its child still runs.
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        r.err = "OSQL did not end";
        return r;
    }
    // An exit code has a meaning only after a normal exit, so a crash is mapped to its own value
    // first.
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// The order is relied on elsewhere: the database switch and its value sit at positions 4 and 5,
// and the test for bad switches removes them by index.
QStringList toolArgs(const TdsTestServer& srv, const QString& script, const QString& database = "store",
                     const QString& login = TdsTestServer::defaultLogin())
{
    return {"-U", login, "-S", srv.instance(), "-d", database, "-i", script};
}

// Texts come back in journal order, which the tests compare as the order of sending. Runs made
// earlier against the same server are included.
QStringList batchTexts(const TdsTestServer& srv)
{
    QStringList texts;
    for (const QJsonObject& o : srv.journal("batch"))
        texts << o.value("text").toString();
    return texts;
}

} // namespace

TEST(OsqlTool, BatchesCreateAndFillATableAndPrintRows)
{
    TdsTestServer srv;
    ASSERT_TRUE(srv.started()) << qPrintable(srv.error());
    TestAppFolder dir;
    const QString script = dir.file("fill items.sql");
    writeFile(
        script,
        "CREATE TABLE items (id INT, name VARCHAR(20))\r\nGO\r\n"
        "INSERT INTO items VALUES (1, 'one')\r\nINSERT INTO items VALUES (2, 'caf\xC3\xA9')\r\n  go \r\n"
        "SELECT id, name FROM items ORDER BY id\r\nGO\r\nPRINT 'done'\r\n");
    const ToolRun r = runTool(toolArgs(srv, script));
    EXPECT_EQ(r.status, 0) << qPrintable(r.out + r.err);
    // Four batches arrive although the script has three separators, since the last needs none. The
    // server sees no GO line, and line ends inside a batch are plain.
    EXPECT_EQ(batchTexts(srv),
              QStringList({"CREATE TABLE items (id INT, name VARCHAR(20))",
                           "INSERT INTO items VALUES (1, 'one')\nINSERT INTO items VALUES (2, "
                           "'caf\u00e9')",
                           "SELECT id, name FROM items ORDER BY id", "PRINT 'done'"}));
    // Reads the table through the server's own database, so the check of what was stored does not
    // depend on what the tool printed.
    const QJsonArray rows = srv.sqlite("store", "SELECT id, name FROM items ORDER BY id");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[1].toArray()[1].toString(), QString::fromUtf8("caf\xC3\xA9"));
    // The rule under name is four dashes wide although the accented word takes five bytes in
    // UTF-8, so widths are counted in characters here too.
    EXPECT_TRUE(r.out.contains("id name\n-- ----\n1  one\n2  caf\u00e9\n(2 rows affected)\n"))
        << qPrintable(r.out);
    EXPECT_TRUE(r.out.contains("done\n")) << qPrintable(r.out);
    EXPECT_TRUE(r.err.isEmpty()) << qPrintable(r.err);
}

TEST(OsqlTool, ScriptSavedAsUtf16RunsLikeItsUtf8Copy)
{
    TdsTestServer srv;
    ASSERT_TRUE(srv.started()) << qPrintable(srv.error());
    TestAppFolder dir;
    const QString script = QStringLiteral("CREATE TABLE items (name VARCHAR(20))\r\nGO\r\n"
                                          "INSERT INTO items VALUES ('caf\u00e9 \u20ac')\r\nGO\r\n");
    const struct
    {
        QStringConverter::Encoding encoding;
        QByteArray mark;
    } files[] = {{QStringConverter::Utf16LE, "\xFF\xFE"}, {QStringConverter::Utf16BE, "\xFE\xFF"}};
    for (const auto& f : files) {
        // Both encodings use one server, so the table from the first pass has to go or the second
        // CREATE TABLE would fail.
        ASSERT_TRUE(srv.sqlite("store", "DROP TABLE IF EXISTS items").isEmpty());
        const QString path = dir.file("unicode.sql");
        // The encoder is created without the flag for a byte order mark, so the mark is put in
        // front by hand.
        writeFile(path, f.mark + QByteArray(QStringEncoder(f.encoding)(script)));
        const ToolRun r = runTool(toolArgs(srv, path));
        EXPECT_EQ(r.status, 0) << qPrintable(r.out + r.err);
        const QJsonArray rows = srv.sqlite("store", "SELECT name FROM items");
        ASSERT_EQ(rows.size(), 1) << qPrintable(r.out);
        EXPECT_EQ(rows[0].toArray()[0].toString(), QStringLiteral("caf\u00e9 \u20ac"));
    }
    // Two batches from each of the two files. The DROP between them goes through the sqlite helper
    // and is not in the journal as a batch.
    EXPECT_EQ(batchTexts(srv).size(), 4);
}

TEST(OsqlTool, ErrorInOneBatchStillRunsTheOthersAndExits1)
{
    TdsTestServer srv;
    ASSERT_TRUE(srv.started()) << qPrintable(srv.error());
    TestAppFolder dir;
    const QString script = dir.file("s.sql");
    // The middle batch holds a valid INSERT before its broken line. A syntax error makes the
    // server refuse a batch as a whole, so that INSERT must have no effect either.
    writeFile(script, "CREATE TABLE t (a INT)\nINSERT INTO t VALUES (1)\nGO\n"
                      "\nINSERT INTO t VALUES (2)\nSELEC a FROMM t\nGO\n"
                      "INSERT INTO t VALUES (3)\nGO\n");
    const ToolRun r = runTool(toolArgs(srv, script));
    EXPECT_EQ(r.status, 1) << qPrintable(r.out + r.err);
    EXPECT_EQ(batchTexts(srv).size(), 3);
    const QJsonArray rows = srv.sqlite("store", "SELECT a FROM t ORDER BY a");
    EXPECT_EQ(QJsonDocument(rows).toJson(QJsonDocument::Compact), "[[1],[3]]")
        << "the second batch must not run";
    EXPECT_TRUE(r.out.contains(QRegularExpression("Msg 102, Level 15, State \\d+, Line \\d+")))
        << qPrintable(r.out);
    EXPECT_TRUE(r.out.contains("Incorrect syntax")) << qPrintable(r.out);
}

TEST(OsqlTool, InOneTransactionTheScriptCommitsWholeOrLeavesNothing)
{
    // The UNIQUE column lets a script fail at run time by inserting the same number twice. History
    // row 7 starts as 'started', so an update by -H can be seen.
    TdsTestServer srv(R"({"databases": [{"name": "store", "setup":
        "CREATE TABLE t (a INT UNIQUE); CREATE TABLE PatchReleaseHistory (Id INTEGER PRIMARY KEY, Result VARCHAR(10), Code INT, FinishedAt TEXT); INSERT INTO PatchReleaseHistory (Id, Result) VALUES (7, 'started');"}]})");
    ASSERT_TRUE(srv.started()) << qPrintable(srv.error());
    TestAppFolder dir;
    // Writes the script and runs it with -X. The extra arguments follow, such as -H and its row
    // number.
    const auto transactional = [&](const QString& name, const QByteArray& text, QStringList extra = {}) {
        writeFile(dir.file(name), text);
        return runTool(toolArgs(srv, dir.file(name)) + QStringList{"-X"} + extra);
    };
    const auto values = [&] {
        return QString::fromUtf8(
            QJsonDocument(srv.sqlite("store", "SELECT a FROM t ORDER BY a")).toJson(QJsonDocument::Compact));
    };
    const struct
    {
        const char* name;
        QByteArray script;
        int status;
    } failing[] = {
        // A statement error: XACT_ABORT has rolled back already; the script stops at that batch.
        {"duplicate",
         "INSERT INTO t VALUES (1)\nGO\nINSERT INTO t VALUES (1)\nGO\nINSERT INTO t VALUES (2)\nGO\n", 5},
        // A syntax error does not end the transaction on the server: the tool rolls it back.
        {"syntax", "INSERT INTO t VALUES (1)\nGO\nSELEC 1\nGO\nINSERT INTO t VALUES (2)\nGO\n", 5},
        // What the server refuses inside a transaction.
        {"create database", "INSERT INTO t VALUES (1)\nGO\nCREATE DATABASE made\nGO\n", 5},
    };
    // The cases share one server and all begin by inserting 1, so a row left by one of them would
    // show in the checks of the next.
    for (const auto& c : failing) {
        SCOPED_TRACE(c.name);
        const ToolRun r = transactional("f.sql", c.script);
        EXPECT_EQ(r.status, c.status) << qPrintable(r.out + r.err);
        EXPECT_EQ(values(), "[]");
        EXPECT_TRUE(r.out.contains("rolled back")) << qPrintable(r.out);
    }
    EXPECT_TRUE(batchTexts(srv).join('\n').contains("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"));
    // Two of the failing scripts end with this INSERT. The check must stay ahead of ok.sql below,
    // which sends the same text and would put it in the journal.
    EXPECT_FALSE(batchTexts(srv).join('\n').contains("INSERT INTO t VALUES (2)"))
        << "nothing after the failed batch";

    // Success: the history row is set inside the transaction, then COMMIT.
    const ToolRun ok =
        transactional("ok.sql", "INSERT INTO t VALUES (1)\nGO\nINSERT INTO t VALUES (2)\nGO\n", {"-H", "7"});
    EXPECT_EQ(ok.status, 0) << qPrintable(ok.out + ok.err);
    EXPECT_EQ(values(), "[[1],[2]]");
    const QStringList sent = batchTexts(srv);
    // Protects the access to the last but one batch, which would be out of range with fewer than
    // two.
    ASSERT_GE(sent.size(), 2);
    // The history update comes right before COMMIT. Inside the same transaction, the 'ok' and the
    // script's changes are kept together or lost together.
    EXPECT_TRUE(sent[sent.size() - 2].startsWith("UPDATE dbo.PatchReleaseHistory SET Result = 'ok'"))
        << qPrintable(sent.join('\n'));
    EXPECT_EQ(sent.last(), "COMMIT TRANSACTION");
    EXPECT_EQ(QJsonDocument(srv.sqlite("store", "SELECT Result, Code FROM PatchReleaseHistory"))
                  .toJson(QJsonDocument::Compact),
              R"([["ok",0]])");
    // Without -X a failure keeps what the batches before it did, as before.
    writeFile(dir.file("plain.sql"), "INSERT INTO t VALUES (3)\nGO\nINSERT INTO t VALUES (3)\nGO\n");
    // The second INSERT breaks the UNIQUE rule, but without -X the first has already taken effect.
    // The status is 1 here, not the 5 of a script that was rolled back.
    EXPECT_EQ(runTool(toolArgs(srv, dir.file("plain.sql"))).status, 1);
    EXPECT_EQ(values(), "[[1],[2],[3]]");
}

TEST(OsqlTool, AConnectionLostInTheTransactionLeavesNothing)
{
    // The fault makes the server cut the connection when a batch contains CUT, which happens after
    // the first INSERT has run in the open transaction.
    TdsTestServer srv(R"({"databases": [{"name": "store", "setup": "CREATE TABLE t (a INT);"}],
                          "faults": {"drop_on_text": {"text": "CUT"}}})");
    ASSERT_TRUE(srv.started()) << qPrintable(srv.error());
    TestAppFolder dir;
    writeFile(dir.file("s.sql"),
              "INSERT INTO t VALUES (1)\nGO\nSELECT 'CUT'\nGO\nINSERT INTO t VALUES (2)\nGO\n");
    const ToolRun r = runTool(toolArgs(srv, dir.file("s.sql")) + QStringList{"-X"});
    // The tool can no longer send a rollback itself, yet it reports the same status as for a
    // script that was rolled back.
    EXPECT_EQ(r.status, 5) << qPrintable(r.out + r.err);
    // The open transaction ends with its session. Waiting until no connection is live keeps the
    // next line from reading the table too early.
    ASSERT_TRUE(srv.waitForLiveConnections(0));
    EXPECT_TRUE(srv.sqlite("store", "SELECT a FROM t").isEmpty());
}

TEST(OsqlTool, RefusedLoginOrDatabaseExits3WithoutThePassword)
{
    TdsTestServer srv;
    ASSERT_TRUE(srv.started()) << qPrintable(srv.error());
    TestAppFolder dir;
    const QString script = dir.file("s.sql");
    writeFile(script, "CREATE TABLE t (a INT)\nGO\n");

    ToolRun r = runTool(toolArgs(srv, script), QString("Wrong_Pass77"));
    EXPECT_EQ(r.status, 3) << qPrintable(r.out + r.err);
    // 18456 is SQL Server's number for a failed login, and 4060 below is the one for a database
    // that cannot be opened. Both end in status 3.
    EXPECT_TRUE(r.out.contains("18456")) << qPrintable(r.out);
    // Both streams are searched, since a password in either could end up in a log.
    EXPECT_FALSE(r.out.contains("Wrong_Pass77") || r.err.contains("Wrong_Pass77"));

    r = runTool(toolArgs(srv, script, "nosuchdb"));
    EXPECT_EQ(r.status, 3) << qPrintable(r.out + r.err);
    EXPECT_TRUE(r.out.contains("4060")) << qPrintable(r.out);
    EXPECT_TRUE(batchTexts(srv).isEmpty());
}

TEST(OsqlTool, UnreadableScriptExits4AndBadSwitchesExit2WithoutConnecting)
{
    TdsTestServer srv;
    ASSERT_TRUE(srv.started()) << qPrintable(srv.error());
    TestAppFolder dir;
    ToolRun r = runTool(toolArgs(srv, dir.file("missing.sql")));
    EXPECT_EQ(r.status, 4) << qPrintable(r.out + r.err);
    EXPECT_TRUE(r.out.contains("missing.sql")) << qPrintable(r.out);

    QStringList noDatabase = toolArgs(srv, dir.file("s.sql"));
    // Takes out "-d" and its value, which toolArgs puts at positions 4 and 5.
    noDatabase.remove(4, 2);
    const QList<QStringList> bad = {
        noDatabase,
        toolArgs(srv, dir.file("s.sql")) << "-t"
                                         << "30",
        toolArgs(srv, dir.file("s.sql")) << "-i",
        {"-?"},
    };
    for (const QStringList& args : bad) {
        r = runTool(args);
        EXPECT_EQ(r.status, 2) << qPrintable(args.join(' '));
        // One line end means the reason and the usage text share a single line.
        EXPECT_EQ(r.err.count('\n'), 1) << qPrintable(r.err);
        EXPECT_TRUE(r.err.contains(QString::fromStdString(usage()))) << qPrintable(r.err);
    }
    // The script s.sql is not created in this test, yet the status is 2 and not 4: arguments are
    // checked before the file is opened.
    r = runTool(toolArgs(srv, dir.file("s.sql")), std::nullopt);
    EXPECT_EQ(r.status, 2) << "no -P and no OSQLPASSWORD";
    // Covers all six runs above, so the unreadable script was also noticed before a connection was
    // made.
    EXPECT_TRUE(srv.journal("connect").isEmpty());
}

TEST(OsqlTool, LargeScriptIsStreamedBatchByBatch)
{
    TdsTestServer srv;
    ASSERT_TRUE(srv.started()) << qPrintable(srv.error());
    TestAppFolder dir;
    const QString script = dir.file("large.sql");
    {
        // The enclosing block ends the life of f, which flushes and closes it before the size is
        // taken and the tool reads the script.
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("CREATE TABLE t (a INT)\nGO\n");
        for (int i = 0; i < 1000; ++i)
            f.write("INSERT INTO t VALUES (" + QByteArray::number(i) + ")\n");
        f.write("GO\n");
        // Long blank lines in blank batches: read through, never sent.
        const QByteArray blank(400, ' ');
        // Each thousandth line is a GO, giving 98 blank batches of 999 lines. The 97902 blank
        // lines of 401 bytes make about 39 million bytes, above the 32 MiB asked for below.
        for (int i = 0; i < 98000; ++i)
            f.write(i % 1000 == 999 ? QByteArray("GO\n") : blank + '\n');
        f.write("SELECT COUNT(*) AS n FROM t\n");
    }
    const qint64 fileSize = QFileInfo(script).size();
    ASSERT_GT(fileSize, 32 << 20);

    // GNU time reports the tool's own peak; this process's figure for its children would
    // be the largest child any test has run so far.
    const QString time = QStringLiteral("/usr/bin/time");
    ASSERT_TRUE(QFileInfo(time).isExecutable()) << "GNU time is missing (scripts/setup installs it)";
    const QString peakFile = dir.file("peak.txt");
    // The figure goes to its own file through -o, so it does not mix with the tool's error output.
    const ToolRun r =
        runTool(toolArgs(srv, script), TdsTestServer::defaultPassword(), {time, "-f", "%M", "-o", peakFile});
    EXPECT_EQ(r.status, 0) << qPrintable(r.out.left(2000) + r.err);
    // The CREATE, the batch of 1000 INSERTs and the SELECT.
    EXPECT_EQ(batchTexts(srv).size(), 3);
    EXPECT_TRUE(r.out.contains("n\n----\n1000\n")) << qPrintable(r.out.right(500));
#ifndef __SANITIZE_ADDRESS__ // the sanitizer's quarantine keeps freed memory resident
    // The tool never held even one copy of the file.
    const qint64 peakKb = readFile(peakFile).trimmed().split('\n').last().toLongLong();
    EXPECT_GT(peakKb, 0) << readFile(peakFile).constData();
    EXPECT_LT(peakKb * 1024, fileSize) << "peak " << peakKb << " KiB";
#endif
}

TEST(OsqlTool, LostConnectionStopsTheScriptWithStatus1)
{
    TdsTestServer srv(R"({"faults": {"drop_after_batches": 1}})");
    ASSERT_TRUE(srv.started()) << qPrintable(srv.error());
    TestAppFolder dir;
    const QString script = dir.file("s.sql");
    writeFile(script, "CREATE TABLE t (a INT)\nGO\nINSERT INTO t VALUES (1)\nGO\nINSERT INTO t VALUES (2)\n");
    const ToolRun r = runTool(toolArgs(srv, script));
    EXPECT_EQ(r.status, 1) << qPrintable(r.out + r.err);
    EXPECT_TRUE(r.out.contains("the batch at line 3 failed")) << qPrintable(r.out);
    EXPECT_TRUE(r.out.contains("the rest of the script was not run")) << qPrintable(r.out);
    // The failed batch is in the journal too, which makes two. The third must be missing.
    EXPECT_EQ(batchTexts(srv).size(), 2) << "nothing is sent after the connection is gone";
}

// The tool starts for every script: it loads db-lib and the C library, not Qt (nor ICU or glib).
TEST(OsqlTool, LoadsNoQt)
{
    QProcess ldd;
    ldd.start("ldd", {QStringLiteral(PU_BIN_DIR "/OSQL")});
    ASSERT_TRUE(ldd.waitForFinished(30000));
    const QString libraries = QString::fromUtf8(ldd.readAllStandardOutput());
    // Also proves that ldd listed something: with empty output the checks for absent libraries
    // below would pass without meaning anything.
    EXPECT_TRUE(libraries.contains("libsybdb")) << qPrintable(libraries);
    for (const char* name : {"libQt6", "libicu", "libglib"})
        EXPECT_FALSE(libraries.contains(name)) << name << " in\n" << qPrintable(libraries);
}
