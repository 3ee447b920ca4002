// The server patch sequence on its own, without any window: the release files,
// the query tool run for real and the imports against the TDS test server.
#include "patch/releaseupdate.h"

#include "core/common/errorlog.h"
#include "core/db/connection.h"
#include "core/db/connectionstring.h"
#include "core/db/scriptrunner.h"
#include "patch/releasebackup.h"
#include "platform/apperror.h"
#include "platform/settingsstore.h"
#include "support/fifowatchdog.h"
#include "support/filesizelimit.h"
#include "support/tdsserver.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <sys/stat.h>

namespace {

using DatabaseScripts::Action;

// Steps that only record what the sequence reports.
struct Recorder : ReleaseUpdate::Steps
{
    // Lines are kept in call order, so a test comparing the whole list also proves that nothing
    // else was reported.
    void progress(const QString& line) override { lines.append(line); }
    ScriptLogin scriptLogin() override
    {
        // The count tells "never asked" from "asked once". The full release below runs two query
        // scripts and still expects 1, so one login has to serve them both.
        ++loginsAsked;
        return login;
    }
    // The pointer is borrowed: the test owns the connection and must keep it alive for as long as
    // the update may import. Left null, an import that has a statement to run fails with error
    // 3704.
    DbConnection* importConnection() override { return connection; }
    bool beginImport(const QString& path) override
    {
        // The name is recorded before the refusal is decided, so a refused file appears in begun
        // as well.
        begun.append(QFileInfo(path).fileName());
        return !refuse.contains(QFileInfo(path).fileName());
    }
    void error(const QString& routine, const AppError& error) override
    {
        // The error is flattened to "routine number message". Tests match a prefix such as
        // "EzInsertFile 208 ", where the closing blank keeps 208 from matching 2080.
        errors.append(routine + u' ' + QString::number(error.number()) + u' ' + error.message());
    }

    ScriptLogin login;
    DbConnection* connection = nullptr;
    // Bare file names, without folder and compared with case, for which beginImport answers false.
    QStringList refuse;
    QStringList lines;
    QStringList begun;
    QStringList errors;
    int loginsAsked = 0;
};

// Reduces each outcome to its file name, since the temporary folder differs from run to run. The
// order in which the scripts were handled is kept.
QStringList names(const DatabaseScripts::Outcome& outcome)
{
    QStringList out;
    for (const DatabaseScripts::ScriptOutcome& s : outcome.scripts)
        out.append(QFileInfo(s.path).fileName());
    return out;
}

} // namespace

TEST(ReleaseUpdate, ScriptListIsTheReleasesScriptFolderInNameOrder)
{
    QTemporaryDir rel;
    writeFile(rel.path() + "/scriptupdate/b.ts", "");
    writeFile(rel.path() + "/scriptupdate/A.sql", "");
    writeFile(rel.path() + "/scriptupdate/c.txt", "");
    writeFile(rel.path() + "/scriptupdate/.hidden.sql", "");
    writeFile(rel.path() + "/scriptupdate/Sub/d.sql", "");
    // This test spells the folder in lower case and the others write ScriptUpdate, so the lookup
    // has to ignore case. The returned paths carry the spelling found on disk.
    const QString folder = rel.path() + "/scriptupdate";
    // The .txt file is listed although it can be neither queried nor imported; sorting it out is
    // left to the run, which records it as Skipped. The hidden file and the one in the subfolder
    // are not listed.
    EXPECT_EQ(ReleaseUpdate::releaseScripts(rel.path()),
              (QStringList{folder + "/A.sql", folder + "/b.ts", folder + "/c.txt"}));

    // A release without a script folder and a release path that does not exist both give an empty
    // list rather than an error.
    QTemporaryDir bare;
    EXPECT_EQ(ReleaseUpdate::releaseScripts(bare.path()), QStringList{});
    EXPECT_EQ(ReleaseUpdate::releaseScripts(bare.path() + "/missing"), QStringList{});

    // The patch update window refuses an import whose folder holds neither kind.
    EXPECT_TRUE(ReleaseUpdate::holdsImportFiles(folder));
    writeFile(bare.path() + "/only/notes.txt", "");
    EXPECT_FALSE(ReleaseUpdate::holdsImportFiles(bare.path() + "/only"));
    // The upper case extension has to count too. Beside notes.txt, which was refused alone, this
    // one file turns the answer to true.
    writeFile(bare.path() + "/only/X.TS", "");
    EXPECT_TRUE(ReleaseUpdate::holdsImportFiles(bare.path() + "/only"));
    EXPECT_FALSE(ReleaseUpdate::holdsImportFiles(bare.path() + "/missing"));
}

