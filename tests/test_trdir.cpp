/*
 * Drives the folder picker TRDIR through its widgets and checks which path ends up in
 * app().chosenFolder. Each test makes a TestAppFolder first, because the dialog opens on that
 * folder and the expected paths are built from it. The Dir1 list decides the folder, Command2
 * delivers it, and Command1 or the close box leaves the value empty.
 */
#include "core/common/appvalues.h"
#include "shell/window/drivelist.h"
#include "shell/window/folderlist.h"
#include "shell/window/trdir.h"
#include "support/testenv.h"
#include "support/windowtest.h"

#include <QDir>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Texts are trimmed before the comparison, so blanks around an entry's name do not matter. The
// first match wins; without one the result is null, which callers have to check before use.
QListWidgetItem* itemFor(FolderList* list, const QString& name)
{
    for (int i = 0; i < list->count(); ++i) {
        if (list->item(i)->text().trimmed() == name)
            return list->item(i);
    }
    return nullptr;
}

class TrdirWindow : public WindowTest
{
};

} // namespace

TEST_F(TrdirWindow, SelectDeliversHighlightedOrOpenFolder)
{
    TestAppFolder appDir;
    QDir(appDir.path()).mkpath(QStringLiteral("Release 7/ScriptUpdate"));
    // The inner call gives the parent's path and the outer one its last part: /tmp/abc gives /tmp,
    // then "tmp".
    const QString parentName = QFileInfo(QFileInfo(appDir.path()).absolutePath()).fileName();

    struct Case
    {
        const char* name;
        QString click; // entry to single-click, empty for none
        QString expected;
    };
    const Case cases[] = {
        {"at once", {}, appDir.path()},
        {"sub-folder highlighted", QStringLiteral("Release 7"), appDir.path() + QStringLiteral("/Release 7")},
        {"parent highlighted", parentName, QFileInfo(appDir.path()).absolutePath()},
    };
    for (const Case& c : cases) {
        // A new dialog for each case, so that no highlight is carried over from the one before.
        TRDIR dlg;
        auto* dir = dlg.findChild<FolderList*>(QStringLiteral("Dir1"));
        ASSERT_NE(dir, nullptr);
        if (!c.click.isEmpty()) {
            QListWidgetItem* item = itemFor(dir, c.click);
            ASSERT_NE(item, nullptr) << c.name;
            // Item views take mouse events on their viewport, and visualItemRect() is in viewport
            // coordinates too.
            QTest::mouseClick(dir->viewport(), Qt::LeftButton, {}, dir->visualItemRect(item).center());
        }
        click(&dlg, "Command2");
        EXPECT_EQ(app().chosenFolder, c.expected) << c.name;
        EXPECT_EQ(dlg.result(), QDialog::Accepted) << c.name;
    }
}

TEST_F(TrdirWindow, CloseAndCloseBoxDeliverNothing)
{
    TestAppFolder appDir;
    {
        TRDIR dlg;
        // Leaves a folder in the shared value, so that the empty value in the next block is a real
        // change.
        dlg.Command2_Click();
        ASSERT_FALSE(app().chosenFolder.isEmpty());
    }
    {
        TRDIR dlg;
        click(&dlg, "Command1");
        EXPECT_TRUE(app().chosenFolder.isEmpty());
    }
    app().chosenFolder = QStringLiteral("stale");
    TRDIR dlg;
    dlg.show();
    dlg.close();
    EXPECT_TRUE(app().chosenFolder.isEmpty());
}

TEST_F(TrdirWindow, DoubleClickOpensAndDriveChangeMovesToCurrentFolder)
{
    TestAppFolder appDir;
    QDir(appDir.path()).mkpath(QStringLiteral("sub"));
    TRDIR dlg;
    auto* dir = dlg.Dir1;
    QListWidgetItem* item = itemFor(dir, QStringLiteral("sub"));
    ASSERT_NE(item, nullptr);
    // Emitted directly, because whether one click or two activate an item depends on the
    // platform's style.
    emit dir->itemActivated(item);
    EXPECT_EQ(dir->path(), appDir.path() + QStringLiteral("/sub"));
    // Moving to the drive of the current folder opens the current folder.
    dlg.Drive1->setDrive(QDir::currentPath());
    // Called by hand, so the check does not depend on setDrive() signalling a change.
    dlg.Drive1_Change();
    EXPECT_EQ(dir->path(), QDir::currentPath());
    dlg.Command2_Click();
    EXPECT_EQ(app().chosenFolder, QDir::currentPath());
}
