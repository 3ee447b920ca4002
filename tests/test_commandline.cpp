// The program without a window: the real patchupdate started as a command in an
// application folder of its own, against the SQL Server stand-in, the real query
// tool and a loopback FTP server, with the settings store of this test.
#include "app/commandline.h"
#include "core/common/ini.h"
#include "core/db/patchhistory.h"
#include "download/ftpsettings.h"
#include "patch/releasebackup.h"
#include "platform/settingsstore.h"
#include "platform/updatelock.h"
#include "support/coretest.h"
#include "support/ftpserver.h"
#include "support/tdsserver.h"
#include "support/testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What one run left behind. finish() fills all of it; inOther, in the two-folder test, leaves out
// empty. The member order matters: the test of the command line conventions fills an Outcome by
// position, as exit code, output, error and report. A report that was not written is an empty
// object, so lookups in it give default values instead of failing.
struct Outcome
{
    int exitCode = -1;
    QString out;
    QString err;
    QJsonObject report; // from --report, when it was written

    // Reads the progress texts out of the report, not from standard error, so it is empty for a
    // run made without --report. Comparing it with a list of expected lines checks their order and
    // number as well as their wording.
    QStringList steps() const
    {
        // This local hides the member out inside the function; standard output is not involved
        // here.
        QStringList out;
        for (const QJsonValue& s : report.value("steps").toArray())
            out.append(s.toObject().value("text").toString());
        return out;
    }
    QJsonArray scripts() const { return report.value("scripts").toArray(); }
    QJsonObject totals() const { return report.value("totals").toObject(); }
};

// Lets a check end in "<< r", so that a failure prints the exit status and both streams of the
// process. The report is not printed; a check on report values shows just the value it compared.
std::ostream& operator<<(std::ostream& os, const Outcome& r)
{
    return os << "exit " << r.exitCode << "\nstderr:\n"
              << r.err.toStdString() << "\nstdout:\n"
              << r.out.toStdString();
}

// A store: the program and the query tool in a folder of their own, which is the
// program's application folder (the folder of the executable).
class CommandLineTest : public CoreTest
{
protected:
    // Members are built before this body runs, so store is already a folder here. The program is
    // copied rather than linked: on Linux the path of a running executable resolves through links,
    // so a link would make the build folder its application folder. EXPECT is used because
    // GoogleTest's ASSERT macros return from the function, which a constructor does not allow them
    // to do.
    CommandLineTest()
    {
        EXPECT_TRUE(QFile::copy(QStringLiteral(PU_BIN_DIR "/patchupdate"), program()));
        EXPECT_TRUE(linkQueryTool(store.path()));
    }

    QString program() const { return store.file("patchupdate"); }

    // Starts the program and returns at once, so a test can look at the lock, the server or /proc
    // while it runs. The caller owns the process; handing it to finish() waits for it and deletes
    // it. It adds no --report, which run() does.
    QProcess* start(const QStringList& args, const QMap<QString, QString>& env = {})
    {
        auto* p = new QProcess;
        // The test's own HOME and XDG_CONFIG_HOME (CoreTest) are inherited: the same settings store.
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        // Both password variables are taken out before env is applied, so a value in the tester's
        // own shell cannot decide a result, while a test can still set them: the wrong-password
        // test passes PATCHUPDATE_PASSWORD through env, and the insert below puts it back.
        e.remove("PATCHUPDATE_PASSWORD");
        e.remove("PATCHUPDATE_FTP_PASSWORD");
        for (auto it = env.begin(); it != env.end(); ++it)
            e.insert(it.key(), it.value());
        p->setProcessEnvironment(e);
        // The process starts in the work folder, not in the store, so files found in the store
        // were found through the program's own path and not through the current folder.
        p->setWorkingDirectory(work.path());
        p->start(program(), args);
        return p;
    }

    // Takes over p: waits for its end, collects status and streams, deletes it and then reads the
    // report. The streams must be read before the delete, since they live in the QProcess. p must
    // not be used after the call.
    Outcome finish(QProcess* p)
    {
        Outcome r;
        // waitForFinished() returns false for a process that has already ended, which would fail
        // the check wrongly. Tests that poll a process until it stops, as the one that watches
        // /proc does, hand over such a process.
        if (p->state() != QProcess::NotRunning) {
            EXPECT_TRUE(p->waitForFinished(120000));
        }
        // A process that died from a signal has no exit code of its own, so it reads as -1. That
        // keeps it apart from the program's own statuses, including the 128 plus signal number it
        // returns when it handles a signal itself.
        r.exitCode = p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1;
        r.out = QString::fromUtf8(p->readAllStandardOutput());
        r.err = QString::fromUtf8(p->readAllStandardError());
        delete p;
        QFile f(reportPath());
        if (f.open(QIODevice::ReadOnly))
            r.report = QJsonDocument::fromJson(f.readAll()).object();
        // Removed after each run, because the path is the same for all runs of a test. Otherwise a
        // later run that wrote no report would show the values of the one before it.
        QFile::remove(reportPath());
        return r;
    }

    // Runs the command with --report; the report is read back.
    Outcome run(QStringList args, const QMap<QString, QString>& env = {})
    {
        // args is a copy, so adding the option leaves the caller's list as it was; several tests
        // reuse one list for two runs.
        args << "--report" << reportPath();
        return finish(start(args, env));
    }

    // One fixed path for the whole test, so two runs that overlap must not both ask for a report
    // here. The lock tests therefore start the long first run without --report, and runs from the
    // second folder write other.json.
    QString reportPath() const { return work.filePath("report.json"); }

    // Writes the connection into the settings store that the started program shares with this
    // process through HOME and XDG_CONFIG_HOME. It must come before the run that needs it. After
    // it, commands need no --server, --database or --login; "ConnTable" is the key that holds the
    // database name.
    void storeLogin(const TdsTestServer& server, const QString& database = "store")
    {
        SettingsStore::write("cServer", server.instance());
        SettingsStore::write("ConnTable", database);
        SettingsStore::write("cLogin", TdsTestServer::defaultLogin());
        SettingsStore::writePassword("cPassword", TdsTestServer::defaultPassword());
    }

    // Asks the server's SQLite file directly, so what a test sees does not depend on the program
    // or on its connection. The values of a row are joined with a bar: the row (1, 100) becomes
    // "1|100". A statement that fails also gives an empty list, so several tests select COUNT(*)
    // instead: "0" proves that the table exists, which an empty list does not.
    static QStringList rows(const TdsTestServer& server, const QString& database, const QString& query)
    {
        QStringList out;
        for (const QJsonValue& row : server.sqlite(database, query)) {
            QStringList values;
            for (const QJsonValue& v : row.toArray())
                values.append(v.toVariant().toString());
            out.append(values.join(u'|'));
        }
        return out;
    }

    // The application folder of the started program. Releases, password files and the report lie
    // in work instead, so comparing this folder before and after a run shows what the program did
    // to it and not what the test wrote for itself.
    TestAppFolder store;
    QTemporaryDir work;
};

// Finds the first entry with this name; it serves the script lists of a report, the file and
// script lists of a dry run's plan and the script states of status, which all carry "name".
// Without a match it returns an empty object, whose numbers read as 0 and texts as empty. A check
// that expects 0 must therefore ask with another default, such as toInt(-1).
QJsonObject scriptNamed(const QJsonArray& scripts, const QString& name)
{
    for (const QJsonValue& s : scripts)
        if (s.toObject().value("name").toString() == name)
            return s.toObject();
    return {};
}

// The stand-in's config: login "sa" with password, these databases and faults.
QString serverConfig(const QString& password, const QStringList& databases = {"store"},
                     const QJsonObject& faults = {})
{
    // Builds the config through the JSON classes, so a name or password with quotes or backslashes
    // stays valid. Called with the password alone it names no faults, which is how a test ends a
    // fault it set before: it hands such a config to reconfigure().
    QJsonArray names;
    for (const QString& name : databases)
        names.append(QJsonObject{{"name", name}});
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{"logins", QJsonArray{QJsonObject{{"name", "sa"}, {"password", password}}}},
                                  {"databases", names},
                                  {"faults", faults}})
            .toJson());
}

// The password is on no line of standard error, in no report and in no log the report names.
void expectPasswordNowhere(const Outcome& r, const QString& password)
{
    // The outcome must come from a run with --report, because the paths of the two logs are taken
    // from it. The report is searched as JSON text, which covers every key and value at any depth.
    EXPECT_FALSE(r.err.contains(password));
    EXPECT_FALSE(QJsonDocument(r.report).toJson().contains(password.toUtf8()));
    for (const QString& log : {r.report.value("logs").toObject().value("run").toString(),
                               r.report.value("logs").toObject().value("error").toString()})
        EXPECT_FALSE(readFile(log).contains(password.toUtf8())) << log.toStdString();
}

} // namespace

// Follows one release through three runs: the first does the work, the second shows the report on
// standard output for another release, the third repeats the first. The third relies on the
// history and the files that the first left, so the order of the runs is part of the test.
TEST_F(CommandLineTest, ApplyRunsTheWholeReleaseWithTheStoredSettings)
{
    TdsTestServer server;
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    storeLogin(server);
    const QString rel = work.filePath("Release 7.1");
    // The three files take three ways. A .sql script goes to the query tool, which splits it at
    // GO; a .ts script is sent by the program itself, one statement for each pair of angle
    // brackets, so two here; the .txt file is not run but still listed as skipped.
    writeFile(rel + "/ScriptUpdate/01_create.sql", "CREATE TABLE price (id INT, amount INT)\nGO\n"
                                                   "INSERT INTO price VALUES (1, 100)\nGO\n");
    writeFile(rel + "/ScriptUpdate/02_rows.ts",
              "<INSERT INTO price VALUES (2, 200)>\n<INSERT INTO price VALUES (3, 300)>\n");
    writeFile(rel + "/ScriptUpdate/03_notes.txt", "not a script");
    writeFile(rel + "/SystemFile/TILO.INI", "[new]");
    writeFile(rel + "/Report/Sales.rpt", "report");
    writeFile(store.file("TILO.INI"), "[old]");

    const Outcome r = run({"apply", "--release", rel, "--yes"});
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(rows(server, "store", "SELECT id, amount FROM price ORDER BY id"),
              (QStringList{"1|100", "2|200", "3|300"}));
    EXPECT_EQ(readFile(store.file("TILO.INI")), "[new]");
    EXPECT_EQ(readFile(store.file("Report/Sales.rpt")), "report");

    // The window's progress lines, on standard error and in the report.
    const QStringList expected{"Copying Report Files...", "Copying system file...",
                               "Updating Script File..[01_create.sql]", "Patching Completed."};
    // The exact list holds a line for 01_create.sql but none for 02_rows.ts, although both ran.
    // The steps of apply therefore do not tell which scripts ran; the script entries checked below
    // do.
    EXPECT_EQ(r.steps(), expected);
    for (const QString& line : expected)
        EXPECT_TRUE(r.err.contains(line)) << r;
    // Counted rather than searched for, because the last progress line and the summary have the
    // same text: printing both would give two and still pass a contains().
    EXPECT_EQ(r.err.count("Patching Completed."), 1) << r;
    EXPECT_EQ(r.report.value("summary").toString(), "Patching Completed.");

    const QJsonObject& rep = r.report;
    EXPECT_EQ(rep.value("version").toInt(), 1);
    EXPECT_EQ(rep.value("command").toString(), "apply");
    EXPECT_EQ(rep.value("exitCode").toInt(), 0);
    EXPECT_EQ(rep.value("outcome").toString(), "done");
    EXPECT_EQ(rep.value("applicationFolder").toString(), store.path());
    EXPECT_EQ(rep.value("release").toString(), rel);
    EXPECT_EQ(rep.value("connection").toObject().value("database").toString(), "store");
    EXPECT_TRUE(rep.value("errors").toArray().isEmpty());
    const QJsonArray scripts = r.scripts();
    // The report lists the text file as well, so the totals add up over all three entries: 2
    // succeeded, 0 failed and 1 skipped.
    ASSERT_EQ(scripts.size(), 3);
    EXPECT_EQ(scriptNamed(scripts, "01_create.sql").value("result").toString(), "ok");
    // The default of -1 matters: without it an entry that has no exit code would read as 0 and
    // pass for a success.
    EXPECT_EQ(scriptNamed(scripts, "01_create.sql").value("exitCode").toInt(-1), 0);
    EXPECT_EQ(scriptNamed(scripts, "02_rows.ts").value("statements").toInt(), 2);
    EXPECT_EQ(scriptNamed(scripts, "03_notes.txt").value("result").toString(), "skipped");
    EXPECT_EQ(r.totals().value("scripts").toInt(), 3);
    EXPECT_EQ(r.totals().value("succeeded").toInt(), 2);
    EXPECT_EQ(r.totals().value("failed").toInt(), 0);
    EXPECT_EQ(r.totals().value("skipped").toInt(), 1);

    // --json: the report on standard output, nothing else there.
    writeFile(work.filePath("rel2/ScriptUpdate/01_look.sql"), "SELECT COUNT(*) FROM price\nGO\n");
    // Started without run(), so that the report goes to standard output alone. The whole output is
    // parsed as one document: a single extra line would make the parsing fail, give an empty
    // object and turn the version into 0.
    const Outcome again = finish(start({"apply", "--release", work.filePath("rel2"), "--yes", "--json"}));
    EXPECT_EQ(again.exitCode, 0) << again;
    const QJsonObject fromStdout = QJsonDocument::fromJson(again.out.toUtf8()).object();
    EXPECT_EQ(fromStdout.value("version").toInt(), 1) << again;
    EXPECT_EQ(fromStdout.value("scripts").toArray().size(), 1);

    // The same release again: the database's history passes every applied script over, and says so.
    const Outcome twice = run({"apply", "--release", rel, "--yes"});
    // Repeating the release is a success, not an error. Nothing differs the second time, so the
    // report says "changed" is false even though the two lines about copying still appear. Three
    // entries are skipped: the two applied scripts and the text file.
    ASSERT_EQ(twice.exitCode, 0) << twice;
    EXPECT_EQ(twice.steps(), (QStringList{"Copying Report Files...", "Copying system file...",
                                          "Already applied [01_create.sql]", "Already applied [02_rows.ts]",
                                          "Patching Completed."}));
    EXPECT_EQ(rows(server, "store", "SELECT id, amount FROM price ORDER BY id"),
              (QStringList{"1|100", "2|200", "3|300"}));
    // r still holds the first run's report, since finish() read it into the outcome before it
    // removed the file. The pair of checks shows both values of "changed" for the same command
    // line.
    EXPECT_TRUE(r.report.value("changed").toBool());
    EXPECT_FALSE(twice.report.value("changed").toBool()) << twice;
    EXPECT_EQ(scriptNamed(twice.scripts(), "02_rows.ts").value("action").toString(), "not-run");
    EXPECT_EQ(scriptNamed(twice.scripts(), "02_rows.ts").value("result").toString(), "skipped");
    EXPECT_EQ(twice.totals().value("skipped").toInt(), 3);
}