TEST(ReleaseUpdate, CopyFailureEndsTheSequenceBeforeAnyScript)
{
    TestAppFolder appDir;
    QTemporaryDir rel;
    writeFile(rel.path() + "/ReceiptFormat/R.frm", "receipt");
    writeFile(rel.path() + "/SystemFile/TILO.INI", "new");
    writeFile(appDir.file("TILO.INI"), "old");
    // The read-only target makes the copy fail: the update reports it by path and does not lift
    // the permission. The receipt format is copied before the system files, so R.frm is already in
    // place by then.
    QFile::setPermissions(appDir.file("TILO.INI"), QFile::ReadOwner);
    writeFile(rel.path() + "/ScriptUpdate/a.ts", "<SELECT 1>");

    Recorder steps;
    ReleaseUpdate update(rel.path(), appDir.path(), steps);
    EXPECT_FALSE(update.run(ReleaseUpdate::releaseScripts(rel.path())));
    // A step's line comes after its files are copied, so the failed system file step leaves none.
    // The release has no report folder, and that step is silent as well.
    EXPECT_EQ(steps.lines, QStringList{"Copying Receipt Format..."});
    ASSERT_EQ(steps.errors.size(), 1);
    EXPECT_TRUE(steps.errors[0].startsWith("CopyReleaseFiles ")) << steps.errors[0].toStdString();
    EXPECT_TRUE(steps.errors[0].contains(appDir.file("TILO.INI"))) << steps.errors[0].toStdString();
    // The login and the imports belong to the script half of run, which is not entered once the
    // copy has failed.
    EXPECT_EQ(steps.loginsAsked, 0);
    EXPECT_EQ(steps.begun, QStringList{});
    const ReleaseUpdate::Result& result = update.result();
    EXPECT_FALSE(result.copied);
    EXPECT_FALSE(result.completed);
    EXPECT_EQ(result.progress, steps.lines);
    ASSERT_EQ(result.errors.size(), 1);
    EXPECT_EQ(result.errors[0].routine, "CopyReleaseFiles");
    // A failed copy is not undone: the receipt from the earlier step stays, while the file that
    // could not be replaced keeps its old bytes.
    EXPECT_EQ(readFile(appDir.file("ReceiptFormat/R.frm")), "receipt");
    EXPECT_EQ(readFile(appDir.file("TILO.INI")), "old");

    // A release folder that is not there is refused and nothing is created.
    Recorder missing;
    EXPECT_FALSE(ReleaseUpdate(rel.path() + "/gone", appDir.path(), missing).copyReleaseFiles());
    EXPECT_EQ(missing.errors.size(), 1);
    EXPECT_FALSE(QFileInfo::exists(rel.path() + "/gone"));
}

TEST(ReleaseUpdate, AQueryToolThatCannotBeRunEndsTheScripts)
{
    TestAppFolder appDir;
    QTemporaryDir rel;
    // The four names put a skipped file before the failing query, and an import and a second query
    // after it, so the checks can tell passed over, failed and not reached apart.
    for (const char* name : {"1_notes.txt", "2_first.sql", "3_rows.ts", "4_second.sql"})
        writeFile(rel.path() + "/ScriptUpdate/" + name, "-- script");
    // A read-only leftover batch file is never forced, so the runner cannot write it.
    writeFile(ScriptRunner::batchFilePath(), "leftover");
    QFile::setPermissions(ScriptRunner::batchFilePath(), QFile::ReadOwner);

    Recorder steps;
    ReleaseUpdate update(rel.path(), appDir.path(), steps);
    EXPECT_FALSE(update.runReleaseScripts(ReleaseUpdate::releaseScripts(rel.path())));
    // Unlike a copy step, a query script is announced before it runs, so the one that fails has
    // its line. The skipped 1_notes.txt has none.
    EXPECT_EQ(steps.lines, QStringList{"Updating Script File..[2_first.sql]"});
    ASSERT_EQ(steps.errors.size(), 1);
    EXPECT_TRUE(steps.errors[0].startsWith("RunReleaseScripts ")) << steps.errors[0].toStdString();
    EXPECT_EQ(steps.begun, QStringList{}) << "nothing after the failed script";
    // A script whose tool could not be started gets no outcome entry, so the list ends at the file
    // before it. This differs from a tool that ran and returned a failing exit code, which is
    // recorded and lets the sequence go on.
    EXPECT_EQ(names(update.result().scripts), QStringList{"1_notes.txt"});
    EXPECT_EQ(update.result().scripts.scripts[0].action, Action::Skipped);
    EXPECT_FALSE(update.result().completed);
}

