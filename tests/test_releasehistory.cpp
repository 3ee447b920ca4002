// The release scripts keeping their history in the database they change, against the
// SQL Server stand-in and the real query tool, without any window.
#include "core/db/connection.h"
#include "core/db/connectionstring.h"
#include "patch/releaseupdate.h"
#include "platform/apperror.h"
#include "platform/settingsstore.h"
#include "support/coretest.h"
#include "support/tdsserver.h"
#include "support/testenv.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>

namespace {

using Choice = DatabaseScripts::Choice;

const char* kStore = R"("databases": [{"name": "store", "setup": "CREATE TABLE items (id INT);"}])";
const char* kLogins = R"("logins": [{"name": "sa", "password": "Tilo_Test1", "default_database": "master"},
                                   {"name": "clerk", "password": "Clerk_1", "default_database": "store"}])";

struct Steps : ReleaseUpdate::Steps
{
    void progress(const QString& line) override { lines.append(line); }
    ScriptLogin scriptLogin() override { return login; }
    DbConnection* importConnection() override { return connection; }
    void error(const QString& routine, const AppError& error) override
    {
        errors.append(routine + u' ' + QString::number(error.number()));
    }

    ScriptLogin login;
    DbConnection* connection = nullptr;
    QStringList lines;
    QStringList errors;
};

class ReleaseHistory : public CoreTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFile::link(QStringLiteral(PU_BIN_DIR "/OSQL"), appDir.file("OSQL")));
        rel = relDir.path() + "/Release 8.1";
    }

    // A server with logins sa and clerk and the database "store" holding items, and these faults.
    void startServer(const QString& faults = QStringLiteral("{}"))
    {
        server = std::make_unique<TdsTestServer>(
            QStringLiteral("{%1, %2, \"faults\": %3}").arg(kLogins, kStore, faults));
        ASSERT_TRUE(server->started()) << server->error().toStdString();
    }
    void connect(const QString& user = QStringLiteral("sa"),
                 const QString& password = QStringLiteral("Tilo_Test1"))
    {
        openConnection(connection,
                       ConnectionString::databaseString(password, user, "store", server->instance()));
        login = {user, password, server->instance(), "store"};
    }
    void script(const QString& name, const QByteArray& text)
    {
        writeFile(rel + "/ScriptUpdate/" + name, text);
    }

    // One press of Start past the copy: the lines it wrote and its errors.
    Steps runScripts(const QHash<QString, Choice>& choices = {})
    {
        Steps steps;
        steps.login = login;
        steps.connection = connection.get();
        ReleaseUpdate update(rel, appDir.path(), steps);
        update.runReleaseScripts(ReleaseUpdate::releaseScripts(rel), choices);
        outcome = update.result().scripts;
        return steps;
    }
    QStringList rows(const QString& query) const
    {
        QStringList out;
        QString error;
        for (const QJsonValue& row : server->sqlite("store", query, &error)) {
            QStringList values;
            for (const QJsonValue& v : row.toArray())
                values.append(v.toVariant().toString());
            out.append(values.join(u'|'));
        }
        return error.isEmpty() ? out : QStringList{"error: " + error};
    }
    QStringList history() const
    {
        return rows("SELECT Release, Script, Result, IFNULL(Code, 'NULL'), FinishedAt IS NOT NULL "
                    "FROM PatchReleaseHistory ORDER BY Id");
    }
    QStringList items() const { return rows("SELECT id FROM items ORDER BY id"); }
    QString path(const QString& name) const { return rel + "/ScriptUpdate/" + name; }

    TestAppFolder appDir;
    QTemporaryDir relDir;
    QString rel;
    std::unique_ptr<TdsTestServer> server;
    std::unique_ptr<Connection> connection;
    ScriptLogin login;
    DatabaseScripts::Outcome outcome;
};

} // namespace

