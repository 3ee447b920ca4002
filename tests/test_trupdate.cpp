// The script update window against the TDS test server and the real query tool.
#include "multidb/window/trupdate.h"

#include "core/db/patchhistory.h"
#include "multidb/window/trgrid.h"

#include "app/mainmenu.h"
#include "core/common/appvalues.h"
#include "core/db/scriptrunner.h"
#include "platform/settingsstore.h"
#include "shell/window/drivelist.h"
#include "shell/window/filelist.h"
#include "shell/window/folderlist.h"
#include "shell/window/prompt.h"
#include "shell/window/trerr.h"
#include "support/tdsserver.h"
#include "support/testenv.h"
#include "support/windowtest.h"

#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Repeats the name given in the JSON of fourDatabases, and the two must stay identical. Pasted
// unquoted into a connection string it would end at the semicolon and then name alpha.
const QString kNorth = QStringLiteral("north store;Initial Catalog=alpha");
// Must match the "op" entry in both database configurations below. Its blank and semicolon make
// every login with it depend on correct quoting.
const QString kOpPassword = QStringLiteral("Op pass;1");

// Four user databases: one the login "op" may not open, one offline, one
// whose name holds a blank and a semicolon that would name another database.
QString fourDatabases()
{
    // "op" has view_any_database, so bravo is listed for it although only "sa" may open it. That
    // separates a database that is listed from one that opens, which the failure tests rely on.
    return QStringLiteral(R"({
      "logins": [
        {"name": "sa", "password": "Tilo_Test1", "default_database": "master"},
        {"name": "op", "password": "Op pass;1", "default_database": "master", "view_any_database": true}
      ],
      "databases": [
        {"name": "alpha", "setup": "CREATE TABLE t(a TEXT);"},
        {"name": "bravo", "logins": ["sa"], "setup": "CREATE TABLE t(a TEXT);"},
        {"name": "north store;Initial Catalog=alpha", "setup": "CREATE TABLE t(a TEXT);"},
        {"name": "dormant", "state": 6, "setup": "CREATE TABLE t(a TEXT);"}
      ]
    })");
}

// Fixture that drives a real TRUPDATE window against a private test server. A run blocks inside
// the click on CRUN while its modal grids and prompts come and go, so their answers are queued
// beforehand: prompts through Prompt::queueAnswer, grids through gridAnswers, which a timer feeds
// to each grid. What the grids showed is kept in seenGrids, and what the scripts did is read with
// rows(). The usual order is startServer, script, connectedWindow, tick, select, run.
class TrupdateTest : public WindowTest
{
protected:
    void SetUp() override
    {
        // The runner puts the application folder first on the tool's PATH.
        ASSERT_TRUE(linkQueryTool(appFolder.path()));
        // The folder's name matters: the history tests expect "scripts" as the Release value of
        // the rows written for files in it.
        scripts = appFolder.file(QStringLiteral("scripts"));
        QDir().mkpath(scripts);
        // Every grid that opens takes the next answer and is recorded as it was shown.
        QObject::connect(&gridWatch, &QTimer::timeout, &gridWatch, [this] { answerGrid(); });
        // Polling works because the grid's own event loop keeps timers running while the test
        // itself is stuck in the click that opened it.
        gridWatch.start(5);
    }

    // A copy of what a grid showed before it was answered, so tests can compare it after the
    // dialog has closed.
    struct SeenGrid
    {
        // Continue is visible in the grid that comes before a run and hidden in the grid of
        // results, so this flag tells the two apart.
        bool preview = false;
        QStringList databases;
        QList<QStringList> cells; // [database][script]
        bool rerunEnabled = false;
        bool choicesEnabled = false;
    };

    // Handles at most one grid per timer tick, in a fixed order: take the snapshot, run
    // gridAction, click the queued button. An action therefore sees its own grid already counted
    // in seenGrids, while its changes do not show in the snapshot.
    void answerGrid()
    {
        // The cast gives null when no modal widget is open or when it is some other dialog, and
        // the tick then does nothing.
        auto* grid = qobject_cast<TRGRID*>(QApplication::activeModalWidget());
        if (!grid || grid->property("answered").toBool())
            return;
        // Marks the grid before anything else happens. The timer goes on firing while the action
        // or the click runs an event loop, and a second pass over the same grid would use up the
        // answer meant for the next one.
        grid->setProperty("answered", true);
        SeenGrid seen;
        // isVisibleTo asks whether the button itself was hidden inside the grid, whatever the
        // state of the grid on screen.
        seen.preview = grid->CCONTINUE->isVisibleTo(grid);
        seen.rerunEnabled = grid->CRERUN->isEnabled();
        seen.choicesEnabled = grid->CSKIPCELL->isEnabled() && grid->CRECORDCELL->isEnabled();
        for (int row = 0; row < grid->Grid1->rowCount(); ++row) {
            seen.databases << grid->Grid1->verticalHeaderItem(row)->text();
            QStringList line;
            for (int column = 0; column < grid->Grid1->columnCount(); ++column)
                line << grid->Grid1->item(row, column)->text();
            seen.cells << line;
        }
        seenGrids << seen;
        if (gridAnswers.isEmpty()) {
            // Rejecting the grid matters as much as the failure: a modal grid that nobody answers
            // would hold the test forever.
            ADD_FAILURE() << "a grid opened with no answer queued";
            grid->reject();
            return;
        }
        const QString button = gridAnswers.takeFirst();
        if (gridAction)
            gridAction(grid);
        // Answers are the object names of the grid's buttons, such as CCONTINUE, CRERUN or CCLOSE,
        // not their captions.
        QPushButton* target = grid->findChild<QPushButton*>(button);
        ASSERT_NE(target, nullptr) << button.toStdString();
        target->click();
    }

    // Has to come before fillLogin, connectedWindow and rows, which all use the server pointer.
    // The assertion leaves only this helper, not the test that called it.
    void startServer(const QString& config = fourDatabases())
    {
        server = std::make_unique<TdsTestServer>(config);
        ASSERT_TRUE(server->started());
    }

    void fillLogin(TRUPDATE& w, const QString& password = kOpPassword)
    {
        // Uses the instance name of the running server, so the fields are right only for the
        // server started last.
        w.CServer->setText(server->instance());
        w.CLogin->setText(QStringLiteral("op"));
        w.CPassword->setText(password);
    }

    // Opens the window logged in and pointed at the scripts folder.
    std::unique_ptr<TRUPDATE> connectedWindow()
    {
        auto w = std::make_unique<TRUPDATE>();
        w->show();
        fillLogin(*w);
        // The connect finishes within the click, so List1 can be read as soon as this helper
        // returns.
        QTest::mouseClick(w->CCONNECT, Qt::LeftButton);
        // Moving Dir1 makes File1 list the folder. Tests that need scripts write them before
        // calling this helper, so the list holds them.
        w->Dir1->setPath(scripts);
        return w;
    }