TEST(ReleaseUpdate, ImportsAreRefusedSkippedOrFailWithTheFileNamed)
{
    QTemporaryDir dir;
    const QString rows = dir.path() + "/rows.ts";
    writeFile(rows, "<INSERT INTO t VALUES (1)>\r\n");
    writeFile(dir.path() + "/empty.ts", "");

    Recorder steps;
    ReleaseUpdate update(dir.path(), dir.path(), steps);
    // The update works on this same recorder, so changing refuse between calls changes how the
    // next import is answered.
    steps.refuse = QStringList{"rows.ts"};
    const StatementImport::Outcome refused = update.importFile(rows);
    // The refusal comes before the file is looked for: found stays false although rows.ts exists.
    EXPECT_TRUE(refused.refused);
    EXPECT_FALSE(refused.found);

    steps.refuse.clear();
    const StatementImport::Outcome missing = update.importFile(dir.path() + "/missing.ts");
    // A missing file is no error. The result is ok with found false, which a caller has to check
    // if it wants to tell this from an import that ran.
    EXPECT_TRUE(missing.ok() && !missing.found && !missing.refused);
    EXPECT_TRUE(update.importFile(dir.path() + "/empty.ts").ok()) << "nothing to execute, nothing to connect";
    EXPECT_EQ(steps.errors, QStringList{});

    // Before any connect the first statement fails as on a closed connection.
    const StatementImport::Outcome unconnected = update.importFile(rows);
    // This has to be an assertion that ends the test, because the next checks dereference error,
    // which a successful outcome would not hold.
    ASSERT_FALSE(unconnected.ok());
    EXPECT_EQ(unconnected.error->number(), 3704);
    // The statement is reported without its angle brackets and line end: "<INSERT INTO t VALUES
    // (1)>" becomes "INSERT INTO t VALUES (1)".
    EXPECT_EQ(unconnected.failedStatement, "INSERT INTO t VALUES (1)");
    ASSERT_EQ(steps.errors.size(), 1);
    EXPECT_TRUE(steps.errors[0].startsWith("EzInsertFile 3704 ")) << steps.errors[0].toStdString();
    EXPECT_TRUE(steps.errors[0].contains(rows)) << steps.errors[0].toStdString();
    // beginImport is asked for every file, including the refused, the missing and the empty one,
    // before anything is known about its content.
    EXPECT_EQ(steps.begun, (QStringList{"rows.ts", "missing.ts", "empty.ts", "rows.ts"}));
}

// A file meant as an import that yields no statement is a failure, never a silent success.
TEST(ReleaseUpdate, ImportHoldingABracketButNoStatementIsReported)
{
    QTemporaryDir dir;
    const struct
    {
        const char* name;
        QByteArray text;
        // The bracket decides. tab.ts opens one that is never closed and comment.ts has <TILO> in
        // the middle of a comment, so both hold a bracket but no statement and must fail. plain.ts
        // has no bracket and passes as an import with nothing to do.
        bool failed;
    } cases[] = {
        {"tab.ts", "\t<INSERT INTO t VALUES (1)\r\n\tVALUES (2)\r\n", true},
        {"comment.ts", "-- rows for <TILO> go here\r\n", true},
        {"plain.ts", "-- nothing to import\r\n", false},
    };
    Recorder steps;
    ReleaseUpdate update(dir.path(), dir.path(), steps);
    for (const auto& c : cases) {
        const QString path = dir.path() + u'/' + QLatin1String(c.name);
        writeFile(path, c.text);
        const StatementImport::Outcome outcome = update.importFile(path);
        EXPECT_EQ(!outcome.ok(), c.failed) << c.name;
        if (c.failed) {
            EXPECT_EQ(outcome.error->number(), AppError::NoStatement) << c.name;
            EXPECT_TRUE(outcome.error->message().contains(path)) << c.name;
        }
    }
    // One recorder serves all three cases, so the total of 2 also shows that plain.ts reported
    // nothing.
    EXPECT_EQ(steps.errors.size(), 2);
}