TEST_F(ReleaseHistory, EachAttemptGetsItsRowAndNothingAppliedRunsTwice)
{
    startServer();
    connect();
    script("01_one.sql", "INSERT INTO items VALUES (1)\r\nGO\r\n");
    script("02_two.ts", "<INSERT INTO items VALUES (2)>\r\n");
    script("03_bad.sql", "SELECT * FROM no_such_table\r\nGO\r\n");
    script("04_bad.ts", "<INSERT INTO items VALUES (4)>\r\n<INSERT INTO nowhere VALUES (1)>\r\n");
    script("05_notes.txt", "not a script");

    Steps first = runScripts();
    EXPECT_EQ(first.lines,
              (QStringList{"Updating Script File..[01_one.sql]", "Updating Script File..[03_bad.sql]",
                           "Script failed [03_bad.sql] (exit code 1)", "Patching Completed."}));
    EXPECT_EQ(first.errors, QStringList{"EzInsertFile 208"});
    // The tool's exit status, or the error's number; an import that went through has none.
    EXPECT_EQ(history(),
              (QStringList{"Release 8.1|01_one.sql|ok|0|1", "Release 8.1|02_two.ts|ok|NULL|1",
                           "Release 8.1|03_bad.sql|failed|1|1", "Release 8.1|04_bad.ts|failed|208|1"}));
    EXPECT_EQ(items(), (QStringList{"1", "2", "4"}));

    // Start again: what went through is passed over, what failed runs again.
    Steps second = runScripts();
    EXPECT_EQ(second.lines, (QStringList{"Already applied [01_one.sql]", "Already applied [02_two.ts]",
                                         "Updating Script File..[03_bad.sql]",
                                         "Script failed [03_bad.sql] (exit code 1)", "Patching Completed."}));
    EXPECT_EQ(items(), (QStringList{"1", "2", "4", "4"})) << "only the failed import ran again";
    EXPECT_EQ(outcome.notRun, 2);
    EXPECT_EQ(outcome.scripts[0].action, DatabaseScripts::Action::NotRun);
    EXPECT_EQ(outcome.scripts[0].history.state, PatchHistory::State::Applied);
    // A script passed over as applied adds no row: a release run twice a day does not grow the history.
    EXPECT_EQ(history().mid(4),
              (QStringList{"Release 8.1|03_bad.sql|failed|1|1", "Release 8.1|04_bad.ts|failed|208|1"}));

    // A script of the same name with other bytes runs again, and its line says so.
    script("01_one.sql", "INSERT INTO items VALUES (10)\r\nGO\r\n");
    QFile::remove(path("03_bad.sql"));
    QFile::remove(path("04_bad.ts"));
    Steps third = runScripts();
    ASSERT_EQ(third.lines.size(), 4);
    EXPECT_TRUE(third.lines[0].startsWith("Running again [01_one.sql]: changed since applied on "))
        << third.lines[0].toStdString();
    EXPECT_EQ(third.lines.mid(1), (QStringList{"Updating Script File..[01_one.sql]",
                                               "Already applied [02_two.ts]", "Patching Completed."}));
    EXPECT_EQ(items(), (QStringList{"1", "2", "4", "4", "10"}));
    EXPECT_EQ(history().last(), "Release 8.1|01_one.sql|ok|0|1");
}

