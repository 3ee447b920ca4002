/*
 * Drives the patch update window through its named controls and checks what a click leaves behind:
 * list lines, message boxes, reported errors, stored settings, copied files and database rows.
 * Tests on the first fixture need no database; those on the second talk to a local test server and
 * run a query tool. Run mode, settings, shown prompts and reported errors are shared state outside
 * the window, so tests set or clear them first. Answers to modal windows must be queued before the
 * click that opens them, because a click on Start returns only when its run has ended.
 */
#include "app/mainmenu.h"
#include "core/common/appvalues.h"
#include "core/common/errorlog.h"
#include "core/db/databaselock.h"
#include "core/db/scriptrunner.h"
#include "patch/window/trpreview.h"
#include "patch/window/trsql.h"
#include "platform/apperror.h"
#include "platform/dbclient.h"
#include "platform/settingsstore.h"
#include "platform/stopsignals.h"
#include "shell/window/filelist.h"
#include "shell/window/folderlist.h"
#include "shell/window/prompt.h"
#include "shell/window/trdir.h"
#include "shell/window/trerr.h"
#include "support/tdsserver.h"
#include "support/testenv.h"
#include "support/windowtest.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>

namespace {

// Owns one patch update window and gives short ways to reach its controls by object name, so a
// test reads as a list of user actions and checks.
struct Window
{
    // The window picks its mode from the application-wide run mode while it is being built, so the
    // mode has to be set first. "S" gives the server side with its login fields, an empty string
    // the terminal side.
    explicit Window(const QString& runMode)
    {
        app().runMode = runMode;
        w = std::make_unique<TRSQL>();
    }
    // The pointers belong to the window held in w. A test that resets w has to fetch its controls
    // again, since the earlier pointers then dangle.
    template <typename T = QWidget> T* get(const char* name) const { return control<T>(w.get(), name); }
    QLineEdit* edit(const char* name) const { return get<QLineEdit>(name); }
    QPushButton* button(const char* name) const { return get<QPushButton>(name); }
    // The leading :: is needed: inside this struct the member of the same name hides the helper
    // function, and the call would look for a member taking two arguments.
    void click(const char* name) const { ::click(w.get(), name); }
    // List1 is the progress list the user sees, so it is the default; pass "ListFile" to read the
    // hidden list of script paths.
    QStringList lines(const char* list = "List1") const { return ::lines(w.get(), list); }

    // Held by pointer so that a test can destroy the window and build another while the
    // application folder, the server and the database carry on.
    std::unique_ptr<TRSQL> w;
};

// Lays out a release whose scripts hold just an SQL comment with their own name. The folder is
// made before the loop, so an empty list of scripts still leaves the release folder, though
// without a ScriptUpdate folder in it.
void makeRelease(const QString& folder, const QStringList& scripts)
{
    QDir().mkpath(folder);
    for (const QString& s : scripts)
        writeFile(folder + "/ScriptUpdate/" + s, "-- " + s.toUtf8());
}

// Answers the release preview the next "&Start" opens with "&Continue", keeping its choices.
void continuePreview()
{
    // This must be called before the click on Start. The preview is modal, so code placed after
    // the click would not run until the preview had been answered.
    whenModalOpens<TRPREVIEW>([](TRPREVIEW* preview) { preview->CContinue->click(); });
}

// For tests that need no database: layout, settings, lookups, terminal updates and copies.
class TrsqlWindow : public WindowTest
{
};

// For tests that connect to a test server, apart from the first group so that either can be picked
// by name when the tests are run.
class TRSQLServer : public WindowTest
{
};

} // namespace

// Positions are listed in twips and divided by 15 to get pixels. CCONNECT at {7320, 1560, 1695,
// 495} must therefore sit at x 488, y 104 with a width of 113 and a height of 33.
TEST_F(TrsqlWindow, ControlsSitAtTheirDesignedPlaces)
{
    TestAppFolder appDir;
    const struct
    {
        const char* name;
        QRect twips;
    } cases[] = {
        {"FrmServ", {120, 120, 9135, 2175}},   {"Label7", {120, 240, 3135, 255}},
        {"cFolder", {3360, 240, 5295, 330}},   {"Command1", {8640, 240, 375, 375}},
        {"Label1", {120, 600, 2895, 255}},     {"CServer", {3360, 600, 3495, 330}},
        {"Label5", {120, 960, 2535, 255}},     {"ConnTable", {3360, 960, 3495, 330}},
        {"Label2", {120, 1320, 2175, 255}},    {"CLogin", {3360, 1320, 3495, 330}},
        {"Label3", {120, 1680, 2415, 255}},    {"CPassword", {3360, 1680, 3495, 330}},
        {"CCONNECT", {7320, 1560, 1695, 495}}, {"FrmTerm", {120, 120, 9135, 2175}},
        {"Label8", {120, 240, 1935, 255}},     {"cServ", {1800, 240, 6855, 330}},
        {"Command2", {8640, 240, 375, 375}},   {"Command3", {7320, 840, 1695, 495}},
        {"List1", {120, 2280, 9135, 4320}},    {"Label4", {120, 6720, 3495, 375}},
        {"CExecute", {6600, 6720, 1335, 495}}, {"CExit", {8040, 6720, 1335, 495}},
    };
    // Both modes must give the same geometry. FrmServ and FrmTerm share one rectangle, so the mode
    // decides which of them is seen, not where things are.
    for (const char* mode : {"S", ""}) {
        Window win(QString::fromLatin1(mode));
        EXPECT_EQ(win.w->size(), QSize(626, 484));
        for (const auto& c : cases) {
            const QRect& t = c.twips;
            EXPECT_EQ(win.get(c.name)->geometry(),
                      QRect(t.x() / 15, t.y() / 15, t.width() / 15, t.height() / 15))
                << c.name << " mode '" << mode << "'";
        }
        EXPECT_EQ(win.w->font().family(), "Verdana");
        EXPECT_DOUBLE_EQ(win.w->font().pointSizeF(), 8.25);
        const QFont status = win.get("Label4")->font();
        EXPECT_EQ(status.family(), "Tahoma");
        EXPECT_DOUBLE_EQ(status.pointSizeF(), 15.75);
        EXPECT_TRUE(status.bold());
        EXPECT_TRUE(win.get("Frame1")->isHidden());
        EXPECT_FALSE(win.get("Frame1")->isEnabled());
        EXPECT_TRUE(win.get("Frame3")->isHidden());
        EXPECT_TRUE(win.get("Listfile2")->isHidden());
        // The pattern limits the file list to the two script types. The hidden list filled by a
        // release lookup has no such limit, as the lookup test shows with a text file.
        EXPECT_EQ(win.get<FileList>("File1")->pattern(), "*.ts;*.sql");
        for (const char* hidden : {"ListFile", "Drive1", "Dir1", "LblBar"})
            EXPECT_NE(win.get(hidden), nullptr);
        // Start begins disabled in both modes, and the status and the list begin empty. Many later
        // checks rely on this to prove that a refused action changed nothing.
        EXPECT_FALSE(win.button("CExecute")->isEnabled());
        EXPECT_EQ(win.get<QLabel>("Label4")->text(), "");
        EXPECT_EQ(win.lines(), QStringList{});
        EXPECT_EQ(win.edit("CPassword")->echoMode(), QLineEdit::Password);
    }
}

// Settings are stored before the windows are built because the fields are filled during
// construction; neither window is shown here.
TEST_F(TrsqlWindow, EachModeShowsItsFrameCaptionAndStoredSettings)
{
    TestAppFolder appDir;
    SettingsStore::write("cServer", "127.0.0.1:1433");
    SettingsStore::write("ConnTable", "store");
    SettingsStore::write("cLogin", "sa");
    SettingsStore::writePassword("cPassword", "pa;ss word");
    SettingsStore::write("cServerpath", "/srv/tilo");

    Window server("S");
    EXPECT_EQ(server.w->windowTitle(), "TILO Patch Update");
    EXPECT_FALSE(server.get("FrmServ")->isHidden());
    EXPECT_TRUE(server.get("FrmTerm")->isHidden());
    EXPECT_EQ(server.edit("CServer")->text(), "127.0.0.1:1433");
    EXPECT_EQ(server.edit("ConnTable")->text(), "store");
    EXPECT_EQ(server.edit("CLogin")->text(), "sa");
    EXPECT_EQ(server.edit("CPassword")->text(), "pa;ss word");
    // The release folder is not taken from the settings, so it starts empty and has to be chosen
    // or typed for every window, whereas the login fields come back from the last success.
    EXPECT_EQ(server.edit("cFolder")->text(), "");
    EXPECT_EQ(server.get<FolderList>("Dir1")->path(), appDir.path());
    EXPECT_EQ(server.get<FileList>("File1")->path(), appDir.path());

    // Built while the server window still exists. Changing the shared run mode does not alter a
    // window already built, so the two can be compared side by side.
    Window terminal("");
    EXPECT_EQ(terminal.w->windowTitle(), "Update Terminal System File");
    EXPECT_TRUE(terminal.get("FrmServ")->isHidden());
    EXPECT_FALSE(terminal.get("FrmTerm")->isHidden());
    EXPECT_EQ(terminal.edit("cServ")->text(), "/srv/tilo");
    // A stored server path fills the field but does not count as confirmed: Start stays disabled
    // until the path has been checked.
    EXPECT_FALSE(terminal.button("CExecute")->isEnabled());
}

// A password that cannot be turned back into plain text must leave its field empty, not show the
// stored text, and must not stop the login beside it from loading.
TEST_F(TrsqlWindow, SettingsThatCannotBeReadGiveEmptyFields)
{
    TestAppFolder appDir;
    SettingsStore::write("cLogin", "sa");
    SettingsStore::write("cPassword", "enc1:not-a-protected-value");
    Window win("S");
    EXPECT_EQ(win.edit("CLogin")->text(), "sa");
    EXPECT_EQ(win.edit("CPassword")->text(), "");
}