TEST(ReleaseUpdate, AppliesAReleaseWithTheRealQueryToolAndServer)
{
    TestAppFolder appDir;
    // The two databases start out different so that each path can be told by where its work lands.
    // Only "store" has the items table, so an import sent to "training" would fail at its first
    // insert.
    TdsTestServer server(R"({"databases": [{"name": "store", "setup": "CREATE TABLE items (id INT);"},
                                           {"name": "training"}]})");
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    // The runner puts the application folder first on the tool's PATH.
    ASSERT_TRUE(QFile::link(QStringLiteral(PU_BIN_DIR "/OSQL"), appDir.file("OSQL")));
    QTemporaryDir relDir;
    const QString rel = relDir.path() + "/Release 7.3";
    writeFile(rel + "/Report/Day.rpt", "report");
    writeFile(rel + "/Report/notes.doc", "not a report");
    writeFile(rel + "/SystemFile/TILO.INI", "new ini");
    // The extension is in upper case and must still be run as a query. The number prefixes fix the
    // order of the five files.
    writeFile(rel + "/ScriptUpdate/01_marker.SQL", "CREATE TABLE marker (a INT)\r\nGO\r\n");
    // The second statement runs over a line end, so statements are bounded by their brackets and
    // not by lines. Two are expected to execute.
    writeFile(rel + "/ScriptUpdate/02_items.ts",
              "<INSERT INTO items VALUES (1)>\r\n<INSERT INTO items \r\nVALUES (2)>\r\n");
    writeFile(rel + "/ScriptUpdate/03_broken.sql", "SELECT * FROM no_such_table\r\nGO\r\n");
    // The middle statement names a table that does not exist. The first has been executed by then
    // and the third must not be, giving an executed count of 1.
    writeFile(rel + "/ScriptUpdate/04_half.ts",
              "<INSERT INTO items VALUES (3)>\r\n<INSERT INTO nowhere VALUES (1)>\r\n"
              "<INSERT INTO items VALUES (4)>\r\n");
    writeFile(rel + "/ScriptUpdate/05_readme.txt", "not a script");

    // The imports go over the connection of the last connect ("store"); the query tool
    // follows the login it is given ("training").
    std::unique_ptr<Connection> connection;
    openConnection(connection, ConnectionString::databaseString(TdsTestServer::defaultPassword(),
                                                                TdsTestServer::defaultLogin(), "store",
                                                                server.instance()));
    Recorder steps;
    // The connection is declared before the recorder and the update, so it is destroyed after both
    // and the borrowed pointer stays valid throughout.
    steps.connection = connection.get();
    steps.login = {TdsTestServer::defaultLogin(), TdsTestServer::defaultPassword(), server.instance(),
                   "training"};

    ReleaseUpdate update(rel, appDir.path(), steps);
    // The run counts as successful although two scripts fail. A failed copy or a tool that cannot
    // be run ends the sequence; a script the server rejects does not.
    EXPECT_TRUE(update.run(ReleaseUpdate::releaseScripts(rel)));

    // Imports have no line here, as they announce themselves through beginImport. A query whose
    // tool returns a failing exit code gets a second line with that code.
    EXPECT_EQ(steps.lines,
              (QStringList{"Copying Report Files...", "Copying system file...",
                           "Updating Script File..[01_marker.SQL]", "Updating Script File..[03_broken.sql]",
                           "Script failed [03_broken.sql] (exit code 1)", "Patching Completed."}));
    EXPECT_EQ(steps.loginsAsked, 1);
    EXPECT_EQ(steps.begun, (QStringList{"02_items.ts", "04_half.ts"}));
    // Only the failed import goes through error(). The failed query shows up as a progress line
    // and in failedQueries instead.
    ASSERT_EQ(steps.errors.size(), 1);
    // 208 is SQL Server's number for an invalid object name, here the table nowhere.
    EXPECT_TRUE(steps.errors[0].startsWith("EzInsertFile 208 ")) << steps.errors[0].toStdString();
    EXPECT_TRUE(steps.errors[0].contains(rel + "/ScriptUpdate/04_half.ts")) << steps.errors[0].toStdString();

    // Every script with its outcome, and the counts the completion message and a report need.
    const ReleaseUpdate::Result& result = update.result();
    EXPECT_TRUE(result.copied);
    EXPECT_TRUE(result.completed);
    const DatabaseScripts::Outcome& scripts = result.scripts;
    ASSERT_EQ(names(scripts),
              (QStringList{"01_marker.SQL", "02_items.ts", "03_broken.sql", "04_half.ts", "05_readme.txt"}));
    // One row for each script in the order of the names just checked. A query fails by its exit
    // code, an import by its error, and executed counts the statements that ran before it.
    const struct
    {
        Action action;
        int exitCode;
        int executed;
        bool failed;
    } expected[] = {
        {Action::Query, 0, 0, false}, {Action::Import, 0, 2, false},  {Action::Query, 1, 0, true},
        {Action::Import, 0, 1, true}, {Action::Skipped, 0, 0, false},
    };
    // The names were asserted to be exactly five, so these indexes stay within the list.
    for (int i = 0; i < 5; ++i) {
        const DatabaseScripts::ScriptOutcome& s = scripts.scripts[i];
        EXPECT_EQ(s.action, expected[i].action) << i;
        EXPECT_EQ(s.exitCode, expected[i].exitCode) << i;
        EXPECT_EQ(s.import.executed, expected[i].executed) << i;
        EXPECT_EQ(s.failed(), expected[i].failed) << i;
    }
    EXPECT_EQ(scripts.scripts[3].import.failedStatement, "INSERT INTO nowhere VALUES (1)");
    EXPECT_EQ(scripts.failedQueries, 1);
    EXPECT_EQ(scripts.failedImports, 1);
    // The first argument counts failed queries and the second, zero if left out, failed imports.
    // Queries point to the run log and imports to the error log; with both, the counts are added,
    // 1 + 1 giving "2 script(s) failed".
    EXPECT_EQ(ReleaseUpdate::completionMessage(scripts.failedQueries),
              "Patching Completed.\n1 script(s) failed; their messages are in the run log " +
                  ScriptRunner::runLogPath());
    EXPECT_EQ(ReleaseUpdate::completionMessage(0), "Patching Completed.");
    const QString errorLog = ErrorLog::filePath(QDateTime::currentDateTime());
    EXPECT_EQ(ReleaseUpdate::completionMessage(0, 1),
              "Patching Completed.\n1 script(s) failed; their errors are in the error log " + errorLog);
    EXPECT_EQ(ReleaseUpdate::completionMessage(1, 1),
              "Patching Completed.\n2 script(s) failed; their messages are in the run log " +
                  ScriptRunner::runLogPath() + "; the import errors are in the error log " + errorLog);

    QString error;
    // Rows 1 and 2 come from 02_items.ts and row 3 from 04_half.ts. Row 3 stays although its file
    // failed, so an import is not rolled back, and row 4 is absent because the import stopped at
    // the error.
    EXPECT_EQ(server.sqlite("store", "SELECT id FROM items ORDER BY id", &error),
              QJsonArray({QJsonArray({1}), QJsonArray({2}), QJsonArray({3})}))
        << error.toStdString();
    // The count of 0 is an answer from an existing, empty table. It shows that the query tool
    // created marker in the login's database, not in the one the connection uses.
    EXPECT_EQ(server.sqlite("training", "SELECT COUNT(*) FROM marker", &error), QJsonArray({QJsonArray({0})}))
        << error.toStdString();
    EXPECT_EQ(QDir(appDir.file("Report")).entryList(QDir::Files), QStringList{"Day.rpt"});
    EXPECT_EQ(readFile(appDir.file("TILO.INI")), "new ini");
    EXPECT_FALSE(QFileInfo::exists(ScriptRunner::batchFilePath()));
}