// The stand-in drops the connection in the middle of an import: its row stays 'started' (whether
// the statement in flight went through is not known), the run connects again and goes on with the
// next script, and the next run reads it as interrupted and does not run it again without the
// operator's choice.
TEST_F(ReleaseHistory, AnImportCutShortStaysStartedAndIsNotRunAgainByItself)
{
    startServer();
    connect();
    QByteArray rows;
    for (int i = 1; i <= 6; ++i)
        rows += "<INSERT INTO items VALUES (" + QByteArray::number(i) + ")>\r\n";
    script("01_rows.ts", rows);
    script("02_after.ts", "<INSERT INTO items VALUES (100)>\r\n");

    // Three batches of the history (the table, the look-up, the 'started' row), two statements, then cut.
    const qsizetype sent = server->journal("batch").size();
    ASSERT_TRUE(server->reconfigure(QStringLiteral("{%1, %2, \"faults\": {\"drop_after_batches\": %3}}")
                                        .arg(kLogins, kStore)
                                        .arg(sent + 5)));
    Steps cut = runScripts();
    EXPECT_EQ(items(), (QStringList{"1", "2", "100"}));
    // The import's failure only: the script after it ran over the connection opened again.
    ASSERT_EQ(cut.errors.size(), 1);
    EXPECT_TRUE(cut.errors[0].startsWith("EzInsertFile 20017")) << cut.errors[0].toStdString();
    EXPECT_TRUE(cut.lines.contains("Patching Completed."));
    EXPECT_EQ(outcome.failedImports, 1);
    EXPECT_EQ(history(),
              (QStringList{"Release 8.1|01_rows.ts|started|NULL|0", "Release 8.1|02_after.ts|ok|NULL|1"}));

    ASSERT_TRUE(server->reconfigure(QStringLiteral("{%1, %2}").arg(kLogins, kStore)));
    connect();
    Steps again = runScripts();
    ASSERT_FALSE(again.lines.isEmpty());
    EXPECT_TRUE(again.lines[0].startsWith("Not run [01_rows.ts]: interrupted on "))
        << again.lines[0].toStdString();
    EXPECT_EQ(items(), (QStringList{"1", "2", "100"}));

    EXPECT_EQ(outcome.interrupted, 1);
    EXPECT_TRUE(outcome.scripts[0].interrupted());
    EXPECT_TRUE(ReleaseUpdate::completionMessage(outcome).contains(
        "1 script(s) interrupted before and not run again: check the database, then choose Run for them in "
        "the "
        "preview."));

    // The operator's Run goes through the whole file again.
    runScripts({{path("01_rows.ts"), Choice::Run}});
    EXPECT_EQ(items().size(), 9);
    EXPECT_EQ(history().last(), "Release 8.1|01_rows.ts|ok|NULL|1");
}

