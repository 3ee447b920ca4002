// The per-database script step and the multi-database pass on their own,
// without any window, against the TDS test server and the real query tool;
// and the one connect routine both SQL windows use.
#include "multidb/scriptpass.h"

#include "core/db/connection.h"
#include "core/db/connectionstring.h"
#include "core/db/databasescripts.h"
#include "core/db/scriptrunner.h"
#include "core/db/sharedconnection.h"
#include "platform/apperror.h"
#include "support/tdsserver.h"
#include "support/testenv.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A test passes its own password here to make the login fail; otherwise the string matches the
// server's default login.
QString storeString(const TdsTestServer& server, const QString& database,
                    const QString& password = TdsTestServer::defaultPassword())
{
    return ConnectionString::databaseString(password, TdsTestServer::defaultLogin(), database,
                                            server.instance());
}

// The pass's steps as the script update window takes them, minus the window.
struct PassSteps : ScriptPass::Steps
{
    // Keeps a reference to the server, so the server has to be declared before the steps and
    // outlive them.
    explicit PassSteps(const TdsTestServer& s) : server(s) {}

    bool openData(const QString& database) override
    {
        // A refused connection becomes a plain false, which the pass counts as an unopened
        // database before it moves on to the next one.
        try {
            openConnection(data, storeString(server, database));
            return true;
        } catch (const AppError&) {
            return false;
        }
    }
    void closeData() override
    {
        // The connection is moved out first, so data is already null while close runs, and the
        // object is destroyed at the end of the if. With nothing held this does nothing.
        if (std::unique_ptr<Connection> conn = std::move(data))
            conn->close();
    }
    QStringList selectedScripts() override { return selected; }
    QString scriptFolder() override { return folder; }
    int runSql(const QString& database, const QString& path, const QString& readPath,
               const ScriptTransaction& transaction) override
    {
        // The query tool is given the login and the names, not the connection in data, so its
        // scripts run in a session of their own. readPath travels in the options beside the
        // script's own path.
        ScriptRunner::RunOptions options;
        options.runPath = readPath;
        options.transaction = transaction;
        return RunBatchCommand(TdsTestServer::defaultLogin(), TdsTestServer::defaultPassword(),
                               server.instance(), database, path, options);
    }
    StatementImport::Outcome importFile(const QString& path, const QString& readPath,
                                        const ScriptTransaction& transaction) override
    {
        // Unlike runSql this works over the connection held in data, so it belongs between a
        // successful openData and closeData.
        return StatementImport::run(readPath, data.get(), {}, path, transaction);
    }
    void progress(const QString& line) override { lines.append(line); }

    const TdsTestServer& server;
    // Within this struct the field hides the data() function of ScriptPass::Steps, so a PassSteps
    // object leaves that function as the base has it. HistorySteps is the one that overrides it.
    std::unique_ptr<Connection> data;
    QString folder;
    QStringList selected;
    QStringList lines;
};

// The same, with the history and the database's lock kept over the pass's connection.
struct HistorySteps : PassSteps
{
    using PassSteps::PassSteps;
    // The qualified name is needed because data alone would mean this function here. The result is
    // null while no connection is held, and the pointer stays owned by PassSteps.
    DbConnection* data() override { return PassSteps::data.get(); }
};

} // namespace

