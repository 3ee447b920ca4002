/*
 * Drives MAINMENU through its toolbar and menu actions and checks which window opens, what is
 * asked first and what app() holds afterwards. Triggering an action blocks while a modal window is
 * open, so closeNextModal has to be set up before the trigger, and an answer has to be queued
 * before the action that asks for it. Prompt::shown() keeps the questions for checking once the
 * trigger has returned.
 */
#include "app/mainmenu.h"
#include "core/common/appvalues.h"
#include "shell/window/prompt.h"
#include "support/testenv.h"
#include "support/windowtest.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QToolBar>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Closes the modal window that opens next, once its loop runs, and notes its name.
void closeNextModal(QString* seenName, QString* seenTitle)
{
    // The lambda copies the two pointers, not the strings, so the caller's variables must still
    // exist when the window opens.
    whenModalOpens<QDialog>([=](QDialog* dlg) {
        *seenName = dlg->objectName();
        *seenTitle = dlg->windowTitle();
        // Ends the modal loop, which lets the blocked trigger in the test return.
        dlg->reject();
    });
}

class MainMenuTest : public WindowTest
{
protected:
    // GoogleTest builds a new fixture for each test, so no test sees files left by another.
    TestAppFolder appDir;
};

} // namespace

TEST_F(MainMenuTest, LayoutCaptionsAndMenus)
{
    MAINMENU w;
    EXPECT_EQ(w.windowTitle(), "Patch Release Update");
    QStringList captions;
    for (int i = 1; i <= 4; ++i)
        captions << w.toolbarButton(i)->text();
    EXPECT_EQ(captions, QStringList({"Update Server", "Update Terminal", "Remote Download", "Exit"}));
    // One icon size for all four, so the captions sit at one height.
    w.show();
    QList<int> captionTops;
    for (int i = 1; i <= 4; ++i) {
        const QIcon icon = w.toolbarButton(i)->icon();
        // actualSize never exceeds the size asked for but can be smaller, so an icon without a
        // large enough image fails here.
        EXPECT_EQ(icon.actualSize(w.Toolbar1->iconSize()), w.Toolbar1->iconSize()) << i;
        captionTops << w.Toolbar1->widgetForAction(w.toolbarButton(i))->sizeHint().height();
    }
    // The list holds the height each button asks for; four entries equal to the first mean that
    // all are equal.
    EXPECT_EQ(std::count(captionTops.begin(), captionTops.end(), captionTops.first()), 4);
    QStringList setup;
    for (QAction* a : w.MUSETUP->actions())
        setup << a->text();
    EXPECT_EQ(setup,
              QStringList({"FTP Maintenance", "Update Script for Multi Databases", "Roll Back Last Update"}));
    QStringList top;
    for (QAction* a : w.menuBar()->actions())
        top << a->text();
    EXPECT_EQ(top, QStringList({"Setup", "Help", "&Exit"}));
    EXPECT_EQ(w.findChild<QLabel*>("statusPanel")->text(), "Ver. 7.0 (20091207)");
}

TEST_F(MainMenuTest, ServerQuestionYesOpensPatchWindowModallyInServerMode)
{
    MAINMENU w;
    w.show();
    Prompt::queueAnswer(Prompt::Yes);
    QString name, title;
    closeNextModal(&name, &title);
    w.toolbarButton(1)->trigger();
    EXPECT_EQ(name, "TRSQL");
    EXPECT_EQ(app().runMode, "S");
    // A Yes is stored as 6; the test for No expects 7.
    EXPECT_EQ(app().messageBoxAnswer, 6);
    ASSERT_EQ(Prompt::shown().size(), 1);
    EXPECT_TRUE(
        Prompt::shown()[0].text.startsWith("Warning !!! Execute this option will Update New patch file"));
    // Once the modal window has closed, the menu must no longer hold it as its open child.
    EXPECT_EQ(w.openChild(), nullptr);

    // Terminal after server: the run mode is emptied before the window loads.
    Prompt::queueAnswer(Prompt::Yes);
    // Set up again, because each call serves just one window.
    closeNextModal(&name, &title);
    w.toolbarButton(2)->trigger();
    EXPECT_EQ(name, "TRSQL");
    EXPECT_EQ(app().runMode, "");
}

TEST_F(MainMenuTest, NoOpensNothingAndKeepsRunMode)
{
    MAINMENU w;
    // Starts from "S" because a Yes on this button would empty the run mode, so a change made
    // before the answer would be noticed.
    app().runMode = QStringLiteral("S");
    Prompt::queueAnswer(Prompt::No);
    w.toolbarButton(2)->trigger();
    EXPECT_EQ(app().runMode, "S");
    EXPECT_EQ(app().messageBoxAnswer, 7);
    EXPECT_TRUE(Prompt::shown()[0].text.contains("overwrite all system files from Server to Terminal"));
}

TEST_F(MainMenuTest, RemoteDownloadOpensWithoutQuestion)
{
    MAINMENU w;
    w.show();
    app().runMode = QStringLiteral("S");
    QString name, title;
    closeNextModal(&name, &title);
    w.toolbarButton(3)->trigger();
    EXPECT_EQ(name, "TRRCOPY");
    EXPECT_TRUE(Prompt::shown().isEmpty());
    EXPECT_EQ(app().runMode, "S");
}

TEST_F(MainMenuTest, EveryWayOfClosingAsksAndNoKeepsRunning)
{
    struct Way
    {
        const char* name;
        std::function<void(MAINMENU&)> close;
    };
    const Way ways[] = {
        {"toolbar Exit", [](MAINMENU& w) { w.toolbarButton(4)->trigger(); }},
        {"menu Exit", [](MAINMENU& w) { w.FM_Exit->trigger(); }},
        {"close box", [](MAINMENU& w) { w.close(); }},
    };
    for (const Way& way : ways) {
        MAINMENU w;
        w.show();
        // The list of questions carries over from the previous way of closing; without clearing
        // it, the size check would count those too.
        Prompt::shown().clear();
        // No comes first so that the same window is still open for the Yes that follows.
        Prompt::queueAnswer(Prompt::No);
        way.close(w);
        EXPECT_TRUE(w.isVisible()) << way.name;
        ASSERT_EQ(Prompt::shown().size(), 1) << way.name;
        EXPECT_EQ(Prompt::shown()[0].text, "Confirm To Exit ?");
        EXPECT_EQ(Prompt::shown()[0].caption, "Exit");
        Prompt::queueAnswer(Prompt::Yes);
        way.close(w);
        EXPECT_FALSE(w.isVisible()) << way.name;
    }
}

TEST_F(MainMenuTest, HelpWithoutReadmeSaysSoAndOpensEmptyViewer)
{
    MAINMENU w;
    w.show();
    QString name, title;
    closeNextModal(&name, &title);
    w.MUHELP->trigger();
    EXPECT_EQ(name, "TRHELP");
    // The missing file is reported, yet the viewer opens all the same.
    EXPECT_EQ(Prompt::shownTexts(), QStringList({"No Readme.txt Found !!!"}));
}

TEST_F(MainMenuTest, RollBackOpensTheBackupWindow)
{
    MAINMENU w;
    w.show();
    QString name, title;
    closeNextModal(&name, &title);
    w.MUROLLBACK->trigger();
    EXPECT_EQ(name, "TRBACKUP");
    EXPECT_EQ(title, "Roll Back Last Update");
    EXPECT_EQ(w.MUROLLBACK->objectName(), "MUROLLBACK");
    // An empty list shows that the roll back window opens without a question or message before it.
    EXPECT_EQ(Prompt::shownTexts(), QStringList{});
}