// Walks the focus with the Tab key and records the object name at each stop. The expected lists
// are in focus order, which differs from the order on screen: server mode starts at ConnTable, not
// at the release folder above it.
TEST_F(TrsqlWindow, TabOrderFollowsTheMode)
{
    TestAppFolder appDir;
    const struct
    {
        const char* mode;
        QStringList order;
    } cases[] = {
        {"S",
         {"ConnTable", "CCONNECT", "CServer", "CLogin", "CPassword", "List1", "cFolder", "Command1", "CExit",
          "CExecute"}},
        {"", {"List1", "CExit", "CExecute", "Command2", "cServ", "Command3"}},
    };
    for (const auto& c : cases) {
        Window win(QString::fromLatin1(c.mode));
        // "&Start" takes part in the order only once it is enabled.
        win.button("CExecute")->setEnabled(true);
        win.w->show();
        // Keyboard focus exists only in an active window, so the walk has to wait; before that the
        // application may report no focus widget at all.
        ASSERT_TRUE(QTest::qWaitForWindowActive(win.w.get()));
        QStringList seen;
        // The name is recorded before Tab is pressed, so n names take n presses and the last press
        // must land on the first control again. In terminal mode that is six names and six
        // presses, ending on List1.
        for (qsizetype i = 0; i < c.order.size(); ++i) {
            seen.append(QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        EXPECT_EQ(seen, c.order) << "mode '" << c.mode << "'";
        EXPECT_EQ(QApplication::focusWidget()->objectName(), c.order.first()) << "order wraps round";
    }
}

TEST_F(TrsqlWindow, ConnectRefusesAnEmptyField)
{
    TestAppFolder appDir;
    // One field at a time is left empty while the other four hold "x", so a check that forgot a
    // field would show up under that field's name.
    for (const char* empty : {"cFolder", "CServer", "ConnTable", "CLogin", "CPassword"}) {
        // The list of shown boxes outlives the window, so it is emptied for each pass; otherwise
        // the count of one below would fail from the second field on.
        Prompt::shown().clear();
        Window win("S");
        for (const char* f : {"cFolder", "CServer", "ConnTable", "CLogin", "CPassword"})
            win.edit(f)->setText(qstrcmp(f, empty) == 0 ? "" : "x");
        win.click("CCONNECT");
        ASSERT_EQ(Prompt::shown().size(), 1) << empty;
        EXPECT_EQ(Prompt::shown()[0].text, "Invalid Completed Entry !!!");
        EXPECT_EQ(Prompt::shown()[0].caption, "Message");
        EXPECT_EQ(Prompt::shown()[0].icon, Prompt::Icon::Critical);
        // The status would change if a connection had been tried. Empty text shows that the
        // refusal came before any attempt.
        EXPECT_EQ(win.get<QLabel>("Label4")->text(), "") << empty;
        EXPECT_FALSE(win.button("CExecute")->isEnabled());
    }
}

// The lookup fills the hidden script list with full paths in name order. The dot file is left out,
// while c.txt is kept, so the list holds the plain files of ScriptUpdate and the script type is
// judged later.
TEST_F(TrsqlWindow, ReleaseLookupListsExactlyThatReleasesScripts)
{
    TestAppFolder appDir;
    const QString first = appDir.file("PatchRelease/R1");
    const QString empty = appDir.file("PatchRelease/R2");
    const QString bare = appDir.file("PatchRelease/R3");
    makeRelease(first, {"b.ts", "a.sql", "c.txt", ".hidden.sql"});
    // Two different kinds of nothing: R2 has a ScriptUpdate folder with no files, R3 has no such
    // folder. Both must end in an empty list without an error.
    QDir().mkpath(empty + "/ScriptUpdate");
    QDir().mkpath(bare);

    Window win("S");
    answerLookup(first);
    win.click("Command1");
    EXPECT_EQ(win.edit("cFolder")->text(), first);
    EXPECT_EQ(win.lines("ListFile"), (QStringList{first + "/ScriptUpdate/a.sql", first + "/ScriptUpdate/b.ts",
                                                  first + "/ScriptUpdate/c.txt"}));

    // Another release with no scripts never keeps the first one's.
    for (const QString& next : {empty, bare}) {
        // R1 is chosen again before each empty release, so there are three entries to clear.
        // Without this the second pass would start from an already empty list and prove little.
        answerLookup(first);
        win.click("Command1");
        answerLookup(next);
        win.click("Command1");
        EXPECT_EQ(win.edit("cFolder")->text(), next);
        EXPECT_EQ(win.lines("ListFile"), QStringList{}) << next.toStdString();
    }

    // A lookup closed without a choice changes nothing.
    answerLookup(first);
    win.click("Command1");
    answerLookup({});
    win.click("Command1");
    EXPECT_EQ(win.edit("cFolder")->text(), first);
    EXPECT_EQ(win.lines("ListFile").size(), 3);
    EXPECT_EQ(Prompt::shown().size(), 0);
}

// A typed path skips the lookup, so Start itself has to check that the folder exists.
TEST_F(TrsqlWindow, StartRefusesAReleaseFolderThatIsNotThere)
{
    TestAppFolder appDir;
    Window win("S");
    const QString typed = appDir.file("PatchRelease/Typo");
    win.edit("cFolder")->setText(typed);
    // Enabled by hand to reach the folder check without a server; normally a successful connect
    // does this.
    win.button("CExecute")->setEnabled(true);
    win.click("CExecute");
    ASSERT_EQ(Prompt::shownTexts(), QStringList{"Patch Release Folder not found !!!\n" + typed});
    EXPECT_EQ(Prompt::shown()[0].icon, Prompt::Icon::Critical);
    // The refusal must not create the folder as a side effect, for example while preparing paths
    // for the copy.
    EXPECT_FALSE(QFileInfo::exists(appDir.file("PatchRelease")));
    // A result of 0 with an empty list means that the dialog was not accepted and no step of the
    // run was begun.
    EXPECT_TRUE(win.w->result() == 0 && win.lines().isEmpty());
}

// Both modes ask the same question before they touch anything, so one body covers both. Both path
// fields are filled, and the field of the other mode has no effect.
TEST_F(TrsqlWindow, AnsweringNoChangesNothing)
{
    TestAppFolder appDir;
    QTemporaryDir rel;
    writeFile(rel.path() + "/SystemFile/TILO.INI", "new");
    QTemporaryDir server;
    writeFile(server.path() + "/DRIVER.INI", "new");
    for (const char* mode : {"S", ""}) {
        Window win(QString::fromLatin1(mode));
        win.edit("cFolder")->setText(rel.path());
        win.edit("cServ")->setText(server.path());
        win.button("CExecute")->setEnabled(true);
        // The preview belongs to server mode. Registering a handler in terminal mode would leave
        // it waiting for a window that does not open.
        if (*mode)
            continuePreview();
        Prompt::queueAnswer(Prompt::No);
        win.click("CExecute");
        EXPECT_EQ(Prompt::shownTexts().last(), "Confirm to Execute ?");
        // The answer is also kept in the shared application state as a number, where No is 7.
        EXPECT_EQ(app().messageBoxAnswer, 7);
        EXPECT_EQ(win.lines(), QStringList{});
        EXPECT_TRUE(win.button("CExecute")->isEnabled());
        // The two source folders held files ready to be copied, so an empty application folder
        // shows that No was obeyed before the first copy.
        EXPECT_EQ(QDir(appDir.path()).entryList(QDir::Files), QStringList{});
    }
}

TEST_F(TrsqlWindow, TerminalPathIsConfirmedOnlyWhenItExists)
{
    TestAppFolder appDir;
    QTemporaryDir server;
    SettingsStore::write("cServerpath", server.path());
    Window win("");
    EXPECT_EQ(win.edit("cServ")->text(), server.path());
    EXPECT_FALSE(win.button("CExecute")->isEnabled());

    // In terminal mode this button makes no database connection: it confirms that the path in the
    // field is an existing folder and enables Start.
    win.click("Command3");
    EXPECT_EQ(win.get<QLabel>("Label4")->text(), "Connected");
    EXPECT_TRUE(win.button("CExecute")->isEnabled());

    // Checking again after an edit has to take back the earlier success. The status is cleared and
    // Start disabled, so a path confirmed before cannot be used for the new text.
    win.edit("cServ")->setText(server.path() + "/missing");
    win.click("Command3");
    EXPECT_EQ(win.get<QLabel>("Label4")->text(), "");
    EXPECT_FALSE(win.button("CExecute")->isEnabled());
    EXPECT_EQ(Prompt::shown().size(), 0); // silence after "&Connect"

    // Choosing a folder through the lookup confirms it at once, with no need to press Command3
    // afterwards.
    answerLookup(server.path());
    win.click("Command2");
    EXPECT_TRUE(win.button("CExecute")->isEnabled());

    // The lookup may deliver a folder that vanished meanwhile.
    QDir().mkpath(server.path() + "/gone");
    // The zero timer fires inside the event loop of the modal lookup. The order in it matters: the
    // folder is selected while it exists, then removed, then accepted, so the window receives a
    // path that is already gone.
    QTimer::singleShot(0, win.w.get(), [&] {
        auto* dlg = qobject_cast<TRDIR*>(QApplication::activeModalWidget());
        ASSERT_NE(dlg, nullptr);
        dlg->Dir1->setPath(server.path() + "/gone");
        QDir().rmdir(server.path() + "/gone");
        dlg->Command2_Click();
    });
    win.click("Command2");
    EXPECT_EQ(win.edit("cServ")->text(), server.path() + "/gone");
    // An invalid path from the lookup is announced in a box, unlike the same case after Command3,
    // which stays silent. The total of one box confirms both.
    EXPECT_EQ(Prompt::shownTexts(), QStringList{"Invalid Server Path !!!"});
    EXPECT_FALSE(win.button("CExecute")->isEnabled());
}

// Follows a terminal update to its end. The folder has just two files, and the application folder
// holds an older copy of one, so both a new file and a replacement are covered.
TEST_F(TrsqlWindow, TerminalUpdateCopiesStoresAndCloses)
{
    TestAppFolder appDir;
    QTemporaryDir server;
    writeFile(server.path() + "/TILOTERM.EXE", "program");
    writeFile(server.path() + "/KITFORM.INI", "kit");
    writeFile(appDir.file("KITFORM.INI"), "old kit");
    Window win("");
    win.edit("cServ")->setText(server.path());
    win.click("Command3");
    win.w->show();

    // While the copy runs nothing can close the window or start again.
    QStringList during;
    bool fired = false;
    // Queued before the click, so it can run only if the copy lets events through. The value of
    // running() is stored to prove that the callback ran during the copy and not after it.
    QTimer::singleShot(0, win.w.get(), [&] {
        fired = win.w->running();
        for (const char* b : {"CExecute", "CExit", "Command2", "Command3"})
            if (win.button(b)->isEnabled())
                during.append(b);
        // close() and reject() are separate ways out of a dialog, the close box and the Escape
        // key, and both have to be refused while files are being written.
        win.w->close();
        win.w->reject();
        if (!win.w->isVisible())
            during.append("closed");
    });
    Prompt::queueAnswer(Prompt::Yes);
    win.click("CExecute");

    EXPECT_TRUE(fired);
    EXPECT_EQ(during, QStringList{});
    // The program comes before the INI file, which is not name order. Files the server folder does
    // not have add no line.
    EXPECT_EQ(win.lines(),
              (QStringList{"Copying Files...[" + server.path() + "/TILOTERM.EXE]",
                           "Copying Files...[" + server.path() + "/KITFORM.INI]", "Update completed."}));
    EXPECT_EQ(Prompt::shownTexts(), (QStringList{"Confirm to Execute ?", "Update Completed."}));
    EXPECT_EQ(Prompt::shown().last().icon, Prompt::Icon::Exclamation);
    EXPECT_EQ(readFile(appDir.file("KITFORM.INI")), "kit");
    // The setting is read in a different letter case from the one used elsewhere, so keys have to
    // match regardless of case.
    EXPECT_EQ(SettingsStore::read("cserverpath"), server.path());
    EXPECT_FALSE(win.w->isVisible());
    EXPECT_EQ(win.w->result(), QDialog::Accepted);
}

// The program file is the first to be copied. Making it read-only stops the update at once, so
// everything after it can be checked to be untouched.
TEST_F(TrsqlWindow, TerminalCopyFailureReportsAndKeepsTheWindowUsable)
{
    TestAppFolder appDir;
    QTemporaryDir server;
    writeFile(server.path() + "/TILOTERM.EXE", "new program");
    writeFile(server.path() + "/DRIVER.INI", "new driver");
    writeFile(appDir.file("TILOTERM.EXE"), "running program");
    QFile::setPermissions(appDir.file("TILOTERM.EXE"), QFile::ReadOwner | QFile::ExeOwner);
    writeFile(appDir.file("DRIVER.INI"), "old driver");
    SettingsStore::write("cServerpath", "/old/path");
    Window win("");
    win.edit("cServ")->setText(server.path());
    win.click("Command3");
    win.w->show();
    Prompt::queueAnswer(Prompt::Yes);
    win.click("CExecute");

    ASSERT_EQ(reportedErrors().size(), 1);
    EXPECT_EQ(reportedErrors()[0].window, "TRSQL");
    EXPECT_EQ(reportedErrors()[0].routine, "UpdateTerminalFiles");
    EXPECT_TRUE(reportedErrors()[0].message.contains(appDir.file("TILOTERM.EXE")))
        << reportedErrors()[0].message.toStdString();
    // The file that failed leaves no line in the list, so the user does not read it as copied.
    EXPECT_EQ(win.lines(), QStringList{});
    EXPECT_EQ(Prompt::shownTexts(), QStringList{"Confirm to Execute ?"});
    EXPECT_EQ(readFile(appDir.file("TILOTERM.EXE")), "running program");
    EXPECT_EQ(readFile(appDir.file("DRIVER.INI")), "old driver");
    // Hidden files are included so that a temporary copy left by the failed write would be found
    // as well.
    EXPECT_EQ(QDir(appDir.path()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"DRIVER.INI", "TILOTERM.EXE"}));
    // The path is stored after a successful update only. Here the field holds the new folder, but
    // the next window must still offer the old one.
    EXPECT_EQ(SettingsStore::read("cServerpath"), "/old/path");
    EXPECT_TRUE(win.w->isVisible());
    EXPECT_TRUE(win.button("CExecute")->isEnabled());
    EXPECT_TRUE(win.button("Command2")->isEnabled());
    // Exit has to work again after the failure; a window left in its running state would refuse to
    // close.
    win.click("CExit");
    EXPECT_FALSE(win.w->isVisible());
}

// The path is confirmed first and edited afterwards, which leaves Start enabled. Start must
// therefore check the path again by itself, and it does so before asking for confirmation: the
// single box shown is the refusal.
TEST_F(TrsqlWindow, TerminalStartRefusesAPathThatVanished)
{
    TestAppFolder appDir;
    QTemporaryDir server;
    Window win("");
    win.edit("cServ")->setText(server.path());
    win.click("Command3");
    win.edit("cServ")->setText(server.path() + "/elsewhere");
    win.click("CExecute");
    EXPECT_EQ(Prompt::shownTexts(), QStringList{"Invalid Server Path !!!"});
    EXPECT_FALSE(win.button("CExecute")->isEnabled());
    EXPECT_EQ(SettingsStore::read("cServerpath"), "");
}

TEST_F(TrsqlWindow, ClosingRemovesALeftoverBatchFile)
{
    TestAppFolder appDir;
    // The window can be left by its Exit button or by the close box, and both must delete the
    // batch file. It is written anew for each pass, because the first pass has already removed it.
    for (const char* how : {"exit", "close box"}) {
        writeFile(appDir.file("TmExe.bat"), "left over");
        Window win("S");
        win.w->show();
        if (qstrcmp(how, "exit") == 0)
            win.click("CExit");
        else
            win.w->close();
        EXPECT_FALSE(win.w->isVisible()) << how;
        EXPECT_FALSE(QFileInfo::exists(appDir.file("TmExe.bat"))) << how;
    }
}

// The lookup leaves two scripts of R1 in the hidden list, then R2 is typed over the folder. Start
// has to read the folder again, or it would run the scripts of the wrong release.
TEST_F(TrsqlWindow, StartRunsOnlyTheScriptsOfTheFolderInTheField)
{
    TestAppFolder appDir;
    const QString first = appDir.file("PatchRelease/R1");
    const QString typed = appDir.file("PatchRelease/R2");
    makeRelease(first, {"a.sql", "b.ts"});
    writeFile(typed + "/SystemFile/TILO.INI", "ini");

    Window win("S");
    answerLookup(first);
    win.click("Command1");
    ASSERT_EQ(win.lines("ListFile").size(), 2);
    win.edit("cFolder")->setText(typed);
    // No connection is made in this test. R2 has a system file and no scripts, and such a release
    // can be applied without one.
    win.button("CExecute")->setEnabled(true);
    continuePreview();
    Prompt::queueAnswer(Prompt::Yes);
    win.click("CExecute");

    EXPECT_EQ(win.lines(), (QStringList{"Copying system file...", "Patching Completed."}));
    EXPECT_EQ(win.lines("ListFile"), QStringList{});
    EXPECT_EQ(Prompt::shownTexts(), (QStringList{"Confirm to Execute ?", "Patching Completed."}));
    EXPECT_EQ(reportedErrors().size(), 0);
    EXPECT_EQ(win.w->result(), QDialog::Accepted);
}

// Stops a release in the middle of its system files. Report files are copied before them and
// scripts run after them, so the report line appears and a.sql is not reached.
TEST_F(TrsqlWindow, ReleaseCopyFailureEndsTheSequenceAndKeepsTheWindowUsable)
{
    TestAppFolder appDir;
    const QString rel = appDir.file("PatchRelease/R1");
    makeRelease(rel, {"a.sql"});
    writeFile(rel + "/Report/Day.rpt", "report");
    // Enough system files to be copied several at a time; those after the
    // read-only one are left as they were.
    QStringList names;
    for (int i = 0; i < 100; ++i) {
        // Padding to three digits makes name order equal to number order: S000.DLL to S099.DLL.
        // Without it S10 would sort before S2, and the split at 40 below would not hold.
        names << QStringLiteral("S%1.DLL").arg(i, 3, 10, QChar(u'0'));
        writeFile(rel + "/SystemFile/" + names.last(), "new");
        writeFile(appDir.file(names.last()), "old");
    }
    writeFile(rel + "/SystemFile/TILO.INI", "new");
    writeFile(appDir.file("TILO.INI"), "old");
    // S040.DLL is the 41st name. Even with several copies under way at once, the outcome must look
    // like a copy made one after another: S000 to S039 new, S040 and later old.
    QFile::setPermissions(appDir.file("S040.DLL"), QFile::ReadOwner);

    Window win("S");
    win.w->show();
    answerLookup(rel);
    win.click("Command1");
    win.button("CExecute")->setEnabled(true);
    continuePreview();
    Prompt::queueAnswer(Prompt::Yes);
    win.click("CExecute");

    ASSERT_EQ(reportedErrors().size(), 1);
    EXPECT_EQ(reportedErrors()[0].window, "TRSQL");
    EXPECT_EQ(reportedErrors()[0].routine, "CopyReleaseFiles");
    EXPECT_TRUE(reportedErrors()[0].message.contains(appDir.file("S040.DLL")))
        << reportedErrors()[0].message.toStdString();
    // The report line is there but the one for system files is not, so a stage is listed when it
    // has finished.
    EXPECT_EQ(win.lines(), QStringList{"Copying Report Files..."});
    EXPECT_EQ(Prompt::shownTexts(), QStringList{"Confirm to Execute ?"});
    for (int i = 0; i < names.size(); ++i)
        EXPECT_EQ(readFile(appDir.file(names[i])), i < 40 ? "new" : "old") << names[i].toStdString();
    // TILO.INI sorts after all the S names, so it lies behind the failure and must keep its old
    // content.
    EXPECT_EQ(readFile(appDir.file("TILO.INI")), "old");
    // 100 numbered files and TILO.INI give 101. Hidden files count too, so a single forgotten
    // temporary file would break the sum.
    EXPECT_EQ(QDir(appDir.path()).entryList(QDir::Files | QDir::Hidden).size(), names.size() + 1)
        << "no temporary file left";
    EXPECT_TRUE(win.w->isVisible());
    EXPECT_FALSE(win.w->running());
    // Every button that the run had disabled must come back, so that the user can correct the
    // cause and press Start again.
    for (const char* b : {"CExecute", "CExit", "Command1", "CCONNECT"})
        EXPECT_TRUE(win.button(b)->isEnabled()) << b;
}

// ---- against the SQL Server stand-in and the real query tool ----

namespace {

// A base class instead of a member because C++ builds bases in the order they are listed, before
// any member. As the first base it exists before Window builds the dialog, and it is destroyed
// after it.
struct AppFolderFirst
{
    TestAppFolder appDir; // before the window, which reads it when it loads
};

// The patch update window in server mode beside a test server.
struct ServerWindow : AppFolderFirst, Window
{
    // The server is a member, so it starts after the window has been built. That works because the
    // window contacts a server only once it is told to connect. An empty config gives the server's
    // default setup. Tests must check started() themselves before they go on.
    explicit ServerWindow(const QString& config = {}) : Window("S"), server(config)
    {
        // The runner puts the application folder first on the tool's PATH.
        EXPECT_TRUE(linkQueryTool(appDir.path()));
        w->show();
    }
    // Writes the fields and does nothing else: no connection is made and Start keeps its state.
    // The database is always "store", so a config that names its own databases has to include it.
    void fill(const QString& folder, const QString& login = TdsTestServer::defaultLogin(),
              const QString& password = TdsTestServer::defaultPassword())
    {
        edit("cFolder")->setText(folder);
        edit("CServer")->setText(server.instance());
        edit("ConnTable")->setText("store");
        edit("CLogin")->setText(login);
        edit("CPassword")->setText(password);
    }
    // Take the size of the batch journal before an action and pass it here afterwards to get just
    // the texts sent in between, in order. If nothing was sent the loop does not run and the list
    // is empty.
    QStringList batchesSince(qsizetype from) const
    {
        QStringList out;
        const QList<QJsonObject> batches = server.journal("batch");
        for (qsizetype i = from; i < batches.size(); ++i)
            out.append(batches[i].value("text").toString());
        return out;
    }
    // Each row as its values joined by "|".
    QStringList rows(const QString& query) const
    {
        QStringList out;
        // Reads the test server's database directly, without the window's connection. A query that
        // fails also gives no rows, so tests that must tell an empty table from an absent one call
        // sqlite() with an error string instead.
        for (const QJsonValue& row : server.sqlite("store", query)) {
            QStringList values;
            for (const QJsonValue& v : row.toArray())
                values.append(v.toVariant().toString());
            out.append(values.join(u'|'));
        }
        return out;
    }

    // Being a member, it is shut down before the window and the application folder are destroyed,
    // because members go before bases.
    TdsTestServer server;
};

// The colour is part of the status message: red for a failed connect, blue for a successful one.
// It is read from the label's palette.
QColor textColour(QLabel* label)
{
    return label->palette().color(QPalette::WindowText);
}

} // namespace

// Tries an incomplete entry, a wrong password and a good login in turn. Settings may change at the
// last of these only, so a failed attempt does not overwrite a login that worked before.
TEST_F(TRSQLServer, ConnectShowsTheOutcomeAndStoresOnlyASuccess)
{
    ServerWindow win(R"({"logins": [{"name": "sa", "password": "Tilo_Test1"},
                                    {"name": "clerk", "password": "two;words \"q\""}],
                         "databases": [{"name": "store"}]})");
    ASSERT_TRUE(win.server.started()) << win.server.error().toStdString();
    auto* status = win.get<QLabel>("Label4");

    // A password stored in plain text by an earlier installation.
    SettingsStore::write("cPassword", "Tilo_Test1");

    win.fill(win.appDir.path(), "", "x");
    win.click("CCONNECT");
    EXPECT_EQ(Prompt::shownTexts(), QStringList{"Invalid Completed Entry !!!"});
    // The server's own journal proves that an incomplete entry is refused locally, which the
    // message box alone would not show.
    EXPECT_TRUE(win.server.journal("login").isEmpty());

    win.fill(win.appDir.path(), "sa", "wrong");
    win.click("CCONNECT");
    EXPECT_EQ(Prompt::shownTexts().last(), "Error connection !!!");
    EXPECT_EQ(Prompt::shown().last().icon, Prompt::Icon::Critical);
    EXPECT_EQ(status->text(), "Fail to Connect");
    EXPECT_EQ(textColour(status), QColor(255, 0, 0));
    EXPECT_FALSE(win.button("CExecute")->isEnabled());
    EXPECT_FALSE(win.get("Frame1")->isEnabled());
    // The server name is still unset and the earlier password is still as it was written, so the
    // failed attempt stored neither.
    EXPECT_EQ(SettingsStore::read("cserver"), "");
    EXPECT_EQ(SettingsStore::read("cpassword"), "Tilo_Test1");

    // The password holds a semicolon and quotes, characters that would cut a connection string
    // short if they were not escaped. The journal below confirms that it arrives whole.
    win.fill(win.appDir.path(), "clerk", "two;words \"q\"");
    win.click("CCONNECT");
    EXPECT_EQ(status->text(), "Connected");
    EXPECT_EQ(textColour(status), QColor(0, 0, 255));
    EXPECT_TRUE(win.button("CExecute")->isEnabled());
    EXPECT_TRUE(win.get("Frame1")->isEnabled());
    const QJsonObject login = win.server.journal("login").last();
    EXPECT_TRUE(login.value("ok").toBool());
    EXPECT_EQ(login.value("user").toString(), "clerk");
    EXPECT_EQ(login.value("password").toString(), "two;words \"q\"");
    EXPECT_EQ(login.value("database").toString(), "store");
    EXPECT_EQ(SettingsStore::read("cserver"), win.server.instance());
    EXPECT_EQ(SettingsStore::read("conntable"), "store");
    EXPECT_EQ(SettingsStore::read("clogin"), "clerk");
    // Reading the raw setting must not give the password in plain text, while readPassword() must
    // give it back exactly. Both checks are needed, since a damaged value would pass the first one
    // alone.
    EXPECT_NE(SettingsStore::read("cpassword"), "two;words \"q\"") << "stored protected";
    EXPECT_EQ(SettingsStore::readPassword("cpassword"), "two;words \"q\"");

    // A second connect replaces the first: one connection stays open.
    win.click("CCONNECT");
    EXPECT_TRUE(win.server.waitForLiveConnections(1));
    // Three logins: the wrong password, the first good one and the repeat. The incomplete entry
    // did not reach the server and is not counted.
    EXPECT_EQ(win.server.journal("login").size(), 3);
}