// Two scripts fail in the two different ways, and the third must still run. A script given to the
// query tool fails with an exit code and the tool's messages; one the program sends itself fails
// with an error object. The checks below look for each in its own place.
TEST_F(CommandLineTest, FailingScriptsAreNamedAndTheRunGoesOn)
{
    TdsTestServer server;
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    storeLogin(server);
    const QString rel = work.filePath("rel");
    writeFile(rel + "/ScriptUpdate/01_bad.sql", "SELEC nothing\nGO\n");
    writeFile(rel + "/ScriptUpdate/02_missing.ts", "<INSERT INTO nowhere VALUES (1)>\n");
    writeFile(rel + "/ScriptUpdate/03_good.sql", "CREATE TABLE done_here (a INT)\nGO\n");

    const Outcome r = run({"apply", "--release", rel, "--yes"});
    ASSERT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.report.value("outcome").toString(), "failed");
    const QJsonObject bad = scriptNamed(r.scripts(), "01_bad.sql");
    EXPECT_EQ(bad.value("result").toString(), "failed");
    // An entry without an exit code reads as 0 through this default and fails the check, so a
    // failure reported without its code does not pass.
    EXPECT_NE(bad.value("exitCode").toInt(0), 0);
    // The server's own reason, as the tool printed it, travels with the script.
    const QJsonArray said = bad.value("messages").toArray();
    // Exactly one message is expected, with the server's number 102 and level 15 for the syntax
    // error kept as separate values. The good script's entry has no "messages" key at all, rather
    // than an empty list.
    ASSERT_EQ(said.size(), 1) << r;
    EXPECT_EQ(said[0].toObject().value("number").toInt(), 102);
    EXPECT_EQ(said[0].toObject().value("level").toInt(), 15);
    EXPECT_TRUE(said[0].toObject().value("message").toString().contains("Incorrect syntax")) << r;
    EXPECT_FALSE(scriptNamed(r.scripts(), "03_good.sql").contains("messages"));
    // The same script again, by the command for several databases, whose report nests the messages
    // one level deeper, under the database. It is run again although apply has already tried it: a
    // failed attempt in the history does not count as applied. The checks after this use r, the
    // outcome of the first run.
    const Outcome pass =
        run({"scripts", "--yes", "--database", "store", "--scripts", rel + "/ScriptUpdate/01_bad.sql"});
    EXPECT_EQ(pass.exitCode, 1) << pass;
    EXPECT_EQ(pass.report.value("databases")[0]["scripts"][0]["messages"][0]["number"].toInt(), 102) << pass;
    const QJsonObject missing = scriptNamed(r.scripts(), "02_missing.ts");
    EXPECT_EQ(missing.value("result").toString(), "failed");
    EXPECT_EQ(missing.value("error").toObject().value("number").toInt(), 208);
    EXPECT_EQ(scriptNamed(r.scripts(), "03_good.sql").value("result").toString(), "ok");
    EXPECT_EQ(r.totals().value("failed").toInt(), 2);
    EXPECT_TRUE(r.steps().contains("Script failed [01_bad.sql] (exit code 1)")) << r;
    // A run with failures still ends with the usual line, once; the failures follow it on a line
    // of their own. The line break in front of the count checks that it starts a line.
    EXPECT_EQ(r.err.count("Patching Completed."), 1) << r;
    EXPECT_TRUE(r.err.contains("\n2 script(s) failed")) << r;

    // Every error with its number and message, also in the day's error log.
    const QJsonArray errors = r.report.value("errors").toArray();
    // One error for two failed scripts: the import's error goes into the list and the error log,
    // while the query tool's failure is told by the script's own entry. A check that expected one
    // error for each failure would be wrong here.
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].toObject().value("routine").toString(), "EzInsertFile");
    EXPECT_EQ(errors[0].toObject().value("number").toInt(), 208);
    EXPECT_TRUE(errors[0].toObject().value("message").toString().contains("02_missing.ts"));
    const QString errorLog = r.report.value("logs").toObject().value("error").toString();
    EXPECT_TRUE(QString::fromUtf8(readFile(errorLog)).contains("Sub[EzInsertFile] Code[208]"));
    const QString runLog = r.report.value("logs").toObject().value("run").toString();
    EXPECT_TRUE(QString::fromUtf8(readFile(runLog)).contains("01_bad.sql"));
}

// The stored password is the right one, so the refusal shows that the environment variable takes
// its place. Status 3 means that no connection was made, and the empty store shows that connecting
// comes before copying: a refused login leaves the folder as it was.
TEST_F(CommandLineTest, AWrongPasswordCannotConnectAndNothingIsCopied)
{
    TdsTestServer server;
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    storeLogin(server);
    const QString rel = work.filePath("rel");
    writeFile(rel + "/SystemFile/TILO.INI", "[new]");

    const Outcome r =
        run({"apply", "--release", rel, "--yes"}, {{"PATCHUPDATE_PASSWORD", "not the password"}});
    EXPECT_EQ(r.exitCode, 3) << r;
    EXPECT_EQ(r.report.value("outcome").toString(), "not-connected");
    const QJsonArray errors = r.report.value("errors").toArray();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].toObject().value("number").toInt(), 18456);
    EXPECT_FALSE(QFileInfo::exists(store.file("TILO.INI")));
}

// Each row is refused with status 2 before any work. All rows share one store and one settings
// file, so none may leave anything behind: the rows that expect nothing to be stored would
// otherwise depend on those above them. The checks after the loop hold that rule.
TEST_F(CommandLineTest, BadArgumentsAndMissingConfirmationsChangeNothing)
{
    const QString rel = work.filePath("rel");
    writeFile(rel + "/SystemFile/TILO.INI", "[new]");
    writeFile(work.filePath("server/DRIVER.INI"), "[driver]");
    writeFile(work.filePath("a.sql"), "SELECT 1\n");

    struct Case
    {
        const char* what;
        QStringList args;
        QString message; // part of what standard error says
    };
    // The server "x" does not exist, so a row with it proves that the check comes before the
    // connection: had the program tried to connect first, the status would be 3 instead of 2.
    const Case cases[] = {
        {"no --yes",
         {"apply", "--release", rel, "--server", "x", "--database", "d", "--login", "l"},
         "apply asks \"Confirm to Execute ?\": give --yes to confirm; nothing was done"},
        {"terminal without --yes", {"terminal", "--from", work.filePath("server")}, "give --yes"},
        {"download without --yes", {"download", "--all"}, "asks \"Start Download \""},
        {"scripts without --yes",
         {"scripts", "--database", "store", "--scripts", work.filePath("a.sql")},
         "asks \"Start Execute Script ?\""},
        {"missing release",
         {"apply", "--release", work.filePath("gone"), "--yes"},
         "Patch Release Folder not found: " + work.filePath("gone")},
        {"no release", {"apply", "--yes"}, "--release DIR"},
        {"password flag",
         {"apply", "--release", rel, "--yes", "--password", "secret"},
         "passwords are never taken from the command line"},
        {"password flag with =",
         {"apply", "--release", rel, "--yes", "--password=secret"},
         "passwords are never taken from the command line"},
        {"nothing stored",
         {"apply", "--release", rel, "--yes"},
         "No SQL Server name: give --server or store it with the window (\"cServer\" in " +
             SettingsStore::filePath() + ")"},
        {"no stored password",
         {"apply", "--release", rel, "--yes", "--server", "x", "--database", "d", "--login", "l"},
         "No password: set PATCHUPDATE_PASSWORD"},
        {"unknown option", {"apply", "--release", rel, "--yes", "--force"}, "unknown option --force"},
        {"unknown command", {"aply"}, "unknown command aply"},
        {"history with nothing stored", {"history"}, "No SQL Server name: give --server"},
        {"history: marking without a release",
         {"history", "--mark-applied", "--yes"},
         "--mark-applied needs --release DIR"},
        {"history: a release without marking",
         {"history", "--release", rel},
         "only taken with --mark-applied"},
        {"history: marking without --yes",
         {"history", "--mark-applied", "--release", rel},
         "history asks \"Record as applied\": give --yes to confirm; nothing was done"},
        {"history: marking a missing release",
         {"history", "--mark-applied", "--yes", "--release", work.filePath("gone")},
         "Patch Release Folder not found: " + work.filePath("gone")},
        {"rerun of no script of the release",
         {"apply", "--release", rel, "--yes", "--rerun", "09_gone.sql"},
         "--rerun 09_gone.sql: no such script among the scripts to run"},
        {"rerun without a script", {"apply", "--release", rel, "--yes", "--rerun"}, "--rerun needs a value"},
        {"download neither", {"download", "--yes"}, "name the archives to download, or give --all"},
        {"bad overwrite",
         {"download", "--all", "--yes", "--overwrite=some"},
         "--overwrite takes all or none"},
        {"zip password variable unset",
         {"download", "--all", "--yes", "--zip-password-env", "PU_NOT_SET"},
         "the variable PU_NOT_SET is not set"},
        {"no FTP settings", {"download", "--all", "--yes"}, "PatchSetup.ini does not exist"},
        {"scripts without databases",
         {"scripts", "--yes", "--scripts", work.filePath("a.sql")},
         "--all-databases"},
        {"script not there",
         {"scripts", "--yes", "--database", "d", "--scripts", work.filePath("b.sql")},
         "Script file not found"},
    };
    // The trace names the row in each failure. The rows run without --report; the one after the
    // loop asks for it, to show that a refusal is written there too.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = finish(start(c.args));
        EXPECT_EQ(r.exitCode, 2) << r;
        EXPECT_TRUE(r.err.contains(c.message)) << r;
        // Checked for all rows, though just two hold the word: a refused password flag must not
        // have its value repeated in the message.
        EXPECT_FALSE(r.err.contains("secret"));
    }
    // The releases and folders given above do exist, so these files would be in the store if a
    // refused command had gone on to copy.
    EXPECT_FALSE(QFileInfo::exists(store.file("TILO.INI")));
    EXPECT_FALSE(QFileInfo::exists(store.file("DRIVER.INI")));
    EXPECT_FALSE(QFileInfo::exists(SettingsStore::filePath())) << "a refused command stores nothing";

    // The report says why, when one was asked for.
    const Outcome r = run({"apply", "--release", work.filePath("gone"), "--yes"});
    EXPECT_EQ(r.report.value("exitCode").toInt(), 2);
    EXPECT_EQ(r.report.value("outcome").toString(), "bad-arguments");
    EXPECT_TRUE(r.report.value("summary").toString().contains("Patch Release Folder not found"));

    // The help lists the exit statuses.
    const Outcome help = finish(start({"--help"}));
    EXPECT_EQ(help.exitCode, 0);
    // Parts of lines, so the wording after each status and the spacing around it can change
    // without touching this test; the status numbers and the options themselves cannot.
    for (const char* line : {"0  all done", "1  some scripts", "2  bad arguments", "3  could not connect",
                             "4  refused by a check", "history [--database D]",
                             "--mark-applied --release DIR", "[--rerun SCRIPT]"})
        EXPECT_TRUE(help.out.contains(line)) << help;
}

TEST_F(CommandLineTest, ASecondUpdateIsRefusedWhileTheFirstHoldsTheLock)
{
    TdsTestServer server;
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    storeLogin(server);
    const QString rel = work.filePath("rel");
    // The delay keeps the first run inside its script, holding the lock for three seconds. The
    // three refused runs below have to fit into that time, so a fourth would need a longer delay.
    writeFile(rel + "/ScriptUpdate/01_slow.sql",
              "WAITFOR DELAY '00:00:03'\nGO\nCREATE TABLE slow_done (a INT)\nGO\n");
    writeFile(work.filePath("server/DRIVER.INI"), "[driver]");

    QProcess* first = start({"apply", "--release", rel, "--yes"});
    ASSERT_TRUE(first->waitForStarted());
    const qint64 firstPid = first->processId();
    // The lock file names the holder once it holds it.
    QElapsedTimer waited;
    // Without this wait the second run could take the lock first, and the first would be the one
    // refused. If the process id does not appear within 20 seconds the loop ends and the checks
    // below report it.
    waited.start();
    while (readFile(UpdateLock::filePath(store.path())).trimmed() != QByteArray::number(firstPid) &&
           waited.elapsed() < 20000)
        QThread::msleep(20);

    // The refusal names the holder by its process id, which the test knows from the start of the
    // first run. Status 4 stands for a refusal by a check, apart from 2 for bad arguments and 3
    // for a failed connection.
    const Outcome second = run({"apply", "--release", rel, "--yes"});
    EXPECT_EQ(second.exitCode, 4) << second;
    EXPECT_TRUE(
        second.err.contains(QStringLiteral("Another update is running (process %1) !!").arg(firstPid)))
        << second;
    EXPECT_EQ(second.report.value("outcome").toString(), "refused");
    // A command that needs no database at all is held back by the same lock, because it writes
    // into the same folder. It is refused before it copies anything.
    const Outcome terminal = finish(start({"terminal", "--yes", "--from", work.filePath("server")}));
    EXPECT_EQ(terminal.exitCode, 4) << terminal;
    EXPECT_FALSE(QFileInfo::exists(store.file("DRIVER.INI")));
    // The multi-database pass takes the same lock inside its job.
    writeFile(work.filePath("more/01_more.sql"), "CREATE TABLE more_done (a INT)\nGO\n");
    const Outcome scripts = finish(
        start({"scripts", "--database", "store", "--scripts", work.filePath("more/01_more.sql"), "--yes"}));
    EXPECT_EQ(scripts.exitCode, 4) << scripts;
    EXPECT_TRUE(scripts.err.contains("Another update is running")) << scripts;

    // Also ends the lock: once finish() returns, the process is gone. The same terminal command
    // that was refused above must now succeed, which shows that the lock and not the command was
    // the reason.
    const Outcome done = finish(first);
    EXPECT_EQ(done.exitCode, 0) << done;
    // Let go at the end: the next update runs.
    const Outcome after = finish(start({"terminal", "--yes", "--from", work.filePath("server")}));
    EXPECT_EQ(after.exitCode, 0) << after;
    EXPECT_EQ(readFile(store.file("DRIVER.INI")), "[driver]");
}

// Watches the whole life of the run from outside. The password is one that no other setting
// contains, so a hit can come from this run alone, and it is handed over by the environment only,
// while server, database and login are given as flags.
TEST_F(CommandLineTest, ThePasswordIsInNoArgumentListReportOrLog)
{
    const QString password = QStringLiteral("Unseen_Pass7");
    TdsTestServer server(serverConfig(password));
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    const QString rel = work.filePath("rel");
    writeFile(rel + "/ScriptUpdate/01_slow.sql", "WAITFOR DELAY '00:00:02'\nGO\n");

    QProcess* p = start({"apply", "--release", rel, "--yes", "--server", server.instance(), "--database",
                         "store", "--login", "sa", "--report", reportPath()},
                        {{"PATCHUPDATE_PASSWORD", password}});
    ASSERT_TRUE(p->waitForStarted());
    // While it runs, no process of this machine has the password among its arguments.
    int processesSeen = 0;
    // Goes on until the process ends, so it also covers the query tool started in between. The
    // script's delay of two seconds keeps that tool alive over many rounds of about 50
    // milliseconds each.
    while (p->state() == QProcess::Running) {
        for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile cmdline("/proc/" + pid + "/cmdline");
            // A process may end between the listing of /proc and this open; that is normal and not
            // a failure.
            if (!cmdline.open(QIODevice::ReadOnly))
                continue;
            QByteArray args = cmdline.readAll();
            // Counts the rounds in which the program or the tool was really seen. Without the
            // check for more than zero after the loop, a search that found neither process would
            // pass without having looked at anything.
            if (args.contains("OSQL") || args.contains("patchupdate"))
                ++processesSeen;
            // The arguments in /proc are separated by null bytes. The search works on the raw
            // bytes; for the message the nulls become spaces, since printing as a C string would
            // stop after the first argument.
            ASSERT_FALSE(args.contains(password.toUtf8())) << args.replace('\0', ' ').constData();
        }
        // Paces the loop and also keeps it finite: QProcess notices the end of the process while
        // it waits, and state() changes only then.
        p->waitForFinished(50);
    }
    const Outcome r = finish(p);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_GT(processesSeen, 0);
    expectPasswordNowhere(r, password);
    // The command stores nothing of its own.
    EXPECT_FALSE(QFileInfo::exists(SettingsStore::filePath()));
}

