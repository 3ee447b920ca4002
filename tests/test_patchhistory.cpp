// The history of applied scripts, kept in the database through the SQL Server stand-in.
#include "core/db/patchhistory.h"
#include "platform/apperror.h"
#include "platform/dbclient.h"
#include "platform/settingsstore.h"
#include "support/tdsserver.h"
#include "support/testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

// A macro and not a function: ASSERT_TRUE returns from the function it stands in, so inside a
// helper it would leave only the helper, and the test would go on with a server that did not
// start.
#define REQUIRE_SERVER(server) ASSERT_TRUE((server).started()) << qPrintable((server).error())

using State = PatchHistory::State;
using Result = PatchHistory::Result;

// The database is fixed to "store", the same one the tests read directly through server.sqlite. A
// test that logs in as another user passes both the name and the password.
DbLogin loginTo(const TdsTestServer& server, const QString& user = TdsTestServer::defaultLogin(),
                const QString& password = TdsTestServer::defaultPassword())
{
    return DbLogin{server.instance(), QStringLiteral("store"), user, password};
}

// A login "clerk" beside "sa", and the faults given.
QString configWithClerk(const QJsonObject& faults)
{
    // The clerk's name and password are typed again in the test that logs in as it, so a change
    // here must be made there too.
    const QJsonArray logins{
        QJsonObject{
            {"name", "sa"}, {"password", TdsTestServer::defaultPassword()}, {"default_database", "master"}},
        QJsonObject{{"name", "clerk"}, {"password", "Clerk_1"}, {"default_database", "store"}}};
    // The faults go in whole under one key, so the caller picks what is refused. The same text can
    // start a server or reconfigure a running one.
    const QJsonObject config{
        {"logins", logins}, {"databases", QJsonArray{QJsonObject{{"name", "store"}}}}, {"faults", faults}};
    return QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact));
}

// A SHA-256 of made-up bytes, one per letter.
QString sha(char c)
{
    // 'a' gives sixty-four a's, the length of a SHA-256 in hex. Keep to the letters a to f so that
    // the text stays a well-formed digest; lookup throws on text that is not one.
    return QString(64, QChar::fromLatin1(c));
}

// Nothing is read from disk: a script whose bytes changed is the same name with another letter.
PatchHistory::ScriptFile file(const QString& script, char bytes)
{
    return PatchHistory::ScriptFile{script, sha(bytes)};
}

// The history rows as the database holds them: Release|Script|Sha256|Result|Code|finished?
QStringList historyRows(const TdsTestServer& server)
{
    QString error;
    // Times and the machine name are reduced to 1 or 0, so the expected text does not depend on
    // the clock or the computer. A row ending in "ok|0|1|1|1" has code 0, is finished, is started
    // and names a machine. A missing code reads NULL, which keeps it apart from code 0.
    const QJsonArray rows =
        server.sqlite("store",
                      "SELECT Release, Script, Sha256, Result, IFNULL(Code, 'NULL'), FinishedAt IS NOT NULL, "
                      "StartedAt IS NOT NULL, Machine <> '' FROM PatchReleaseHistory ORDER BY Id",
                      &error);
    // EXPECT and not ASSERT, because this function returns a value and ASSERT may stand only in a
    // function returning void.
    EXPECT_TRUE(error.isEmpty()) << qPrintable(error);
    QStringList out;
    for (const QJsonValue& row : rows) {
        QStringList values;
        // The detour over QVariant turns numbers into text as well; QJsonValue::toString gives an
        // empty string for anything that is not a string.
        for (const QJsonValue& v : row.toArray())
            values << v.toVariant().toString();
        out << values.join(u'|');
    }
    return out;
}

} // namespace