// A termination signal must end the running script, record it as stopped, start no further script
// and still let the window tidy up.
TEST_F(TRSQLServer, ATillSwitchedOffStopsTheRunAndRecordsTheStop)
{
    ServerWindow win;
    ASSERT_TRUE(win.server.started()) << win.server.error().toStdString();
    const QString rel = win.appDir.file("PatchRelease/R1");
    // The delay of 30 seconds is twice the 15 allowed further down, so the test can pass only if
    // the tool is ended early and not waited for.
    writeFile(rel + "/ScriptUpdate/01_slow.sql",
              "WAITFOR DELAY '00:00:30'\r\nGO\r\nCREATE TABLE slow_done (a INT)\r\nGO\r\n");
    writeFile(rel + "/ScriptUpdate/02_after.ts", "<CREATE TABLE after_done (a INT)>\r\n");
    win.fill(rel);
    win.click("CCONNECT");
    ASSERT_EQ(win.get<QLabel>("Label4")->text(), "Connected");
    // The handler must be in place before the signal is raised. With the default action SIGTERM
    // would end the test process itself.
    StopSignals::installForWindows();
    // Clears the stop request in a destructor, so it happens on every way out of the test. A
    // request left standing would be seen by the tests that follow.
    struct Restore
    {
        ~Restore() { StopSignals::clearForTest(); }
    } restore;
    // The signal arrives while the query tool waits on the server.
    QTimer poll;
    // Waiting until the server has seen the WAITFOR makes sure that the signal comes in the middle
    // of the script and not before it starts. The timer can fire because the window handles events
    // during the run.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (win.server.batches().join(u'\n').contains("WAITFOR")) {
            poll.stop();
            ::raise(SIGTERM);
        }
    });
    poll.start(20);
    continuePreview();
    Prompt::queueAnswer(Prompt::Yes);
    QElapsedTimer took;
    took.start();
    win.click("CExecute");
    EXPECT_LT(took.elapsed(), 15000) << "the tool was stopped, not waited for";
    EXPECT_EQ(StopSignals::requested(), SIGTERM);
    // One row only: the stopped script is recorded, and the second one leaves no row because it
    // was not started.
    EXPECT_EQ(win.rows("SELECT Script, Result FROM PatchReleaseHistory ORDER BY Id"),
              QStringList{"01_slow.sql|stopped"});
    EXPECT_TRUE(
        win.rows("SELECT name FROM sqlite_master WHERE name IN ('slow_done', 'after_done')").isEmpty());
    // The batch file must go even when the run is cut short.
    EXPECT_FALSE(QFileInfo::exists(ScriptRunner::batchFilePath()));
    EXPECT_TRUE(win.server.waitForLiveConnections(1)) << "the tool's connection is gone, the window's stays";
}