namespace {

// A release folder named name beside the application folder, holding files.
QString makeRelease(const QTemporaryDir& base, const QString& name, const QMap<QString, QByteArray>& files)
{
    const QString folder = base.path() + u'/' + name;
    // Clears a folder of the same name first, so the release holds exactly the given files. If
    // there is none, the call changes nothing.
    QDir(folder).removeRecursively();
    for (auto it = files.begin(); it != files.end(); ++it)
        writeFile(folder + u'/' + it.key(), it.value());
    return folder;
}

QStringList backupNames(const QString& app)
{
    // The labels come in the order list gives them, which the tests below expect to be newest
    // first.
    QStringList out;
    for (const ReleaseBackup::Entry& e : ReleaseBackup::list(app))
        out << e.label;
    return out;
}

} // namespace

TEST(ReleaseUpdate, TheCopyKeepsTheOldFilesForARollback)
{
    TestAppFolder appDir;
    QTemporaryDir base;
    const QString app = appDir.path();
    writeFile(app + "/TILO.INI", "old settings");
    writeFile(app + "/ReceiptFormat/R1.FRM", "old receipt");
    const QString rel = makeRelease(base, "Release 7",
                                    {{"SystemFile/TILO.INI", "new settings"},
                                     {"SystemFile/NEW.DLL", "added"},
                                     {"ReceiptFormat/R1.FRM", "new receipt"},
                                     {"Report/Sales.rpt", "added report"}});
    Recorder steps;
    // The slash at the end is deliberate: the backup's label is taken from the folder name and
    // must still come out as "Release 7".
    ASSERT_TRUE(ReleaseUpdate(rel + u'/', app, steps).copyReleaseFiles())
        << qPrintable(steps.errors.join('\n'));
    EXPECT_EQ(steps.lines, (QStringList{"Copying Receipt Format...", "Copying Report Files...",
                                        "Copying system file..."}));
    EXPECT_EQ(readFile(app + "/TILO.INI"), "new settings");

    const QList<ReleaseBackup::Entry> list = ReleaseBackup::list(app);
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].label, "Release 7");
    // The name starts with the label and goes on after a blank. restore takes this full name, not
    // the label.
    EXPECT_TRUE(list[0].name.startsWith("Release 7 ")) << qPrintable(list[0].name);
    // Paths are relative to the application folder, so SystemFile/TILO.INI is listed as TILO.INI,
    // at the top level where it was installed. Files follow the order of the copy steps: receipt
    // formats, reports, system files.
    EXPECT_EQ(list[0].replaced, (QStringList{"ReceiptFormat/R1.FRM", "TILO.INI"}));
    EXPECT_EQ(list[0].added, (QStringList{"Report/Sales.rpt", "NEW.DLL"}));

    // Restoring writes the replaced files back and deletes the added ones. The Report folder,
    // which the copy had to create, goes with its last file.
    ReleaseBackup::restore(app, list[0].name);
    EXPECT_EQ(readFile(app + "/TILO.INI"), "old settings");
    EXPECT_EQ(readFile(app + "/ReceiptFormat/R1.FRM"), "old receipt");
    EXPECT_FALSE(QFileInfo::exists(app + "/NEW.DLL"));
    EXPECT_FALSE(QFileInfo::exists(app + "/Report"));

    // A release that replaces no file makes no backup of nothing.
    const QString scriptsOnly = makeRelease(base, "Scripts only", {{"ScriptUpdate/a.sql", "SELECT 1"}});
    EXPECT_TRUE(ReleaseUpdate(scriptsOnly, app, steps).copyReleaseFiles());
    // The list held one backup before the restore and is empty now, so a restored backup is used
    // up and cannot be applied twice.
    EXPECT_TRUE(ReleaseBackup::list(app).isEmpty());
    EXPECT_TRUE(QDir(app + "/Backup").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

TEST(ReleaseUpdate, OnlyTheLastBackupsAreKeptAndNoneWhenTurnedOff)
{
    TestAppFolder appDir;
    QTemporaryDir base;
    const QString app = appDir.path();
    writeFile(app + "/TILO.INI", "v0");
    QStringList labels;
    // Release n replaces the bytes of release n - 1, so its backup holds "v(n-1)". After the
    // sixth, labels runs from 6 down to 1 and mid(0, 5) keeps 6 to 2; in the earlier rounds mid
    // returns the shorter list as it is.
    for (int n = 1; n <= 6; ++n) {
        const QString name = QStringLiteral("Release %1").arg(n);
        Recorder steps;
        ASSERT_TRUE(
            ReleaseUpdate(makeRelease(base, name, {{"SystemFile/TILO.INI", "v" + QByteArray::number(n)}}),
                          app, steps)
                .copyReleaseFiles());
        labels.prepend(name);
        // The sixth backup removes the oldest.
        EXPECT_EQ(backupNames(app), labels.mid(0, 5)) << n;
    }
    // The oldest kept one holds the bytes before the second release.
    EXPECT_EQ(readFile(ReleaseBackup::list(app).last().folder + "/TILO.INI"), "v1");

    // The setting takes effect at the next copy. Release 8's own backup counts towards the 2, so
    // of the five already there only Release 6 stays and four are removed at once.
    SettingsStore::write("BackupCount", "2");
    Recorder fewer;
    ASSERT_TRUE(ReleaseUpdate(makeRelease(base, "Release 8", {{"SystemFile/TILO.INI", "v8"}}), app, fewer)
                    .copyReleaseFiles());
    EXPECT_EQ(backupNames(app), (QStringList{"Release 8", "Release 6"}));

    // 0: today's copy, no backup made and the ones there left alone.
    SettingsStore::write("BackupCount", "0");
    Recorder none;
    ASSERT_TRUE(ReleaseUpdate(makeRelease(base, "Release 9", {{"SystemFile/TILO.INI", "v9"}}), app, none)
                    .copyReleaseFiles());
    EXPECT_EQ(readFile(app + "/TILO.INI"), "v9");
    EXPECT_EQ(backupNames(app), (QStringList{"Release 8", "Release 6"}));
    // Takes the 0 back, under which no backup would be made.
    SettingsStore::write("BackupCount", "");
}

TEST(ReleaseUpdate, ABackupThatCannotBeWrittenStopsTheCopyBeforeAnyFileIsReplaced)
{
    const struct
    {
        const char* name;
        bool readOnlyBackup;
        rlim_t fileSizeLimit; // 0: none
        // The part of a path that the error message has to contain, which shows at what point the
        // backup gave up.
        const char* named;
    } cases[] = {
        {"read-only Backup folder", true, 0, "/Backup"},
        {"full disk", false, 16, "/.manifest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestAppFolder appDir;
        QTemporaryDir base;
        const QString app = appDir.path();
        writeFile(app + "/TILO.INI", "old settings");
        writeFile(app + "/ReceiptFormat/R1.FRM", "old receipt");
        if (c.readOnlyBackup) {
            QDir().mkpath(app + "/Backup");
            // Read and execute let the folder be listed and entered, but no new entry can be
            // created in it.
            QFile::setPermissions(app + "/Backup", QFile::ReadOwner | QFile::ExeOwner);
        }
        const QString rel = makeRelease(base, "Release 3",
                                        {{"SystemFile/TILO.INI", "new settings"},
                                         {"ReceiptFormat/R1.FRM", "new receipt"},
                                         {"ReceiptFormat/R2.FRM", "added"}});
        Recorder steps;
        // Starts as true so that the check below can pass only on a false returned by the copy.
        bool copied = true;
        {
            // The optional sets a limit just for the case that has one, and the inner block ends
            // it before the checks. With 16 bytes, "old settings" (12) and "old receipt" (11)
            // still fit, so the manifest is the file that goes over.
            std::optional<FileSizeLimit> limit;
            if (c.fileSizeLimit)
                limit.emplace(c.fileSizeLimit);
            copied = ReleaseUpdate(rel, app, steps).copyReleaseFiles();
        }
        EXPECT_FALSE(copied);
        ASSERT_EQ(steps.errors.size(), 1);
        EXPECT_TRUE(steps.errors[0].startsWith("CopyReleaseFiles ")) << qPrintable(steps.errors[0]);
        EXPECT_TRUE(steps.errors[0].contains(c.named)) << qPrintable(steps.errors[0]);
        // With no line reported, the backup of the whole release must come before the first copy
        // step, not step by step.
        EXPECT_EQ(steps.lines, QStringList{});
        EXPECT_EQ(readFile(app + "/TILO.INI"), "old settings");
        EXPECT_EQ(readFile(app + "/ReceiptFormat/R1.FRM"), "old receipt");
        // R2.FRM would replace nothing, yet it is held back as well: without a complete backup no
        // file of the release is installed.
        EXPECT_FALSE(QFileInfo::exists(app + "/ReceiptFormat/R2.FRM"));
        EXPECT_TRUE(ReleaseBackup::list(app).isEmpty());
        // Gives the owner write access again so that the temporary folder can be cleaned up. Where
        // no Backup folder exists, the call just returns false.
        QFile::setPermissions(app + "/Backup", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

TEST(ReleaseUpdate, AFifoOrOtherNonFileInTheReleaseIsSkippedWithALineNeverOpened)
{
    TestAppFolder appDir;
    QTemporaryDir base;
    const QString app = appDir.path();
    // Fewer than sixteen files: the copy runs on the calling thread, which a FIFO held for ever.
    const QString rel = makeRelease(base, "Release 4",
                                    {{"SystemFile/TILO.INI", "new settings"},
                                     {"ReceiptFormat/R1.FRM", "receipt"},
                                     {"ScriptUpdate/c.txt", "notes"}});
    QStringList fifos;
    for (const QString& name :
         {"SystemFile/PIPE.DLL", "ReceiptFormat/PIPE.FRM", "ScriptUpdate/a.sql", "ScriptUpdate/b.ts"}) {
        fifos << rel + u'/' + name;
        // The mode makes the pipe readable, so opening it would not fail but block until a writer
        // came.
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifos.last()).constData(), 0644), 0);
    }
    // The link's target does not exist. It stands for the other kind of entry that has a fitting
    // name but no regular file behind it.
    ASSERT_TRUE(QFile::link(rel + "/missing", rel + "/SystemFile/GONE.DLL"));

    Recorder steps;
    ReleaseUpdate update(rel, app, steps);
    bool done = false;
    // Whether the update ended in time and whether it succeeded are checked apart, so a hang is
    // not mistaken for a failed update.
    EXPECT_TRUE(finishesWithin(std::chrono::seconds(10), fifos, [&] {
        done = update.run(ReleaseUpdate::releaseScripts(rel));
    })) << "the update waited on a FIFO";
    EXPECT_TRUE(done) << qPrintable(steps.errors.join('\n'));
    EXPECT_EQ(steps.errors, QStringList{});
    // Within a copy step the skipped entries come first, in name order and with full path, then
    // the step's own line. Scripts are named without their folder, and a skipped query has no
    // "Updating Script File" line.
    EXPECT_EQ(steps.lines, (QStringList{"Skipped [" + rel + "/ReceiptFormat/PIPE.FRM]: not a regular file",
                                        "Copying Receipt Format...",
                                        "Skipped [" + rel + "/SystemFile/GONE.DLL]: not a regular file",
                                        "Skipped [" + rel + "/SystemFile/PIPE.DLL]: not a regular file",
                                        "Copying system file...", "Skipped [a.sql]: not a regular file",
                                        "Skipped [b.ts]: not a regular file", "Patching Completed."}));
    EXPECT_EQ(readFile(app + "/TILO.INI"), "new settings");
    EXPECT_FALSE(QFileInfo::exists(app + "/PIPE.DLL"));
    EXPECT_FALSE(QFileInfo::exists(app + "/GONE.DLL"));
    EXPECT_FALSE(QFileInfo::exists(app + "/ReceiptFormat/PIPE.FRM"));
    // The login is asked for once although the one .sql entry is a pipe and no query is run.
    EXPECT_EQ(steps.loginsAsked, 1);
    EXPECT_EQ(steps.begun, QStringList{});
    EXPECT_EQ(update.result().scripts.failed(), 0);
}

// Applying a release again keeps the way back: files already installed with its bytes are neither
// copied nor backed up, so a run that changes nothing adds no backup and prunes none.
TEST(ReleaseUpdateRepeat, FilesAlreadyInstalledAreNeitherCopiedNorBackedUp)
{
    TestAppFolder appDir;
    QTemporaryDir base;
    const QString app = appDir.path();
    writeFile(app + "/TILO.INI", "old settings");
    const QString rel = makeRelease(
        base, "Release 7", {{"SystemFile/TILO.INI", "new settings"}, {"SystemFile/KEEP.DLL", "same"}});
    // The installed name differs in case from the release's KEEP.DLL. It must still be recognised
    // as the same file, or the copy would count it as new.
    writeFile(app + "/keep.dll", "same");
    // The word struct is needed because stat is also the name of the function called below.
    struct stat before
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(app + "/keep.dll").constData(), &before), 0);

    Recorder steps;
    ReleaseUpdate first(rel, app, steps);
    ASSERT_TRUE(first.copyReleaseFiles()) << qPrintable(steps.errors.join('\n'));
    // Of the two system files only TILO.INI differs, so one is copied and KEEP.DLL is not counted.
    EXPECT_EQ(first.result().filesCopied, 1);
    ASSERT_EQ(ReleaseBackup::list(app).size(), 1);
    struct stat after
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(app + "/keep.dll").constData(), &after), 0);
    // The bytes would be equal even after a needless copy, so the inode is compared: a file put in
    // place of the old one would have another number.
    EXPECT_EQ(after.st_ino, before.st_ino) << "a file with the release's bytes was replaced";

    // Five runs more, as a playbook run twice a day would: the one backup of the old files stays.
    for (int i = 0; i < 5; ++i) {
        ReleaseUpdate again(rel, app, steps);
        ASSERT_TRUE(again.copyReleaseFiles());
        EXPECT_EQ(again.result().filesCopied, 0);
    }
    // If each of the five repeats had made a backup there would be six, and the usual limit of
    // five would have dropped the first, the one holding "old settings".
    const QList<ReleaseBackup::Entry> backups = ReleaseBackup::list(app);
    ASSERT_EQ(backups.size(), 1);
    ReleaseBackup::restore(app, backups[0].name);
    EXPECT_EQ(readFile(app + "/TILO.INI"), "old settings");
}