// The first open() makes the table, and its columns are compared in their declared order. Then the
// table is altered behind the class's back, and new PatchHistory objects must work with it as they
// find it.
TEST(PatchHistory, CreatesTheTableWithItsColumnsAndLeavesAnExistingOneAlone)
{
    TdsTestServer server;
    REQUIRE_SERVER(server);
    DbConnection conn;
    conn.open(loginTo(server));
    PatchHistory history(conn);
    ASSERT_TRUE(history.open());
    const QJsonArray columns =
        server.sqlite("store", "SELECT name || ' ' || type FROM pragma_table_info('PatchReleaseHistory')");
    QStringList names;
    for (const QJsonValue& c : columns)
        names << c.toArray().at(0).toString();
    EXPECT_EQ(names,
              QStringList({"Id INTEGER", "Release NVARCHAR(260)", "Script NVARCHAR(260)", "Sha256 CHAR(64)",
                           "StartedAt DATETIME", "FinishedAt DATETIME", "Result VARCHAR(10)", "Code INT",
                           "Machine NVARCHAR(128)", "OsUser NVARCHAR(128)"}));

    // A table of a later version, with a column more and rows in it, stays as it is.
    server.sqlite("store", "ALTER TABLE PatchReleaseHistory ADD COLUMN Operator TEXT");
    // A new object for which open() was not called here: recording works without it, and nothing
    // remembered by the first object can help.
    PatchHistory(conn).recordApplied("R1", file("a.sql", 'a'));
    PatchHistory again(conn);
    EXPECT_TRUE(again.open());
    EXPECT_EQ(again.lookup(file("a.sql", 'a')).state, State::Applied);
    // Ten columns from the creation and the added Operator make eleven. A table that had been
    // dropped and made again would count ten and would have lost its row.
    EXPECT_EQ(
        server.sqlite("store", "SELECT COUNT(*) FROM pragma_table_info('PatchReleaseHistory')")[0][0].toInt(),
        11);
    EXPECT_EQ(historyRows(server).size(), 1);
}

// beginAttempt inserts a 'started' row and returns its id; finishAttempt fills in the result, the
// code and the finish time of that same row. Four attempts therefore leave four rows, not seven.
TEST(PatchHistory, OneRowPerAttemptWithItsResult)
{
    TdsTestServer server;
    REQUIRE_SERVER(server);
    DbConnection conn;
    conn.open(loginTo(server));
    PatchHistory history(conn);

    const std::optional<qint64> ok = history.beginAttempt("Release 7", file("001.sql", 'a'));
    ASSERT_TRUE(ok);
    history.finishAttempt(*ok, Result::Ok, 0);
    const std::optional<qint64> failed = history.beginAttempt("Release 7", file("002.ts", 'b'));
    ASSERT_TRUE(failed);
    // The code is stored as it is passed: 208 here, 0 for the first script.
    history.finishAttempt(*failed, Result::Failed, 208);
    const std::optional<qint64> imported = history.beginAttempt("Release 7", file("003.ts", 'c'));
    // Without a code the column stays NULL, which the expected rows below tell apart from the 0 of
    // the first script.
    history.finishAttempt(*imported, Result::Ok);
    // Left unfinished on purpose: its row must stay at 'started' with no code and no finish time.
    EXPECT_TRUE(history.beginAttempt("Release 7", file("004.sql", 'd')));
    // Ids without a gap show that finishing an attempt adds no row of its own.
    EXPECT_EQ(QList<qint64>({*ok, *failed, *imported}), QList<qint64>({1, 2, 3}));

    EXPECT_EQ(historyRows(server), QStringList({
                                       "Release 7|001.sql|" + sha('a') + "|ok|0|1|1|1",
                                       "Release 7|002.ts|" + sha('b') + "|failed|208|1|1|1",
                                       "Release 7|003.ts|" + sha('c') + "|ok|NULL|1|1|1",
                                       "Release 7|004.sql|" + sha('d') + "|started|NULL|0|1|1",
                                   }));
    // After a run without trouble the history is still on and has no message waiting.
    EXPECT_TRUE(history.kept());
    EXPECT_TRUE(history.takeNotKeptLine().isEmpty());
}