// A lock held through one connection must keep out a run on another. The release holds both a
// system file and a script, so the test can show that the lock is taken before the copy as well as
// before the scripts.
TEST_F(TRSQLServer, AnotherUpdateOnTheDatabaseIsSaidInABoxAndNothingIsCopied)
{
    ServerWindow win;
    ASSERT_TRUE(win.server.started()) << win.server.error().toStdString();
    const QString rel = win.appDir.file("PatchRelease/R1");
    writeFile(rel + "/SystemFile/TILO.INI", "[new]");
    writeFile(rel + "/ScriptUpdate/01_make.ts", "<CREATE TABLE made (a INT)>\r\n");
    // Another store's run, from another folder, holds the database.
    DbConnection elsewhere;
    elsewhere.open(DbLogin{win.server.instance(), "store", TdsTestServer::defaultLogin(),
                           TdsTestServer::defaultPassword()});
    // Kept behind a pointer so that the lock can be released halfway through the test. It is
    // declared after the connection it uses, so it is also destroyed before it.
    auto held = std::make_unique<DatabaseLock>(elsewhere, "store");
    ASSERT_TRUE(held->held());
    win.fill(rel);
    win.click("CCONNECT");
    ASSERT_EQ(win.get<QLabel>("Label4")->text(), "Connected");
    continuePreview();
    Prompt::queueAnswer(Prompt::Yes);
    win.click("CExecute");
    EXPECT_EQ(Prompt::shownTexts().last(), "Another update is running on database store");
    EXPECT_EQ(Prompt::shown().last().icon, Prompt::Icon::Critical);
    // Files and database belong together: had the file been copied before the lock was refused,
    // the programs would be newer than the tables they use.
    EXPECT_FALSE(QFileInfo::exists(win.appDir.file("TILO.INI")));
    EXPECT_TRUE(win.rows("SELECT name FROM sqlite_master WHERE name = 'made'").isEmpty());
    EXPECT_TRUE(win.button("CExecute")->isEnabled()) << "the window stays usable";
    // Let go: the same window's next try runs.
    held.reset();
    continuePreview();
    Prompt::queueAnswer(Prompt::Yes);
    win.click("CExecute");
    EXPECT_EQ(readFile(win.appDir.file("TILO.INI")), "[new]");
    EXPECT_EQ(win.rows("SELECT name FROM sqlite_master WHERE name = 'made'"), QStringList{"made"});
}

