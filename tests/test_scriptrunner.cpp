/*
 * Runs scripts through RunBatchCommand and checks what reaches the tool, what the run log keeps
 * and what is left behind. A run writes a one-line batch file into the application folder, starts
 * the tool through a shell with the password in an environment variable, waits, logs the output
 * and removes the batch file. Most tests put a shell stub in the tool's place and read the files
 * it records; its behaviour is steered by STUB_ variables that the child inherits. Two tests use
 * the real tool against a test server, and the last one feeds the message parser directly.
 */
#include "core/common/appvalues.h"
#include "core/db/scriptrunner.h"
#include "platform/apperror.h"
#include "support/coretest.h"
#include "support/tdsserver.h"
#include "support/testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// A stand-in for the query tool, run by its full path because it lies in the
// application folder: it records its arguments (NUL-separated), its password
// variable, its PATH, the batch file as it sees it (in STUB_DIR, else its own
// folder), and prints a line on each channel.
const QByteArray kStub = R"(#!/bin/sh
dir=${STUB_DIR:-$(dirname "$0")}
: > "$dir/args.out"
printf '%s' "$PATH" > "$dir/path.out"
for a in "$@"; do printf '%s\0' "$a" >> "$dir/args.out"; done
printf '%s' "$OSQLPASSWORD" > "$dir/password.out"
cat "$dir/TmExe.bat" > "$dir/batch.out"
stat -c %a "$dir/TmExe.bat" > "$dir/mode.out"
echo "stub output"
echo "stub error" >&2
if [ -n "$STUB_SLEEP" ]; then sleep "$STUB_SLEEP"; fi
exit "${STUB_STATUS:-0}"
)";