// Script copies a killed run left behind are removed by the next update holding the lock; a link
// planted under such a name is removed as a link, what it points to left alone.
TEST(ReleaseUpdateRepeat, ScriptCopiesAKilledRunLeftAreRemovedAndALinkIsNotFollowed)
{
    TestAppFolder appDir;
    QTemporaryDir base;
    const QString app = appDir.path();
    writeFile(app + "/.pu-scripts-Ab12Cd/01_a.sql", "left by a killed run");
    writeFile(base.filePath("elsewhere/keep.txt"), "not ours");
    ASSERT_TRUE(QFile::link(base.filePath("elsewhere"), app + "/.pu-scripts-Zz99Yy"));
    const QString rel = makeRelease(base, "Release 8", {{"SystemFile/TILO.INI", "x"}});

    struct Cancelling : Recorder
    {
        std::optional<QHash<QString, DatabaseScripts::Choice>>
        preview(const ReleasePlan::Plan&, const QList<DatabaseScripts::PlannedScript>&) override
        {
            // An empty optional is the answer for cancelling. apply then returns false with
            // Refusal::Cancelled.
            return std::nullopt;
        }
    } steps;
    ReleaseUpdate update(rel, app, steps);
    EXPECT_FALSE(update.apply());
    EXPECT_EQ(update.result().refusal, ReleaseUpdate::Refusal::Cancelled);
    // The names begin with a dot, so they are listed only with Hidden, and System brings in links
    // whose target is gone. Without these filters a leftover could go unseen. The removal has to
    // come before the preview, since this update was cancelled there.
    EXPECT_TRUE(
        QDir(app).entryList({".pu-scripts-*"}, QDir::AllEntries | QDir::Hidden | QDir::System).isEmpty());
    EXPECT_EQ(readFile(base.filePath("elsewhere/keep.txt")), "not ours");
    // Cancelling at the preview comes before the copy, so nothing of the release is installed.
    EXPECT_FALSE(QFileInfo::exists(app + "/TILO.INI"));
}