TEST(DatabaseScripts, APassRunsEachDatabasesScriptsAsOneList)
{
    TestAppFolder appDir;
    // There is no database named gone, so the middle name of the pass fails to open.
    TdsTestServer server(R"({"databases": [{"name": "north", "setup": "CREATE TABLE t (a TEXT);"},
                                           {"name": "south", "setup": "CREATE TABLE t (a TEXT);"}]})");
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    ASSERT_TRUE(QFile::link(QStringLiteral(PU_BIN_DIR "/OSQL"), appDir.file("OSQL")));
    PassSteps steps(server);
    steps.folder = appDir.file("scripts");
    writeFile(steps.folder + "/1.sql", "INSERT INTO t VALUES ('sql')\r\nGO\r\n");
    // The first statement works and the second fails on a missing table, which gives one executed
    // statement and error 208 for the same file.
    writeFile(steps.folder + "/2.Ts",
              "<INSERT INTO t VALUES ('ts')>\r\n<INSERT INTO nowhere VALUES (1)>\r\n");
    writeFile(steps.folder + "/3.sql", "SELEC oops\r\nGO\r\n");
    writeFile(steps.folder + "/4.txt", "not a script");
    steps.selected = QStringList{"1.sql", "2.Ts", "3.sql", "4.txt"};

    ScriptPass::Pass pass;
    ScriptPass::run({"north", "gone", "south"}, steps, pass);

    // Every selected file gets its line, whatever its kind; a failed query-tool script one more.
    QStringList block;
    for (const char* file : {"1.sql", "2.Ts", "3.sql"})
        block.append(ScriptPass::updatingLine(QString::fromLatin1(file)));
    // Only 3.sql adds a failure line. 2.Ts fails as well, but its error is kept in the outcome and
    // not written to the progress lines.
    block.append("Script failed [3.sql] (exit code 1)");
    block.append("Updating Script File..[4.txt]");
    const QStringList expected = QStringList{"Open Database : north"} + block +
                                 QStringList{"Fail to Open Database : gone", "Open Database : south"} + block;
    EXPECT_EQ(steps.lines, expected);
    EXPECT_EQ(pass.tally.unopenedDatabases, 1);
    // Two databases were opened, each with one failed query script and one failed import: 2 x 2 =
    // 4. The database that did not open is counted in unopenedDatabases alone.
    EXPECT_EQ(pass.tally.failedScripts, 4) << "the query tool's and the imports' failures";
    ASSERT_EQ(pass.databases.size(), 3);
    EXPECT_FALSE(pass.databases[1].opened);
    // Index 1 is the database that did not open, so only the first and last entries have script
    // outcomes to check.
    for (int i : {0, 2}) {
        const ScriptPass::DatabaseRun& run = pass.databases[i];
        EXPECT_TRUE(run.opened);
        ASSERT_EQ(run.scripts.scripts.size(), 4);
        EXPECT_EQ(run.scripts.scripts[0].path, steps.folder + "/1.sql");
        EXPECT_EQ(run.scripts.failedQueries, 1);
        EXPECT_EQ(run.scripts.failedImports, 1);
        EXPECT_EQ(run.scripts.scripts[1].action, DatabaseScripts::Action::Import);
        EXPECT_EQ(run.scripts.scripts[1].import.executed, 1);
        // The import error names its file, as in the patch update window.
        ASSERT_TRUE(run.scripts.scripts[1].import.error.has_value());
        EXPECT_EQ(run.scripts.scripts[1].import.error->number(), 208);
        EXPECT_TRUE(run.scripts.scripts[1].import.error->message().contains(steps.folder + "/2.Ts"));
        EXPECT_EQ(run.scripts.scripts[2].exitCode, 1);
        EXPECT_EQ(run.scripts.scripts[3].action, DatabaseScripts::Action::Skipped);
        // Ordering by rowid shows the order of insertion. The ts row stays although a later
        // statement of its file failed, because this pass runs without the script transaction
        // option.
        QString error;
        EXPECT_EQ(server.sqlite(run.database, "SELECT a FROM t ORDER BY rowid", &error),
                  QJsonArray({QJsonArray({"sql"}), QJsonArray({"ts"})}))
            << run.database.toStdString() << error.toStdString();
    }
    EXPECT_EQ(steps.data, nullptr) << "each database's connection closed after its scripts";
    EXPECT_TRUE(server.waitForLiveConnections(0));
}

TEST(DatabaseScripts, TheConnectReplacesTheHeldConnectionAndKeepsTheNewOneOnFailure)
{
    TdsTestServer server;
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    std::unique_ptr<Connection> held;
    // The reference is good only until the next openConnection on held, which destroys this
    // object.
    Connection& first = openConnection(held, storeString(server, "store"));
    EXPECT_EQ(&first, held.get());
    EXPECT_TRUE(first.isOpen());
    EXPECT_TRUE(first.clientSideCursors());
    EXPECT_TRUE(server.waitForLiveConnections(1));

    // The one held before is released (and so closed) before the new one opens.
    Connection& second = openConnection(held, storeString(server, "store"));
    EXPECT_TRUE(second.isOpen());
    EXPECT_TRUE(server.waitForLiveConnections(1));

    // The working connection is given up before the new login is tried, so a wrong password leaves
    // no live connection at all. What stays in held is a new, closed object and not null, so
    // callers may still ask it isOpen.
    EXPECT_THROW(openConnection(held, storeString(server, "store", "wrong")), AppError);
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(held->isOpen());
    EXPECT_TRUE(server.waitForLiveConnections(0));

    // The shared connection goes the same way.
    EXPECT_NO_THROW(openSharedConnection(storeString(server, "store")));
    ASSERT_NE(sharedConnection(), nullptr);
    EXPECT_NO_THROW(sharedConnection()->execute("SELECT 1"));
    EXPECT_THROW(openSharedConnection(storeString(server, "store", "wrong")), AppError);
    EXPECT_FALSE(sharedConnection()->isOpen());
}