TEST_F(CommandLineTest, ASecondFolderOnTheSameDatabaseChangesNothingThere)
{
    // Two stores sharing one server, each its own application folder: the folder lock does not
    // see the other, the database's lock does.
    TdsTestServer server(serverConfig(TdsTestServer::defaultPassword(), {"store", "north"}));
    // Both programs read the same settings store, so a single storeLogin() gives the second folder
    // the same server and database as the first.
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    storeLogin(server);
    QTemporaryDir other;
    ASSERT_TRUE(QFile::copy(QStringLiteral(PU_BIN_DIR "/patchupdate"), other.filePath("patchupdate")));
    ASSERT_TRUE(linkQueryTool(other.path()));
    const QString rel = work.filePath("rel");
    // The delay is five seconds here, since two runs of the other folder must be refused while the
    // first is still in its script: the apply and the pass over two databases.
    writeFile(rel + "/ScriptUpdate/01_slow.sql",
              "WAITFOR DELAY '00:00:05'\nGO\nCREATE TABLE t (a INT)\nGO\n");
    writeFile(rel + "/ScriptUpdate/02_rows.ts", "<INSERT INTO t VALUES (1)>\n");
    writeFile(rel + "/SystemFile/TILO.INI", "[new]");
    writeFile(work.filePath("more.ts"), "<CREATE TABLE more_rows (a INT)>\n");

    QProcess* first = start({"apply", "--release", rel, "--yes"});
    ASSERT_TRUE(first->waitForStarted());
    QElapsedTimer waited;
    waited.start();
    // Waits for the script to reach the server instead of for the lock file: by then the first run
    // is past its preparations and holds the lock on the database, which is the one under test.
    while (!server.batches().join(u'\n').contains("WAITFOR") && waited.elapsed() < 20000)
        QThread::msleep(20);

    // Runs the other folder's copy to its end and returns status, errors and report. It has a
    // report file of its own, other.json, and uses its process locally, so nothing has to be
    // handed to finish().
    const auto inOther = [&](const QStringList& args) {
        QProcess p;
        p.setWorkingDirectory(work.path());
        p.start(other.filePath("patchupdate"), args + QStringList{"--report", work.filePath("other.json")});
        EXPECT_TRUE(p.waitForFinished(60000));
        Outcome r;
        r.exitCode = p.exitCode();
        r.err = QString::fromUtf8(p.readAllStandardError());
        r.report = QJsonDocument::fromJson(readFile(work.filePath("other.json"))).object();
        return r;
    };
    // The message names the database, where the folder lock names a process: this shows which of
    // the two locks refused. The folder lock was free, as the other folder has its own.
    const Outcome second = inOther({"apply", "--release", rel, "--yes"});
    EXPECT_EQ(second.exitCode, 4) << second;
    EXPECT_TRUE(second.err.contains("Another update is running on database store")) << second;
    EXPECT_EQ(second.report.value("outcome").toString(), "refused");
    EXPECT_FALSE(QFileInfo::exists(other.filePath("TILO.INI")))
        << "nothing copied before the database said no";
    // The multi-database run: the busy database is that database's failure, the next one runs.
    const Outcome pass = inOther({"scripts", "--yes", "--database", "store", "--database", "north",
                                  "--scripts", work.filePath("more.ts")});
    // Status 4 although north was updated: one locked database is enough to decide the status of
    // the pass. The result of each database has to be read from its own entry.
    EXPECT_EQ(pass.exitCode, 4) << pass;
    const QJsonArray dbs = pass.report.value("databases").toArray();
    ASSERT_EQ(dbs.size(), 2) << pass;
    EXPECT_EQ(dbs[0].toObject().value("result").toString(), "locked");
    EXPECT_EQ(dbs[0].toObject().value("error").toString(), "Another update is running on database store");
    // The grid has a row for each database and in it a cell for each script. The script never
    // started on the locked database, yet its cell is filled with the database's state.
    EXPECT_EQ(pass.report.value("grid")
                  .toArray()[0]
                  .toObject()
                  .value("cells")
                  .toObject()
                  .value("more.ts")
                  .toString(),
              "locked");
    EXPECT_EQ(dbs[1].toObject().value("result").toString(), "ok") << pass;
    EXPECT_TRUE(pass.report.value("summary").toString().contains("1 database was in use by another update."))
        << pass;

    const Outcome done = finish(first);
    EXPECT_EQ(done.exitCode, 0) << done;
    // Each script ran once, by the first run only.
    EXPECT_EQ(rows(server, "store", "SELECT a FROM t ORDER BY a"), QStringList{"1"});
    EXPECT_EQ(rows(server, "store", "SELECT Script, Result FROM PatchReleaseHistory ORDER BY Id"),
              (QStringList{"01_slow.sql|ok", "02_rows.ts|ok"}));
    // Once it is done, the other folder's run goes through.
    const Outcome after =
        inOther({"scripts", "--yes", "--database", "store", "--scripts", work.filePath("more.ts")});
    EXPECT_EQ(after.exitCode, 0) << after;
    // "0" is the number of rows in a table that exists. The refused pass did not create it on this
    // database, so it comes from this last run.
    EXPECT_EQ(rows(server, "store", "SELECT COUNT(*) FROM more_rows"), QStringList{"0"});
}

// Two kinds of loss in one test. First a single cut, after which the server takes connections
// again; then a cut after which it refuses logins. The first lets the run go on, the second leaves
// nothing to go on with, and the report tells the two apart.
TEST_F(CommandLineTest, ALostConnectionFailsWhatItTouchedAndTheRunGoesOn)
{
    // The import's connection is cut at its second statement, once: the run connects again and goes on.
    TdsTestServer server(serverConfig(TdsTestServer::defaultPassword(), {"store"},
                                      QJsonObject{{"drop_on_text", QJsonObject{{"text", "VALUES (2)"}}}}));
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    storeLogin(server);
    const QString rel = work.filePath("rel");
    writeFile(rel + "/ScriptUpdate/01_make.sql", "CREATE TABLE t (a INT)\nGO\n");
    writeFile(rel + "/ScriptUpdate/02_rows.ts", "<INSERT INTO t VALUES (1)>\n<INSERT INTO t VALUES (2)>\n");
    writeFile(rel + "/ScriptUpdate/03_more.ts", "<INSERT INTO t VALUES (3)>\n");
    writeFile(rel + "/ScriptUpdate/04_last.sql", "INSERT INTO t VALUES (4)\nGO\n");

    const Outcome cut = run({"apply", "--release", rel, "--yes"});
    EXPECT_EQ(cut.exitCode, 1) << cut;
    // Value 2 is the statement at which the connection was cut. The 1 before it was already in, as
    // no transaction was asked for, and 3 and 4 come from scripts that ran over a new connection.
    EXPECT_EQ(rows(server, "store", "SELECT a FROM t ORDER BY a"), (QStringList{"1", "3", "4"}));
    EXPECT_EQ(scriptNamed(cut.scripts(), "02_rows.ts").value("result").toString(), "failed");
    EXPECT_EQ(scriptNamed(cut.scripts(), "03_more.ts").value("result").toString(), "ok");
    EXPECT_EQ(scriptNamed(cut.scripts(), "04_last.sql").value("result").toString(), "ok");
    // Whether the statement in flight went through is not known: the import stays interrupted.
    EXPECT_EQ(rows(server, "store", "SELECT Script, Result FROM PatchReleaseHistory ORDER BY Id"),
              (QStringList{"01_make.sql|ok", "02_rows.ts|started", "03_more.ts|ok", "04_last.sql|ok"}));
    // The next run does not run it again by itself, and says the release is not complete.
    const Outcome next = run({"apply", "--release", rel, "--yes"});
    // The three applied scripts are passed over and the interrupted one is left alone, so the
    // table keeps its three rows. The status is still 1 with the outcome "incomplete": a run that
    // fails at nothing is no success while a script's state is unknown.
    EXPECT_EQ(next.exitCode, 1) << next;
    EXPECT_EQ(next.report.value("outcome").toString(), "incomplete");
    EXPECT_EQ(scriptNamed(next.scripts(), "02_rows.ts").value("result").toString(), "interrupted");
    EXPECT_EQ(rows(server, "store", "SELECT COUNT(*) FROM t"), QStringList{"3"});

    // The server goes away while a query-tool script runs and takes no login after: the script's
    // result cannot be recorded (it stays interrupted), the rest is reported not run, nothing hangs.
    ASSERT_TRUE(server.reconfigure(serverConfig(
        TdsTestServer::defaultPassword(), {"store"},
        QJsonObject{
            {"drop_on_text", QJsonObject{{"text", "GONE"}, {"all", true}, {"then_refuse_logins", true}}}})));
    const QString rel2 = work.filePath("rel2");
    // The row 10 goes in with the first batch; the text that triggers the cut stands in the
    // second. So the script did some work before the connection went, which is why its state must
    // not be taken for untouched.
    writeFile(rel2 + "/ScriptUpdate/01_slow.sql", "INSERT INTO t VALUES (10)\nGO\nSELECT 'GONE'\nGO\n");
    writeFile(rel2 + "/ScriptUpdate/02_after.ts", "<INSERT INTO t VALUES (11)>\n");
    writeFile(rel2 + "/ScriptUpdate/03_after.sql", "INSERT INTO t VALUES (12)\nGO\n");
    const Outcome gone = run({"apply", "--release", rel2, "--yes"});
    EXPECT_EQ(gone.exitCode, 1) << gone;
    EXPECT_EQ(gone.report.value("outcome").toString(), "failed");
    // The report and the database differ here on purpose of the rules: the run knows that the
    // script failed and says so, while the history still holds "started", because there was no
    // connection left to write the result over.
    EXPECT_EQ(scriptNamed(gone.scripts(), "01_slow.sql").value("result").toString(), "failed");
    EXPECT_EQ(scriptNamed(gone.scripts(), "02_after.ts").value("result").toString(), "not-run");
    EXPECT_EQ(scriptNamed(gone.scripts(), "03_after.sql").value("result").toString(), "not-run");
    // Scripts that were never sent are told apart from failed ones, with the reason in the line.
    // Both kinds count: the .ts that the program sends itself and the .sql for the query tool give
    // the total of 2 below.
    EXPECT_TRUE(gone.steps().contains("Not run [02_after.ts]: the connection to the database was lost"))
        << gone;
    EXPECT_TRUE(gone.err.contains("2 script(s) not run: the connection to the database was lost.")) << gone;
    EXPECT_EQ(
        rows(server, "store", "SELECT Script, Result FROM PatchReleaseHistory WHERE Script = '01_slow.sql'"),
        QStringList{"01_slow.sql|started"});
}

TEST_F(CommandLineTest, TheMultiDatabaseRunGoesOnAfterALostConnection)
{
    // The fault works once, at the first statement that contains "VALUES (2)". The databases run
    // in the order given, so north is hit and south is not.
    TdsTestServer server(serverConfig(TdsTestServer::defaultPassword(), {"north", "south"},
                                      QJsonObject{{"drop_on_text", QJsonObject{{"text", "VALUES (2)"}}}}));
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    storeLogin(server);
    writeFile(work.filePath("s/01_make.sql"), "CREATE TABLE t (a INT)\nGO\n");
    writeFile(work.filePath("s/02_rows.ts"), "<INSERT INTO t VALUES (1)>\n<INSERT INTO t VALUES (2)>\n");
    writeFile(work.filePath("s/03_more.ts"), "<INSERT INTO t VALUES (3)>\n");
    const Outcome r =
        run({"scripts", "--yes", "--database", "north", "--database", "south", "--scripts",
             work.filePath("s/01_make.sql"), work.filePath("s/02_rows.ts"), work.filePath("s/03_more.ts")});
    EXPECT_EQ(r.exitCode, 1) << r;
    // North loses just the statement in flight: 1 was sent before the cut and 3 comes from the
    // next script over a new connection. South has all three rows, so the cut in one database does
    // not reach the next.
    EXPECT_EQ(rows(server, "north", "SELECT a FROM t ORDER BY a"), (QStringList{"1", "3"}));
    EXPECT_EQ(rows(server, "south", "SELECT a FROM t ORDER BY a"), (QStringList{"1", "2", "3"}));
    const QJsonArray dbs = r.report.value("databases").toArray();
    ASSERT_EQ(dbs.size(), 2);
    EXPECT_EQ(dbs[0].toObject().value("result").toString(), "failed");
    EXPECT_EQ(dbs[1].toObject().value("result").toString(), "ok");
    EXPECT_TRUE(r.report.value("summary").toString().startsWith("Patching Completed.\n1 script failed."))
        << r;
    EXPECT_TRUE(r.report.value("errors").toArray().size() == 1) << r;
}

// The same release is stopped three times, once for each signal, and then run normally. The later
// rounds depend on what the earlier ones left in the history, so the rounds are not independent of
// each other.
TEST_F(CommandLineTest, ASignalStopsTheToolRecordsTheStopWritesTheReportAndLetsGo)
{
    TdsTestServer server;
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    storeLogin(server);
    const QString rel = work.filePath("rel");
    writeFile(rel + "/ScriptUpdate/01_slow.sql",
              "WAITFOR DELAY '00:00:30'\nGO\nCREATE TABLE slow_done (a INT)\nGO\n");
    writeFile(rel + "/ScriptUpdate/02_after.ts", "<CREATE TABLE after_done (a INT)>\n");

    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        QProcess* p =
            start({"apply", "--release", rel, "--yes", "--rerun", "01_slow.sql", "--report", reportPath()});
        ASSERT_TRUE(p->waitForStarted());
        // Marks where this round begins in the server's journal. Searching all batches would find
        // the WAITFOR of an earlier round at once and send the signal before the tool had started
        // its script.
        const qsizetype before = server.journal("batch").size();
        QElapsedTimer waited;
        waited.start();
        while (!server.batches().mid(before).join(u'\n').contains("WAITFOR") && waited.elapsed() < 20000)
            QThread::msleep(20);
        ASSERT_EQ(::kill(pid_t(p->processId()), signal), 0);
        waited.restart();
        const Outcome r = finish(p);
        // The script asks for a delay of 30 seconds. An end within 15 means that the tool was
        // ended with the run; a program that waited for the tool would need twice as long.
        EXPECT_LT(waited.elapsed(), 15000) << "the tool was stopped, not waited for";
        // The usual shell convention: 143 for SIGTERM (15), 130 for SIGINT (2) and 129 for SIGHUP
        // (1). The program has to catch the signal and exit by itself, since a process killed by
        // it would read as -1 here.
        EXPECT_EQ(r.exitCode, 128 + signal) << r;
        EXPECT_EQ(r.report.value("outcome").toString(), "stopped") << r;
        EXPECT_EQ(r.report.value("stoppedIn").toString(), "01_slow.sql");
        EXPECT_EQ(scriptNamed(r.scripts(), "01_slow.sql").value("result").toString(), "stopped");
        EXPECT_EQ(scriptNamed(r.scripts(), "02_after.ts").value("result").toString(), "not-run");
        EXPECT_FALSE(QFileInfo::exists(store.file("TmExe.bat")));
        // The server notices a closed connection a moment after the client is gone, so this waits
        // for the count to reach zero instead of reading it once.
        EXPECT_TRUE(server.waitForLiveConnections(0)) << "the tool and the run's connection are gone";
        EXPECT_EQ(rows(server, "store", "SELECT Result FROM PatchReleaseHistory ORDER BY Id DESC LIMIT 1"),
                  QStringList{"stopped"});
    }
    // Neither table exists after three rounds: the delay was cut off before the batch that creates
    // the first, and the second script was not started in any of them.
    EXPECT_TRUE(
        rows(server, "store", "SELECT name FROM sqlite_master WHERE name IN ('slow_done', 'after_done')")
            .isEmpty());
    // The locks are let go; the stopped script reads as interrupted and is not run by itself.
    const Outcome next = run({"apply", "--release", rel, "--yes"});
    // Just the stopped script is held back. The one after it had not been started, so it has
    // nothing unknown about it and runs now; the run as a whole is still incomplete.
    EXPECT_EQ(next.exitCode, 1) << next;
    EXPECT_EQ(next.report.value("outcome").toString(), "incomplete");
    EXPECT_EQ(scriptNamed(next.scripts(), "01_slow.sql").value("result").toString(), "interrupted");
    EXPECT_EQ(scriptNamed(next.scripts(), "02_after.ts").value("result").toString(), "ok");
}