TEST(PatchHistory, AnAttemptCutOffByALostConnectionReadsAsInterrupted)
{
    TdsTestServer server;
    REQUIRE_SERVER(server);
    {
        DbConnection conn;
        conn.open(loginTo(server));
        PatchHistory history(conn);
        // Opening comes before the count below, so whatever it sends to make the table is not
        // taken for the attempt's own batch.
        ASSERT_TRUE(history.open());
        // After the 'started' row the connection is closed, unanswered, in the middle of the script.
        const int sent = server.batches().size();
        ASSERT_TRUE(
            server.reconfigure(QStringLiteral(R"({"faults":{"drop_after_batches":%1}})").arg(sent + 1)));
        // The limit allows one more batch. With 3 sent so far it is 4: the insert of the 'started'
        // row is the fourth and is answered, the script's own statement is the fifth and is cut
        // off. This holds as long as beginAttempt sends a single batch here.
        const std::optional<qint64> id = history.beginAttempt("R1", file("010.ts", 'a'));
        ASSERT_TRUE(id);
        EXPECT_THROW(conn.execute("INSERT INTO t VALUES (1)"), AppError);
        // A lost connection is thrown as an error. This differs from a refused permission, after
        // which the history turns itself off and the calls return quietly.
        EXPECT_THROW(history.finishAttempt(*id, Result::Ok), AppError);
    }
    // An empty configuration lifts the drop, or the next connection would be cut as well. The rows
    // written before stay in the database.
    ASSERT_TRUE(server.reconfigure("{}"));
    DbConnection conn;
    conn.open(loginTo(server));
    PatchHistory history(conn);
    // A new connection and a new object, so the state can come only from the row left behind.
    const PatchHistory::ScriptState s = history.lookup(file("010.ts", 'a'));
    EXPECT_EQ(s.state, State::Interrupted);
    EXPECT_EQ(s.release, "R1");
    // The difference is taken without its sign and may be up to two minutes, enough for a slow
    // run. A start time stored or read in another time zone would be off by far more.
    EXPECT_LT(qAbs(s.when.secsTo(QDateTime::currentDateTime())), 120);
    EXPECT_EQ(PatchHistory::describe(s), "interrupted on " + s.when.toString("yyyy-MM-dd HH:mm"));
}

// The attempts below are written in order, and the order matters: for the same name and the same
// bytes the last attempt decides. Only if those bytes have no deciding row can an earlier success
// with other bytes make the script Changed.
TEST(PatchHistory, FindsEachScriptsState)
{
    TdsTestServer server;
    REQUIRE_SERVER(server);
    DbConnection conn;
    conn.open(loginTo(server));
    PatchHistory history(conn);
    // Without a result the row stays at 'started', just as a run that was cut off leaves it. A
    // failing ASSERT in here leaves the lambda, not the test.
    auto attempt = [&](const QString& release, const QString& script, char bytes,
                       std::optional<Result> result) {
        const std::optional<qint64> id = history.beginAttempt(release, file(script, bytes));
        ASSERT_TRUE(id);
        if (result)
            history.finishAttempt(*id, *result, 0);
    };
    attempt("R1", "applied.sql", 'a', Result::Ok);
    attempt("R1", "interrupted.sql", 'a', std::nullopt);
    attempt("R1", "failed.ts", 'a', Result::Failed);
    attempt("R1", "retried.sql", 'a', std::nullopt); // interrupted, then run again on purpose and failed
    attempt("R1", "retried.sql", 'a', Result::Failed);
    attempt("R1", "rerun.sql", 'a', std::nullopt); // interrupted, then run again with success
    attempt("R2", "rerun.sql", 'a', Result::Ok);
    // Three digests matter for this name. 'b' has its own unfinished row and reads Interrupted
    // from R2; 'c' was not run at all, so the success of 'a' in R1 makes it Changed.
    attempt("R1", "fixed.sql", 'a', Result::Ok); // applied, then its new bytes were interrupted
    attempt("R2", "fixed.sql", 'b', std::nullopt);
    attempt("R1", "stopped.sql", 'a', Result::Stopped);
    attempt("R1", "undone.sql", 'a', Result::RolledBack);
    // The same name has two answers: 'a' was rolled back, 'b' was stopped. A stopped script counts
    // as Interrupted.
    attempt("R1", "undone.sql", 'b', Result::Stopped);
    attempt("R1", "redone.sql", 'a', Result::RolledBack); // rolled back, then run again with success
    attempt("R2", "redone.sql", 'a', Result::Ok);
    attempt("R1", "fellback.sql", 'a', Result::Ok); // applied, then its new bytes were rolled back
    // The row for the bytes asked about goes before the older success: 'b' reads RolledBack from
    // R2, not Changed from R1.
    attempt("R2", "fellback.sql", 'b', Result::RolledBack);
    // A skipped script has not run, so it must still read New afterwards.
    history.recordSkipped("R1", file("skipped.sql", 'a'));

    // The release is that of the row that decided the state, and is empty for New.
    const struct
    {
        QString script;
        char bytes;
        State state;
        QString release;
    } cases[] = {
        {"applied.sql", 'a', State::Applied, "R1"},
        {"APPLIED.SQL", 'a', State::Applied, "R1"}, // file names match without regard to case
        {"applied.sql", 'b', State::Changed, "R1"},
        {"interrupted.sql", 'a', State::Interrupted, "R1"},
        {"interrupted.sql", 'b', State::New, ""},
        {"failed.ts", 'a', State::New, ""},
        {"retried.sql", 'a', State::New, ""},
        {"rerun.sql", 'a', State::Applied, "R2"},
        {"fixed.sql", 'b', State::Interrupted, "R2"},
        {"fixed.sql", 'c', State::Changed, "R1"},
        {"skipped.sql", 'a', State::New, ""},
        {"stopped.sql", 'a', State::Interrupted, "R1"},
        {"undone.sql", 'a', State::RolledBack, "R1"},
        {"undone.sql", 'b', State::Interrupted, "R1"},
        {"redone.sql", 'a', State::Applied, "R2"},
        {"fellback.sql", 'b', State::RolledBack, "R2"},
        {"never.sql", 'a', State::New, ""},
    };
    // All cases go into one call, so the same name is asked for with different bytes and in
    // different case at once, and the answers must not mix.
    QList<PatchHistory::ScriptFile> files;
    for (const auto& c : cases)
        files << file(c.script, c.bytes);
    const QList<PatchHistory::ScriptState> states = history.lookup(files);
    // Checked before the loop because the answers are matched to the cases by position.
    ASSERT_EQ(states.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].script.toStdString() + " " + cases[i].bytes);
        EXPECT_EQ(states[i].state, cases[i].state);
        EXPECT_EQ(states[i].release, cases[i].release);
        // A time is given exactly when there is a row behind the state; a New script has none.
        EXPECT_EQ(states[i].when.isValid(), cases[i].state != State::New);
        // The lookup of a single file must agree with the lookup of the list.
        const PatchHistory::ScriptState one = history.lookup(files[i]);
        EXPECT_EQ(one.state, states[i].state);
    }
    // Cases 0 and 2 are the same script with bytes 'a' and 'b'. Both answers rest on the one
    // successful row, so they carry the same date.
    const QString date = states[0].when.toString("yyyy-MM-dd HH:mm");
    EXPECT_EQ(PatchHistory::describe(states[0]), "already applied on " + date);
    EXPECT_EQ(PatchHistory::describe(states[2]), "changed since applied on " + date);
    EXPECT_EQ(PatchHistory::describe(states.last()), "new");
}