    void script(const QString& name, const QByteArray& text) { writeFile(scripts + u'/' + name, text); }

    // Sets the state of every item, so databases not named are unticked. A name missing from the
    // list is passed over silently, which is why some tests check the list first.
    static void tick(TRUPDATE& w, const QStringList& names)
    {
        for (int i = 0; i < w.List1->count(); ++i)
            w.List1->item(i)->setCheckState(names.contains(w.List1->item(i)->text()) ? Qt::Checked
                                                                                     : Qt::Unchecked);
    }

    // Like tick, this replaces the whole selection. The order of the names has no effect, because
    // the loop walks the list in its own order.
    static void select(TRUPDATE& w, const QStringList& names)
    {
        for (int i = 0; i < w.File1->count(); ++i)
            w.File1->item(i)->setSelected(names.contains(w.File1->item(i)->text()));
    }

    // Rows of table t in one database, read from its file.
    QStringList rows(const QString& database)
    {
        // Reads the database file through the server object rather than through a login, so even
        // bravo, which "op" may not open, can be inspected. Ordering by rowid gives the order of
        // insertion, and so the order in which the scripts ran.
        QString error;
        QStringList out;
        for (const QJsonValue& row :
             server->sqlite(database, QStringLiteral("SELECT a FROM t ORDER BY rowid"), &error))
            out << row.toArray().at(0).toString();
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        return out;
    }

    // Runs with Continue in the grid, Yes to the question and Close in the grid of results; returns
    // the boxes shown. Every box takes the next answer: a message one too.
    QStringList run(TRUPDATE& w,
                    const QStringList& grids = {QStringLiteral("CCONTINUE"), QStringLiteral("CCLOSE")},
                    const QList<int>& answers = {Prompt::Yes})
    {
        // Clearing here limits the returned texts to this run, whatever earlier clicks in the same
        // test had shown.
        Prompt::shown().clear();
        for (int answer : answers)
            Prompt::queueAnswer(answer);
        // Replaces the queue, so an answer left over from a run that ended early cannot reach a
        // grid of this one.
        gridAnswers = grids;
        // Restarts the numbering: in an ordinary run index 0 is the grid before it and index 1 the
        // grid of results.
        seenGrids.clear();
        // Returns only when the whole run is over, grids and boxes included. Everything that has
        // to answer them must be queued above this line.
        QTest::mouseClick(w.CRUN, Qt::LeftButton);
        return Prompt::shownTexts();
    }

    QTimer gridWatch;
    QStringList gridAnswers;
    QList<SeenGrid> seenGrids;
    // Stays set from one run to the next. A test that runs again without it sets it to null first.
    std::function<void(TRGRID*)> gridAction; // done to each grid before its answer

    TestAppFolder appFolder;
    QString scripts;
    // Null until startServer is called; the tests of layout, stored settings and folders never
    // start one.
    std::unique_ptr<TdsTestServer> server;
};

} // namespace