TEST(DatabaseScripts, AllOrNothingScriptsLeaveNothingWhenTheyFailAndRunAgainByThemselves)
{
    TestAppFolder appDir;
    // The UNIQUE column does two jobs: it makes 2_bad.ts fail on a repeated value, and it would
    // expose a script that ran twice.
    TdsTestServer server(R"({"databases": [{"name": "north", "setup": "CREATE TABLE t (a TEXT UNIQUE);"}]})");
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    ASSERT_TRUE(QFile::link(QStringLiteral(PU_BIN_DIR "/OSQL"), appDir.file("OSQL")));
    HistorySteps steps(server);
    steps.folder = appDir.file("scripts");
    writeFile(steps.folder + "/1_ok.sql",
              "INSERT INTO t VALUES ('1a')\r\nGO\r\nINSERT INTO t VALUES ('1b')\r\nGO\r\n");
    // The value 1a is already there from 1_ok.sql, so the second statement fails after 2a has gone
    // in. The rollback has to take 2a out again.
    writeFile(steps.folder + "/2_bad.ts",
              "<INSERT INTO t VALUES ('2a')>\r\n<INSERT INTO t VALUES ('1a')>\r\n");
    // The first batch succeeds and the second has a syntax error. The transaction must therefore
    // reach across GO, or 3a would remain.
    writeFile(steps.folder + "/3_bad.sql", "INSERT INTO t VALUES ('3a')\r\nGO\r\nSELEC oops\r\nGO\r\n");
    // The server refuses CREATE DATABASE in a transaction: this one opts out and runs as it comes.
    writeFile(steps.folder + "/4_own.sql", "-- PatchUpdate: No Transaction\r\nCREATE DATABASE "
                                           "made\r\nGO\r\nINSERT INTO t VALUES ('4a')\r\nGO\r\n");
    steps.selected = QStringList{"1_ok.sql", "2_bad.ts", "3_bad.sql", "4_own.sql"};
    ScriptPass::Options options;
    options.scriptTransaction = true;

    ScriptPass::Pass pass;
    ScriptPass::run({"north"}, steps, pass, options);
    // Turns each row into its values joined by a bar, so that a whole result compares as a list of
    // strings, such as 1_ok.sql|ok|0.
    const auto rows = [&](const QString& query) {
        QStringList out;
        for (const QJsonValue& row : server.sqlite("north", query)) {
            QStringList values;
            for (const QJsonValue& v : row.toArray())
                values << v.toVariant().toString();
            out << values.join(u'|');
        }
        return out;
    };
    EXPECT_EQ(rows("SELECT a FROM t ORDER BY a"), (QStringList{"1a", "1b", "4a"}))
        << steps.lines.join(u'\n').toStdString();
    // 2627 is SQL Server's number for a broken unique constraint, here from the repeated 1a. The
    // rolled back scripts keep their history rows, so the history must survive the rollback of the
    // script it describes.
    EXPECT_EQ(rows("SELECT Script, Result, IFNULL(Code, '') FROM PatchReleaseHistory ORDER BY Id"),
              (QStringList{"1_ok.sql|ok|0", "2_bad.ts|rolledback|2627", "3_bad.sql|rolledback|5",
                           "4_own.sql|ok|0"}));
    ASSERT_EQ(pass.databases.size(), 1);
    const QList<DatabaseScripts::ScriptOutcome>& s = pass.databases[0].scripts.scripts;
    ASSERT_EQ(s.size(), 4);
    EXPECT_TRUE(s[1].rolledBack);
    EXPECT_TRUE(s[2].rolledBack);
    EXPECT_FALSE(s[3].inTransaction);
    EXPECT_EQ(pass.tally.failedScripts, 2);

    // Mended, the rolled back scripts run by themselves on the next run; the others are passed over.
    writeFile(steps.folder + "/2_bad.ts", "<INSERT INTO t VALUES ('2a')>\r\n");
    // Both files are written anew with different content, while the selection still names all four
    // scripts.
    writeFile(steps.folder + "/3_bad.sql", "INSERT INTO t VALUES ('3a')\r\nGO\r\n");
    steps.lines.clear();
    ScriptPass::Pass again;
    ScriptPass::run({"north"}, steps, again, options);
    EXPECT_EQ(rows("SELECT a FROM t ORDER BY a"), (QStringList{"1a", "1b", "2a", "3a", "4a"}));
    // Had 1_ok.sql run again, its 1a would have hit the UNIQUE column and been counted as a
    // failure.
    EXPECT_EQ(again.tally.failedScripts, 0);
    // The same bytes of a rolled back script also run again by themselves.
    ScriptPass::Pass third;
    writeFile(steps.folder + "/5_bad.sql", "SELEC oops\r\nGO\r\n");
    steps.selected = QStringList{"5_bad.sql"};
    ScriptPass::run({"north"}, steps, third, options);
    // Drops the lines of the third pass, so that the text looked for below can only come from the
    // fourth, which meets the same file unchanged.
    steps.lines.clear();
    ScriptPass::Pass fourth;
    ScriptPass::run({"north"}, steps, fourth, options);
    EXPECT_TRUE(steps.lines.join('\n').contains("Running again [5_bad.sql]: rolled back on "))
        << steps.lines.join('\n').toStdString();
}