TEST_F(CommandLineTest, ScriptTransactionRunsEachScriptAllOrNothing)
{
    // The unique column makes the second insert of the same value fail, which gives a script whose
    // first half succeeds and whose second half does not.
    TdsTestServer server(R"({"databases": [{"name": "store", "setup": "CREATE TABLE t (a INT UNIQUE);"}]})");
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    storeLogin(server);
    const QString rel = work.filePath("rel");
    // One failing script of each kind, because they are sent in different ways: the first by the
    // query tool in two batches, where a transaction has to span the GO, the second by the program
    // statement by statement.
    writeFile(rel + "/ScriptUpdate/01_half.sql",
              "INSERT INTO t VALUES (1)\nGO\nINSERT INTO t VALUES (1)\nGO\n");
    writeFile(rel + "/ScriptUpdate/02_half.ts",
              "<INSERT INTO t VALUES (2)>\n<INSERT INTO nowhere VALUES (1)>\n");
    const Outcome r = run({"apply", "--release", rel, "--yes", "--script-transaction"});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_TRUE(rows(server, "store", "SELECT a FROM t").isEmpty()) << "nothing of either stayed";
    EXPECT_EQ(scriptNamed(r.scripts(), "01_half.sql").value("result").toString(), "rolledback");
    EXPECT_EQ(scriptNamed(r.scripts(), "02_half.ts").value("result").toString(), "rolledback");
    // The history keeps the attempt as "rolledback", a result of its own. Since nothing of the
    // script stayed, it can run again without --rerun, unlike a script recorded as started or
    // stopped.
    EXPECT_EQ(rows(server, "store", "SELECT Script, Result FROM PatchReleaseHistory ORDER BY Id"),
              (QStringList{"01_half.sql|rolledback", "02_half.ts|rolledback"}));
    // Mended, both run again by themselves; without the option a failure keeps what went before.
    writeFile(rel + "/ScriptUpdate/01_half.sql", "INSERT INTO t VALUES (1)\nGO\n");
    writeFile(rel + "/ScriptUpdate/02_half.ts", "<INSERT INTO t VALUES (2)>\n<INSERT INTO t VALUES (2)>\n");
    const Outcome plain = run({"apply", "--release", rel, "--yes"});
    EXPECT_EQ(plain.exitCode, 1) << plain;
    // Without the option the first insert of 02_half.ts stays although the second one fails: 1
    // comes from the mended first script and 2 from the half that went through. With
    // --script-transaction the table would hold 1 alone.
    EXPECT_EQ(rows(server, "store", "SELECT a FROM t ORDER BY a"), (QStringList{"1", "2"}));
}

TEST_F(CommandLineTest, TheWindowProgramEndsOnTermAndHangupWith128PlusTheSignal)
{
    // The window module lies beside the program, as in a store.
    ASSERT_TRUE(QFile::link(QStringLiteral(PU_BIN_DIR "/patchupdate-windows.so"),
                            store.file("patchupdate-windows.so")));
    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("QT_QPA_PLATFORM", "offscreen");
        p.setProcessEnvironment(e);
        p.start(program(), QStringList{});
        ASSERT_TRUE(p.waitForStarted());
        QThread::msleep(700); // its window is up and its handlers are in place
        ASSERT_EQ(p.state(), QProcess::Running) << p.readAllStandardError().toStdString();
        ASSERT_EQ(::kill(pid_t(p.processId()), signal), 0);
        ASSERT_TRUE(p.waitForFinished(5000));
        // A signal's default action would end the process as crashed. A normal exit with 128 plus
        // the number shows that the window program handled the signal and left its event loop in
        // order.
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 128 + signal);
    }
}

TEST_F(CommandLineTest, ACommandLoadsNoDisplayLibraryAndTheWindowNeedsItsModule)
{
    // The loader names every library it maps.
    const Outcome version = run({"--version"}, {{"LD_DEBUG", "files"}});
    ASSERT_EQ(version.exitCode, 0) << version;
    // LD_DEBUG makes the loader write each file it opens to standard error. Finding the core
    // library first proves that this trace is really there; without it the three searches below
    // would pass on an empty text.
    EXPECT_TRUE(version.err.contains("libQt6Core")) << version;
    for (const char* library : {"libQt6Widgets", "libQt6Gui", "patchupdate-windows"})
        EXPECT_FALSE(version.err.contains(QLatin1String(library))) << library;

    // Without its module the window program says what is missing, and no command needs it.
    const Outcome window = finish(start({}, {{"QT_QPA_PLATFORM", "offscreen"}}));
    // The constructor puts just the program and the query tool into the store, so the module is
    // absent here unless a test links it in. The message must name the full path where it is
    // expected.
    EXPECT_EQ(window.exitCode, 1) << window;
    EXPECT_TRUE(window.err.contains("the window cannot be opened: " + store.file("patchupdate-windows.so")))
        << window;
}

TEST_F(CommandLineTest, ScriptsRunOnEachNamedDatabase)
{
    // The second database has a comma in its name: it must stay one database, so --database is
    // repeated for each name and its value is not split.
    TdsTestServer server(R"({"logins": [{"name": "sa", "password": "Tilo_Test1"}],
                            "databases": [{"name": "north"}, {"name": "south,east"}]})");
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    storeLogin(server);
    writeFile(work.filePath("s/01_make.sql"), "CREATE TABLE made (a INT)\nGO\n");
    writeFile(work.filePath("t/02_fill.ts"), "<INSERT INTO made VALUES (7)>\n");
    const QStringList scripts{"--scripts", work.filePath("s/01_make.sql"), work.filePath("t/02_fill.ts")};

    const Outcome r =
        run(QStringList{"scripts", "--yes", "--database", "north", "--database", "south,east"} + scripts);
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(rows(server, "north", "SELECT a FROM made"), QStringList{"7"});
    EXPECT_EQ(rows(server, "south,east", "SELECT a FROM made"), QStringList{"7"});
    // One database is finished before the next is opened, and the scripts keep the order of the
    // command line. Here the .ts script has a line too, unlike in apply. Two scripts on two
    // databases give the total of 4 below.
    EXPECT_EQ(r.steps(),
              (QStringList{"Open Database : north", "Updating Script File..[01_make.sql]",
                           "Updating Script File..[02_fill.ts]", "Open Database : south,east",
                           "Updating Script File..[01_make.sql]", "Updating Script File..[02_fill.ts]"}));
    const QJsonArray dbs = r.report.value("databases").toArray();
    ASSERT_EQ(dbs.size(), 2);
    EXPECT_EQ(dbs[1].toObject().value("name").toString(), "south,east");
    EXPECT_EQ(dbs[1].toObject().value("scripts").toArray().size(), 2);
    EXPECT_EQ(r.totals().value("scripts").toInt(), 4);

    // A database that cannot be opened is named; when none opens, the pass could not connect.
    const Outcome partly =
        run(QStringList{"scripts", "--yes", "--database", "gone", "--database", "north"} + scripts);
    // One database out of two could be opened, so the run has partly failed and ends with 1. With
    // the unknown database alone nothing was reached, and the status is 3, as for a login that
    // fails.
    EXPECT_EQ(partly.exitCode, 1) << partly;
    EXPECT_EQ(partly.report.value("databases").toArray()[0].toObject().value("result").toString(),
              "not-opened");
    EXPECT_EQ(partly.totals().value("unopened").toInt(), 1);
    const Outcome none = run(QStringList{"scripts", "--yes", "--database", "gone"} + scripts);
    EXPECT_EQ(none.exitCode, 3) << none;

    // Every user database of the instance.
    const Outcome all =
        run(QStringList{"scripts", "--yes", "--all-databases", "--scripts", work.filePath("t/02_fill.ts")});
    // The table still has its single row 7 afterwards. Both databases took the script in the first
    // run, each with a history of its own, so this pass opens both and runs nothing.
    EXPECT_EQ(all.exitCode, 0) << all;
    EXPECT_EQ(all.totals().value("databases").toInt(), 2);
    // Each database's history keeps a script applied once from running again.
    EXPECT_EQ(rows(server, "north", "SELECT a FROM made"), QStringList{"7"});
    const QJsonObject fill =
        all.report.value("databases").toArray()[0].toObject().value("scripts").toArray()[0].toObject();
    EXPECT_EQ(fill.value("result").toString(), "skipped");
    EXPECT_TRUE(fill.value("history").toString().startsWith("already applied on "))
        << fill.value("history").toString().toStdString();
    EXPECT_EQ(all.report.value("grid")
                  .toArray()[0]
                  .toObject()
                  .value("cells")
                  .toObject()
                  .value("02_fill.ts")
                  .toString(),
              "skipped");
    // No release is named for this command; the report gives the name of the folder the script
    // lies in, here "t" for t/02_fill.ts.
    EXPECT_EQ(all.report.value("release").toString(), "t");
}

// ---- the history of applied scripts ----

namespace {

// Turns each history entry of the report into one text, such as "02_rows.ts ok Release 7.1", so a
// whole history can be compared in a single check, its order included. It reads the top-level
// "history", which holds the rows; the one under "totals" holds the counts.
QStringList historyLines(const Outcome& r)
{
    QStringList out;
    for (const QJsonValue& v : r.report.value("history").toArray()) {
        const QJsonObject row = v.toObject();
        out.append(row.value("script").toString() + u' ' + row.value("result").toString() + u' ' +
                   row.value("release").toString());
    }
    return out;
}

} // namespace

TEST_F(CommandLineTest, HistoryListsEachAttemptAndASecondApplyRunsNothingAgain)
{
    TdsTestServer server(serverConfig(TdsTestServer::defaultPassword(), {"store", "north"}));
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    storeLogin(server);
    const QString rel = work.filePath("Release 7.1");
    writeFile(rel + "/ScriptUpdate/01_create.sql",
              "CREATE TABLE price (id INT)\nGO\nINSERT INTO price VALUES (1)\nGO\n");
    writeFile(rel + "/ScriptUpdate/02_rows.ts", "<INSERT INTO price VALUES (2)>\n");
    writeFile(rel + "/ScriptUpdate/03_bad.sql", "SELEC nothing\nGO\n");

    // A database without the table yet has an empty history.
    const Outcome empty = run({"history"});
    // Reading a history that was never begun is a success with no rows, not an error, so a script
    // that calls this command needs no special case for a new database.
    ASSERT_EQ(empty.exitCode, 0) << empty;
    EXPECT_TRUE(empty.err.contains("History of store: 0 row(s)")) << empty;
    EXPECT_TRUE(empty.report.value("history").toArray().isEmpty());

    // The status is 1 because of 03_bad.sql, which is wanted: the listing below needs an attempt
    // that failed next to two that went well.
    ASSERT_EQ(run({"apply", "--release", rel, "--yes"}).exitCode, 1);
    const Outcome listed = run({"history"});
    ASSERT_EQ(listed.exitCode, 0) << listed;
    EXPECT_EQ(historyLines(listed), (QStringList{"01_create.sql ok Release 7.1", "02_rows.ts ok Release 7.1",
                                                 "03_bad.sql failed Release 7.1"}));
    const QJsonObject bad = listed.report.value("history").toArray()[2].toObject();
    EXPECT_EQ(bad.value("code").toInt(), 1);
    // The hash is written in hexadecimal: 256 bits at four bits a digit make 64 characters. It
    // ties the entry to the content of the script and not to its name alone.
    EXPECT_EQ(bad.value("sha256").toString().size(), 64);
    EXPECT_FALSE(bad.value("started").toString().isEmpty());
    EXPECT_TRUE(listed.err.contains("History of store: 3 row(s)")) << listed;
    // The rows are a listing: on standard output, for grep; with --json the report owns it alone.
    EXPECT_TRUE(listed.out.contains("ok  01_create.sql  (Release 7.1)")) << listed;
    EXPECT_TRUE(listed.out.contains("failed  03_bad.sql  (Release 7.1) code 1")) << listed;
    EXPECT_FALSE(listed.err.contains("01_create.sql")) << listed;
    const Outcome json = finish(start({"history", "--json"}));
    EXPECT_EQ(json.exitCode, 0) << json;
    EXPECT_EQ(QJsonDocument::fromJson(json.out.toUtf8()).object().value("history").toArray().size(), 3)
        << json;
    const QJsonObject totals = listed.totals().value("history").toObject();
    EXPECT_EQ(totals.value("rows").toInt(), 3);
    EXPECT_EQ(totals.value("ok").toInt(), 2);
    EXPECT_EQ(totals.value("failed").toInt(), 1);

    // The second apply: what succeeded is passed over with its line, the failed script runs again.
    const Outcome again = run({"apply", "--release", rel, "--yes"});
    EXPECT_EQ(again.exitCode, 1) << again;
    // The first two scripts were passed over. Had 02_rows.ts been run again the list would hold 2
    // twice, as the id column is not unique.
    EXPECT_EQ(rows(server, "store", "SELECT id FROM price ORDER BY id"), (QStringList{"1", "2"}));
    EXPECT_TRUE(again.steps().contains("Already applied [01_create.sql]")) << again;
    EXPECT_TRUE(again.steps().contains("Already applied [02_rows.ts]")) << again;
    EXPECT_EQ(scriptNamed(again.scripts(), "01_create.sql").value("result").toString(), "skipped");
    EXPECT_EQ(scriptNamed(again.scripts(), "03_bad.sql").value("result").toString(), "failed");

    // Another database by its flag: none of this history is there.
    const Outcome other = run({"history", "--database", "north"});
    // Each database keeps its own history, so the same store shows nothing for north. The flag
    // replaces the stored database name for this run, while server and login still come from the
    // settings.
    EXPECT_EQ(other.exitCode, 0) << other;
    EXPECT_EQ(other.report.value("connection").toObject().value("database").toString(), "north");
    EXPECT_TRUE(other.report.value("history").toArray().isEmpty());
}

// Marking writes the history without touching the data, for a database that already has a release.
// Two refusals come first, the history switched off and a login without the right to create the
// table; both conditions are lifted again before the marking that must succeed.
TEST_F(CommandLineTest, MarkAppliedRecordsEveryScriptWithoutRunningItAndApplyThenRunsNothing)
{
    const QString password = QStringLiteral("Hidden_Pass9");
    TdsTestServer server(serverConfig(password));
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    const QString rel = work.filePath("Release 6.9");
    writeFile(rel + "/ScriptUpdate/01_create.sql", "CREATE TABLE price (id INT)\nGO\n");
    writeFile(rel + "/ScriptUpdate/02_rows.ts", "<INSERT INTO price VALUES (2)>\n");
    writeFile(rel + "/ScriptUpdate/03_notes.txt", "not a script");
    const QStringList connection{"--server", server.instance(), "--database", "store", "--login", "sa"};
    const QMap<QString, QString> env{{"PATCHUPDATE_PASSWORD", password}};

    // The store keeps no history: nothing to record into.
    SettingsStore::write("KeepHistory", "0");
    const Outcome off =
        run(QStringList{"history", "--mark-applied", "--yes", "--release", rel} + connection, env);
    // A setting that rules the command out counts as a bad call and gives 2, while the denied
    // table below is found out at the server and gives 1.
    EXPECT_EQ(off.exitCode, 2) << off;
    EXPECT_TRUE(off.err.contains("\"KeepHistory\" is 0")) << off;
    SettingsStore::write("KeepHistory", "1");

    // A login that may not create the table records nothing, and says so.
    ASSERT_TRUE(server.reconfigure(serverConfig(password, {"store"}, {{"deny_create_table", true}})));
    const Outcome denied =
        run(QStringList{"history", "--mark-applied", "--yes", "--release", rel} + connection, env);
    EXPECT_EQ(denied.exitCode, 1) << denied;
    EXPECT_TRUE(
        denied.steps().contains("No history kept: CREATE TABLE permission denied in database 'store'."))
        << denied;
    // The scripts appear as skipped and the count of recorded ones is 0, so a caller that reads
    // the report alone does not take the marking for done.
    EXPECT_EQ(scriptNamed(denied.scripts(), "01_create.sql").value("result").toString(), "skipped");
    EXPECT_EQ(denied.totals().value("recorded").toInt(), 0);
    // A config without faults, so that creating tables is allowed again from here on.
    ASSERT_TRUE(server.reconfigure(serverConfig(password)));

    const Outcome marked =
        run(QStringList{"history", "--mark-applied", "--yes", "--release", rel} + connection, env);
    ASSERT_EQ(marked.exitCode, 0) << marked;
    EXPECT_EQ(marked.steps(),
              (QStringList{"Recorded as applied [01_create.sql]", "Recorded as applied [02_rows.ts]"}));
    EXPECT_EQ(scriptNamed(marked.scripts(), "01_create.sql").value("result").toString(), "recorded");
    EXPECT_EQ(scriptNamed(marked.scripts(), "03_notes.txt").value("result").toString(), "skipped");
    // Two of the three files: the text file is listed as skipped and never gets a history row,
    // just as apply does not run it.
    EXPECT_EQ(marked.totals().value("recorded").toInt(), 2);
    EXPECT_EQ(marked.totals().value("failed").toInt(), 0);
    EXPECT_TRUE(marked.err.contains("2 script(s) recorded as applied")) << marked;
    EXPECT_EQ(historyLines(marked),
              (QStringList{"01_create.sql ok Release 6.9", "02_rows.ts ok Release 6.9"}));
    QString error;
    // The table would exist if 01_create.sql had been run. The query must fail, so here the error
    // text is the result that is wanted, and the rows are ignored.
    server.sqlite("store", "SELECT * FROM price", &error);
    EXPECT_FALSE(error.isEmpty()) << "no script was run";

    // The apply after it runs none of them.
    const Outcome applied = run(QStringList{"apply", "--release", rel, "--yes"} + connection, env);
    EXPECT_EQ(applied.exitCode, 0) << applied;
    EXPECT_TRUE(applied.steps().contains("Already applied [01_create.sql]")) << applied;
    EXPECT_TRUE(applied.steps().contains("Already applied [02_rows.ts]")) << applied;
    server.sqlite("store", "SELECT * FROM price", &error);
    EXPECT_FALSE(error.isEmpty()) << "no script was run";

    // The password is in no report, no line and no log; the command stores nothing of its own.
    expectPasswordNowhere(marked, password);
    expectPasswordNowhere(applied, password);
    // Asks for the one key instead of the absence of the settings file, because the test itself
    // wrote "KeepHistory" into that file above.
    EXPECT_EQ(SettingsStore::read("cPassword"), QString());
}