// Pins down how an import file is split into statements by comparing the batches the server
// received with the expected ones, one small file per rule.
TEST_F(TRSQLServer, ImportSendsEachGatheredStatementOnce)
{
    ServerWindow win(R"({"databases": [{"name": "store", "setup": "CREATE TABLE t (a INT);"}]})");
    ASSERT_TRUE(win.server.started()) << win.server.error().toStdString();
    win.fill(win.appDir.path());
    win.click("CCONNECT");
    ASSERT_EQ(win.get<QLabel>("Label4")->text(), "Connected");
    auto* progress = win.get<QLabel>("LblBar");

    // A statement starts at "<" after optional spaces and ends at ">" at the end of a line.
    // Leading spaces and blank lines are dropped and the lines are joined with nothing between
    // them. So "   <INSERT INTO t ", an empty line and "   VALUES (4)>" become "INSERT INTO t
    // VALUES (4)", whereas a first line ending in "t" gives "tVALUES" and a server error.
    const struct
    {
        const char* name;
        QByteArray content;
        // The exact texts in the order they are sent, including one the server rejects: it is sent
        // before it fails.
        QStringList sent;
        const char* error; // "": nothing reported; "*": a server error; else part of the message
    } cases[] = {
        {"whole statement on one line", "<INSERT INTO t VALUES (1)>\r\n", {"INSERT INTO t VALUES (1)"}, ""},
        {"three lines ending in blanks",
         "<INSERT INTO t \r\nVALUES \r\n(2)>\r\n",
         {"INSERT INTO t VALUES (2)"},
         ""},
        {"lines without blanks run together",
         "<INSERT INTO t\r\nVALUES (3)>",
         {"INSERT INTO tVALUES (3)"},
         "*"},
        {"leading blanks and blank lines",
         "   <INSERT INTO t \r\n\r\n   VALUES (4)>\r\n",
         {"INSERT INTO t VALUES (4)"},
         ""},
        {"a tab before < starts nothing",
         "\t<INSERT INTO t VALUES (5)>\r\n",
         {"\t<INSERT INTO t VALUES (5)"},
         "*"},
        {"an executed statement is not sent again",
         "<INSERT INTO t VALUES (6)>\r\n/* note */\r\nSELECT 6>\r\n",
         {"INSERT INTO t VALUES (6)", "/* note */SELECT 6"},
         ""},
        {"a comment line is dropped at the next statement",
         "<INSERT INTO t VALUES (7)>\r\n-- note\r\n<INSERT INTO t VALUES (8)>\r\n",
         {"INSERT INTO t VALUES (7)", "INSERT INTO t VALUES (8)"},
         ""},
        {"unfinished last statement is reported",
         "<INSERT INTO t VALUES (9)>\r\n<INSERT INTO t \r\nVALUES (10)\r\n",
         {"INSERT INTO t VALUES (9)"},
         "<INSERT INTO t"},
        {"trailing comment is not a statement",
         "<INSERT INTO t VALUES (11)>\r\n-- end\r\n",
         {"INSERT INTO t VALUES (11)"},
         ""},
        {"rejected statement stops the file",
         "<INSERT INTO t VALUES (12)>\r\n<INSERT INTO nowhere VALUES (1)>\r\n<INSERT INTO t VALUES (13)>\r\n",
         {"INSERT INTO t VALUES (12)", "INSERT INTO nowhere VALUES (1)"},
         "*"},
        {"line feeds alone end lines", "<INSERT INTO t \nVALUES (14)>\n", {"INSERT INTO t VALUES (14)"}, ""},
        {"empty file", "", {}, ""},
    };
    // The application folder holds no import or script file: the imports run all the same.
    int n = 0;
    for (const auto& c : cases) {
        // Numbered files in a folder of their own, so a failure can be matched to its case and the
        // application folder itself holds no import.
        const QString path = win.appDir.file(QStringLiteral("Imports/case%1.ts").arg(++n));
        writeFile(path, c.content);
        // Errors add up across cases, so they are cleared here; the batch journal cannot be
        // cleared and is measured from its present length instead.
        reportedErrors().clear();
        const qsizetype before = win.server.journal("batch").size();
        // Called directly, without Start, preview or confirmation. It needs just the open
        // connection, and its outcome is seen in the errors and the progress label.
        win.w->EzInsertFile(path);
        EXPECT_EQ(win.batchesSince(before), c.sent) << c.name;
        if (*c.error) {
            ASSERT_EQ(reportedErrors().size(), 1) << c.name;
            EXPECT_EQ(reportedErrors()[0].window, "TRSQL");
            EXPECT_EQ(reportedErrors()[0].routine, "EzInsertFile");
            const QString message = reportedErrors()[0].message;
            // The wording of a server error is not tested. What matters is that the label still
            // shows the rejected statement, so the user can see where the file stopped.
            if (qstrcmp(c.error, "*") == 0) {
                EXPECT_EQ(progress->text(), c.sent.last())
                    << c.name << ": the label keeps the failing statement";
            } else {
                EXPECT_TRUE(message.contains(QString::fromUtf8(c.error)))
                    << c.name << ": " << message.toStdString();
                EXPECT_TRUE(message.contains(path)) << c.name << ": names the file";
            }
        } else {
            // On success the label is cleared again, so text left in it means that an import has
            // failed.
            EXPECT_EQ(reportedErrors().size(), 0) << c.name;
            EXPECT_EQ(progress->text(), "") << c.name;
        }
        EXPECT_EQ(Prompt::shown().size(), 0) << c.name;
    }
    // Absent are 3 and 5, sent malformed; 10, not finished; and 13, which follows a rejected
    // statement. 9 and 12 remain although their files failed later, so statements already executed
    // are not undone.
    EXPECT_EQ(win.rows("SELECT a FROM t ORDER BY a"),
              (QStringList{"1", "2", "4", "6", "7", "8", "9", "11", "12", "14"}));
}

// Separates two cases of an import that does not exist, by what else its folder holds.
TEST_F(TRSQLServer, ImportIsRefusedOnlyWhenItsFolderHoldsNoImport)
{
    ServerWindow win;
    ASSERT_TRUE(win.server.started()) << win.server.error().toStdString();
    win.fill(win.appDir.path());
    win.click("CCONNECT");
    // Counted after the connect, so anything the connect itself sends does not matter to the check
    // at the end.
    const qsizetype before = win.server.journal("batch").size();

    QDir().mkpath(win.appDir.file("Empty"));
    win.w->EzInsertFile(win.appDir.file("Empty/missing.ts"));
    EXPECT_EQ(Prompt::shownTexts(), QStringList{"No Script Import."});

    // The folder now holds another import, so the absent file is passed over in silence. The empty
    // list of batches also shows that other.ts is not run in its place.
    writeFile(win.appDir.file("Other/other.ts"), "<SELECT 1>");
    win.w->EzInsertFile(win.appDir.file("Other/missing.ts"));
    EXPECT_EQ(Prompt::shownTexts(), QStringList{"No Script Import."}) << "a missing import says nothing";
    EXPECT_EQ(win.batchesSince(before), QStringList{});
    EXPECT_TRUE(reportedErrors().isEmpty());
}