// Freeing the oldest backup's files takes time: Start and apply run the scripts first.
TEST(ReleaseUpdateRepeat, OldBackupsArePrunedAfterTheScriptsNotBefore)
{
    // Both ways into the sequence, apply and run, have to keep this order.
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "apply" : "run");
        TestAppFolder appDir;
        QTemporaryDir base;
        const QString app = appDir.path();
        // A backup folder that is a link is refused by name: the prune's one line shows when it ran.
        writeFile(base.filePath("elsewhere/keep.txt"), "not ours");
        QDir().mkpath(app + "/Backup");
        // The link is named like a backup, a label followed by date and time, so the prune takes
        // it up and reports it.
        ASSERT_TRUE(QFile::link(base.filePath("elsewhere"), app + "/Backup/evil 2000-01-01 00-00-00"));
        writeFile(app + "/TILO.INI", "v0");
        // TILO.INI replaces a file and so makes the update back up. The script is a .txt, which is
        // skipped, so the sequence completes without a query tool or a connection.
        const QString rel = makeRelease(base, "Release 1",
                                        {{"SystemFile/TILO.INI", "v1"}, {"ScriptUpdate/1_notes.txt", "x"}});
        struct Confirming : Recorder
        {
            // Says yes to every question, so that apply can go through without a user.
            bool ask(Question, const QString&) override { return true; }
        } steps;
        ReleaseUpdate update(rel, app, steps);
        if (whole)
            update.apply();
        else
            update.run(ReleaseUpdate::releaseScripts(rel));
        EXPECT_EQ(readFile(app + "/TILO.INI"), "v1");
        const qsizetype completed = steps.lines.indexOf("Patching Completed.");
        // Stays at -1 if the prune never reports the link, and the comparison below then fails.
        qsizetype pruned = -1;
        for (qsizetype i = 0; i < steps.lines.size(); ++i)
            if (steps.lines[i].contains("evil 2000-01-01 00-00-00") && steps.lines[i].contains("is a link"))
                pruned = i;
        // Must hold before the two positions are compared: indexOf gives -1 for a missing line,
        // and any prune line would then seem to come after it.
        ASSERT_GE(completed, 0) << steps.lines.join('\n').toStdString();
        EXPECT_GT(pruned, completed) << steps.lines.join('\n').toStdString();
        EXPECT_EQ(readFile(base.filePath("elsewhere/keep.txt")), "not ours");
    }
}