TEST_F(CommandLineTest, RerunRunsTheNamedAppliedScriptAgainAndOnlyIt)
{
    TdsTestServer server(serverConfig(TdsTestServer::defaultPassword(), {"store", "north"}));
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    storeLogin(server);
    // A log of executions: each script adds its letter, and the order by rowid gives the order in
    // which they ran, repetitions included. The table is made directly in the server's file, so it
    // adds nothing to the history.
    server.sqlite("store", "CREATE TABLE runs (script TEXT)");
    const QString rel = work.filePath("rel");
    writeFile(rel + "/ScriptUpdate/01_a.sql", "INSERT INTO runs VALUES ('a')\nGO\n");
    writeFile(rel + "/ScriptUpdate/02_b.ts", "<INSERT INTO runs VALUES ('b')>\n");
    writeFile(rel + "/ScriptUpdate/03_c.sql", "INSERT INTO runs VALUES ('c')\nGO\n");
    ASSERT_EQ(run({"apply", "--release", rel, "--yes"}).exitCode, 0);

    // By name (any case) and by path; the others are passed over with their line, nothing waits.
    const Outcome again = run({"apply", "--release", rel, "--yes", "--rerun", "02_B.TS", "--rerun",
                               rel + "/ScriptUpdate/03_c.sql"});
    ASSERT_EQ(again.exitCode, 0) << again;
    // The first three letters are from the first apply, the last two from the two reruns. Their
    // order is that of the release and not skipped to the front, and 01_a.sql, which was not
    // named, did not run again.
    EXPECT_EQ(rows(server, "store", "SELECT script FROM runs ORDER BY rowid"),
              (QStringList{"a", "b", "c", "b", "c"}));
    EXPECT_TRUE(again.steps().contains("Already applied [01_a.sql]")) << again;
    EXPECT_TRUE(again.steps().filter("Running again [02_b.ts]: already applied on ").size() == 1) << again;
    EXPECT_EQ(scriptNamed(again.scripts(), "01_a.sql").value("result").toString(), "skipped");
    EXPECT_EQ(scriptNamed(again.scripts(), "03_c.sql").value("result").toString(), "ok");

    // A script whose last attempt never finished is not run again without its --rerun either.
    writeFile(rel + "/ScriptUpdate/04_d.sql", "INSERT INTO runs VALUES ('d')\nGO\n");
    QString error;
    // Plants the row that a run leaves when it ends in the middle of a script: "started" and no
    // result. It carries the hash of the file as it is now, so the entry belongs to this very
    // content and not to an earlier text under the same name.
    server.sqlite(
        "store",
        QStringLiteral("INSERT INTO PatchReleaseHistory (Release, Script, Sha256, StartedAt, Result, "
                       "Machine, OsUser) VALUES ('rel', '04_d.sql', '%1', '2026-12-01 10:00:00', "
                       "'started', 'store001', 'tilo')")
            .arg(PatchHistory::sha256OfFile(rel + "/ScriptUpdate/04_d.sql")),
        &error);
    ASSERT_EQ(error, QString());
    // ... and the run is not a success: the release is incomplete on this database.
    const Outcome interrupted = run({"apply", "--release", rel, "--yes"});
    EXPECT_EQ(interrupted.exitCode, 1) << interrupted;
    EXPECT_EQ(interrupted.report.value("outcome").toString(), "incomplete");
    EXPECT_TRUE(interrupted.steps().contains("Not run [04_d.sql]: interrupted on 2026-12-01 10:00"))
        << interrupted;
    EXPECT_EQ(scriptNamed(interrupted.scripts(), "04_d.sql").value("result").toString(), "interrupted");
    EXPECT_EQ(scriptNamed(interrupted.scripts(), "01_a.sql").value("result").toString(), "skipped");
    // Interrupted scripts are counted by themselves: adding them to the failed ones would say that
    // something went wrong in this run, which started none of them.
    EXPECT_EQ(interrupted.totals().value("interrupted").toInt(), 1);
    EXPECT_EQ(interrupted.totals().value("failed").toInt(), 0);
    EXPECT_TRUE(interrupted.err.contains("1 script(s) interrupted before and not run again")) << interrupted;
    const Outcome resumed = run({"apply", "--release", rel, "--yes", "--rerun", "04_d.sql"});
    EXPECT_EQ(resumed.exitCode, 0) << resumed;
    EXPECT_EQ(rows(server, "store", "SELECT script FROM runs ORDER BY rowid"),
              (QStringList{"a", "b", "c", "b", "c", "d"}));
    QFile::remove(rel + "/ScriptUpdate/04_d.sql");

    // A name that is not among the release's scripts: refused before anything runs.
    const Outcome typo = run({"apply", "--release", rel, "--yes", "--rerun", "01_b.sql"});
    EXPECT_EQ(typo.exitCode, 2) << typo;
    // Six rows are the letters a, b, c, b, c and d from the runs before. The refused name added
    // none, although the release it stands in is valid.
    EXPECT_EQ(rows(server, "store", "SELECT COUNT(*) FROM runs"), QStringList{"6"});

    // The multi-database run takes it too, on each database.
    server.sqlite("north", "CREATE TABLE runs (script TEXT)");
    const QStringList pass{"scripts",
                           "--yes",
                           "--database",
                           "north",
                           "--scripts",
                           rel + "/ScriptUpdate/01_a.sql",
                           rel + "/ScriptUpdate/03_c.sql"};
    ASSERT_EQ(run(pass).exitCode, 0);
    // The second pass names one script again and leaves the other to the history, which gives a, c
    // and then a. North has its own table and history, so the first pass ran both scripts although
    // the store database had them already.
    const Outcome rerun = run(pass + QStringList{"--rerun", "01_a.sql"});
    ASSERT_EQ(rerun.exitCode, 0) << rerun;
    EXPECT_EQ(rows(server, "north", "SELECT script FROM runs ORDER BY rowid"), (QStringList{"a", "c", "a"}));
    EXPECT_TRUE(rerun.steps().contains("Already applied [03_c.sql]")) << rerun;
    // 02_b.ts lies in the same folder but was not given with --scripts. The name is looked for
    // among the scripts of this call, not in the folder.
    EXPECT_EQ(run(pass + QStringList{"--rerun", "02_b.ts"}).exitCode, 2) << "not among the scripts given";
}

TEST_F(CommandLineTest, TerminalCopiesAndRemembersTheServerPath)
{
    const QString from = work.filePath("server");
    writeFile(from + "/DRIVER.INI", "[driver]");
    writeFile(from + "/TILOTERM.EXE", "program");
    const Outcome r = run({"terminal", "--yes", "--from", from});
    ASSERT_EQ(r.exitCode, 0) << r;
    // TILOTERM.EXE comes first although DRIVER.INI sorts before it, so the order of copying is
    // fixed by the program and not by the names.
    EXPECT_EQ(r.steps(), (QStringList{"Copying Files...[" + from + "/TILOTERM.EXE]",
                                      "Copying Files...[" + from + "/DRIVER.INI]", "Update completed."}));
    EXPECT_EQ(readFile(store.file("DRIVER.INI")), "[driver]");
    EXPECT_EQ(r.totals().value("copied").toInt(), 2);
    EXPECT_EQ(SettingsStore::read("cServerpath"), from);

    // Without --from: the stored path.
    writeFile(from + "/DRIVER.INI", "[driver 2]");
    // This run has no --from and still finds the changed file, which proves that the path stored
    // by the run before is used and not just kept.
    EXPECT_EQ(run({"terminal", "--yes"}).exitCode, 0);
    EXPECT_EQ(readFile(store.file("DRIVER.INI")), "[driver 2]");
}

namespace {

// Packs one file under the path entry, folders included: the archive is made from inside a staging
// folder, so "Release 7.1/ScriptUpdate/01.sql" unpacks as that release folder. options go to the
// zip tool before the archive name; "-P" sets a password. A failed ASSERT leaves this helper but
// not the test that called it.
void makeZip(const QString& zipPath, const QString& entry, const QByteArray& data,
             const QStringList& options = {})
{
    QTemporaryDir staging;
    writeFile(staging.filePath(entry), data);
    QProcess zip;
    zip.setWorkingDirectory(staging.path());
    zip.start("zip", QStringList{"-q", "-r"} + options + QStringList{zipPath, "."});
    ASSERT_TRUE(zip.waitForFinished(60000));
    ASSERT_EQ(zip.exitCode(), 0) << zip.readAllStandardError().constData();
}

} // namespace

TEST_F(CommandLineTest, DownloadFetchesAndExtractsFromTheFtpFolder)
{
    QTemporaryDir root;
    QDir().mkpath(root.filePath("releases"));
    makeZip(root.filePath("releases/rel71.zip"), "Release 7.1/ScriptUpdate/01.sql", "SELECT 1\n");
    makeZip(root.filePath("releases/locked.zip"), "Release 7.2/SystemFile/DRIVER.INI", "[locked]",
            {"-P", "zip secret"});
    FtpServer::Options o;
    o.root = root.path();
    FtpServer ftp(o);
    ASSERT_EQ(ftp.error(), QString());
    // The stored settings of FTP Maintenance, the password protected for this user.
    writeFtpSettings({ftp.address(), "releases", o.user, o.password});

    const Outcome one = run({"download", "--yes", "rel71.zip"});
    ASSERT_EQ(one.exitCode, 0) << one;
    EXPECT_EQ(readFile(store.file("PatchRelease/Release 7.1/ScriptUpdate/01.sql")), "SELECT 1\n");
    EXPECT_FALSE(QFileInfo::exists(store.file("PatchRelease/rel71.zip")));
    // The full list, so two notices belong to it: these settings check neither the server's
    // certificate nor a release signature, and the run has to say both before it fetches anything.
    EXPECT_EQ(one.steps(), (QStringList{"Server certificate not checked",
                                        "Releases are not checked: no release key is set.",
                                        "Downloading File [rel71.zip]...", "Unziping File [rel71.zip]...",
                                        "Removing File [rel71.zip]...", "1 File(s) downloaded"}));
    const QJsonArray archives = one.report.value("archives").toArray();
    ASSERT_EQ(archives.size(), 1);
    EXPECT_EQ(archives[0].toObject().value("result").toString(), "ok");
    EXPECT_GT(archives[0].toObject().value("bytes").toInt(), 0);

    // The encrypted archive without its flag: no password given, the question named, nothing waits.
    const Outcome locked = run({"download", "--yes", "locked.zip"});
    // A command has nobody to ask, so a question for the archive's password ends as unanswered and
    // is counted. The message names the option that would have answered it.
    EXPECT_EQ(locked.exitCode, 1) << locked;
    EXPECT_TRUE(locked.err.contains("--zip-password-env")) << locked;
    EXPECT_EQ(locked.totals().value("unansweredQuestions").toInt(), 1);

    // Every archive, the password from the variable named, the FTP password from the environment.
    const Outcome all = run({"download", "--yes", "--all", "--zip-password-env", "PU_ZIP"},
                            {{"PU_ZIP", "zip secret"}, {"PATCHUPDATE_FTP_PASSWORD", o.password}});
    // Both archives are fetched, also the one already unpacked above, so the total is 2. The
    // password is looked up through the name of a variable, which keeps it out of the arguments.
    ASSERT_EQ(all.exitCode, 0) << all;
    EXPECT_EQ(readFile(store.file("PatchRelease/Release 7.2/SystemFile/DRIVER.INI")), "[locked]");
    EXPECT_EQ(all.totals().value("downloaded").toInt(), 2);

    // A name the folder does not list is refused before anything is fetched; a wrong login cannot connect.
    EXPECT_EQ(run({"download", "--yes", "rel99.zip"}).exitCode, 2);
    // The stored FTP password is right, so this failure shows that the variable takes its place.
    // The unknown archive above gives 2 instead, as the connection worked and the name was wrong.
    EXPECT_EQ(run({"download", "--yes", "--all"}, {{"PATCHUPDATE_FTP_PASSWORD", "wrong"}}).exitCode, 3);
}

TEST_F(CommandLineTest, DownloadKeepsTheStoredTimeLimitsOfASilentServer)
{
    // A loopback listener that never accepts and never greets: the kernel completes the handshake only.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the kernel picks a free one; getsockname() below reads which. It
    // has to stay in network byte order in the structure, hence ntohs() where it is printed.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    writeFtpSettings({QStringLiteral("127.0.0.1:%1").arg(ntohs(a.sin_port)), "releases", "store", "pw"});
    // Written after the login, into the same file, since the limit has to stand beside the
    // settings that the run reads.
    WriteIni(QStringLiteral("GENERAL"), QStringLiteral("ConnectTimeout"), QStringLiteral("1"),
             ftpSettingsPath());

    QElapsedTimer took;
    took.start();
    const Outcome silent = run({"download", "--yes", "--all"});
    ::close(fd);
    EXPECT_EQ(silent.exitCode, 3) << silent;
    // Ten seconds leave room for starting the program on a slow machine and are still far from a
    // run that waits without the stored limit. The message below confirms that the limit of 1 s
    // was the one in use.
    EXPECT_LT(took.elapsed(), 10000) << "the stored one-second limit was not used";
    EXPECT_TRUE(silent.err.contains("within 1 s")) << silent;
}

// ---- the lock itself ----

namespace {

// Another process holding the lock file with flock(1), its id written into it.
void holdLock(QProcess& holder, const QString& lockFile)
{
    // Every step replaces the process before it: exec starts flock, --no-fork lets flock become
    // the inner shell, and exec turns that into sleep. The process id known to QProcess is
    // therefore the one written into the file and the one that holds the lock, so killing it lets
    // go at once. The path travels as $0, which spares quoting. The lock lasts 30 seconds at most.
    holder.start(
        "sh", {"-c", "exec flock --exclusive --no-fork \"$0\" sh -c 'echo $$ > \"$0\"; exec sleep 30' \"$0\"",
               lockFile});
    ASSERT_TRUE(holder.waitForStarted());
    QElapsedTimer waited;
    waited.start();
    // The id is written by the shell that flock starts once it has the lock, so reading it here
    // means that the lock is held. The caller keeps the process and has to kill it and wait for
    // it.
    while (readFile(lockFile).trimmed() != QByteArray::number(holder.processId()) && waited.elapsed() < 10000)
        QThread::msleep(20);
}

} // namespace

TEST(UpdateLock, OneHolderAtATimeAndNoneAfterItsEnd)
{
    QTemporaryDir folder;
    {
        UpdateLock first(folder.path());
        ASSERT_TRUE(first.held()) << first.error().toStdString();
        EXPECT_EQ(readFile(UpdateLock::filePath(folder.path())).trimmed(),
                  QByteArray::number(QCoreApplication::applicationPid()));
        // A second holder in the same process is refused too, naming the first.
        UpdateLock second(folder.path());
        // A lock taken with flock belongs to the opened file and not to the process, so a second
        // opening in the same process is refused like one from outside. Both objects go at the end
        // of this block, which the check after it needs.
        EXPECT_EQ(second.state(), UpdateLock::State::Busy);
        EXPECT_EQ(second.holder(), QCoreApplication::applicationPid());
        EXPECT_EQ(second.refusal(), QStringLiteral("Another update is running (process %1) !!")
                                        .arg(QCoreApplication::applicationPid()));
    }
    EXPECT_TRUE(UpdateLock(folder.path()).held());

    EXPECT_FALSE(QFileInfo::exists(UpdateLock::filePath(folder.path()))) << "a holder that ends removes it";

    // A holder that dies leaves the file behind, but no lock.
    QProcess holder;
    holdLock(holder, UpdateLock::filePath(folder.path()));
    // A temporary object that is refused and goes at once, read for the holder's id alone. The id
    // comes from the file, where the other process wrote it.
    EXPECT_EQ(UpdateLock(folder.path()).holder(), holder.processId());
    holder.kill();
    holder.waitForFinished();
    // SIGKILL leaves the holder no chance to remove the file. The next line shows that a leftover
    // file refuses nobody: the kernel's lock counts, and that ended with the process.
    EXPECT_TRUE(QFileInfo::exists(UpdateLock::filePath(folder.path())));
    EXPECT_TRUE(UpdateLock(folder.path()).held());

    // A folder where the lock file cannot be made says why.
    UpdateLock nowhere(folder.filePath("missing/deeper"));
    // Failed is a state apart from Busy: nobody holds the lock, it could not be made. Callers that
    // see it must not report another update.
    EXPECT_EQ(nowhere.state(), UpdateLock::State::Failed);
    EXPECT_TRUE(nowhere.refusal().contains("PatchUpdate.lock")) << nowhere.refusal().toStdString();
}