TEST(PatchHistory, EveryResultWordFitsItsColumn)
{
    // The server refuses a word longer than VARCHAR(10); the history would then turn itself off.
    TdsTestServer server;
    REQUIRE_SERVER(server);
    DbConnection conn;
    conn.open(loginTo(server));
    PatchHistory history(conn);
    QStringList expected;
    // The loop goes over the class's own list, so a result added there is tested here without a
    // change.
    for (const Result result : PatchHistory::allResults()) {
        const QString word = PatchHistory::resultText(result);
        EXPECT_LE(word.size(), PatchHistory::kResultWidth) << qPrintable(word);
        // The script is named after its word, which lets the lookup at the end find the rolled
        // back one as "rolledback.sql".
        const std::optional<qint64> id = history.beginAttempt("R1", file(word + ".sql", 'a'));
        ASSERT_TRUE(id) << qPrintable(history.notKeptMessage());
        // Started is the word beginAttempt has already written, so there is nothing left to
        // finish.
        if (result != Result::Started)
            history.finishAttempt(*id, result, 0);
        // Asked after each result, so that a word the server refuses is named, before the history
        // that turned itself off spoils the next attempt.
        EXPECT_TRUE(history.kept()) << qPrintable(word + ": " + history.notKeptMessage());
        expected << word;
    }
    QStringList stored;
    // The fields are Release, Script, Sha256, Result, so number 3 counted from zero is the word.
    for (const QString& row : historyRows(server))
        stored << row.section(u'|', 3, 3);
    EXPECT_EQ(stored, expected);
    const PatchHistory::ScriptState undone = history.lookup(file("rolledback.sql", 'a'));
    EXPECT_EQ(PatchHistory::describe(undone), "rolled back on " + undone.when.toString("yyyy-MM-dd HH:mm"));
}