// Applies a release with every kind of content, including one failing script of each type, to show
// that failures are counted and the run still goes through to the end.
TEST_F(TRSQLServer, AppliesAReleaseEndToEnd)
{
    ServerWindow win;
    ASSERT_TRUE(win.server.started()) << win.server.error().toStdString();
    const QString rel = win.appDir.file("PatchRelease/Release 7.1");
    writeFile(rel + "/ReceiptFormat/Rcpt01.frm", "receipt");
    writeFile(rel + "/Report/Sales.rpt", "sales report");
    writeFile(rel + "/Report/notes.doc", "not a report");
    writeFile(rel + "/SystemFile/TILO.INI", "new ini");
    writeFile(win.appDir.file("TILO.INI"), "old ini");
    // Slow enough for the watch below to see the tool at work.
    writeFile(
        rel + "/ScriptUpdate/01_tables.sql",
        "WAITFOR DELAY '00:00:00.300'\r\nGO\r\nCREATE TABLE items (id INT, name VARCHAR(20))\r\nGO\r\n");
    writeFile(rel + "/ScriptUpdate/02_items.ts",
              "<INSERT INTO items VALUES (1, 'one')>\r\n<INSERT INTO items \r\nVALUES (2, 'two')>\r\n");
    writeFile(rel + "/ScriptUpdate/03_broken.sql", "SELECT * FROM no_such_table\r\nGO\r\n");
    // The second statement is rejected, so row 3 goes in and row 4 does not. The file then counts
    // as one failed script, however many statements it had left.
    writeFile(rel + "/ScriptUpdate/04_more.ts",
              "<INSERT INTO items VALUES (3, 'three')>\r\n<INSERT INTO no_such_table VALUES (1)>\r\n"
              "<INSERT INTO items VALUES (4, 'four')>\r\n");
    writeFile(rel + "/ScriptUpdate/05_readme.txt", "not a script");

    answerLookup(rel);
    win.click("Command1");
    win.fill(rel);
    win.click("CCONNECT");
    ASSERT_EQ(win.get<QLabel>("Label4")->text(), "Connected");

    // While the query tool runs the window handles its events but nothing closes it.
    bool refused = false;
    QTimer watch;
    // A short interval, so that the tool is caught while it runs; the first script's delay of 300
    // milliseconds leaves room for many ticks.
    watch.setInterval(2);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!ScriptRunner::isRunning())
            return;
        // Stopped before the attempts to close, so they are made once and not on every later tick.
        watch.stop();
        win.w->close();
        win.w->reject();
        refused = win.w->isVisible() && win.w->running() && !win.button("CExit")->isEnabled() &&
                  !win.button("CExecute")->isEnabled() && !win.button("Command1")->isEnabled();
    });
    watch.start();
    continuePreview();
    Prompt::queueAnswer(Prompt::Yes);
    win.click("CExecute");

    EXPECT_TRUE(refused);
    // When something has gone wrong by this point, the tool's own messages are printed, since the
    // reason for a failed script is found there and not in the checks.
    if (::testing::Test::HasFailure())
        std::cerr << readFile(ScriptRunner::runLogPath()).toStdString();
    // Query-tool scripts are announced by name and a failure adds a line with its exit code.
    // Imports add no line of their own, and the text file is ignored.
    EXPECT_EQ(win.lines(),
              (QStringList{"Copying Receipt Format...", "Copying Report Files...", "Copying system file...",
                           "Updating Script File..[01_tables.sql]", "Updating Script File..[03_broken.sql]",
                           "Script failed [03_broken.sql] (exit code 1)", "Patching Completed."}));
    EXPECT_EQ(win.rows("SELECT id, name FROM items ORDER BY id"), (QStringList{"1|one", "2|two", "3|three"}));
    // One error only, from the import. The failure of 03_broken.sql is not reported this way; its
    // message is in the run log, so the closing box names both places.
    ASSERT_EQ(reportedErrors().size(), 1);
    EXPECT_EQ(reportedErrors()[0].window, "TRSQL");
    EXPECT_EQ(reportedErrors()[0].routine, "EzInsertFile");
    EXPECT_TRUE(reportedErrors()[0].message.contains("no_such_table"))
        << reportedErrors()[0].message.toStdString();
    const QString runLog = ScriptRunner::runLogPath();
    // The rejected import counts beside the failed query-tool script.
    EXPECT_EQ(Prompt::shownTexts(),
              (QStringList{"Confirm to Execute ?",
                           "Patching Completed.\n2 script(s) failed; their messages are in the run log " +
                               runLog + "; the import errors are in the error log " +
                               ErrorLog::filePath(QDateTime::currentDateTime())}));
    EXPECT_TRUE(readFile(runLog).contains("no_such_table"));
    EXPECT_EQ(readFile(win.appDir.file("ReceiptFormat/Rcpt01.frm")), "receipt");
    // notes.doc stays behind: only the report file is taken from the Report folder.
    EXPECT_EQ(QDir(win.appDir.file("Report")).entryList(QDir::Files), QStringList{"Sales.rpt"});
    EXPECT_EQ(readFile(win.appDir.file("TILO.INI")), "new ini");
    EXPECT_FALSE(QFileInfo::exists(win.appDir.file("TmExe.bat")));
    EXPECT_FALSE(win.w->isVisible());
    // Failed scripts do not keep the window open. It closes as accepted, unlike after a failed
    // copy, where it stays for another try.
    EXPECT_EQ(win.w->result(), QDialog::Accepted);

    // The scripts used the login fields; the password never reached the batch file or the log.
    EXPECT_FALSE(readFile(runLog).contains(TdsTestServer::defaultPassword().toUtf8()));
}

// The server goes away in the middle of an import: what ran stays, the error
// window says so, and the release goes on with its next scripts.
TEST_F(TRSQLServer, ConnectionLostInTheMiddleOfAnImport)
{
    // Kept as text because it is used twice. The later change of configuration must describe the
    // same database again, with the fault added.
    const QString databases = R"("databases": [{"name": "store", "setup": "CREATE TABLE t (a INT);"}])";
    ServerWindow win("{" + databases + "}");
    ASSERT_TRUE(win.server.started()) << win.server.error().toStdString();
    // The plain run: a run that keeps its history stops at the lost connection instead.
    SettingsStore::write("KeepHistory", "0");
    const QString rel = win.appDir.file("PatchRelease/R1");
    QByteArray rows;
    // Six statements, so that the cut falls inside the file with rows on both sides of it.
    for (int i = 1; i <= 6; ++i)
        rows += "<INSERT INTO t VALUES (" + QByteArray::number(i) + ")>\r\n";
    writeFile(rel + "/ScriptUpdate/01_rows.ts", rows);
    writeFile(rel + "/ScriptUpdate/02_after.sql", "CREATE TABLE after_drop (a INT)\r\nGO\r\n");
    writeFile(rel + "/ScriptUpdate/03_more.ts", "<INSERT INTO t VALUES (7)>\r\n");
    win.fill(rel);
    win.click("CCONNECT");
    ASSERT_EQ(win.get<QLabel>("Label4")->text(), "Connected");

    // Every connection is cut, unanswered, at its fourth statement from here on (after the
    // database's lock, which the run takes first).
    const qsizetype sent = win.server.journal("batch").size();
    ASSERT_TRUE(win.server.reconfigure(
        QStringLiteral(R"({"faults": {"drop_after_batches": %1}, %2})").arg(sent + 4).arg(databases)));
    continuePreview();
    Prompt::queueAnswer(Prompt::Yes);
    win.click("CExecute");

    // Rows 1 to 3 stay in the table and 4 to 6 are absent, so an import is not rolled back when
    // the connection goes. Row 7 is absent too, because the window does not reconnect for the
    // third script.
    EXPECT_EQ(win.rows("SELECT a FROM t ORDER BY a"), (QStringList{"1", "2", "3"}));
    // The lost connection, then the import that found it closed; each report names its file.
    ASSERT_EQ(reportedErrors().size(), 2);
    const struct
    {
        int32_t code;
        const char* file;
    } expected[] = {{20017, "01_rows.ts"}, {3704, "03_more.ts"}};
    for (int i = 0; i < 2; ++i) {
        const ReportedError& e = reportedErrors()[i];
        EXPECT_EQ(e.code, expected[i].code) << e.message.toStdString();
        EXPECT_EQ(e.window, "TRSQL");
        EXPECT_EQ(e.routine, "EzInsertFile");
        EXPECT_TRUE(e.message.contains(rel + "/ScriptUpdate/" + expected[i].file)) << e.message.toStdString();
    }
    // The query tool opens a connection of its own, so the script between the two imports still
    // runs after the window has lost its connection.
    EXPECT_EQ(win.lines(), (QStringList{"Updating Script File..[02_after.sql]", "Patching Completed."}));
    QString error;
    // A count of 0 means that the table exists and is empty. Comparing the whole result tells this
    // apart from a failed query, which gives no row at all.
    EXPECT_EQ(win.server.sqlite("store", "SELECT COUNT(*) FROM after_drop", &error),
              QJsonArray({QJsonArray({0})}))
        << error.toStdString();
    // Both imports that stopped count as failed scripts.
    EXPECT_EQ(Prompt::shownTexts().last(),
              "Patching Completed.\n2 script(s) failed; their errors are in the error log " +
                  ErrorLog::filePath(QDateTime::currentDateTime()));
    EXPECT_FALSE(win.w->isVisible());
}