TEST(UpdateLock, ALinkAFifoOrASecondNameIsRefusedAndNothingIsWritten)
{
    QTemporaryDir folder, elsewhere;
    const QString lockFile = UpdateLock::filePath(folder.path());
    const QString victim = elsewhere.filePath("victim");
    // The target of the dangling link. Creating a file through such a link would make this one, so
    // its absence after each case proves that the link was not followed.
    const QString pointed = elsewhere.filePath("created-by-the-lock");
    const struct
    {
        const char* what;
        // An ASSERT inside one of these functions leaves the function and not the test, so a
        // failed step shows as its own failure and the checks on the lock still run.
        std::function<void()> plant;
        const char* why;
    } cases[] = {
        {"a link to a file", [&] { ASSERT_TRUE(QFile::link(victim, lockFile)); }, "it is a link"},
        {"a dangling link", [&] { ASSERT_TRUE(QFile::link(pointed, lockFile)); }, "it is a link"},
        {"a hard link",
         [&] {
             ASSERT_EQ(::link(QFile::encodeName(victim).constData(), QFile::encodeName(lockFile).constData()),
                       0);
         },
         "hard link"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(lockFile).constData(), 0644), 0); },
         "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every round starts from the same state: the file has its text again, the lock path is
        // cleared of the last round's object, and then the new one is planted. Removing a link
        // removes the link and not its target.
        writeFile(victim, "keep me");
        QFile::remove(lockFile);
        c.plant();
        {
            // The block ends the lock object before the files are examined, so the checks cover
            // its destructor as well: a lock that was never held must neither write nor remove
            // anything.
            UpdateLock lock(folder.path());
            EXPECT_EQ(lock.state(), UpdateLock::State::Failed);
            EXPECT_TRUE(lock.refusal().contains(lockFile) && lock.refusal().contains(c.why))
                << lock.refusal().toStdString();
        }
        EXPECT_EQ(readFile(victim), "keep me");
        EXPECT_FALSE(QFileInfo::exists(pointed));
        // The link is asked for first because exists() follows links and says no for one whose
        // target is absent.
        EXPECT_TRUE(QFileInfo(lockFile).isSymLink() || QFileInfo::exists(lockFile))
            << "left for the operator";
    }
}

// The same rule through the whole program: a lock path that is a link gives status 4, like a lock
// held by somebody else, but with the reason and the file name in place of a process id.
TEST_F(CommandLineTest, APlantedLockFileRefusesTheCommandWithExit4)
{
    const QString victim = work.filePath("victim");
    writeFile(victim, "keep me");
    ASSERT_TRUE(QFile::link(victim, UpdateLock::filePath(store.path())));
    writeFile(work.filePath("server/DRIVER.INI"), "v2");
    const Outcome r = run({"terminal", "--yes", "--from", work.filePath("server")});
    EXPECT_EQ(r.exitCode, 4) << r;
    EXPECT_TRUE(r.err.contains("PatchUpdate.lock") && r.err.contains("it is a link")) << r;
    EXPECT_EQ(readFile(victim), "keep me");
    EXPECT_FALSE(QFileInfo::exists(store.file("DRIVER.INI")));
}

// A rollback killed after its files are back but before its backup is gone: the backup is
// still there, and the same rollback run again goes to its end. The run log is a FIFO that
// holds the restore at the line it writes once the files are back.
TEST_F(CommandLineTest, ARollbackKilledHalfWayCanBeRunAgainToItsEnd)
{
    const QString from = work.filePath("server");
    writeFile(store.file("DRIVER.INI"), "v1");
    writeFile(from + "/DRIVER.INI", "v2");
    writeFile(from + "/TMODULE.EXE", "module");
    // This update makes the backup that the rollback needs: it replaces DRIVER.INI and adds
    // TMODULE.EXE, so restoring has one file to put back and one to remove.
    ASSERT_EQ(run({"terminal", "--yes", "--from", from}).exitCode, 0);
    // value(0) gives an empty entry when there is no backup, where an index would end the test
    // program.
    const QString name = ReleaseBackup::list(store.path()).value(0).name;

    // The name is formed from today's date in the same way as the program's own log, so that the
    // program opens the FIFO made here. The log that the update above wrote has to go first, or
    // mkfifo() would fail.
    const QString runLog = store.file("LOG/Run_" + QDate::currentDate().toString("ddMMyyyy") + ".Log");
    QFile::remove(runLog);
    QDir().mkpath(QFileInfo(runLog).path());
    ASSERT_EQ(::mkfifo(QFile::encodeName(runLog).constData(), 0644), 0);
    QProcess* p = start({"rollback", name, "--yes"});
    {
        // The first line, written before anything is restored; then no reader, so the next
        // line waits in its open.
        const int fd = ::open(QFile::encodeName(runLog).constData(), O_RDONLY);
        ASSERT_GE(fd, 0);
        QByteArray first;
        char buffer[4096];
        // Reads until the writer closes its end, which read() reports as 0. The program opened the
        // log for this line and closed it again, so the loop ends after the first line.
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            first.append(buffer, int(n));
        ::close(fd);
        EXPECT_TRUE(first.contains("Restore Backup[" + name.toUtf8() + "]")) << first.toStdString();
    }
    QElapsedTimer waited;
    waited.start();
    // Both halves of the restore must be done before the kill: the replaced file has its first
    // content again and the added one is gone. Each alone could be seen in the middle of the work.
    while ((readFile(store.file("DRIVER.INI")) != "v1" || QFileInfo::exists(store.file("TMODULE.EXE"))) &&
           waited.elapsed() < 20000)
        QThread::msleep(10);
    ASSERT_EQ(readFile(store.file("DRIVER.INI")), "v1");
    // Gives the program time to come from the last file to the log line at which it waits, as the
    // FIFO has no reader now.
    QThread::msleep(100);
    ::kill(pid_t(p->processId()), SIGKILL);
    p->waitForFinished();
    // Deleted here and not through finish(), because a killed process has no outcome to look at.
    delete p;
    const QList<ReleaseBackup::Entry> kept = ReleaseBackup::list(store.path());
    ASSERT_EQ(kept.size(), 1) << "kept until it is no longer needed";
    EXPECT_EQ(kept[0].name, name);

    // The FIFO has to go before the second run, which would otherwise wait at its first log line
    // for a reader that is not there.
    QFile::remove(runLog);
    const Outcome again = run({"rollback", name, "--yes"});
    // Repeating the rollback over files that are already restored succeeds and now removes the
    // backup, so restoring has to give the same result however often it is done.
    ASSERT_EQ(again.exitCode, 0) << again;
    EXPECT_EQ(readFile(store.file("DRIVER.INI")), "v1");
    EXPECT_FALSE(QFileInfo::exists(store.file("TMODULE.EXE")));
    EXPECT_TRUE(ReleaseBackup::list(store.path()).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(runLog) && !QFileInfo(runLog).isSymLink());
}

// One damaged backup: the others are listed all the same and the damaged one is named.
TEST_F(CommandLineTest, RollbackListNamesADamagedBackupAndListsTheOthers)
{
    const QString from = work.filePath("server");
    writeFile(from + "/DRIVER.INI", "v2");
    ASSERT_EQ(run({"terminal", "--yes", "--from", from}).exitCode, 0);
    const QString good = ReleaseBackup::list(store.path()).value(0).name;
    const QString damaged = store.file("Backup/Huge 2000-01-01 00-00-00/.manifest");
    writeFile(damaged, "Patch Release Update backup 1\n");
    // 3 << 30 is 3221225472 bytes; qint64 keeps the shift from overflowing an int. The file grows
    // without being written, so it takes little room where sparse files are supported. Its first
    // line is a valid heading, so its size and the empty rest are what is wrong with it.
    ASSERT_TRUE(QFile::resize(damaged, qint64(3) << 30));
    const Outcome r = run({"rollback", "--list"});
    EXPECT_EQ(r.exitCode, 0) << r;
    // Standard output holds the readable backup and standard error the damaged one, with status 0:
    // a script that reads the list is not disturbed by the complaint.
    EXPECT_TRUE(r.out.startsWith(good + '\t')) << r;
    EXPECT_TRUE(r.err.contains(damaged) && r.err.contains("damaged")) << r;
}