// Asks for 450 scripts in one call, with known and unknown ones interleaved, so an answer put in
// the wrong position shows.
TEST(PatchHistory, LooksUpAReleaseOfManyScriptsAtOnce)
{
    TdsTestServer server;
    REQUIRE_SERVER(server);
    DbConnection conn;
    conn.open(loginTo(server));
    PatchHistory history(conn);
    ASSERT_TRUE(history.open());
    QList<PatchHistory::ScriptFile> files;
    QStringList values;
    // Names run from 0000.sql to 0449.sql. Those divisible by three get a row: 0, 3, 6 up to 447,
    // which makes 150.
    for (int i = 0; i < 450; ++i) {
        files << file(QStringLiteral("%1.sql").arg(i, 4, 10, QChar(u'0')), 'a');
        if (i % 3 == 0)
            values << QStringLiteral("('R', '%1', '%2', '2026-01-02 03:04:05.000', 'ok')")
                          .arg(files.last().script, sha('a'));
    }
    QString error;
    // Written straight into the database, which gives the rows a fixed start time. The finish time
    // is left out, so the word 'ok' alone must be enough to read as Applied.
    server.sqlite("store",
                  "INSERT INTO PatchReleaseHistory (Release, Script, Sha256, StartedAt, Result) VALUES " +
                      values.join(','),
                  &error);
    ASSERT_TRUE(error.isEmpty()) << qPrintable(error);
    const QList<PatchHistory::ScriptState> states = history.lookup(files);
    ASSERT_EQ(states.size(), 450);
    // ASSERT stops at the first wrong answer instead of printing up to 450 of them.
    for (int i = 0; i < 450; ++i)
        ASSERT_EQ(states[i].state, i % 3 == 0 ? State::Applied : State::New) << i;
    // With no finish time in the row the date comes from StartedAt, and its text is read as local
    // time.
    EXPECT_EQ(states[0].when, QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5)));
}

TEST(PatchHistory, RecordAsAppliedWritesAnOkRowWithoutAnAttempt)
{
    TdsTestServer server;
    REQUIRE_SERVER(server);
    DbConnection conn;
    conn.open(loginTo(server));
    PatchHistory history(conn);
    // Looking up before anything is recorded gives New and not an error.
    EXPECT_EQ(history.lookup(file("old.sql", 'a')).state, State::New);
    history.recordApplied("Release 3", file("old.sql", 'a'));
    EXPECT_EQ(history.lookup(file("old.sql", 'a')).state, State::Applied);
    EXPECT_EQ(history.lookup(file("old.sql", 'a')).release, "Release 3");
    // One row in all: no 'started' row comes before it, the code is NULL because nothing ran, and
    // the finish time is set.
    EXPECT_EQ(historyRows(server), QStringList({"Release 3|old.sql|" + sha('a') + "|ok|NULL|1|1|1"}));
}

TEST(PatchHistory, ALoginThatMayNotCreateOrWriteTheTableKeepsNoHistory)
{
    TdsTestServer server(configWithClerk(QJsonObject{{"deny_create_table", QJsonArray{"clerk"}}}));
    REQUIRE_SERVER(server);
    {
        DbConnection conn;
        conn.open(loginTo(server, "clerk", "Clerk_1"));
        PatchHistory history(conn);
        // A refused CREATE TABLE makes open() return false and does not throw, so the update can
        // go on without a history.
        EXPECT_FALSE(history.open());
        EXPECT_FALSE(history.kept());
        EXPECT_EQ(history.takeNotKeptLine(),
                  "No history kept: CREATE TABLE permission denied in database 'store'.");
        // Taking the line also clears it, so the operator is told once and not for every script.
        EXPECT_EQ(history.takeNotKeptLine(), "");
        // Counted after the refusal, to prove below that the history sends nothing more.
        const int sent = server.batches().size();
        // The run goes on as before: nothing more is asked of the history, every script is new.
        EXPECT_FALSE(history.beginAttempt("R1", file("a.sql", 'a')));
        // No attempt gave out this id. With the history off the call must simply do nothing.
        history.finishAttempt(1, Result::Ok, 0);
        history.recordApplied("R1", file("a.sql", 'a'));
        EXPECT_EQ(history.lookup(file("a.sql", 'a')).state, State::New);
        EXPECT_EQ(server.batches().size(), sent);
        // The refusal belongs to the history; the connection the scripts run on must survive it.
        EXPECT_TRUE(conn.isOpen());
        EXPECT_TRUE(
            server.sqlite("store", "SELECT name FROM sqlite_master WHERE name = 'PatchReleaseHistory'")
                .isEmpty());
    }

    // The table exists (another login made it) but this login may not write it.
    ASSERT_TRUE(
        server.reconfigure(configWithClerk(QJsonObject{{"deny_write", QJsonArray{"PatchReleaseHistory"}}})));
    // The new configuration no longer denies CREATE TABLE, so the default login can make the table
    // that the clerk then finds.
    DbConnection admin;
    admin.open(loginTo(server));
    ASSERT_TRUE(PatchHistory(admin).open());
    DbConnection conn;
    conn.open(loginTo(server, "clerk", "Clerk_1"));
    PatchHistory history(conn);
    // Opening succeeds because the table is there. That it may not be written shows only at the
    // first insert, which then turns the history off in the same way.
    EXPECT_TRUE(history.open());
    EXPECT_EQ(history.takeNotKeptLine(), "");
    EXPECT_FALSE(history.beginAttempt("R1", file("a.sql", 'a')));
    EXPECT_EQ(history.takeNotKeptLine(), "No history kept: The INSERT permission was denied on the object "
                                         "'PatchReleaseHistory', database 'store', schema 'dbo'.");
}