// The whole path as a user takes it, from the toolbar through the warning, the update window, the
// lookup and the preview, with no window built by hand.
TEST_F(TRSQLServer, UpdateServerFromTheToolbarThroughTheRealWindows)
{
    TestAppFolder appDir;
    TdsTestServer server;
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    ASSERT_TRUE(linkQueryTool(appDir.path()));
    const QString rel = appDir.file("PatchRelease/Release 7.2");
    writeFile(rel + "/SystemFile/TILOTERM.EXE", "new program");
    writeFile(rel + "/ScriptUpdate/01_prices.sql", "CREATE TABLE prices (item INT, price INT)\r\nGO\r\n");
    writeFile(rel + "/ScriptUpdate/02_prices.ts", "<INSERT INTO prices VALUES (1, 250)>\r\n");
    // With the login stored beforehand the update window opens already filled, so only the release
    // has to be chosen before connecting.
    SettingsStore::write("cServer", server.instance());
    SettingsStore::write("ConnTable", "store");
    SettingsStore::write("cLogin", TdsTestServer::defaultLogin());
    SettingsStore::writePassword("cPassword", TdsTestServer::defaultPassword());

    MAINMENU main;
    main.show();
    QStringList progress;
    QString status;
    // Runs once the update window is open. The lookup and the preview are modal windows on top of
    // it, so their answers are queued in here, each before the click that needs it.
    whenModalOpens<TRSQL>([&](TRSQL* w) {
        answerLookup(rel);
        QTest::mouseClick(w->Command1, Qt::LeftButton);
        QTest::mouseClick(w->CCONNECT, Qt::LeftButton);
        // Status and list are copied while the window still exists. When the trigger returns, the
        // window has been closed and its controls can no longer be read.
        status = w->Label4->text();
        continuePreview();
        Prompt::queueAnswer(Prompt::Yes);
        QTest::mouseClick(w->CExecute, Qt::LeftButton);
        for (int i = 0; i < w->List1->count(); ++i)
            progress.append(w->List1->item(i)->text());
    });
    // This first Yes answers the toolbar's warning. The second one is queued inside the callback,
    // after this one has been used up.
    Prompt::queueAnswer(Prompt::Yes);
    main.toolbarButton(1)->trigger();

    EXPECT_EQ(app().runMode, "S");
    EXPECT_EQ(status, "Connected");
    EXPECT_EQ(progress, (QStringList{"Copying system file...", "Updating Script File..[01_prices.sql]",
                                     "Patching Completed."}));
    // The warning, the question and the closing message. The count is asserted so that reading the
    // first entry below cannot go out of range.
    ASSERT_EQ(Prompt::shownTexts().size(), 3);
    EXPECT_TRUE(
        Prompt::shownTexts()[0].startsWith("Warning !!! Execute this option will Update New patch file"));
    EXPECT_EQ(Prompt::shownTexts().mid(1), (QStringList{"Confirm to Execute ?", "Patching Completed."}));
    EXPECT_TRUE(reportedErrors().isEmpty());
    EXPECT_EQ(server.sqlite("store", "SELECT item, price FROM prices"), QJsonArray({QJsonArray({1, 250})}));
    EXPECT_EQ(readFile(appDir.file("TILOTERM.EXE")), "new program");
    EXPECT_FALSE(QFileInfo::exists(appDir.file("TmExe.bat")));
    // The main window must not keep a reference to the closed update window.
    EXPECT_EQ(main.openChild(), nullptr);
}

// The window works on the connection made earlier while the scripts use the login fields. If these
// differed, one release could end up in two databases.
TEST_F(TRSQLServer, StartRefusesFieldsChangedSinceTheConnect)
{
    // The second database is there to be checked at the end: the scripts must not have reached it.
    ServerWindow win(R"({"databases": [{"name": "store", "setup": "CREATE TABLE t (a INT);"},
                                       {"name": "training"}]})");
    ASSERT_TRUE(win.server.started()) << win.server.error().toStdString();
    const QString rel = win.appDir.file("PatchRelease/R1");
    writeFile(rel + "/SystemFile/TILO.INI", "new ini");
    writeFile(rel + "/ScriptUpdate/01_marker.sql", "CREATE TABLE marker (a INT)\r\nGO\r\n");
    writeFile(rel + "/ScriptUpdate/02_rows.ts", "<INSERT INTO t VALUES (1)>\r\n");
    win.fill(rel);
    win.click("CCONNECT");
    ASSERT_EQ(win.get<QLabel>("Label4")->text(), "Connected");

    // Each field edited after the connect stops Start before anything is asked or done; put back, it runs.
    for (const char* field : {"CServer", "ConnTable", "CLogin", "CPassword"}) {
        Prompt::shown().clear();
        const QString was = win.edit(field)->text();
        // One letter is enough: "store" becomes "storex". No preview or answer is queued, because
        // the refusal has to come before both.
        win.edit(field)->setText(was + "x");
        win.click("CExecute");
        EXPECT_EQ(Prompt::shownTexts(),
                  QStringList{"Connect again: the connection fields changed since the last Connect."})
            << field;
        EXPECT_FALSE(QFileInfo::exists(win.appDir.file("TILO.INI"))) << field;
        EXPECT_TRUE(win.w->isVisible()) << field;
        // Putting the text back is enough to make Start work again without a new connect. The
        // values are compared, so a field is not held as changed merely because it was edited.
        win.edit(field)->setText(was);
    }
    Prompt::shown().clear();
    continuePreview();
    Prompt::queueAnswer(Prompt::Yes);
    win.click("CExecute");

    // The scripts, the imports and the history all reached the database of the connect.
    EXPECT_EQ(win.lines(), (QStringList{"Copying system file...", "Updating Script File..[01_marker.sql]",
                                        "Patching Completed."}));
    QString error;
    EXPECT_EQ(win.server.sqlite("store", "SELECT COUNT(*) FROM marker", &error),
              QJsonArray({QJsonArray({0})}))
        << error.toStdString();
    EXPECT_EQ(win.rows("SELECT a FROM t"), QStringList{"1"});
    EXPECT_EQ(win.rows("SELECT Script, Result FROM PatchReleaseHistory ORDER BY Id"),
              (QStringList{"01_marker.sql|ok", "02_rows.ts|ok"}));
    // No rows here because the query fails: the table was not created in the second database.
    EXPECT_TRUE(win.server.sqlite("training", "SELECT COUNT(*) FROM marker", &error).isEmpty());
}

// What the preview showed, row by row: script, history, choice.
QStringList previewRows(TRPREVIEW* p)
{
    QStringList out;
    // Only the first two words of the history text are kept, which cuts off any details that
    // follow: "already applied" stays, and a plain "new" is unchanged. A full row reads
    // "01_one.sql|new|Run".
    for (int row = 0; row < p->GridScripts->rowCount(); ++row)
        out << p->GridScripts->item(row, 0)->text() + u'|' +
                   p->GridScripts->item(row, 1)->text().section(u' ', 0, 1) + u'|' +
                   p->choiceBox(row)->currentText();
    return out;
}

// Three rounds with one release: cancel, record without running, then open it again. The table has
// to stay empty throughout, because no script is ever run.
TEST_F(TRSQLServer, APreviewCancelledChangesNothingAndRecordedScriptsNeverRun)
{
    ServerWindow win(R"({"databases": [{"name": "store", "setup": "CREATE TABLE t (a INT);"}]})");
    ASSERT_TRUE(win.server.started()) << win.server.error().toStdString();
    const QString rel = win.appDir.file("PatchRelease/R1");
    writeFile(rel + "/SystemFile/TILO.INI", "new ini");
    writeFile(rel + "/ScriptUpdate/01_one.sql", "INSERT INTO t VALUES (1)\r\nGO\r\n");
    writeFile(rel + "/ScriptUpdate/02_two.ts", "<INSERT INTO t VALUES (2)>\r\n");
    win.fill(rel);
    win.click("CCONNECT");
    ASSERT_EQ(win.get<QLabel>("Label4")->text(), "Connected");

    QStringList seen;
    QStringList files;
    whenModalOpens<TRPREVIEW>([&](TRPREVIEW* p) {
        seen = previewRows(p);
        for (int row = 0; row < p->GridFiles->rowCount(); ++row)
            files << p->GridFiles->item(row, 0)->text() + u' ' + p->GridFiles->item(row, 1)->text();
        // Cancel comes last: rows have to be read while the preview is open.
        click(p, "CCancel");
    });
    win.click("CExecute");
    EXPECT_EQ(seen, (QStringList{"01_one.sql|new|Run", "02_two.ts|new|Run"}));
    EXPECT_EQ(files, QStringList{"TILO.INI new"});
    EXPECT_EQ(Prompt::shownTexts(), QStringList{}) << "not even the question";
    EXPECT_FALSE(QFileInfo::exists(win.appDir.file("TILO.INI")));
    EXPECT_EQ(win.rows("SELECT a FROM t"), QStringList{});
    QString error;
    // The query gives nothing because the table does not exist, so even opening the preview and
    // reading the history creates nothing in the database.
    EXPECT_TRUE(win.server.sqlite("store", "SELECT COUNT(*) FROM PatchReleaseHistory", &error).isEmpty())
        << "no history table either";
    EXPECT_TRUE(win.w->isVisible());
    EXPECT_TRUE(win.button("CExecute")->isEnabled());

    // Recorded as applied: a row each, nothing run; the next preview passes both over.
    whenModalOpens<TRPREVIEW>([](TRPREVIEW* p) {
        // The third choice, index 2, records a script as applied without running it, for scripts
        // whose effect is already in the database.
        p->choiceBox(0)->setCurrentIndex(2);
        p->choiceBox(1)->setCurrentIndex(2);
        click(p, "CContinue");
    });
    Prompt::queueAnswer(Prompt::Yes);
    win.click("CExecute");
    // Recording concerns the scripts alone. The system file is still copied.
    EXPECT_EQ(win.lines(), (QStringList{"Copying system file...", "Recorded as applied [01_one.sql]",
                                        "Recorded as applied [02_two.ts]", "Patching Completed."}));
    EXPECT_EQ(win.rows("SELECT a FROM t"), QStringList{});
    EXPECT_EQ(win.rows("SELECT Release, Script, Result FROM PatchReleaseHistory ORDER BY Id"),
              (QStringList{"R1|01_one.sql|ok", "R1|02_two.ts|ok"}));

    // A finished run has closed the window, so a new one is built. The old one is destroyed first,
    // and the run mode is still "S". What the new window knows about these scripts can come only
    // from the database.
    win.w.reset();
    win.w = std::make_unique<TRSQL>();
    win.w->show();
    win.fill(rel);
    win.click("CCONNECT");
    whenModalOpens<TRPREVIEW>([&](TRPREVIEW* p) {
        seen = previewRows(p);
        // The list still holds the rows of the first preview and is added to here, so it has to be
        // emptied; seen is assigned as a whole and needs no clearing.
        files.clear();
        for (int row = 0; row < p->GridFiles->rowCount(); ++row)
            files << p->GridFiles->item(row, 0)->text() + u' ' + p->GridFiles->item(row, 1)->text();
        click(p, "CContinue");
    });
    Prompt::queueAnswer(Prompt::Yes);
    win.click("CExecute");
    EXPECT_EQ(seen, (QStringList{"01_one.sql|already applied|Skip", "02_two.ts|already applied|Skip"}));
    // The file was installed by the previous run and now equals the release's copy, so the preview
    // calls it the same.
    EXPECT_EQ(files, QStringList{"TILO.INI same"});
    EXPECT_EQ(win.lines(), (QStringList{"Copying system file...", "Already applied [01_one.sql]",
                                        "Already applied [02_two.ts]", "Patching Completed."}));
    EXPECT_EQ(win.rows("SELECT a FROM t"), QStringList{});
}