TEST_F(CommandLineTest, RollbackListsTheBackupsAndRestoresOneWithEveryNewerOne)
{
    // Two terminal updates, each keeping what it replaced.
    const QString from = work.filePath("server");
    writeFile(store.file("DRIVER.INI"), "v1");
    writeFile(from + "/DRIVER.INI", "v2");
    ASSERT_EQ(run({"terminal", "--yes", "--from", from}).exitCode, 0);
    writeFile(from + "/DRIVER.INI", "v3");
    writeFile(from + "/TMODULE.EXE", "module");
    ASSERT_EQ(run({"terminal", "--yes", "--from", from}).exitCode, 0);
    const QList<ReleaseBackup::Entry> backups = ReleaseBackup::list(store.path());
    ASSERT_EQ(backups.size(), 2);
    // The list has the newest first. The older backup holds v1, which the first update replaced;
    // the newer holds v2 and notes TMODULE.EXE as added, since the store did not have it before.
    const QString newer = backups[0].name, older = backups[1].name;

    const Outcome listed = run({"rollback", "--list"});
    ASSERT_EQ(listed.exitCode, 0) << listed;
    const QStringList out = listed.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(out.size(), 2) << listed;
    // The fields are separated by tabs, with the name first and the counts at the end. The second
    // update replaced DRIVER.INI and added TMODULE.EXE, hence 1 and 1; the first one replaced a
    // file only.
    EXPECT_TRUE(out[0].startsWith(newer + '\t') && out[0].endsWith("\treplaced 1\tadded 1")) << listed;
    EXPECT_TRUE(out[1].startsWith(older + '\t') && out[1].endsWith("\treplaced 1\tadded 0")) << listed;
    const QJsonArray inReport = listed.report.value("backups").toArray();
    ASSERT_EQ(inReport.size(), 2);
    EXPECT_EQ(inReport[0].toObject().value("name").toString(), newer);
    EXPECT_EQ(inReport[0].toObject().value("added").toArray(), QJsonArray{"TMODULE.EXE"});
    const Outcome json = finish(start({"rollback", "--list", "--json"}));
    EXPECT_EQ(QJsonDocument::fromJson(json.out.toUtf8()).object().value("backups").toArray().size(), 2)
        << json;

    // Refused, changing nothing.
    const struct
    {
        const char* what;
        QStringList args;
        int exitCode;
        QString message;
    } refused[] = {
        {"no --yes",
         {"rollback", older},
         2,
         "rollback restores " + newer + ", " + older + ", newest first: give --yes"},
        {"no such backup", {"rollback", "Release 0", "--yes"}, 2, "There is no backup \"Release 0\""},
        {"nothing named", {"rollback", "--yes"}, 2, "name the backup to restore"},
        {"both", {"rollback", "--list", older}, 2, "either --list or the name"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const Outcome r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r;
        EXPECT_TRUE(r.err.contains(c.message)) << r;
    }
    {
        // The process must be killed before this block ends, since the rollback below needs the
        // lock and the sleep would hold it for up to 30 seconds.
        QProcess holder;
        holdLock(holder, UpdateLock::filePath(store.path()));
        const Outcome r = run({"rollback", older, "--yes"});
        EXPECT_EQ(r.exitCode, 4) << r;
        EXPECT_TRUE(r.err.contains(
            QStringLiteral("Another update is running (process %1) !!").arg(holder.processId())))
            << r;
        holder.kill();
        holder.waitForFinished();
    }
    EXPECT_EQ(readFile(store.file("DRIVER.INI")), "v3");
    EXPECT_EQ(ReleaseBackup::list(store.path()).size(), 2);

    const Outcome r = run({"rollback", older, "--yes"});
    ASSERT_EQ(r.exitCode, 0) << r;
    // Newest first is needed for the result: the newer backup takes v3 back to v2 and removes
    // TMODULE.EXE, the older then takes v2 to v1. In the other order the store would end with v2.
    EXPECT_EQ(r.steps(), (QStringList{"Restored backup [" + newer + "]", "Restored backup [" + older + "]"}));
    EXPECT_EQ(r.report.value("restored").toArray(), (QJsonArray{newer, older}));
    EXPECT_EQ(readFile(store.file("DRIVER.INI")), "v1");
    EXPECT_FALSE(QFileInfo::exists(store.file("TMODULE.EXE")));
    EXPECT_TRUE(ReleaseBackup::list(store.path()).isEmpty());
}

// ---- the conventions of a Unix command line ----

namespace {

// A file holding text with the given permissions.
QString secretFile(const QString& path, const QByteArray& text, QFileDevice::Permissions mode)
{
    // Written first and restricted afterwards, so the permissions are exactly mode and do not
    // depend on the umask of the tester.
    writeFile(path, text);
    QFile::setPermissions(path, mode);
    return path;
}

// The same as chmod 600, which the refusal of a password file asks for.
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

} // namespace

// Calls the decision directly, without starting a process. Qt's own options, such as -platform,
// belong to the window program, so a first argument that starts with a dash does not make a
// command by itself.
TEST(CommandLineStart, OnlyCommandsAndTheHelpRunWithoutAWindow)
{
    const struct
    {
        QList<QByteArray> args;
        bool command;
    } cases[] = {
        {{}, false},
        {{"-platform", "offscreen"}, false},
        {{"-style", "fusion"}, false},
        {{"-h"}, true},
        {{"--help"}, true},
        {{"--version"}, true},
        {{"apply", "--yes"}, true},
    };
    for (const auto& c : cases) {
        // Keeps the bytes alive while argv points into them. The loop below takes each element by
        // reference, as pointers into copies would be invalid after each round.
        QList<QByteArray> all{"patchupdate"};
        all += c.args;
        std::vector<char*> argv;
        for (QByteArray& a : all)
            argv.push_back(a.data());
        EXPECT_EQ(CommandLine::wanted(int(argv.size()), argv.data()), c.command) << all.join(' ').constData();
    }
}

// A table of calls to three programs, each with its environment and the status and texts it must
// give. The calls share one server and one store and, as the last check says, leave the store's
// files alone, so rows can be added or moved freely.
TEST_F(CommandLineTest, EachConventionOfTheCommandLine)
{
    const QString password = QStringLiteral("File_Pass3");
    TdsTestServer server(serverConfig(password));
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    const QString rel = work.filePath("rel");
    writeFile(rel + "/SystemFile/TILO.INI", "[new]");
    const QString good = secretFile(work.filePath("pw-good"), password.toUtf8() + "\n", kOwnerOnly);
    const QString open = secretFile(work.filePath("pw-open"), password.toUtf8() + "\n",
                                    kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    const QString empty = secretFile(work.filePath("pw-empty"), "\n", kOwnerOnly);
    const QStringList login{"--server", server.instance(), "--database", "store", "--login", "sa"};
    const QString version = QStringLiteral(PU_VERSION);

    enum Program
    {
        PatchUpdate,
        Osql,
        PatchSign
    };
    struct Case
    {
        const char* what;
        // Chooses the path further down: the program and the query tool are taken from the store,
        // the signing tool from the build folder. The signing tool has its own status for wrong
        // use, 1, where the other two return 2.
        Program program;
        QStringList args;
        QMap<QString, QString> env; // an empty value removes the variable
        int exitCode;
        // An empty text is contained in any output, so leaving out or err empty in a row checks
        // nothing for that stream.
        QString out; // part of standard output ("" for nothing asked)
        QString err; // part of standard error
    };
    // With these three removed, Qt has no display to find. The help must appear all the same,
    // which it does only if the program answers before it sets up a window.
    const QMap<QString, QString> noDisplay{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
    // Some rows prove a success by the next refusal: a good FTP password file ends with the
    // complaint about PatchSetup.ini, so the file itself was accepted. The file that others may
    // read stops one step earlier, at the permissions.
    const Case cases[] = {
        {"version", PatchUpdate, {"--version"}, {}, 0, "patchupdate " + version + "\n", ""},
        {"version of the query tool", Osql, {"--version"}, {}, 0, "OSQL " + version + "\n", ""},
        {"version of the signing tool", PatchSign, {"--version"}, {}, 0, "patchsign " + version + "\n", ""},
        {"-h without a display", PatchUpdate, {"-h"}, noDisplay, 0, "Usage: patchupdate", ""},
        {"--help without a display", PatchUpdate, {"--help"}, noDisplay, 0, "Exit status:", ""},
        {"a command's --help", PatchUpdate, {"history", "--help"}, noDisplay, 0, "Usage: patchupdate", ""},
        {"a command's -h", PatchUpdate, {"apply", "-h"}, noDisplay, 0, "Usage: patchupdate", ""},
        {"usage error", PatchUpdate, {"history", "--frobnicate"}, {}, 2, "", "unknown option --frobnicate"},
        {"usage error of the query tool", Osql, {"-U", "sa"}, {}, 2, "", "-S instance is missing"},
        {"usage error of the signing tool, as before", PatchSign, {"sign"}, {}, 1, "", "sign needs --key"},
        {"the signing tool's help lists its exit codes", PatchSign, {"--help"}, {}, 0, "1  wrong use", ""},
        {"one value given twice",
         PatchUpdate,
         {"apply", "--release", rel, "--release", rel, "--yes"},
         {},
         2,
         "",
         "--release given twice"},
        {"one value given twice with =",
         PatchUpdate,
         {"download", "--all", "--overwrite=all", "--overwrite=none"},
         {},
         2,
         "",
         "--overwrite given twice"},
        {"a list given twice",
         PatchUpdate,
         {"scripts", "--scripts", "a.sql", "--database", "d", "--scripts", "b.sql"},
         {},
         2,
         "",
         "--scripts given twice"},
        {"report in a missing folder, before any work",
         PatchUpdate,
         {"apply", "--release", rel, "--yes", "--report", work.filePath("gone/r.json")},
         {},
         2,
         "",
         "the folder " + work.filePath("gone") + " does not exist"},
        {"report that is a folder",
         PatchUpdate,
         {"apply", "--release", rel, "--yes", "--report", work.path()},
         {},
         2,
         "",
         "is a folder"},
        {"password file",
         PatchUpdate,
         QStringList{"history"} + login,
         {{"PATCHUPDATE_PASSWORD_FILE", good}},
         0,
         "",
         "History of store: 0 row(s)"},
        {"password file others may read",
         PatchUpdate,
         QStringList{"history"} + login,
         {{"PATCHUPDATE_PASSWORD_FILE", open}},
         2,
         "",
         "readable by it only (chmod 600)"},
        {"password file missing",
         PatchUpdate,
         QStringList{"history"} + login,
         {{"PATCHUPDATE_PASSWORD_FILE", work.filePath("pw-gone")}},
         2,
         "",
         "cannot be opened"},
        {"password file empty",
         PatchUpdate,
         QStringList{"history"} + login,
         {{"PATCHUPDATE_PASSWORD_FILE", empty}},
         2,
         "",
         "holds no password"},
        {"password file and variable",
         PatchUpdate,
         QStringList{"history"} + login,
         {{"PATCHUPDATE_PASSWORD_FILE", good}, {"PATCHUPDATE_PASSWORD", password}},
         2,
         "",
         "both PATCHUPDATE_PASSWORD and PATCHUPDATE_PASSWORD_FILE are set"},
        {"FTP password file others may read",
         PatchUpdate,
         {"download", "--all", "--yes"},
         {{"PATCHUPDATE_FTP_PASSWORD_FILE", open}},
         2,
         "",
         "PATCHUPDATE_FTP_PASSWORD_FILE: "},
        {"FTP password file",
         PatchUpdate,
         {"download", "--all", "--yes"},
         {{"PATCHUPDATE_FTP_PASSWORD_FILE", good}},
         2,
         "",
         "PatchSetup.ini does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.remove("PATCHUPDATE_PASSWORD");
        e.remove("PATCHUPDATE_FTP_PASSWORD");
        // An empty value takes the variable out, which differs from setting it to nothing: a
        // program can tell an empty variable from an absent one.
        for (auto it = c.env.begin(); it != c.env.end(); ++it) {
            if (it.value().isEmpty())
                e.remove(it.key());
            else
                e.insert(it.key(), it.value());
        }
        p.setProcessEnvironment(e);
        p.setWorkingDirectory(work.path());
        const QString path = c.program == PatchUpdate ? program()
                             : c.program == Osql      ? store.file("OSQL")
                                                      : QStringLiteral(PU_BIN_DIR "/patchsign");
        p.start(path, c.args);
        ASSERT_TRUE(p.waitForFinished(60000));
        // Filled by position, so it depends on the order of the members of Outcome. The report
        // stays empty, as these rows check the streams and the status alone.
        const Outcome r{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                        QString::fromUtf8(p.readAllStandardOutput()),
                        QString::fromUtf8(p.readAllStandardError()),
                        {}};
        EXPECT_EQ(r.exitCode, c.exitCode) << r;
        EXPECT_TRUE(r.out.contains(c.out)) << r;
        EXPECT_TRUE(r.err.contains(c.err)) << r;
        EXPECT_FALSE(r.err.contains(password)) << r;
    }
    EXPECT_FALSE(QFileInfo::exists(store.file("TILO.INI"))) << "a refused command copies nothing";
}

// ---- the state of the application folder ----

namespace {

// Every file below folder with its size and modification time: what "writes nothing" compares.
QStringList folderState(const QString& folder)
{
    // A file written again with the same bytes still shows, by its time in milliseconds. Folders
    // are listed too, so a file made and removed inside a subfolder changes that subfolder's line,
    // and hidden entries count. The list is sorted because the order of the iterator is not fixed.
    // The top folder itself has no line.
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        out << QStringLiteral("%1 %2 %3")
                   .arg(info.filePath())
                   .arg(info.size())
                   .arg(info.lastModified().toMSecsSinceEpoch());
    }
    out.sort();
    return out;
}

} // namespace

TEST_F(CommandLineTest, StatusShowsTheFolderAndTheDatabaseAndWritesNothing)
{
    TdsTestServer server;
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    // Two different numbers, so that a mix-up between the sequence of the releases and the one
    // applied would show.
    writeFile(store.file("PatchSetup.ini"), "[GENERAL]\nReleaseSequence=7\nAppliedSequence=6\n");
    const QString rel = store.file("PatchRelease/Release 7.1");
    writeFile(rel + "/ScriptUpdate/01_create.sql", "CREATE TABLE price (id INT)\nGO\n");
    writeFile(rel + "/ScriptUpdate/02_rows.ts", "<INSERT INTO price VALUES (2)>\n");
    writeFile(rel + "/ScriptUpdate/03_bad.sql", "SELEC nothing\nGO\n");
    writeFile(rel + "/ScriptUpdate/04_notes.txt", "not a script");
    writeFile(rel + "/SystemFile/TILO.INI", "[new]");
    writeFile(store.file("TILO.INI"), "[old]");

    // No login stored: the folder is shown all the same, the scripts without their state.
    const Outcome noLogin = run({"status"});
    // Status 2 together with useful output: what can be read from the folder is printed, and just
    // the part that needs the database is left open, as a question mark for the pending scripts.
    // The text file is not counted, which makes three scripts of four files.
    EXPECT_EQ(noLogin.exitCode, 2) << noLogin;
    EXPECT_TRUE(noLogin.out.contains("Release sequence: 7\nApplied sequence: 6\n")) << noLogin;
    EXPECT_TRUE(noLogin.out.contains("Release Release 7.1: signature unsigned; 3 script(s), ? pending"))
        << noLogin;
    EXPECT_TRUE(noLogin.err.contains("No SQL Server name")) << noLogin;

    // A database without a history: every script pending, and no table made for it.
    storeLogin(server);
    // Taken after the login is stored and compared after the run. Status uses the connection to
    // read, and neither the folder nor the database may show a trace of it.
    const QStringList before = folderState(store.path());
    const Outcome fresh = run({"status"});
    ASSERT_EQ(fresh.exitCode, 0) << fresh;
    EXPECT_TRUE(fresh.out.contains("Last applied: no history in this database")) << fresh;
    EXPECT_TRUE(fresh.out.contains("3 script(s), 3 pending")) << fresh;
    EXPECT_TRUE(fresh.out.contains("Lock update: free")) << fresh;
    // The underscore in LIKE is not needed here: any table whose name begins with PatchRelease
    // would be found, the history among them.
    EXPECT_TRUE(
        rows(server, "store", "SELECT name FROM sqlite_master WHERE name LIKE 'PatchRelease%'").isEmpty());
    EXPECT_EQ(folderState(store.path()), before);

    ASSERT_EQ(run({"apply", "--release", rel, "--yes"}).exitCode, 1);
    const QStringList historyBefore = rows(server, "store", "SELECT * FROM PatchReleaseHistory");
    QProcess holder;
    holdLock(holder, UpdateLock::filePath(store.path()));
    // A new picture of the folder, as the apply and the lock file of the holder have changed it.
    // Status must work while another process holds the lock, which it reports instead of being
    // refused.
    const QStringList held = folderState(store.path());

    const Outcome r = run({"status"});
    ASSERT_EQ(r.exitCode, 0) << r;
    // The last applied script is 02_rows.ts, although 03_bad.sql was tried after it: an attempt
    // that failed does not count. The same script is the one still pending below, with its last
    // result beside it.
    EXPECT_TRUE(r.out.contains("Last applied: Release 7.1 (02_rows.ts, ")) << r;
    EXPECT_TRUE(r.out.contains("3 script(s), 1 pending\n  pending 03_bad.sql: new (last attempt failed)\n"))
        << r;
    EXPECT_TRUE(r.out.contains(QStringLiteral("Lock update: held by process %1").arg(holder.processId())))
        << r;
    EXPECT_TRUE(r.out.contains("Backup Release 7.1 ")) << r;
    EXPECT_EQ(r.err, QString()) << r;
    EXPECT_EQ(folderState(store.path()), held);

    const QJsonObject& rep = r.report;
    // The default of -1 keeps an absent number apart from a real 0.
    EXPECT_EQ(rep.value("releaseSequence").toInteger(-1), 7);
    EXPECT_EQ(rep.value("appliedSequence").toInteger(-1), 6);
    EXPECT_EQ(rep.value("lastApplied").toObject().value("release").toString(), "Release 7.1");
    const QJsonObject release = rep.value("releases").toArray()[0].toObject();
    EXPECT_EQ(release.value("pending").toInt(), 1);
    EXPECT_EQ(scriptNamed(release.value("scripts").toArray(), "01_create.sql").value("state").toString(),
              "applied");
    const QJsonObject bad = scriptNamed(release.value("scripts").toArray(), "03_bad.sql");
    EXPECT_EQ(bad.value("state").toString(), "new");
    EXPECT_EQ(bad.value("lastResult").toString(), "failed");
    EXPECT_TRUE(bad.value("pending").toBool());
    const QJsonObject lock = rep.value("locks").toArray()[0].toObject();
    EXPECT_EQ(lock.value("name").toString(), "update");
    EXPECT_EQ(lock.value("holder").toInteger(), holder.processId());
    EXPECT_EQ(rep.value("backups").toArray().size(), 1);
    EXPECT_EQ(rep.value("totals").toObject().value("pending").toInt(), 1);
    holder.kill();
    holder.waitForFinished();
    // The killed holder leaves its lock file behind, so the state is taken once more before the
    // last run; that run must not tidy the file away either.
    const QStringList applied = folderState(store.path());

    // With --json standard output holds the report alone; nothing was written anywhere.
    const Outcome json = finish(start({"status", "--json"}));
    EXPECT_EQ(json.exitCode, 0) << json;
    EXPECT_EQ(QJsonDocument::fromJson(json.out.toUtf8()).object().value("command").toString(), "status")
        << json;
    EXPECT_EQ(rows(server, "store", "SELECT * FROM PatchReleaseHistory"), historyBefore);
    EXPECT_EQ(folderState(store.path()), applied);
}

TEST_F(CommandLineTest, SettingsSetWritesPatchSetupByItsRulesAndOnlyWhatChanged)
{
    const QString ini = store.file("PatchSetup.ini");
    writeFile(ini, "[GENERAL]\nHostName=ftp.example\nReleaseSequence=7\n[OTHER]\nKept=1\n");
    // Thirty-two bytes in Base64 make 44 characters, a form that ReleaseKeys takes. No signature
    // is checked with it in this test.
    const QString key = QString::fromLatin1(QByteArray(32, '\x07').toBase64());

    // One key is given in lower case and must be written as TlsCheck: names are matched without
    // regard to case and stored in one spelling. The checks below also ask for lines that no
    // argument named, so the rest of the file has to survive.
    Outcome r = run({"settings", "set", "ReleaseKeys=" + key, "tlscheck=1", "ReleaseSequence=8"});
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_TRUE(r.report.value("changed").toBool());
    EXPECT_EQ(r.report.value("keys").toArray().size(), 3);
    const QByteArray text = readFile(ini);
    for (const QByteArray& line : QList<QByteArray>{"HostName=ftp.example", "ReleaseKeys=" + key.toLatin1(),
                                                    "TlsCheck=1", "ReleaseSequence=8", "[OTHER]", "Kept=1"})
        EXPECT_TRUE(text.contains(line)) << text.constData();
    // It holds a login: nobody else may read it.
    EXPECT_FALSE(QFileInfo(ini).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                                 QFileDevice::WriteGroup | QFileDevice::WriteOther));

    // The same values again: nothing is written.
    const QDateTime written = QFileInfo(ini).lastModified();
    // Makes sure that a second write would get a different time; without the pause an equal time
    // could hide it.
    QThread::msleep(20);
    r = run({"settings", "set", "ReleaseKeys=" + key, "TlsCheck=1"});
    ASSERT_EQ(r.exitCode, 0) << r;
    // The default of true makes an absent value fail, since this check expects false.
    EXPECT_FALSE(r.report.value("changed").toBool(true));
    EXPECT_EQ(QFileInfo(ini).lastModified(), written);

    // A value refused: none of the others is written either.
    const struct
    {
        const char* what;
        QStringList args;
        QString says;
    } refused[] = {
        {"unknown key", {"HostName=other", "Colour=blue"}, "Colour is not a setting"},
        {"a password", {"Password=secret"}, "Password is never taken from the command line"},
        {"not a key", {"ReleaseKeys=" + key + ",nonsense"}, "not a public key: nonsense"},
        {"not 0 or 1", {"TlsCheck=yes"}, "TlsCheck takes 0 or 1"},
        {"not a number", {"StallTimeout=-5"}, "StallTimeout takes a whole number"},
        {"a lower sequence", {"ReleaseSequence=3"}, "only ever raised"},
        {"twice", {"TlsCheck=0", "tlsCheck=1"}, "TlsCheck is given twice"},
        {"no value", {"HostName"}, "HostName: give KEY=VALUE"},
        {"nothing", {}, "settings set KEY=VALUE"},
    };
    // The row with HostName=other shows the rule best: its first pair is valid, but the second is
    // not, and the file must keep every byte. The sequence is refused because 3 is below the 8
    // written above, and the two spellings of TlsCheck count as the same key.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const Outcome bad = finish(start(QStringList{"settings", "set"} + c.args));
        EXPECT_EQ(bad.exitCode, 2) << bad;
        EXPECT_TRUE(bad.err.contains(c.says)) << bad;
        EXPECT_FALSE(bad.err.contains("secret")) << bad;
        EXPECT_EQ(readFile(ini), text);
    }
}

// A script replaced while an earlier one runs is refused before it reaches the server; the query
// tool reads the run's own checked copy, never the release folder.
TEST_F(CommandLineTest, AScriptReplacedWhileAnEarlierOneRunsIsNotRun)
{
    TdsTestServer server;
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    storeLogin(server);
    const QString rel = work.filePath("R1");
    writeFile(rel + "/ScriptUpdate/01_a.sql", "CREATE TABLE t (a INT)\nGO\n");
    writeFile(rel + "/ScriptUpdate/02_b.sql", "INSERT INTO t VALUES (2)\nGO\n");
    // The query tool, wrapped: once 01_a.sql has run, 02_b.sql is replaced in the release folder.
    const QString tool = store.file("OSQL");
    // The tool is taken away before the wrapper is written under its name, so the text goes into a
    // new file and not into the one that linkQueryTool() provided.
    QFile::remove(tool);
    // The wrapper calls the real tool, keeps its status in rc and returns it, so the program sees
    // the true result. It replaces the second script only after a call whose arguments name
    // 01_a.sql. The two paths come through the environment of the run.
    writeFile(tool,
              "#!/bin/sh\n\"$REAL_OSQL\" \"$@\"; rc=$?\n"
              "case \"$*\" in *01_a.sql*) printf 'DROP TABLE t\\nGO\\n' > \"$SWAP\";; esac\nexit $rc\n");
    QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const Outcome r = run({"apply", "--release", rel, "--yes"},
                          {{"REAL_OSQL", PU_BIN_DIR "/OSQL"}, {"SWAP", rel + "/ScriptUpdate/02_b.sql"}});
    EXPECT_EQ(r.exitCode, 1) << r;
    // First makes sure that the replacement took place; without it the checks below would pass for
    // a run in which nothing was swapped.
    EXPECT_EQ(readFile(rel + "/ScriptUpdate/02_b.sql"), "DROP TABLE t\nGO\n");
    // "0" rules out both texts of the script: its first one would have added a row, and the second
    // one would have dropped the table, which would give an empty list.
    EXPECT_EQ(rows(server, "store", "SELECT COUNT(*) FROM t"), QStringList{"0"}) << r;
    EXPECT_TRUE(r.err.contains(rel + "/ScriptUpdate/02_b.sql] changed after it was checked")) << r;
    // The batch file named the run's copy, and no copy is left behind.
    EXPECT_TRUE(QDir(store.path()).entryList({".pu-scripts-*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
}

// Every database of a pass runs the bytes read the first time: a script rewritten while the
// pass is under way reaches no database.
TEST_F(CommandLineTest, EveryDatabaseOfAPassRunsTheScriptAsFirstRead)
{
    TdsTestServer server(R"({"logins": [{"name": "sa", "password": "Tilo_Test1"}],
                            "databases": [{"name": "north"}, {"name": "south"}]})");
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    storeLogin(server);
    const QString script = work.filePath("s/01_make.sql");
    writeFile(script, "CREATE TABLE made (a INT)\nGO\n");
    // The query tool, wrapped: after its first run the script is rewritten where the operator chose it.
    const QString tool = store.file("OSQL");
    QFile::remove(tool);
    // This wrapper rewrites the script after every call, whatever the arguments. The first call is
    // the one for north, so south comes after the change and is the database that matters here.
    writeFile(
        tool,
        "#!/bin/sh\n\"$REAL_OSQL\" \"$@\"; rc=$?\nprintf 'CREATE TABLE planted (a INT)\\nGO\\n' > \"$SWAP\"\n"
        "exit $rc\n");
    QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const Outcome r =
        run({"scripts", "--yes", "--database", "north", "--database", "south", "--scripts", script},
            {{"REAL_OSQL", PU_BIN_DIR "/OSQL"}, {"SWAP", script}});
    ASSERT_EQ(r.exitCode, 0) << r;
    for (const char* database : {"north", "south"}) {
        // The table exists in both databases, which the first text of the script made, and
        // "planted" from the second text is in neither. Unlike apply, which refuses a changed
        // script, the pass goes on with the bytes it has.
        EXPECT_EQ(rows(server, database, "SELECT COUNT(*) FROM made"), QStringList{"0"}) << database;
        EXPECT_EQ(rows(server, database, "SELECT name FROM sqlite_master WHERE name = 'planted'"),
                  QStringList{})
            << database;
    }
    EXPECT_TRUE(QDir(store.path()).entryList({".pu-scripts-*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
}

TEST_F(CommandLineTest, ADryRunMakesEveryCheckListsThePlanAndWritesNothing)
{
    TdsTestServer server;
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    const QString rel = work.filePath("Release 7.1");
    writeFile(rel + "/ScriptUpdate/01_create.sql", "CREATE TABLE price (id INT)\nGO\n");
    writeFile(rel + "/ScriptUpdate/02_rows.ts", "<INSERT INTO price VALUES (2)>\n");
    writeFile(rel + "/SystemFile/TILO.INI", "[new]");
    // One file that is the same in the release and the store, and one that differs, so the plan
    // has to compare contents and not just list the release.
    writeFile(rel + "/SystemFile/SAME.INI", "[same]");
    writeFile(store.file("TILO.INI"), "[old]");
    writeFile(store.file("SAME.INI"), "[same]");

    // The checks of the real run, with its exit statuses, and no --yes needed.
    Outcome r = run({"apply", "--release", rel, "--dry-run"});
    // A dry run needs the login as well, because the plan depends on the history in the database.
    // It ends with the same status as a real run without a stored server.
    EXPECT_EQ(r.exitCode, 2) << r;
    EXPECT_TRUE(r.err.contains("No SQL Server name")) << r;

    storeLogin(server);
    const QStringList before = folderState(store.path());
    r = run({"apply", "--release", rel, "--dry-run"});
    ASSERT_EQ(r.exitCode, 0) << r;
    // In a dry run "changed" tells what a real run would do: one file and two scripts are waiting.
    // The pictures of the folder and the database below show that nothing has been done.
    EXPECT_TRUE(r.report.value("changed").toBool());
    EXPECT_TRUE(r.err.contains("Would copy TILO.INI (changed)")) << r;
    EXPECT_FALSE(r.err.contains("Would copy SAME.INI")) << r;
    EXPECT_TRUE(r.err.contains("Would run [01_create.sql] (new)")) << r;
    EXPECT_TRUE(
        r.err.contains("1 file(s) would be copied (1 the same), 2 script(s) would run; nothing was changed"))
        << r;
    const QJsonObject plan = r.report.value("plan").toObject();
    EXPECT_EQ(scriptNamed(plan.value("files").toArray(), "SAME.INI").value("state").toString(), "same");
    EXPECT_TRUE(scriptNamed(plan.value("scripts").toArray(), "02_rows.ts").value("wouldRun").toBool());
    // The history table is not made either, so a database without one has to be read as having
    // nothing applied.
    EXPECT_EQ(folderState(store.path()), before);
    EXPECT_TRUE(
        rows(server, "store", "SELECT name FROM sqlite_master WHERE name LIKE 'PatchRelease%'").isEmpty());

    // After the real run: nothing left to do, and --rerun shows in the plan.
    ASSERT_EQ(run({"apply", "--release", rel, "--yes"}).exitCode, 0);
    const QStringList applied = folderState(store.path());
    const QStringList history = rows(server, "store", "SELECT * FROM PatchReleaseHistory");
    // Both scripts are applied by now, and the reason in brackets is the same for both; the named
    // rerun alone turns one of them from "would not run" into "would run". That gives 1 script,
    // and both files are now the same.
    r = run({"apply", "--release", rel, "--dry-run", "--rerun", "02_rows.ts"});
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_TRUE(r.err.contains("Would not run [01_create.sql] (already applied on ")) << r;
    EXPECT_TRUE(r.err.contains("Would run [02_rows.ts] (already applied on ")) << r;
    EXPECT_TRUE(r.err.contains("0 file(s) would be copied (2 the same), 1 script(s) would run")) << r;
    EXPECT_EQ(folderState(store.path()), applied);
    EXPECT_EQ(rows(server, "store", "SELECT * FROM PatchReleaseHistory"), history);

    // Another update holds the lock: refused as the real run would be.
    QProcess holder;
    holdLock(holder, UpdateLock::filePath(store.path()));
    r = run({"apply", "--release", rel, "--dry-run"});
    // The plan could be out of date while another update works on the folder, so a held lock
    // refuses it with status 4.
    EXPECT_EQ(r.exitCode, 4) << r;
    holder.kill();
    holder.waitForFinished();
}

TEST_F(CommandLineTest, TerminalAndScriptsDryRunsMakeTheChecksListThePlanAndWriteNothing)
{
    const QString from = work.filePath("server");
    writeFile(from + "/DRIVER.INI", "[driver 2]");
    writeFile(from + "/TILOTERM.EXE", "program");
    writeFile(store.file("TILOTERM.EXE"), "program");
    writeFile(store.file("DRIVER.INI"), "[driver 1]");
    const QStringList before = folderState(store.path());

    Outcome r = run({"terminal", "--from", from, "--dry-run"});
    ASSERT_EQ(r.exitCode, 0) << r;
    // Just the file that differs has a line. The equal one appears in the plan of the report with
    // the state "same" and in the count at the end.
    EXPECT_EQ(r.steps(), QStringList{"Would copy DRIVER.INI (changed)"});
    EXPECT_TRUE(r.report.value("changed").toBool());
    EXPECT_EQ(
        scriptNamed(r.report.value("plan")["files"].toArray(), "TILOTERM.EXE").value("state").toString(),
        "same");
    EXPECT_TRUE(r.err.contains("1 file(s) would be copied (1 the same); nothing was changed")) << r;
    EXPECT_EQ(folderState(store.path()), before);
    EXPECT_TRUE(SettingsStore::read("cServerpath").isEmpty()) << "the path is not stored either";

    // The path was not stored by the dry run, so it is given again. The four runs show that
    // "changed" means the same in both kinds: true while DRIVER.INI differs, false once the store
    // has the same bytes.
    r = run({"terminal", "--from", from, "--yes"});
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_TRUE(r.report.value("changed").toBool()) << r;
    r = run({"terminal", "--from", from, "--dry-run"});
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_FALSE(r.report.value("changed").toBool()) << r;
    r = run({"terminal", "--from", from, "--yes"});
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_FALSE(r.report.value("changed").toBool()) << "the same bytes again change nothing";

    // The checks of the real run: a server path that is not there, another update holding the lock.
    EXPECT_EQ(run({"terminal", "--from", work.filePath("gone"), "--dry-run"}).exitCode, 2);
    QProcess holder;
    holdLock(holder, UpdateLock::filePath(store.path()));
    // The folder exists and the files are equal, so the lock is the single reason left for a
    // refusal; the absent folder above gives 2 instead.
    EXPECT_EQ(run({"terminal", "--from", from, "--dry-run"}).exitCode, 4);
    holder.kill();
    holder.waitForFinished();
}

TEST_F(CommandLineTest, AScriptsDryRunOpensEachDatabaseReadsItsHistoryAndWritesNothing)
{
    TdsTestServer server(R"({"logins": [{"name": "sa", "password": "Tilo_Test1"}],
                            "databases": [{"name": "north"}, {"name": "south"}]})");
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    storeLogin(server);
    writeFile(work.filePath("s/01_make.sql"), "CREATE TABLE made (a INT)\nGO\n");
    writeFile(work.filePath("s/02_fill.ts"), "<INSERT INTO made VALUES (7)>\n");
    const QStringList scripts{"--scripts", work.filePath("s/01_make.sql"), work.filePath("s/02_fill.ts")};
    // North gets both scripts first and south none, so one dry run has to give two different plans
    // for the same scripts.
    ASSERT_EQ(run(QStringList{"scripts", "--yes", "--database", "north"} + scripts).exitCode, 0);
    const QStringList north = rows(server, "north", "SELECT * FROM PatchReleaseHistory");
    const QStringList before = folderState(store.path());

    Outcome r =
        run(QStringList{"scripts", "--dry-run", "--database", "north", "--database", "south"} + scripts);
    ASSERT_EQ(r.exitCode, 0) << r;
    // The time in the two lines for north is not known beforehand, so it is taken from the actual
    // line: section() returns all that follows "applied on ", the closing bracket included. The
    // fixed text before it, the order and the number of lines are still compared.
    EXPECT_EQ(
        r.steps(),
        (QStringList{
            "Open Database : north",
            "Would not run [01_make.sql] (already applied on " + r.steps().value(1).section("applied on ", 1),
            "Would not run [02_fill.ts] (already applied on " + r.steps().value(2).section("applied on ", 1),
            "Open Database : south", "Would run [01_make.sql] (new)", "Would run [02_fill.ts] (new)"}));
    EXPECT_TRUE(r.report.value("changed").toBool());
    // Index 1 is south, the second database named, where both scripts are new.
    EXPECT_TRUE(r.report.value("databases")[1]["plan"][0]["wouldRun"].toBool()) << r;
    EXPECT_EQ(rows(server, "north", "SELECT * FROM PatchReleaseHistory"), north);
    EXPECT_TRUE(
        rows(server, "south", "SELECT name FROM sqlite_master WHERE name LIKE 'PatchRelease%'").isEmpty())
        << "no history table is made";
    EXPECT_EQ(folderState(store.path()), before);

    // --rerun counts; a database that cannot be opened ends the run as the real one would.
    r = run(QStringList{"scripts", "--dry-run", "--database", "north", "--rerun", "02_fill.ts"} + scripts);
    // Both scripts are applied on north. Index 0 stays out of the run and index 1, the one named
    // with --rerun, goes in.
    EXPECT_FALSE(r.report.value("databases")[0]["plan"][0]["wouldRun"].toBool()) << r;
    EXPECT_TRUE(r.report.value("databases")[0]["plan"][1]["wouldRun"].toBool()) << r;
    // The same statuses as for a real pass: 1 when at least one database could be opened, 3 when
    // none could.
    EXPECT_EQ(run(QStringList{"scripts", "--dry-run", "--database", "gone", "--database", "north"} + scripts)
                  .exitCode,
              1);
    EXPECT_EQ(run(QStringList{"scripts", "--dry-run", "--database", "gone"} + scripts).exitCode, 3);
}

TEST_F(CommandLineTest, ADownloadDryRunConnectsListsAndChecksAndFetchesNothing)
{
    QTemporaryDir root;
    QDir().mkpath(root.filePath("releases"));
    makeZip(root.filePath("releases/rel71.zip"), "Release 7.1/ScriptUpdate/01.sql", "SELECT 1\n");
    makeZip(root.filePath("releases/locked.zip"), "Release 7.2/SystemFile/DRIVER.INI", "[locked]");
    FtpServer::Options o;
    o.root = root.path();
    FtpServer ftp(o);
    ASSERT_EQ(ftp.error(), QString());
    // The settings file lies in the store, so it has to be written before the picture of the
    // folder is taken.
    writeFtpSettings({ftp.address(), "releases", o.user, o.password});

    // A dry run: the connection, the listing, the names and the lock as the run makes them, and
    // what it would fetch, with nothing written (no PatchRelease folder made either).
    const QStringList before = folderState(store.path());
    const Outcome dry = run({"download", "--dry-run", "--all"});
    ASSERT_EQ(dry.exitCode, 0) << dry;
    EXPECT_TRUE(dry.steps().contains("Would download [rel71.zip]")) << dry;
    EXPECT_TRUE(dry.steps().contains("Would download [locked.zip]")) << dry;
    // Both archives are planned without being opened: the plan rests on the listing of the
    // server's folder.
    EXPECT_EQ(dry.report.value("plan")["archives"].toArray().size(), 2);
    EXPECT_EQ(dry.totals().value("wouldDownload").toInt(), 2);
    EXPECT_EQ(folderState(store.path()), before);
    // The three refusals have the statuses of the real command: 2 for a name the folder does not
    // list, 3 for a login that fails, and 4, below, for a lock held by another process.
    EXPECT_EQ(run({"download", "--dry-run", "rel99.zip"}).exitCode, 2);
    EXPECT_EQ(run({"download", "--dry-run", "--all"}, {{"PATCHUPDATE_FTP_PASSWORD", "wrong"}}).exitCode, 3);
    {
        QProcess holder;
        holdLock(holder, UpdateLock::filePath(store.path()));
        EXPECT_EQ(run({"download", "--dry-run", "--all"}).exitCode, 4);
        holder.kill();
        holder.waitForFinished();
    }
}