TEST_F(ReleaseHistory, ALoginThatMayNotKeepTheHistoryRunsThePlainRunAndSaysSo)
{
    const struct
    {
        const char* name;
        const char* faults;
        bool tableFirst;  // sa creates the table before clerk runs
        int keepHistory;  // the setting
        const char* line; // the first line, part of it; "" for none
    } cases[] = {
        {"no CREATE TABLE", R"({"deny_create_table": ["clerk"]})", false, 1, "No history kept: "},
        {"table not writable", R"({"deny_write": ["PatchReleaseHistory"]})", true, 1, "No history kept: "},
        {"KeepHistory 0", "{}", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startServer(QString::fromUtf8(c.faults));
        SettingsStore::write("KeepHistory", QString::number(c.keepHistory));
        if (c.tableFirst) {
            connect();
            PatchHistory(*connection).open();
        }
        connect("clerk", "Clerk_1");
        script("01_one.sql", "INSERT INTO items VALUES (1)\r\nGO\r\n");
        script("02_two.ts", "<INSERT INTO items VALUES (2)>\r\n");

        for (int run = 0; run < 2; ++run) {
            Steps steps = runScripts();
            QStringList expected{"Updating Script File..[01_one.sql]", "Patching Completed."};
            if (*c.line) {
                ASSERT_FALSE(steps.lines.isEmpty());
                EXPECT_TRUE(steps.lines[0].startsWith(c.line)) << steps.lines[0].toStdString();
                EXPECT_GT(steps.lines[0].size(), QString(c.line).size()) << "with the server's message";
                steps.lines.removeFirst();
            }
            EXPECT_EQ(steps.lines, expected);
            EXPECT_EQ(steps.errors, QStringList{});
        }
        EXPECT_EQ(items(), (QStringList{"1", "1", "2", "2"})) << "the plain run, twice";
        const QStringList table = rows("SELECT COUNT(*) FROM PatchReleaseHistory");
        EXPECT_EQ(table.value(0), c.tableFirst ? "0" : "error: no such table: PatchReleaseHistory")
            << table.join(' ').toStdString();
        connection.reset();
        server.reset();
    }
}

TEST_F(ReleaseHistory, RecordedAsAppliedIsNeverRun)
{
    startServer();
    connect();
    script("01_one.sql", "INSERT INTO items VALUES (1)\r\nGO\r\n");
    script("02_two.ts", "<INSERT INTO items VALUES (2)>\r\n");
    script("03_three.ts", "<INSERT INTO items VALUES (3)>\r\n");

    Steps recorded = runScripts({{path("01_one.sql"), Choice::RecordApplied},
                                 {path("02_two.ts"), Choice::RecordApplied},
                                 {path("03_three.ts"), Choice::Skip}});
    EXPECT_EQ(recorded.lines,
              (QStringList{"Recorded as applied [01_one.sql]", "Recorded as applied [02_two.ts]",
                           "Skipped [03_three.ts]", "Patching Completed."}));
    EXPECT_EQ(outcome.recorded, 2);
    EXPECT_EQ(outcome.scripts[0].action, DatabaseScripts::Action::Recorded);
    EXPECT_EQ(items(), QStringList{});

    // The default choices of the next run: the recorded ones are passed over, the skipped one runs.
    Steps next = runScripts();
    EXPECT_EQ(next.lines, (QStringList{"Already applied [01_one.sql]", "Already applied [02_two.ts]",
                                       "Patching Completed."}));
    EXPECT_EQ(items(), QStringList{"3"});
    EXPECT_EQ(history(),
              (QStringList{"Release 8.1|01_one.sql|ok|NULL|1", "Release 8.1|02_two.ts|ok|NULL|1",
                           "Release 8.1|03_three.ts|skipped|NULL|1", "Release 8.1|03_three.ts|ok|NULL|1"}));
}

TEST_F(ReleaseHistory, ThePreviewReadsTheHistoryWithoutCreatingIt)
{
    startServer();
    connect();
    script("01_one.sql", "INSERT INTO items VALUES (1)\r\nGO\r\n");
    script("02_two.ts", "<INSERT INTO items VALUES (2)>\r\n");
    writeFile(rel + "/SystemFile/SAME.INI", "same");
    writeFile(rel + "/SystemFile/CHANGED.INI", "new");
    writeFile(rel + "/Report/Day.rpt", "report");
    writeFile(rel + "/Report/notes.doc", "not copied");
    writeFile(appDir.file("SAME.INI"), "same");
    writeFile(appDir.file("changed.ini"), "old");

    Steps steps;
    steps.connection = connection.get();
    ReleaseUpdate update(rel, appDir.path(), steps);
    QList<DatabaseScripts::PlannedScript> planned = update.previewScripts(ReleaseUpdate::releaseScripts(rel));
    ASSERT_EQ(planned.size(), 2);
    EXPECT_EQ(planned[0].state.state, PatchHistory::State::New);
    EXPECT_EQ(planned[0].choice, Choice::Run);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM PatchReleaseHistory").value(0),
              "error: no such table: PatchReleaseHistory");

    runScripts({{path("02_two.ts"), Choice::RecordApplied}});
    script("01_one.sql", "INSERT INTO items VALUES (11)\r\nGO\r\n");
    // A new Start reads the release afresh.
    planned = ReleaseUpdate(rel, appDir.path(), steps).previewScripts(ReleaseUpdate::releaseScripts(rel));
    ASSERT_EQ(planned.size(), 2);
    EXPECT_EQ(planned[0].state.state, PatchHistory::State::Changed);
    EXPECT_EQ(planned[0].choice, Choice::Run);
    EXPECT_EQ(planned[1].state.state, PatchHistory::State::Applied);
    EXPECT_EQ(planned[1].choice, Choice::Skip);
    EXPECT_EQ(planned[1].state.release, "Release 8.1");

    // The files by content, the installed name as it is spelt.
    QStringList copies;
    for (const ReleaseUpdate::PlannedCopy& c : ReleaseUpdate::plannedCopies(rel, appDir.path()))
        copies << c.name + u' ' + ReleaseUpdate::copyStateText(c.state);
    EXPECT_EQ(copies, (QStringList{"Report/Day.rpt new", "changed.ini changed", "SAME.INI same"}));
}