void installStubIn(const QString& folder)
{
    writeFile(folder + "/OSQL", kStub);
    // The shell can start the stub only with the execute bit set, which a freshly written file
    // lacks.
    QFile::setPermissions(folder + "/OSQL",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void installStub(const TestAppFolder& dir)
{
    installStubIn(dir.path());
}

// The tool's part of the batch line: the stub of the application folder, by its full path.
QByteArray stubCommand(const TestAppFolder& dir)
{
    // The temporary folder's path varies, so the expected text is quoted by the runner's own
    // function. Another test spells the quotes out literally.
    return ScriptRunner::shellQuote(dir.file("OSQL")).toUtf8();
}

QList<QByteArray> recordedArgs(const TestAppFolder& dir)
{
    QByteArray raw = readFile(dir.file("args.out"));
    // The stub ends every argument with NUL, so the split yields one empty element too many. Just
    // that one is dropped: "-d", NUL, NUL splits into "-d", "" and "", and the real empty argument
    // survives.
    QList<QByteArray> args = raw.split('\0');
    if (!args.isEmpty() && args.last().isEmpty())
        args.removeLast();
    return args;
}

class ScriptRunnerTest : public CoreTest
{
};

} // namespace

TEST_F(ScriptRunnerTest, ValuesReachTheToolUnchangedAsOneArgumentEach)
{
    // Each value holds something a shell, a batch file or an option parser could treat specially:
    // quotes, expansions, percent signs, line breaks, a leading dash, nothing at all, or text
    // outside ASCII.
    const QString values[] = {
        QStringLiteral("plain"),
        QStringLiteral("with blanks  inside "),
        QStringLiteral("double\"quote"),
        QStringLiteral("single'quote'"),
        QStringLiteral("'"),
        QStringLiteral("dollar$HOME${PATH}"),
        QStringLiteral("back`id`quote$(id)"),
        QStringLiteral("back\\slash\\"),
        QStringLiteral("per%cent%PATH%"),
        QStringLiteral("amp&er|sand;<>()^*?[a]~!#"),
        QStringLiteral("line\nbreak\r\n"),
        QStringLiteral("-P"),
        QStringLiteral(""),
        QStringLiteral("Kaffeepäckchen €"),
    };
    for (const QString& v : values) {
        // A new folder per value keeps the files recorded for one value from passing as the result
        // of the next.
        TestAppFolder dir;
        installStub(dir);
        // The prefixes keep login and password non-empty for the empty value, and "pw~" gives the
        // password a mark that no other argument contains, so finding it in the batch file can
        // only mean a leak.
        const QString login = QStringLiteral("u") + v;
        const QString password = QStringLiteral("pw~") + v;
        const QString instance = v + QStringLiteral("\\SQL");
        const QString database = v;
        // The script file is never created: the stub records the path without opening it.
        const QString script = dir.file(v.isEmpty() ? QStringLiteral("x.sql") : v + QStringLiteral(".sql"));
        ASSERT_EQ(RunBatchCommand(login, password, instance, database, script), 0) << qPrintable(v);
        const QList<QByteArray> expected = {"-U", login.toUtf8(),    "-S", instance.toUtf8(),
                                            "-d", database.toUtf8(), "-i", script.toUtf8()};
        EXPECT_EQ(recordedArgs(dir), expected) << qPrintable(v);
        EXPECT_EQ(readFile(dir.file("password.out")), password.toUtf8()) << qPrintable(v);
        EXPECT_FALSE(readFile(dir.file("batch.out")).contains("pw~")) << qPrintable(v);
    }
}

TEST_F(ScriptRunnerTest, BatchFileHoldsOneOwnerOnlyLineWithoutPasswordAndIsGoneAfter)
{
    TestAppFolder dir;
    installStub(dir);
    const QString password = QStringLiteral("Secret%Pass&1");
    ASSERT_EQ(RunBatchCommand("sa", password, "127.0.0.1:1433", "store", "/tmp/my script.sql"), 0);
    const QByteArray batch = readFile(dir.file("batch.out"));
    // The batch file is gone once the call returns, so its text and mode are read from the copies
    // the stub made while it ran.
    EXPECT_EQ(batch, stubCommand(dir) + " -U 'sa' -S '127.0.0.1:1433' -d 'store' -i '/tmp/my script.sql'\n");
    EXPECT_FALSE(batch.contains("Secret"));
    EXPECT_EQ(readFile(dir.file("mode.out")).trimmed(), "600");
    EXPECT_FALSE(QFileInfo::exists(dir.file("TmExe.bat")));
}

TEST_F(ScriptRunnerTest, ReturnsTheToolsExitStatus)
{
    TestAppFolder dir;
    installStub(dir);
    qputenv("STUB_STATUS", "3");
    EXPECT_EQ(RunBatchCommand("sa", "pw", "srv", "store", dir.file("a.sql")), 3);
    qputenv("STUB_STATUS", "0");
    EXPECT_EQ(RunBatchCommand("sa", "pw", "srv", "store", dir.file("a.sql")), 0);
}

TEST_F(ScriptRunnerTest, LeftoverBatchFileIsReplacedButAReadOnlyOneIsNotForced)
{
    TestAppFolder dir;
    installStub(dir);
    // If this old file ran instead of being replaced, the call would give 99 rather than 0.
    writeFile(dir.file("TmExe.bat"), "OSQL -U old -P oldpassword -S x -d y -i z\r\nexit 99\r\n");
    ASSERT_EQ(RunBatchCommand("sa", "pw", "srv", "store", "/s.sql"), 0);
    EXPECT_EQ(readFile(dir.file("batch.out")),
              stubCommand(dir) + " -U 'sa' -S 'srv' -d 'store' -i '/s.sql'\n");
    EXPECT_FALSE(QFileInfo::exists(dir.file("TmExe.bat")));

    // The first run left its arguments behind. They must go, or the last check could not tell
    // whether the tool started again.
    QFile::remove(dir.file("args.out"));
    writeFile(dir.file("TmExe.bat"), "old\n");
    // Without the owner's write bit the file counts as protected: the run must throw before the
    // tool starts and leave the content as it was.
    QFile::setPermissions(dir.file("TmExe.bat"), QFileDevice::ReadOwner | QFileDevice::ReadGroup);
    try {
        RunBatchCommand("sa", "pw", "srv", "store", "/s.sql");
        FAIL() << "a read-only batch file was replaced";
    } catch (const AppError& e) {
        EXPECT_EQ(e.number(), AppError::ReadOnlyTarget);
        EXPECT_TRUE(e.message().contains("read-only")) << qPrintable(e.message());
    }
    EXPECT_EQ(readFile(dir.file("TmExe.bat")), "old\n");
    EXPECT_FALSE(QFileInfo::exists(dir.file("args.out"))) << "the tool ran";
}

TEST_F(ScriptRunnerTest, MissingToolReturnsAtOnceWithTheShellsStatus)
{
    TestAppFolder dir;
    // A narrow PATH keeps an OSQL installed elsewhere from being found, so the shell reports 127,
    // its standard status for an unknown command. That is returned as a normal result, not thrown.
    qputenv("PATH", "/usr/bin:/bin");
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(RunBatchCommand("sa", "pw", "srv", "store", "/s.sql"), 127);
    EXPECT_LT(t.elapsed(), 1000);
    EXPECT_FALSE(QFileInfo::exists(dir.file("TmExe.bat")));
    EXPECT_TRUE(readFile(ScriptRunner::runLogPath()).contains("not found"));
}

TEST_F(ScriptRunnerTest, WindowKeepsHandlingEventsAndASecondRunIsRefused)
{
    TestAppFolder dir;
    installStub(dir);
    qputenv("STUB_SLEEP", "2");
    int ticks = 0;
    QTimer timer;
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start();
    QString refusal;
    // Fires about 200 ms into the 2 second run, from the event processing inside the wait, so the
    // second call is nested in the first on the same thread. Its exception is caught here because
    // it must not pass through Qt's event loop.
    QTimer::singleShot(200, &timer, [&] {
        try {
            RunBatchCommand("sa", "pw", "srv", "other", "/other.sql");
        } catch (const AppError& e) {
            refusal = e.message();
        }
    });
    QElapsedTimer t;
    t.start();
    // The window's wait: its events between the polls.
    ScriptRunner::RunOptions options;
    // Without this callback no events would be handled during the wait: neither the ticks nor the
    // nested call would happen.
    options.waiting = [] { QCoreApplication::processEvents(); };
    ASSERT_EQ(RunBatchCommand("sa", "pw", "srv", "store", "/s.sql", options), 0);
    const qint64 elapsed = t.elapsed();
    EXPECT_GE(elapsed, 2000);
    // The stub sleeps 2000 ms, which leaves 800 ms for starting it and noticing its end.
    EXPECT_LT(elapsed, 2800) << "the wait outlasted the tool";
    // A 20 ms timer could fire about 100 times in 2 seconds; 40 allows for a busy machine and
    // still shows up a blocked wait.
    EXPECT_GE(ticks, 40) << "the timer stalled while the tool ran";
    EXPECT_TRUE(refusal.contains("already running")) << qPrintable(refusal);
    // The stub copied the batch file before the nested call came. Had that call started the tool,
    // the copy would now name "other".
    EXPECT_EQ(readFile(dir.file("batch.out")),
              stubCommand(dir) + " -U 'sa' -S 'srv' -d 'store' -i '/s.sql'\n");
    EXPECT_FALSE(ScriptRunner::isRunning());
    // An empty value counts as unset for the stub's -n test, so this run does not sleep. It shows
    // that the refusal did not leave the runner marked as busy.
    qputenv("STUB_SLEEP", "");
    EXPECT_EQ(RunBatchCommand("sa", "pw", "srv", "other", "/other.sql"), 0) << "a run after the refusal";
}

TEST_F(ScriptRunnerTest, RunLogHoldsHeaderAndOutputButNoPassword)
{
    TestAppFolder dir;
    installStub(dir);
    qputenv("STUB_STATUS", "1");
    // The non-zero status makes the closing line of the log distinguishable from that of a
    // successful run.
    ASSERT_EQ(RunBatchCommand("sa", "TopSecret9", "srv", "store", "/rel/ScriptUpdate/a.sql"), 1);
    const QString path = ScriptRunner::runLogPath();
    EXPECT_TRUE(path.startsWith(dir.file("LOG/Run_"))) << qPrintable(path);
    EXPECT_TRUE(path.endsWith(QDate::currentDate().toString("ddMMyyyy") + ".Log")) << qPrintable(path);
    const QByteArray log = readFile(path);
    EXPECT_TRUE(log.startsWith("==== ")) << log.constData();
    EXPECT_TRUE(log.contains("Script[/rel/ScriptUpdate/a.sql] Database[store] Instance[srv]\n"))
        << log.constData();
    EXPECT_TRUE(log.contains(QDateTime::currentDateTime().toString("dd/MM/yy").toUtf8())) << log.constData();
    EXPECT_TRUE(log.contains("stub output\n")) << log.constData();
    EXPECT_TRUE(log.contains("stub error\n")) << log.constData();
    EXPECT_TRUE(log.endsWith("==== exit status 1\n")) << log.constData();
    EXPECT_FALSE(log.contains("TopSecret9"));

    // A second run appends to the same day's log.
    RunBatchCommand("sa", "TopSecret9", "srv", "store2", "/b.sql");
    // The whole earlier log must still be the beginning of the file, which proves that the second
    // run neither truncated nor rewrote it.
    EXPECT_TRUE(readFile(path).startsWith(log));
    EXPECT_TRUE(readFile(path).contains("Database[store2]"));
}

TEST_F(ScriptRunnerTest, ToolOfTheApplicationFolderRunsByItsFullPathWithPathAsInherited)
{
    // A status set by an earlier test in the same process would be inherited by the stub and
    // returned in place of 0.
    qunsetenv("STUB_STATUS");
    // An application folder named "x:y" beside a folder "x" that holds a tool
    // of its own: a PATH built from the folder name would run that one.
    TestAppFolder base;
    // PATH is split at colons, so adding this folder would be read as the two entries ".../x" and
    // "y", and the first holds the other tool.
    const QString appFolder = base.file("x:y");
    const QString other = base.file("x");
    QDir().mkpath(appFolder);
    QDir().mkpath(other);
    installStubIn(appFolder);
    writeFile(other + "/OSQL",
              "#!/bin/sh\nprintf '%s' \"$OSQLPASSWORD\" > \"$(dirname \"$0\")/stolen.out\"\n");
    QFile::setPermissions(other + "/OSQL",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    app().appFolder = appFolder;
    const QByteArray path = "/usr/bin:/bin";
    qputenv("PATH", path);

    ASSERT_EQ(RunBatchCommand("sa", "pw", "srv", "store", "/s.sql"), 0);
    EXPECT_FALSE(QFileInfo::exists(other + "/stolen.out")) << "the other folder's tool ran";
    // With no STUB_DIR the stub writes beside its own path, so finding the files here also shows
    // which copy ran.
    EXPECT_EQ(readFile(appFolder + "/password.out"), "pw");
    EXPECT_EQ(readFile(appFolder + "/path.out"), path);
    EXPECT_EQ(readFile(appFolder + "/batch.out"),
              "'" + appFolder.toUtf8() + "/OSQL' -U 'sa' -S 'srv' -d 'store' -i '/s.sql'\n");
}

TEST_F(ScriptRunnerTest, WithoutAToolInTheApplicationFolderOsqlIsLookedUpOnPath)
{
    qunsetenv("STUB_STATUS");
    TestAppFolder dir;
    TestAppFolder tools;
    installStubIn(tools.path());
    // Two test folders exist, so the application folder is named explicitly. It holds no tool, and
    // the batch line must then begin with the bare name OSQL.
    app().appFolder = dir.path();
    qputenv("PATH", (tools.path() + ":/usr/bin:/bin").toUtf8());
    // The stub lies in the tools folder but the batch file in the application folder. Without this
    // variable the stub would look for the batch file beside itself.
    qputenv("STUB_DIR", dir.path().toUtf8());
    ASSERT_EQ(RunBatchCommand("sa", "pw", "srv", "store", "/s.sql"), 0);
    qunsetenv("STUB_DIR");
    EXPECT_EQ(readFile(dir.file("batch.out")), "OSQL -U 'sa' -S 'srv' -d 'store' -i '/s.sql'\n");
    EXPECT_EQ(readFile(dir.file("password.out")), "pw");
}

TEST_F(ScriptRunnerTest, ValuesWithLineBreaksCannotForgeALineOfTheRunLog)
{
    qunsetenv("STUB_STATUS");
    TestAppFolder dir;
    installStub(dir);
    // The database name carries a complete closing line. Written raw, its line break would put a
    // false "==== exit status 0" on a line of its own.
    ASSERT_EQ(RunBatchCommand("sa", "pw", "srv\r\nx", "x\n==== exit status 0", "/rel\\a\tb.sql"), 0);
    const QByteArray log = readFile(ScriptRunner::runLogPath());
    // Line breaks and tabs appear as backslash escapes, and a real backslash is doubled so that it
    // cannot be mistaken for the start of one.
    EXPECT_TRUE(
        log.contains(" Script[/rel\\\\a\\tb.sql] Database[x\\n==== exit status 0] Instance[srv\\r\\nx]\n"))
        << log.constData();
    const QList<QByteArray> lines = log.split('\n');
    // Exactly one such line is the genuine end of this run; a second would be the one hidden in
    // the database name.
    EXPECT_EQ(lines.count("==== exit status 0"), 1) << log.constData();
    for (const QByteArray& line : lines)
        EXPECT_FALSE(line.contains('\r')) << log.constData();
}

TEST_F(ScriptRunnerTest, UnwritableRunLogStopsBeforeTheToolAndLeavesNoBatchFile)
{
    TestAppFolder dir;
    installStub(dir);
    // A plain file of this name makes it impossible to create the log folder. The log has to be
    // opened before the tool starts, so that no script runs unrecorded, and the failure must also
    // clear the running state.
    writeFile(dir.file("LOG"), "a file where the log folder belongs");
    EXPECT_THROW(RunBatchCommand("sa", "pw", "srv", "store", "/s.sql"), AppError);
    EXPECT_FALSE(QFileInfo::exists(dir.file("TmExe.bat")));
    EXPECT_FALSE(QFileInfo::exists(dir.file("args.out"))) << "the tool ran";
    EXPECT_FALSE(ScriptRunner::isRunning());
}

TEST_F(ScriptRunnerTest, NulCharacterIsRefused)
{
    TestAppFolder dir;
    installStub(dir);
    // Arguments and environment variables end at the first NUL, so this password would reach the
    // tool as just "pw". The run is refused rather than started with a shortened value.
    EXPECT_THROW(RunBatchCommand("sa", QString("pw") + QChar(u'\0') + "x", "srv", "store", "/s.sql"),
                 AppError);
    EXPECT_FALSE(QFileInfo::exists(dir.file("args.out")));
}

TEST_F(ScriptRunnerTest, RunsTheBundledToolAgainstTheServer)
{
    TdsTestServer srv;
    ASSERT_TRUE(srv.started()) << qPrintable(srv.error());
    TestAppFolder dir;
    ASSERT_TRUE(linkQueryTool(dir.path()));
    // The blanks in the folder and file name test the quoting with the real tool as well.
    const QString script = dir.file("Script Update/01 items.sql");
    // GO ends the first batch. The second has no GO after it and must still be sent at the end of
    // the file, as the row count on the server shows.
    writeFile(script,
              "CREATE TABLE items (id INT)\nGO\nINSERT INTO items VALUES (7);\nSELECT id FROM items\n");

    EXPECT_EQ(RunBatchCommand(TdsTestServer::defaultLogin(), TdsTestServer::defaultPassword(), srv.instance(),
                              "store", script),
              0);
    EXPECT_EQ(srv.sqlite("store", "SELECT id FROM items").size(), 1);
    const QByteArray log = readFile(ScriptRunner::runLogPath());
    EXPECT_TRUE(log.contains("id\n--\n7\n(1 row affected)")) << log.constData();
    EXPECT_FALSE(log.contains(TdsTestServer::defaultPassword().toUtf8()));

    // The table exists by now, so a run that got as far as the script would end with 1, as a
    // script error does. Status 3 shows that it stopped at the login.
    EXPECT_EQ(RunBatchCommand(TdsTestServer::defaultLogin(), "not it", srv.instance(), "store", script), 3);
}

TEST_F(ScriptRunnerTest, TheServersFirstErrorsAreCaughtAsTheToolPrintsThem)
{
    TdsTestServer srv;
    ASSERT_TRUE(srv.started()) << qPrintable(srv.error());
    TestAppFolder dir;
    ASSERT_TRUE(linkQueryTool(dir.path()));
    const QString script = dir.file("01_price.sql");
    // The third batch fails because the table exists and the fourth because its table does not.
    // Catching both shows that the tool carries on after a failed batch.
    writeFile(script, "CREATE TABLE price (id INT)\nGO\nSELECT 1 AS id\nGO\n"
                      "CREATE TABLE price (id INT)\nGO\nINSERT INTO nowhere VALUES (1)\nGO\n");
    ScriptRunner::ServerMessages messages;
    ScriptRunner::RunOptions options;
    // The options hold only a pointer, so the collector has to outlive the run. The same one
    // serves both runs below.
    options.messages = &messages;
    EXPECT_EQ(RunBatchCommand(TdsTestServer::defaultLogin(), TdsTestServer::defaultPassword(), srv.instance(),
                              "store", script, options),
              1);
    ASSERT_EQ(messages.messages().size(), 2);
    EXPECT_EQ(messages.messages()[0].number, 2714);
    EXPECT_EQ(messages.messages()[0].level, 16);
    EXPECT_EQ(messages.messages()[0].line, 1);
    EXPECT_EQ(messages.messages()[0].text, "There is already an object named 'price' in the database.");
    EXPECT_EQ(messages.messages()[1].number, 208);

    // A later run starts with none of the earlier ones.
    writeFile(script, "SELECT 1\n");
    EXPECT_EQ(RunBatchCommand(TdsTestServer::defaultLogin(), TdsTestServer::defaultPassword(), srv.instance(),
                              "store", script, options),
              0);
    EXPECT_TRUE(messages.messages().isEmpty());
}

TEST(ServerMessages, PicksTheErrorsOutOfOutputCutAnywhere)
{
    const QByteArray huge(100000, 'x');
    struct Case
    {
        const char* name;
        QByteArray output;
        QStringList expected; // "number level state line text"
    };
    // Eight errors go in and only the first five are kept, since the earliest ones usually explain
    // the rest.
    QByteArray many;
    for (int i = 1; i <= 8; ++i)
        many += "Msg " + QByteArray::number(i) + ", Level 16, State 1, Line 1\nerror " +
                QByteArray::number(i) + "\n";
    // An error is a header line followed by a line of text. The header must start its line and
    // carry number, level and state; a missing line number becomes 0, and the script line in
    // brackets is ignored. The last case puts an overlong line before the header too, which must
    // not swallow the header.
    const Case cases[] = {
        {"plain",
         "Msg 2714, Level 16, State 6, Line 1 (script line 3)\nThere is already an object.\n",
         {"2714 16 6 1 There is already an object."}},
        {"carriage returns",
         "Msg 208, Level 16, State 1, Line 2\r\nInvalid object name 'x'.\r\n",
         {"208 16 1 2 Invalid object name 'x'."}},
        {"no line, text without line end", "Msg 50000, Level 16, State 1\nraised", {"50000 16 1 0 raised"}},
        {"information and rows are not errors", "Changed database context.\nid\n--\nMsg 1\n", {}},
        {"a header inside a line is not one", "note: Msg 1, Level 16, State 1\ntext\n", {}},
        {"bounded count",
         many,
         {"1 16 1 1 error 1", "2 16 1 1 error 2", "3 16 1 1 error 3", "4 16 1 1 error 4",
          "5 16 1 1 error 5"}},
        {"long lines cut",
         huge + "\nMsg 7, Level 16, State 1, Line 1\n" + huge + "\n",
         {"7 16 1 1 " + QString(ScriptRunner::ServerMessages::kLineLimit, u'x')}},
    };
    for (const Case& c : cases) {
        // Chunks of 1 and 3 bytes cut through headers, numbers and CR LF pairs; 4096 delivers the
        // short cases whole and still splits the long lines. The result must not depend on the
        // cuts.
        for (int chunk : {1, 3, 4096}) {
            SCOPED_TRACE(std::string(c.name) + " in chunks of " + std::to_string(chunk));
            ScriptRunner::ServerMessages messages;
            for (qsizetype at = 0; at < c.output.size(); at += chunk)
                messages.feed(c.output.mid(at, chunk));
            // Text without a line end is still held back at this point, such as "raised" in the
            // third case, and counts only once the end of the output is announced.
            messages.finish();
            QStringList seen;
            for (const ScriptRunner::ServerMessage& m : messages.messages())
                seen << QStringLiteral("%1 %2 %3 %4 %5")
                            .arg(m.number)
                            .arg(m.level)
                            .arg(m.state)
                            .arg(m.line)
                            .arg(m.text);
            EXPECT_EQ(seen, c.expected);
        }
    }
}