// Start pressed again after a copy that failed: the scripts that went through stay as they are.
TEST_F(TRSQLServer, StartAgainAfterAFailedCopyRunsOnlyWhatFailed)
{
    // Three Starts on one release: a script fails, then a copy fails, then all is well. Only the
    // script that failed may run again, or rows would be inserted twice.
    ServerWindow win(R"({"databases": [{"name": "store", "setup": "CREATE TABLE t (a INT);"}]})");
    ASSERT_TRUE(win.server.started()) << win.server.error().toStdString();
    const QString rel = win.appDir.file("PatchRelease/R2");
    writeFile(rel + "/SystemFile/TILO.INI", "new ini");
    writeFile(rel + "/ScriptUpdate/01_rows.sql", "INSERT INTO t VALUES (1)\r\nGO\r\n");
    writeFile(rel + "/ScriptUpdate/02_later.ts", "<INSERT INTO later VALUES (2)>\r\n");
    writeFile(rel + "/ScriptUpdate/03_rows.ts", "<INSERT INTO t VALUES (3)>\r\n");
    win.fill(rel);
    win.click("CCONNECT");
    ASSERT_EQ(win.get<QLabel>("Label4")->text(), "Connected");

    // First Start: the import into a table not there yet fails, the others go through.
    continuePreview();
    Prompt::queueAnswer(Prompt::Yes);
    win.click("CExecute");
    ASSERT_EQ(reportedErrors().size(), 1);
    EXPECT_EQ(reportedErrors()[0].routine, "EzInsertFile");
    EXPECT_EQ(win.rows("SELECT a FROM t ORDER BY a"), (QStringList{"1", "3"}));

    // The same release on a window opened again: its copy fails on a read-only file.
    win.w.reset();
    // The first run closed its window in spite of the failed import, so the release has to be
    // taken up again in a new one.
    win.w = std::make_unique<TRSQL>();
    win.w->show();
    win.fill(rel);
    win.click("CCONNECT");
    // A file installed with the release's bytes is left alone: this one was edited since.
    writeFile(win.appDir.file("TILO.INI"), "edited ini");
    QFile::setPermissions(win.appDir.file("TILO.INI"), QFile::ReadOwner);
    reportedErrors().clear();
    continuePreview();
    Prompt::queueAnswer(Prompt::Yes);
    win.click("CExecute");
    ASSERT_EQ(reportedErrors().size(), 1);
    EXPECT_EQ(reportedErrors()[0].routine, "CopyReleaseFiles");
    EXPECT_TRUE(win.w->isVisible());

    // The cause removed, Start again: only the failed import runs.
    QFile::setPermissions(win.appDir.file("TILO.INI"), QFile::ReadOwner | QFile::WriteOwner);
    // Creates the absent table directly in the server's database, which removes the reason for the
    // failed import without touching the release.
    win.server.sqlite("store", "CREATE TABLE later (a INT)");
    reportedErrors().clear();
    QStringList seen;
    whenModalOpens<TRPREVIEW>([&](TRPREVIEW* p) {
        seen = previewRows(p);
        click(p, "CContinue");
    });
    Prompt::queueAnswer(Prompt::Yes);
    win.click("CExecute");
    // A failed attempt does not count as applied. The import is offered as new with Run selected,
    // while the two that went through are set to Skip.
    EXPECT_EQ(seen, (QStringList{"01_rows.sql|already applied|Skip", "02_later.ts|new|Run",
                                 "03_rows.ts|already applied|Skip"}));
    EXPECT_EQ(reportedErrors().size(), 0);
    // No line mentions 02_later.ts, because a successful import adds none.
    EXPECT_EQ(win.lines(), (QStringList{"Copying system file...", "Already applied [01_rows.sql]",
                                        "Already applied [03_rows.ts]", "Patching Completed."}));
    EXPECT_EQ(win.rows("SELECT a FROM t ORDER BY a"), (QStringList{"1", "3"})) << "row counts unchanged";
    EXPECT_EQ(win.rows("SELECT a FROM later"), QStringList{"2"});
    // The history keeps every attempt: the failed import stays and a later row says ok. The second
    // Start added nothing, because it ended at the copy before any script.
    EXPECT_EQ(win.rows("SELECT Script, Result FROM PatchReleaseHistory ORDER BY Id"),
              (QStringList{"01_rows.sql|ok", "02_later.ts|failed", "03_rows.ts|ok", "02_later.ts|ok"}))
        << "scripts passed over as applied add no row";
    EXPECT_FALSE(win.w->isVisible());
}

// What the preview showed is what runs: files changed or added while it is open, or while an
// earlier script runs, are neither copied nor run.
TEST_F(TRSQLServer, FilesChangedOrAddedAfterTheReleaseWasReadAreNeitherCopiedNorRun)
{
    // Changes the release after the preview has read it. Each planted file would leave a trace if
    // it were used: a dropped table, an extra row or an extra file.
    ServerWindow win(R"({"databases": [{"name": "store", "setup": "CREATE TABLE t (a INT);"}]})");
    ASSERT_TRUE(win.server.started()) << win.server.error().toStdString();
    SettingsStore::write("KeepHistory", "0");
    const QString rel = win.appDir.file("PatchRelease/R1");
    writeFile(rel + "/SystemFile/TILO.INI", "new");
    writeFile(rel + "/ScriptUpdate/01_a.sql", "INSERT INTO t VALUES (1)\r\nGO\r\n");
    writeFile(rel + "/ScriptUpdate/02_b.ts", "<INSERT INTO t VALUES (2)>\r\n");
    win.fill(rel);
    win.click("CCONNECT");
    ASSERT_EQ(win.get<QLabel>("Label4")->text(), "Connected");

    // The changes are made before Continue is pressed, after the preview has been filled, so they
    // fall between what the user saw and what is about to run.
    whenModalOpens<TRPREVIEW>([&](TRPREVIEW* preview) {
        writeFile(rel + "/ScriptUpdate/02_b.ts", "<DROP TABLE t>\r\n");
        writeFile(rel + "/ScriptUpdate/03_new.sql", "INSERT INTO t VALUES (3)\r\nGO\r\n");
        writeFile(rel + "/SystemFile/EXTRA.INI", "planted");
        preview->CContinue->click();
    });
    Prompt::queueAnswer(Prompt::Yes);
    win.click("CExecute");

    EXPECT_EQ(readFile(win.appDir.file("TILO.INI")), "new");
    EXPECT_FALSE(QFileInfo::exists(win.appDir.file("EXTRA.INI")));
    // Row 1 from the unchanged script is the only one. That the table can be read at all shows
    // that the swapped DROP TABLE was not sent.
    EXPECT_EQ(win.rows("SELECT a FROM t ORDER BY a"), QStringList{"1"});
    ASSERT_EQ(reportedErrors().size(), 1);
    // The changed import is refused with an error code of its own and the file's path, so the user
    // can tell a changed file from a faulty script.
    EXPECT_EQ(reportedErrors()[0].code, AppError::ChangedAfterCheck);
    EXPECT_EQ(reportedErrors()[0].routine, "EzInsertFile");
    EXPECT_TRUE(
        reportedErrors()[0].message.contains(rel + "/ScriptUpdate/02_b.ts] changed after it was checked"))
        << reportedErrors()[0].message.toStdString();
    // A script added later is passed over without a word: it was not part of the list the user
    // confirmed.
    EXPECT_FALSE(win.lines().join('\n').contains("03_new")) << win.lines().join('\n').toStdString();
    // No copy of a script outlives the run.
    EXPECT_TRUE(
        QDir(win.appDir.path()).entryList({".pu-scripts-*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
}