TEST_F(TrupdateTest, LayoutFontsAndFocusOrderFollowTheForm)
{
    // Checked before the window is shown, so sizes and texts have to be in place once the
    // constructor is done.
    TRUPDATE w;
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Script Update"));
    EXPECT_EQ(w.size(), QSize(742, 619));
    EXPECT_EQ(w.Frame1->title(), QStringLiteral("SQL Server "));
    EXPECT_EQ(w.Frame1->geometry(), QRect(8, 8, 297, 161));
    EXPECT_EQ(w.CServer->geometry(), QRect(120, 24, 169, 24));
    EXPECT_EQ(w.CCONNECT->geometry(), QRect(208, 112, 81, 33));
    EXPECT_EQ(w.List1->geometry(), QRect(8, 176, 297, 422));
    EXPECT_EQ(w.File1->geometry(), QRect(8, 240, 305, 342));
    EXPECT_EQ(w.Command1->geometry(), QRect(320, 536, 97, 41));
    EXPECT_EQ(w.CRUN->text(), QStringLiteral("Run Script"));
    EXPECT_EQ(w.Command1->text(), QStringLiteral("&Exit"));

    // The three labels share one object name, so a search by name finds all of them. The Index
    // property tells them apart and matches the position in the Label1 array.
    const QList<QLabel*> labels = w.findChildren<QLabel*>(QStringLiteral("Label1"));
    ASSERT_EQ(labels.size(), 3);
    EXPECT_EQ(w.Label1[2]->text(), QStringLiteral("Password"));
    EXPECT_EQ(w.Label1[2]->geometry(), QRect(16, 72, 89, 17));
    EXPECT_EQ(w.Label1[2]->property("Index").toInt(), 2);

    EXPECT_EQ(w.font().family(), QStringLiteral("Tahoma"));
    EXPECT_TRUE(w.font().bold());
    EXPECT_DOUBLE_EQ(w.font().pointSizeF(), 9.75);
    // The window font is bold, so a field with a plain font has to carry its own, while CRUN is
    // expected to stay bold like the window.
    EXPECT_FALSE(w.CServer->font().bold());
    EXPECT_DOUBLE_EQ(w.List1->font().pointSizeF(), 12);
    EXPECT_FALSE(w.File1->font().bold());
    EXPECT_TRUE(w.CRUN->font().bold());
    EXPECT_EQ(w.CPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(w.File1->selectionMode(), QAbstractItemView::ExtendedSelection);

    // The log lies exactly over Frame2, hidden; Frame3 is never visible.
    w.show();
    EXPECT_EQ(w.ListLog->geometry(), w.Frame2->geometry());
    EXPECT_FALSE(w.ListLog->isVisible());
    EXPECT_FALSE(w.Frame3->isVisible());
    for (QPushButton* b : {w.CCONNECT, w.CRUN, w.Command1}) {
        EXPECT_TRUE(b->isEnabled());
        EXPECT_FALSE(b->isDefault());
    }

    // The Tab key's order: the next visible widget in the chain that takes Tab focus.
    auto nextTabStop = [&](QWidget* from) {
        // The focus chain is a ring, so the loop ends at the starting widget at the latest.
        // Widgets without Tab focus, such as plain labels, and those hidden within the window are
        // stepped over.
        QWidget* next = from->nextInFocusChain();
        while (next != from && (!(next->focusPolicy() & Qt::TabFocus) || !next->isVisibleTo(&w)))
            next = next->nextInFocusChain();
        return next;
    };
    // CServer stands at both ends, so the ten neighbouring pairs cover one full turn of the ring,
    // including the step from Exit back to the first field.
    QWidget* expected[] = {w.CServer, w.CLogin, w.CPassword, w.List1,    w.CCONNECT, w.Dir1,
                           w.File1,   w.Drive1, w.CRUN,      w.Command1, w.CServer};
    for (size_t i = 1; i < std::size(expected); ++i)
        EXPECT_EQ(nextTabStop(expected[i - 1]), expected[i]) << expected[i - 1]->objectName().toStdString();
}

TEST_F(TrupdateTest, LoginFieldsComeFromTheStoredSettings)
{
    {
        // This window lives in its own block and is gone before the settings are written. It shows
        // that a missing setting gives an empty field.
        TRUPDATE w;
        EXPECT_TRUE(w.CServer->text().isEmpty());
        EXPECT_TRUE(w.CLogin->text().isEmpty());
        EXPECT_TRUE(w.CPassword->text().isEmpty());
    }
    SettingsStore::write(QStringLiteral("cServer"), QStringLiteral("host\\inst"));
    SettingsStore::write(QStringLiteral("cLogin"), QStringLiteral("op"));
    SettingsStore::writePassword(QStringLiteral("cPassword"), kOpPassword);
    // A new window is needed here because the values are expected right after construction, with
    // no call to load them.
    TRUPDATE w;
    EXPECT_EQ(w.CServer->text(), QStringLiteral("host\\inst"));
    EXPECT_EQ(w.CLogin->text(), QStringLiteral("op"));
    EXPECT_EQ(w.CPassword->text(), kOpPassword);
}

TEST_F(TrupdateTest, ConnectListsOnlineUserDatabasesAndAWrongPasswordKeepsTheList)
{
    startServer();
    TRUPDATE w;
    w.show();
    Prompt::shown().clear();
    // Nothing is ticked and nobody is logged in, yet the click is answered. CRUN is therefore
    // usable from the start, and the check for databases comes before any use of a connection.
    QTest::mouseClick(w.CRUN, Qt::LeftButton);
    EXPECT_EQ(Prompt::shownTexts(), QStringList{QStringLiteral("No Database Selected !!!")});

    fillLogin(w);
    QTest::mouseClick(w.CCONNECT, Qt::LeftButton);
    // Neither master nor dormant, whose state is 6, appears. bravo does, because the list shows
    // what the login can see and not what it can open.
    ASSERT_EQ(lines(w.List1), (QStringList{QStringLiteral("alpha"), QStringLiteral("bravo"), kNorth}));
    EXPECT_EQ(w.List1->item(0)->checkState(), Qt::Unchecked);
    EXPECT_TRUE(w.CRUN->isEnabled());
    // The key is in lower case here and written as cServer in the settings test, so the two tests
    // together expect the store to ignore case in names.
    EXPECT_EQ(SettingsStore::read(QStringLiteral("cserver")), server->instance());
    EXPECT_EQ(SettingsStore::readPassword(QStringLiteral("cpassword")), kOpPassword);

    // A second connect refills the list and clears the ticks.
    tick(w, {QStringLiteral("alpha")});
    QTest::mouseClick(w.CCONNECT, Qt::LeftButton);
    EXPECT_EQ(w.List1->item(0)->checkState(), Qt::Unchecked);

    Prompt::shown().clear();
    w.CPassword->setText(QStringLiteral("wrong"));
    QTest::mouseClick(w.CCONNECT, Qt::LeftButton);
    ASSERT_EQ(Prompt::shown().size(), 1);
    EXPECT_EQ(Prompt::shown()[0].text, QStringLiteral("Connection Fail !!!"));
    EXPECT_EQ(Prompt::shown()[0].caption, QStringLiteral("Message"));
    EXPECT_EQ(Prompt::shown()[0].icon, Prompt::Icon::Critical);
    // A refused login blocks running until a later connect succeeds, although the old list is
    // still on show.
    EXPECT_FALSE(w.CRUN->isEnabled());
    EXPECT_EQ(w.List1->count(), 3);
    // The field holds "wrong" at this point. The stored password is still the last one that
    // worked, so a failed connect must not save the fields.
    EXPECT_EQ(SettingsStore::readPassword(QStringLiteral("cpassword")), kOpPassword);
}

TEST_F(TrupdateTest, RefusalsAndNoToTheQuestionRunNothing)
{
    startServer();
    script(QStringLiteral("1.sql"), "INSERT INTO t VALUES ('x')\nGO\n");
    auto w = connectedWindow();
    tick(*w, {QStringLiteral("alpha")});
    Prompt::shown().clear();
    // No grid answer is queued, so if the grid opened before this refusal, answerGrid would record
    // a failure.
    QTest::mouseClick(w->CRUN, Qt::LeftButton);
    EXPECT_EQ(Prompt::shownTexts(), QStringList{QStringLiteral("No Script Files Selected !!!")});
    // The ticked names are already copied to ListDataFile when the script check refuses, so the
    // database step comes first.
    EXPECT_EQ(lines(w->ListDataFile), QStringList{QStringLiteral("alpha")});

    // A planted line that shows when the log is cleared: it has to survive both the cancelled grid
    // and the No further down.
    w->ListLog->addItem(QStringLiteral("old line"));
    select(*w, {QStringLiteral("1.sql")});
    // Cancel in the grid: no question, nothing written, not even the history table.
    EXPECT_TRUE(run(*w, {QStringLiteral("CCANCEL")}, {}).isEmpty());
    ASSERT_EQ(seenGrids.size(), 1);
    EXPECT_TRUE(seenGrids[0].preview);
    // alpha has no history table yet, as the query below confirms, and that counts as nothing
    // applied rather than as an error.
    EXPECT_EQ(seenGrids[0].cells, QList<QStringList>{QStringList{QStringLiteral("new")}});
    QString error;
    EXPECT_TRUE(
        server
            ->sqlite(QStringLiteral("alpha"),
                     QStringLiteral("SELECT name FROM sqlite_master WHERE name = 'PatchReleaseHistory'"),
                     &error)
            .isEmpty())
        << error.toStdString();

    Prompt::shown().clear();
    // Both answers are queued before the click because the question appears only after Continue in
    // the grid, all within the same click.
    Prompt::queueAnswer(Prompt::No);
    gridAnswers = QStringList{QStringLiteral("CCONTINUE")};
    QTest::mouseClick(w->CRUN, Qt::LeftButton);
    ASSERT_EQ(Prompt::shown().size(), 1);
    EXPECT_EQ(Prompt::shown()[0].text, QStringLiteral("Start Execute Script ?"));
    EXPECT_EQ(Prompt::shown()[0].caption, QStringLiteral("Question"));
    // The answer is also kept on the application object, so it can be read after the box has gone.
    EXPECT_EQ(app().messageBoxAnswer, Prompt::No);
    EXPECT_FALSE(w->ListLog->isVisible());
    EXPECT_EQ(lines(w->ListLog), QStringList{QStringLiteral("old line")});
    EXPECT_TRUE(rows(QStringLiteral("alpha")).isEmpty());
}

TEST_F(TrupdateTest, TwoDatabasesByThreeFilesRunDatabaseAfterDatabase)
{
    startServer();
    script(QStringLiteral("1.sql"), "INSERT INTO t VALUES ('one sql')\nGO\n");
    // In a .ts file each statement stands between angle brackets. This one also ends in a Windows
    // line end, which must not become part of the statement.
    script(QStringLiteral("2.ts"), "<INSERT INTO t VALUES ('two ts')>\r\n");
    script(QStringLiteral("3.SQL"), "INSERT INTO t VALUES ('three sql')\nGO\n");
    script(QStringLiteral("4.sql"), "INSERT INTO t VALUES ('not selected')\n");
    script(QStringLiteral("notes.txt"), "not a script\n");
    auto w = connectedWindow();
    // The filter accepts .sql and .ts in either case, so 3.SQL is listed and notes.txt is not.
    EXPECT_EQ(w->File1->fileNames(), (QStringList{QStringLiteral("1.sql"), QStringLiteral("2.ts"),
                                                  QStringLiteral("3.SQL"), QStringLiteral("4.sql")}));
    tick(*w, {QStringLiteral("alpha"), kNorth});
    select(*w, {QStringLiteral("1.sql"), QStringLiteral("2.ts"), QStringLiteral("3.SQL")});

    EXPECT_EQ(run(*w),
              (QStringList{QStringLiteral("Start Execute Script ?"), QStringLiteral("Patching Completed.")}));
    EXPECT_EQ(Prompt::shown().last().icon, Prompt::Icon::Exclamation);
    // The log shows the nesting of the run: all selected scripts on one database, then all of them
    // on the next. 4.sql is listed in the window but not selected, so it has no line.
    EXPECT_EQ(lines(w->ListLog), (QStringList{QStringLiteral("Open Database : alpha"),
                                              QStringLiteral("Updating Script File..[1.sql]"),
                                              QStringLiteral("Updating Script File..[2.ts]"),
                                              QStringLiteral("Updating Script File..[3.SQL]"),
                                              QStringLiteral("Open Database : ") + kNorth,
                                              QStringLiteral("Updating Script File..[1.sql]"),
                                              QStringLiteral("Updating Script File..[2.ts]"),
                                              QStringLiteral("Updating Script File..[3.SQL]")}));
    const QStringList expected{QStringLiteral("one sql"), QStringLiteral("two ts"),
                               QStringLiteral("three sql")};
    EXPECT_EQ(rows(QStringLiteral("alpha")), expected) << readFile(ScriptRunner::runLogPath()).toStdString();
    EXPECT_EQ(rows(kNorth), expected);

    // The run ends where it started: log hidden, ticks and selection kept, no batch file, DataConn closed.
    EXPECT_FALSE(w->ListLog->isVisible());
    EXPECT_TRUE(w->Frame2->isEnabled());
    EXPECT_EQ(w->List1->item(0)->checkState(), Qt::Checked);
    EXPECT_EQ(w->File1->selectedFileNames().size(), 3);
    EXPECT_FALSE(QFile::exists(ScriptRunner::batchFilePath()));
    EXPECT_TRUE(server->waitForLiveConnections(1)); // the shared connection alone

    // The semicolon database was opened as that one database, by the window and by the tool.
    int northLogins = 0;
    // The journal records the database each login asked for. Had the name been cut at its
    // semicolon, some of these logins would have gone elsewhere and the count would fall short.
    for (const QJsonObject& line : server->journal(QStringLiteral("login"))) {
        if (line.value(QStringLiteral("user")).toString() == QLatin1String("op") &&
            line.value(QStringLiteral("database")).toString() == kNorth)
            ++northLogins;
    }
    // The sum is 1 + 1 + 2. Only 1.sql and 3.SQL start the query tool; 2.ts is sent over DataConn
    // and adds no login.
    EXPECT_EQ(northLogins, 4); // the look at its history, DataConn and the two query-tool runs
}

TEST_F(TrupdateTest, ADatabaseThatCannotBeOpenedIsLoggedAndTheNextOneRuns)
{
    startServer();
    script(QStringLiteral("1.sql"), "INSERT INTO t VALUES ('one')\nGO\n");
    auto w = connectedWindow();
    tick(*w, {QStringLiteral("alpha"), QStringLiteral("bravo"), kNorth});
    select(*w, {QStringLiteral("1.sql")});

    const QStringList boxes = run(*w);
    // The count is of databases, not of the scripts that were skipped, and it is kept apart from
    // the count of failed scripts.
    EXPECT_EQ(boxes.last(), QStringLiteral("Patching Completed.\n1 database could not be opened."));
    // For bravo a single failure line takes the place of the opening line, and no script line
    // follows it.
    EXPECT_EQ(lines(w->ListLog), (QStringList{QStringLiteral("Open Database : alpha"),
                                              QStringLiteral("Updating Script File..[1.sql]"),
                                              QStringLiteral("Fail to Open Database : bravo"),
                                              QStringLiteral("Open Database : ") + kNorth,
                                              QStringLiteral("Updating Script File..[1.sql]")}));
    EXPECT_EQ(rows(QStringLiteral("alpha")), QStringList{QStringLiteral("one")});
    EXPECT_TRUE(rows(QStringLiteral("bravo")).isEmpty());
    EXPECT_EQ(rows(kNorth), QStringList{QStringLiteral("one")});
}

TEST_F(TrupdateTest, FailedScriptsAreLoggedCountedAndTheRunGoesOn)
{
    startServer();
    // The first import fails at its second statement; an unfinished last statement fails too.
    script(QStringLiteral("a.ts"), "<INSERT INTO t VALUES ('a1')>\n<INSERT INTO nowhere VALUES (1)>\n"
                                   "<INSERT INTO t VALUES ('a3')>\n");
    // The first statement runs over a line break, and the word "remark" lies outside the brackets
    // and is ignored. The last has no closing bracket, so b1 is inserted and b2 is never sent.
    script(QStringLiteral("b.ts"),
           "<INSERT INTO t \n VALUES ('b1')>\nremark\n<INSERT INTO t VALUES ('b2')\n");
    // GO ends a batch, so c1 is already in the table when the misspelt second batch fails.
    script(QStringLiteral("c.sql"), "INSERT INTO t VALUES ('c1')\nGO\nSELEC oops\nGO\n");
    auto w = connectedWindow();
    tick(*w, {QStringLiteral("alpha")});
    select(*w, {QStringLiteral("a.ts"), QStringLiteral("b.ts"), QStringLiteral("c.sql")});

    reportedErrors().clear();
    const QStringList boxes = run(*w);
    EXPECT_EQ(boxes.last(), QStringLiteral("Patching Completed.\n3 scripts failed."));
    // Only the query tool's failure adds a log line, with its exit code. The two failed imports
    // show up in reportedErrors instead.
    EXPECT_EQ(lines(w->ListLog), (QStringList{QStringLiteral("Open Database : alpha"),
                                              QStringLiteral("Updating Script File..[a.ts]"),
                                              QStringLiteral("Updating Script File..[b.ts]"),
                                              QStringLiteral("Updating Script File..[c.sql]"),
                                              QStringLiteral("Script failed [c.sql] (exit code 1)")}));
    // Each statement once, nothing after a failure, the unfinished one not at all.
    EXPECT_EQ(rows(QStringLiteral("alpha")),
              (QStringList{QStringLiteral("a1"), QStringLiteral("b1"), QStringLiteral("c1")}));

    // Two errors for three failed scripts: a.ts and b.ts are reported here, c.sql only in the log.
    ASSERT_EQ(reportedErrors().size(), 2);
    EXPECT_EQ(reportedErrors()[0].window, QStringLiteral("TRUPDATE"));
    EXPECT_EQ(reportedErrors()[0].routine, QStringLiteral("EzInsertFile"));
    // SQL Server's number for an invalid object name, here the missing table "nowhere". It has to
    // reach the report unchanged.
    EXPECT_EQ(reportedErrors()[0].code, 208);
    EXPECT_TRUE(reportedErrors()[0].message.contains(scripts + QStringLiteral("/a.ts")))
        << reportedErrors()[0].message.toStdString();
    EXPECT_TRUE(reportedErrors()[1].message.contains(QStringLiteral("b.ts")))
        << reportedErrors()[1].message.toStdString();
    // The report quotes the unfinished statement, so the operator can find the place in the file.
    EXPECT_TRUE(reportedErrors()[1].message.contains(QStringLiteral("<INSERT INTO t VALUES ('b2')")));
}

TEST_F(TrupdateTest, ALostConnectionFailsThatImportAndTheRunGoesOnToTheNextDatabase)
{
    QString config = fourDatabases();
    // Puts a fault section in front of the database list. The search text includes the opening
    // bracket and must match the JSON character for character, or the server starts without the
    // fault.
    config.replace(QStringLiteral(R"("databases": [)"),
                   QStringLiteral(R"("faults": {"drop_on_text": {"text": "'a2'"}}, "databases": [)"));
    startServer(config);
    script(QStringLiteral("a.ts"), "<INSERT INTO t VALUES ('a1')>\n<INSERT INTO t VALUES ('a2')>\n");
    script(QStringLiteral("b.ts"), "<INSERT INTO t VALUES ('b1')>\n");
    auto w = connectedWindow();
    tick(*w, {QStringLiteral("alpha"), QStringLiteral("north store;Initial Catalog=alpha")});
    select(*w, {QStringLiteral("a.ts"), QStringLiteral("b.ts")});

    reportedErrors().clear();
    const QStringList boxes = run(*w);
    // The cut import is its database's failure; the next script and the next database still run.
    EXPECT_EQ(boxes.last(), QStringLiteral("Patching Completed.\n1 script failed."));
    // a1 went in before the cut and b1 after it, so b.ts needs a working connection again: the
    // window has to reconnect within the same database.
    EXPECT_EQ(rows(QStringLiteral("alpha")), (QStringList{QStringLiteral("a1"), QStringLiteral("b1")}));
    // The same statement succeeds here, so the fault strikes once and this database receives all
    // three rows.
    EXPECT_EQ(rows(QStringLiteral("north store;Initial Catalog=alpha")),
              (QStringList{QStringLiteral("a1"), QStringLiteral("a2"), QStringLiteral("b1")}));
    ASSERT_EQ(reportedErrors().size(), 1);
    EXPECT_EQ(reportedErrors()[0].routine, QStringLiteral("EzInsertFile"));
    // The code for a dropped connection, as against 208 in the test above, where the server
    // refused the statement but stayed connected.
    EXPECT_EQ(reportedErrors()[0].code, 20017);
}

TEST_F(TrupdateTest, ARunnerThatCannotWriteItsBatchFileEndsTheRunAndTheWindowStaysUsable)
{
    startServer();
    script(QStringLiteral("1.sql"), "INSERT INTO t VALUES ('one')\nGO\n");
    script(QStringLiteral("2.ts"), "<INSERT INTO t VALUES ('two')>\n");
    // A read-only leftover is never forced.
    const QString batch = ScriptRunner::batchFilePath();
    writeFile(batch, "leftover\n");
    // With write permission gone the runner cannot create its batch file. That stops the whole
    // run, unlike a script that merely fails.
    QFile::setPermissions(batch, QFile::ReadOwner);
    auto w = connectedWindow();
    tick(*w, {QStringLiteral("alpha"), kNorth});
    select(*w, {QStringLiteral("1.sql"), QStringLiteral("2.ts")});

    reportedErrors().clear();
    const QStringList boxes = run(*w);
    // Only the question appears. The message of completion must be missing, because the run was
    // broken off.
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Start Execute Script ?")});
    // One report, although two databases were ticked: the run stops at the first failure instead
    // of meeting it again on the next database.
    ASSERT_EQ(reportedErrors().size(), 1);
    EXPECT_EQ(reportedErrors()[0].window, QStringLiteral("TRUPDATE"));
    EXPECT_EQ(reportedErrors()[0].routine, QStringLiteral("RunScripts"));
    EXPECT_FALSE(w->ListLog->isVisible());
    // The running state has to be reset on this way out too, since the window refuses to close
    // while it is set.
    EXPECT_FALSE(w->running());
    EXPECT_TRUE(w->Frame2->isEnabled());
    EXPECT_TRUE(server->waitForLiveConnections(1));
    EXPECT_TRUE(rows(kNorth).isEmpty());

    // Once the leftover is gone the same window runs.
    QFile::setPermissions(batch, QFile::ReadOwner | QFile::WriteOwner);
    QFile::remove(batch);
    // The ticks and the selection were left as they were, so this second click needs no setting
    // up.
    EXPECT_EQ(run(*w).last(), QStringLiteral("Patching Completed."));
    EXPECT_EQ(rows(kNorth), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
}

TEST_F(TrupdateTest, WhileARunLastsTheCloseBoxIsRefusedAndConnectStaysUsable)
{
    startServer();
    // The delay of one second keeps the first database busy long enough for the check at 400
    // milliseconds to fall inside the run.
    script(QStringLiteral("slow.sql"), "WAITFOR DELAY '00:00:01'\nINSERT INTO t VALUES ('slow')\nGO\n");
    auto w = connectedWindow();
    tick(*w, {QStringLiteral("alpha"), kNorth});
    select(*w, {QStringLiteral("slow.sql")});

    bool sawRun = false;
    bool stillOpen = false;
    int listed = 0;
    // The test is blocked inside run, so the look at the window has to come from a timer. It is
    // started before the click and bound to the window, so it cannot fire after the window is
    // gone.
    QTimer::singleShot(400, w.get(), [&] {
        // CCONNECT stays usable although Frame2, which holds the scripts, is disabled for the
        // length of the run.
        sawRun = w->running() && w->ListLog->isVisible() && !w->Frame2->isEnabled();
        w->close();
        stillOpen = w->isVisible();
        // A connect meanwhile refills the list and clears the ticks; the pass keeps its databases.
        QTest::mouseClick(w->CCONNECT, Qt::LeftButton);
        listed = w->List1->count();
    });
    EXPECT_EQ(run(*w).last(), QStringLiteral("Patching Completed."));
    EXPECT_TRUE(sawRun);
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(listed, 3);
    // An ordinary run keeps its ticks. They are gone here only because of the connect made halfway
    // through.
    EXPECT_EQ(w->List1->item(0)->checkState(), Qt::Unchecked);
    // kNorth came second and had lost its tick by then, so the run must work from the names it
    // copied at the start.
    EXPECT_EQ(rows(kNorth), QStringList{QStringLiteral("slow")});
    EXPECT_TRUE(w->isVisible());
    w->Command1->click();
    EXPECT_FALSE(w->isVisible());
}

TEST_F(TrupdateTest, TheFileListFollowsTheFolderWithNothingSelected)
{
    script(QStringLiteral("b.SQL"), "");
    script(QStringLiteral("a.ts"), "");
    script(QStringLiteral("c.txt"), "");
    TRUPDATE w;
    // Without a folder chosen, both lists start at the current folder of the process.
    EXPECT_EQ(w.Dir1->path(), QDir::currentPath());
    EXPECT_EQ(w.File1->path(), QDir::currentPath());
    w.Dir1->setPath(scripts);
    EXPECT_EQ(w.File1->path(), scripts);
    // b.SQL was created first but is listed second, so the order is by name. c.txt is filtered
    // out.
    EXPECT_EQ(w.File1->fileNames(), (QStringList{QStringLiteral("a.ts"), QStringLiteral("b.SQL")}));
    EXPECT_TRUE(w.File1->selectedItems().isEmpty());

    // A drive change moves the folder list to that drive's current folder.
    w.Drive1->setDrive(QStringLiteral("/"));
    // Called directly, so the step is tested even if "/" was already the chosen drive and setting
    // it changed nothing.
    w.Drive1_Change();
    EXPECT_EQ(w.Dir1->path(), w.Drive1->currentFolder());
    EXPECT_EQ(w.File1->path(), w.Dir1->path());
}

TEST_F(TrupdateTest, TheMainWindowMenuOpensTheWindowModallyAndExitClosesIt)
{
    MAINMENU main;
    main.show();
    bool seen = false;
    // Queued before the trigger, because the modal window holds the trigger call until it is
    // closed. The callback runs in that window's event loop, and its click on Exit lets the call
    // return.
    QTimer::singleShot(0, &main, [&] {
        TRUPDATE* w = TRUPDATE::instance();
        ASSERT_NE(w, nullptr);
        seen = w->isVisible() && w->isModal() && w->windowTitle() == QStringLiteral("Script Update");
        QTest::mouseClick(w->Command1, Qt::LeftButton);
    });
    main.MUUPDATE->trigger();
    EXPECT_TRUE(seen);
    EXPECT_EQ(TRUPDATE::instance(), nullptr); // discarded once closed
}

TEST_F(TrupdateTest, ADatabaseQueryThatFailsAfterTheLoginIsReportedAndTheListKept)
{
    startServer();
    auto w = connectedWindow();
    ASSERT_EQ(w->List1->count(), 3);
    // Every connection is dropped at its first batch from now on: the login works, the query does not.
    QString config = fourDatabases();
    // The quotes keep the replacement to the one key; "default_database" in the logins does not
    // match.
    config.replace(QStringLiteral(R"("databases")"),
                   QStringLiteral(R"("faults": {"drop_after_batches": 0}, "databases")"));
    // Changes the running server instead of starting another, so the address already in the
    // window's fields still works.
    ASSERT_TRUE(server->reconfigure(config));
    reportedErrors().clear();
    Prompt::shown().clear();
    QTest::mouseClick(w->CCONNECT, Qt::LeftButton);
    // A failed query goes to the error report, while a refused login shows a message box. The two
    // must not be mixed up.
    ASSERT_EQ(reportedErrors().size(), 1);
    EXPECT_EQ(reportedErrors()[0].window, QStringLiteral("TRUPDATE"));
    EXPECT_EQ(reportedErrors()[0].routine, QStringLiteral("ListDatabases"));
    EXPECT_TRUE(Prompt::shown().isEmpty());
    // The old entries are still there, so the list may be cleared only once the query has
    // delivered its rows.
    EXPECT_EQ(w->List1->count(), 3);
    EXPECT_TRUE(w->CRUN->isEnabled());
}

TEST_F(TrupdateTest, AnInstanceWithoutUserDatabasesGivesAnEmptyListAndNoMessage)
{
    // The only database is in state 1 and is not listed, which leaves a successful query with no
    // rows.
    startServer(QStringLiteral(R"({"databases": [{"name": "gone", "state": 1}]})"));
    TRUPDATE w;
    w.CServer->setText(server->instance());
    w.CLogin->setText(TdsTestServer::defaultLogin());
    w.CPassword->setText(TdsTestServer::defaultPassword());
    // A planted entry: an empty result has to clear the list, whereas the failed query in the test
    // above leaves it alone.
    w.List1->addItem(QStringLiteral("from before"));
    Prompt::shown().clear();
    QTest::mouseClick(w.CCONNECT, Qt::LeftButton);
    EXPECT_EQ(w.List1->count(), 0);
    EXPECT_TRUE(w.CRUN->isEnabled());
    EXPECT_TRUE(Prompt::shown().isEmpty());
}

namespace {

// Four databases the login "op" may open; "east,west" lacks the table u.
QString gridDatabases()
{
    // The comma in "east,west" forces quoting in the saved CSV. Its missing table makes a script
    // that fills u fail there and nowhere else, which gives exactly one failed cell.
    return QStringLiteral(R"({
      "logins": [{"name": "op", "password": "Op pass;1", "default_database": "master"}],
      "databases": [
        {"name": "alpha", "setup": "CREATE TABLE t(a TEXT); CREATE TABLE u(a TEXT);"},
        {"name": "bravo", "setup": "CREATE TABLE t(a TEXT); CREATE TABLE u(a TEXT);"},
        {"name": "east,west", "setup": "CREATE TABLE t(a TEXT);"},
        {"name": "foxtrot", "setup": "CREATE TABLE t(a TEXT); CREATE TABLE u(a TEXT);"}
      ]
    })");
}

// Expected cells when every database shows the same pair for two scripts. The default of four rows
// matches the databases above, and a test then changes the single cell that differs.
QList<QStringList> cellsOf(const QString& a, const QString& b, int rows = 4)
{
    return QList<QStringList>(rows, QStringList{a, b});
}

} // namespace

TEST_F(TrupdateTest, TheGridShowsEachCellAndRunFailedAgainRunsOnlyTheFailedOne)
{
    startServer(gridDatabases());
    const QString make = QStringLiteral("1 make.sql");
    const QString fill = QStringLiteral("=2 fill.sql"); // a name a spreadsheet would compute
    const QString eastWest = QStringLiteral("east,west");
    const QStringList all{QStringLiteral("alpha"), QStringLiteral("bravo"), eastWest,
                          QStringLiteral("foxtrot")};
    script(make, "INSERT INTO t VALUES ('one')\nGO\n");
    script(fill, "INSERT INTO u VALUES ('two')\nGO\n");
    auto w = connectedWindow();
    ASSERT_EQ(lines(w->List1), all);
    tick(*w, all);
    select(*w, {make, fill});

    // In the grid of results: save it, then give east,west its table before running its failed cell again.
    const QString csv = appFolder.file(QStringLiteral("grid.csv"));
    QByteArray saved;
    // Size 2 means the first grid of results. The action runs before the queued CRERUN is clicked,
    // so the new table is there when the failed cell runs again.
    gridAction = [&](TRGRID* grid) {
        if (seenGrids.size() != 2)
            return;
        Prompt::queueInput(csv);
        grid->CSAVE->click();
        // Read at once, so the bytes compared later are those saved from this grid, with its
        // failed cell.
        saved = readFile(csv);
        QString error;
        server->sqlite(eastWest, QStringLiteral("CREATE TABLE u(a TEXT)"), &error);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    };
    const QStringList boxes =
        run(*w, {QStringLiteral("CCONTINUE"), QStringLiteral("CRERUN"), QStringLiteral("CCLOSE")},
            {Prompt::Yes, Prompt::Ok, Prompt::Ok, Prompt::Yes});
    EXPECT_EQ(
        boxes,
        (QStringList{QStringLiteral("Start Execute Script ?"),
                     QStringLiteral("Patching Completed.\n1 script failed."),
                     QStringLiteral("Save the grid as a CSV file:"), QStringLiteral("Grid saved to ") + csv,
                     QStringLiteral("Start Execute Script ?"), QStringLiteral("Patching Completed.")}));

    ASSERT_EQ(seenGrids.size(), 3);
    EXPECT_TRUE(seenGrids[0].preview);
    EXPECT_EQ(seenGrids[0].databases, all);
    EXPECT_EQ(seenGrids[0].cells, cellsOf(QStringLiteral("new"), QStringLiteral("new")));
    EXPECT_FALSE(seenGrids[1].preview);
    QList<QStringList> first = cellsOf(QStringLiteral("ok"), QStringLiteral("ok"));
    // Row 2 is east,west and column 1 is the fill script. The number in brackets is the exit code
    // of the query tool.
    first[2][1] = QStringLiteral("failed (1)");
    EXPECT_EQ(seenGrids[1].cells, first);
    EXPECT_TRUE(seenGrids[1].rerunEnabled);
    EXPECT_EQ(seenGrids[2].cells, cellsOf(QStringLiteral("ok"), QStringLiteral("ok")));
    EXPECT_FALSE(seenGrids[2].rerunEnabled);

    // The rerun took only that cell.
    EXPECT_EQ(lines(w->ListLog), (QStringList{QStringLiteral("Open Database : ") + eastWest,
                                              QStringLiteral("Updating Script File..[") + fill + u']'}));
    for (const QString& database : all) {
        EXPECT_EQ(rows(database), QStringList{QStringLiteral("one")}) << database.toStdString();
        QString error;
        EXPECT_EQ(server->sqlite(database, QStringLiteral("SELECT a FROM u"), &error).size(), 1)
            << database.toStdString();
    }
    QString error;
    const QJsonArray history = server->sqlite(
        eastWest, QStringLiteral("SELECT Release, Script, Result, Code FROM PatchReleaseHistory ORDER BY Id"),
        &error);
    // The rerun adds a row and leaves the failed one as it was, so the table holds every attempt.
    // The latest row for a script decides what the next grid shows.
    EXPECT_EQ(QJsonDocument(history).toJson(QJsonDocument::Compact),
              QByteArray(R"([["scripts","1 make.sql","ok",0],["scripts","=2 fill.sql","failed",1],)"
                         R"(["scripts","=2 fill.sql","ok",0]])"))
        << error.toStdString();

    // The CSV: fields with a comma quoted, a leading = kept from being computed.
    EXPECT_EQ(saved, QByteArray("Database,1 make.sql,'=2 fill.sql\r\nalpha,ok,ok\r\nbravo,ok,ok\r\n"
                                "\"east,west\",ok,failed (1)\r\nfoxtrot,ok,ok\r\n"));

    // A second run skips everything applied: the grid says so before and after, and no row is added.
    gridAction = nullptr;
    // The ticks and selection are still those of the first run, so all eight cells come up again
    // and each has to be skipped.
    EXPECT_EQ(run(*w).last(), QStringLiteral("Patching Completed."));
    ASSERT_EQ(seenGrids.size(), 2);
    EXPECT_EQ(seenGrids[0].cells, cellsOf(QStringLiteral("applied"), QStringLiteral("applied")));
    EXPECT_EQ(seenGrids[1].cells, cellsOf(QStringLiteral("skipped"), QStringLiteral("skipped")));
    EXPECT_FALSE(seenGrids[1].rerunEnabled);
    EXPECT_EQ(lines(w->ListLog).mid(0, 3), (QStringList{QStringLiteral("Open Database : alpha"),
                                                        QStringLiteral("Already applied [1 make.sql]"),
                                                        QStringLiteral("Already applied [=2 fill.sql]")}));
    for (const QString& database : all)
        EXPECT_EQ(rows(database), QStringList{QStringLiteral("one")}) << database.toStdString();
}

TEST_F(TrupdateTest, AnUnopenedDatabaseShowsInTheGridAndWithoutHistoryEveryCellIsNew)
{
    startServer();
    script(QStringLiteral("1.sql"), "INSERT INTO t VALUES ('x')\nGO\n");
    auto w = connectedWindow();
    tick(*w, {QStringLiteral("alpha"), QStringLiteral("bravo")});
    select(*w, {QStringLiteral("1.sql")});

    EXPECT_EQ(run(*w).last(), QStringLiteral("Patching Completed.\n1 database could not be opened."));
    ASSERT_EQ(seenGrids.size(), 2);
    // bravo is marked before anything has run, because reading the history means opening each
    // database for the first grid.
    EXPECT_EQ(seenGrids[0].cells,
              (QList<QStringList>{{QStringLiteral("new")}, {QStringLiteral("could not open")}}));
    EXPECT_EQ(seenGrids[1].cells,
              (QList<QStringList>{{QStringLiteral("ok")}, {QStringLiteral("could not open")}}));
    EXPECT_TRUE(seenGrids[0].choicesEnabled);
    EXPECT_FALSE(seenGrids[1].rerunEnabled); // nothing failed: a database that did not open is no failed cell

    // KeepHistory 0: the old run, every cell new, the script runs again and nothing is recorded.
    SettingsStore::write(QStringLiteral("KeepHistory"), QStringLiteral("0"));
    run(*w);
    ASSERT_EQ(seenGrids.size(), 2);
    // With the history off, bravo shows "new" as well: nothing is looked up for this grid, so the
    // failure to open comes to light only in the run.
    EXPECT_EQ(seenGrids[0].cells, (QList<QStringList>{{QStringLiteral("new")}, {QStringLiteral("new")}}));
    EXPECT_FALSE(seenGrids[0].choicesEnabled); // nothing to skip or record without a history
    EXPECT_EQ(rows(QStringLiteral("alpha")), (QStringList{QStringLiteral("x"), QStringLiteral("x")}));
    QString error;
    // Still the one row from the first run, although x is now in the table twice.
    EXPECT_EQ(
        server->sqlite(QStringLiteral("alpha"), QStringLiteral("SELECT Id FROM PatchReleaseHistory"), &error)
            .size(),
        1)
        << error.toStdString();
}

TEST_F(TrupdateTest, TheOperatorChoosesForSelectedCellsAnInterruptedScriptRunsOnlyWhenTicked)
{
    startServer();
    script(QStringLiteral("a.sql"), "INSERT INTO t VALUES ('a')\nGO\n");
    script(QStringLiteral("b.sql"), "INSERT INTO t VALUES ('b')\nGO\n");
    script(QStringLiteral("c.sql"), "INSERT INTO t VALUES ('c')\nGO\n");
    // a.sql was left at 'started' by a run that never finished.
    QString error;
    // The table is made by hand because the window has not yet run here. Its columns have to fit
    // what the window reads and later adds to.
    server->sqlite(
        QStringLiteral("alpha"),
        QStringLiteral("CREATE TABLE PatchReleaseHistory (Id INTEGER PRIMARY KEY, Release TEXT, Script "
                       "TEXT, Sha256 TEXT, StartedAt TEXT, FinishedAt TEXT, Result TEXT, Code INT, "
                       "Machine TEXT, OsUser TEXT)"),
        &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    // The hash is taken from the file as it is now, so the row stands for this very script.
    // Without a finish time and with Result 'started' it reads as interrupted.
    server->sqlite(
        QStringLiteral("alpha"),
        QStringLiteral("INSERT INTO PatchReleaseHistory (Release, Script, Sha256, StartedAt, Result) "
                       "VALUES ('scripts', 'a.sql', '%1', '2026-03-04 05:06:07', 'started')")
            .arg(PatchHistory::sha256OfFile(scripts + QStringLiteral("/a.sql"))),
        &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    auto w = connectedWindow();
    tick(*w, {QStringLiteral("alpha")});
    select(*w, {QStringLiteral("a.sql"), QStringLiteral("b.sql"), QStringLiteral("c.sql")});

    // Left alone, the interrupted script is not run; the operator ticks it to run and records b as applied.
    QStringList chosen;
    QString tip;
    // Size 1 is the grid before the run, the only one in which choices are made.
    gridAction = [&](TRGRID* grid) {
        if (seenGrids.size() != 1)
            return;
        // Read before any button is pressed, so the text shows the choice the grid made by itself,
        // which is Skip.
        tip = grid->Grid1->item(0, 0)->toolTip();
        // The choice buttons act on the current cell. Row 0 is alpha, and columns 0 and 1 are
        // a.sql and b.sql.
        grid->Grid1->setCurrentCell(0, 0);
        grid->CRUNCELL->click();
        grid->Grid1->setCurrentCell(0, 1);
        grid->CRECORDCELL->click();
        // Collected here because seenGrids was filled before the action and still holds the cells
        // without the choices.
        for (int column = 0; column < 3; ++column)
            chosen << grid->Grid1->item(0, column)->text();
    };
    EXPECT_EQ(run(*w).last(), QStringLiteral("Patching Completed."));
    ASSERT_EQ(seenGrids.size(), 2);
    EXPECT_EQ(seenGrids[0].cells, (QList<QStringList>{{QStringLiteral("interrupted"), QStringLiteral("new"),
                                                       QStringLiteral("new")}}));
    // The stored start time 05:06:07 is shown to the minute.
    EXPECT_EQ(tip, QStringLiteral("interrupted on 2026-03-04 05:06 (Skip)"));
    EXPECT_EQ(chosen, (QStringList{QStringLiteral("interrupted, run"),
                                   QStringLiteral("new, record as applied"), QStringLiteral("new")}));
    EXPECT_EQ(seenGrids[1].cells,
              (QList<QStringList>{{QStringLiteral("ok"), QStringLiteral("recorded"), QStringLiteral("ok")}}));
    // b is missing because recording a script as applied writes only its history and does not send
    // its statements.
    EXPECT_EQ(rows(QStringLiteral("alpha")), (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
    EXPECT_TRUE(lines(w->ListLog).contains(QStringLiteral("Recorded as applied [b.sql]")));

    // Next time all three read as applied and nothing runs.
    gridAction = nullptr;
    run(*w);
    ASSERT_EQ(seenGrids.size(), 2);
    // a.sql counts as applied although its 'started' row came first, since the run just made ended
    // in "ok".
    EXPECT_EQ(seenGrids[0].cells, QList<QStringList>{QStringList(3, QStringLiteral("applied"))});
    EXPECT_EQ(rows(QStringLiteral("alpha")), (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
}