TEST(PatchHistory, NamesWithQuotesAndOtherSignsAreStoredAndFoundIntact)
{
    TdsTestServer server;
    REQUIRE_SERVER(server);
    DbConnection conn;
    conn.open(loginTo(server));
    // A table to lose: the names below contain statements that would drop it if they were put into
    // the SQL without quoting.
    conn.execute("CREATE TABLE keepme (a INT)");
    PatchHistory history(conn);
    const QString release = "Rel 'A'; DROP TABLE keepme --";
    const QStringList scripts{"it's.sql", "x'); DROP TABLE keepme; --.ts", "Käse N'1'.sql",
                              "semi;colon\nline.sql"};
    for (const QString& s : scripts) {
        const std::optional<qint64> id = history.beginAttempt(release, file(s, 'a'));
        ASSERT_TRUE(id) << qPrintable(history.notKeptMessage());
        history.finishAttempt(*id, Result::Ok, 0);
    }
    // Read directly from the database and not through the class, so a name changed on the way in
    // and changed back on the way out would still be noticed.
    const QJsonArray rows =
        server.sqlite("store", "SELECT Release, Script FROM PatchReleaseHistory ORDER BY Id");
    ASSERT_EQ(rows.size(), scripts.size());
    for (qsizetype i = 0; i < scripts.size(); ++i) {
        EXPECT_EQ(rows[i][0].toString(), release);
        EXPECT_EQ(rows[i][1].toString(), scripts[i]);
        // The lookup puts the same names into a query of its own, so quoting is tested there too.
        EXPECT_EQ(history.lookup(file(scripts[i], 'a')).state, State::Applied) << qPrintable(scripts[i]);
        EXPECT_EQ(history.lookup(file(scripts[i], 'a')).release, release);
    }
    // COUNT gives a single row, holding zero, while the table exists. A dropped table would give
    // no row.
    EXPECT_EQ(server.sqlite("store", "SELECT COUNT(*) FROM keepme").size(), 1);
}

TEST(PatchHistory, Sha256OfAFilesBytes)
{
    TestAppFolder dir;
    writeFile(dir.file("abc.sql"), "abc");
    // The widely published SHA-256 of the three bytes "abc", in lower case hex.
    EXPECT_EQ(PatchHistory::sha256OfFile(dir.file("abc.sql")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The folder is left out of the recorded name, so the same script is recognised wherever its
    // release lies.
    const PatchHistory::ScriptFile f = PatchHistory::scriptFile(dir.file("abc.sql"));
    EXPECT_EQ(f.script, "abc.sql");
    EXPECT_EQ(f.sha256, PatchHistory::sha256OfFile(dir.file("abc.sql")));
    // An empty script is valid and has a digest of its own.
    writeFile(dir.file("empty.ts"), "");
    EXPECT_EQ(PatchHistory::sha256OfFile(dir.file("empty.ts")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    try {
        PatchHistory::sha256OfFile(dir.file("missing.sql"));
        ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
        EXPECT_EQ(e.number(), AppError::FileOpen);
        EXPECT_TRUE(e.message().contains(dir.file("missing.sql")));
    }
    // Anything else than a SHA-256 never reaches the server.
    DbConnection closed;
    PatchHistory history(closed);
    EXPECT_THROW(history.lookup(PatchHistory::ScriptFile{"a.sql", "abc'"}), AppError);
}

// Only a 0, with or without blanks around it, turns the history off. Anything else, empty or
// unreadable text included, leaves it on.
TEST(PatchHistory, KeepHistorySetting)
{
    const struct
    {
        const char* stored;
        bool keep;
    } cases[] = {{"", true}, {"1", true}, {"0", false}, {" 0 ", false}, {"2", true}, {"no", true}};
    for (const auto& c : cases) {
        SettingsStore::write("KeepHistory", c.stored);
        EXPECT_EQ(PatchHistory::keepHistorySetting(), c.keep) << '"' << c.stored << '"';
    }
}
