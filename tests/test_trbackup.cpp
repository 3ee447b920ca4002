// The roll-back window over real backups of a temporary application folder.
#include "patch/window/trbackup.h"

#include "core/common/appvalues.h"
#include "core/common/errorlog.h"
#include "patch/releasebackup.h"
#include "patch/releaseupdate.h"
#include "platform/updatelock.h"
#include "shell/window/prompt.h"
#include "shell/window/trerr.h"
#include "support/testenv.h"
#include "support/windowtest.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace {

// Steps for a release copy that needs neither a login nor a database, since only
// copyReleaseFiles() is called. An error during that copy fails the test, because the backups it
// should leave are the starting point for the window.
struct QuietSteps : ReleaseUpdate::Steps
{
    void progress(const QString&) override {}
    ScriptLogin scriptLogin() override { return {}; }
    DbConnection* importConnection() override { return nullptr; }
    void error(const QString&, const AppError&) override { ADD_FAILURE() << "the copy failed"; }
};

// Gives each test two real backups. The one made by "Release 1" holds v1 and the one made by
// "Release 2" holds v2, because each keeps what its copy replaced. Getting back to v1 therefore
// means undoing the newer release as well.
class TrBackupTest : public WindowTest
{
protected:
    // Two releases copied over TILO.INI "v1": "Release 1" writes v2 and adds A.DLL, "Release 2" v3.
    void SetUp() override
    {
        WindowTest::SetUp();
        writeFile(appDir.file("TILO.INI"), "v1");
        copy("Release 1", {{"SystemFile/TILO.INI", "v2"}, {"SystemFile/A.DLL", "a"}});
        copy("Release 2", {{"SystemFile/TILO.INI", "v3"}});
        const QList<ReleaseBackup::Entry> list = ReleaseBackup::list(appDir.path());
        ASSERT_EQ(list.size(), 2);
        // The list comes newest first, so entry 0 belongs to "Release 2".
        newer = list[0].name;
        older = list[1].name;
    }

    // Writes a release folder from relative paths and copies it over the application folder. A
    // file under SystemFile lands directly in that folder, so "SystemFile/TILO.INI" replaces
    // TILO.INI.
    void copy(const QString& name, const QMap<QString, QByteArray>& files)
    {
        const QString folder = releases.path() + u'/' + name;
        for (auto it = files.begin(); it != files.end(); ++it)
            writeFile(folder + u'/' + it.key(), it.value());
        QuietSteps steps;
        ASSERT_TRUE(ReleaseUpdate(folder, appDir.path(), steps).copyReleaseFiles());
    }

    // Gives each row as name, files replaced and files added. "Release 1" replaced TILO.INI and
    // added A.DLL, so its row ends in "|1|1", and "Release 2" ends in "|1|0". Column 1 is left
    // out.
    QStringList rows(TRBACKUP& w)
    {
        QStringList out;
        for (int i = 0; i < w.ListBackup->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* item = w.ListBackup->topLevelItem(i);
            out << item->text(0) + u'|' + item->text(2) + u'|' + item->text(3);
        }
        return out;
    }

    // Picks a row by its full name in column 0, which must match exactly one row.
    void select(TRBACKUP& w, const QString& name)
    {
        const QList<QTreeWidgetItem*> found = w.ListBackup->findItems(name, Qt::MatchExactly, 0);
        ASSERT_EQ(found.size(), 1) << qPrintable(name);
        w.ListBackup->setCurrentItem(found.first());
    }

    TestAppFolder appDir;
    QTemporaryDir releases;
    // Full backup names as listed: the release name followed by a blank and more text, so they are
    // read from the list and not written out in the tests.
    QString newer, older;
};

} // namespace

TEST_F(TrBackupTest, ListsTheBackupsNewestFirstAndSaysScriptsAreNotUndone)
{
    TRBACKUP w;
    EXPECT_EQ(w.windowTitle(), "Roll Back Last Update");
    EXPECT_EQ(rows(w), (QStringList{newer + "|1|0", older + "|1|1"}));
    EXPECT_TRUE(newer.startsWith("Release 2 ")) << qPrintable(newer);
    EXPECT_TRUE(w.Label1->text().contains("Database scripts are not undone")) << qPrintable(w.Label1->text());
    EXPECT_TRUE(w.CRESTORE->isEnabled());

    // No answer changes nothing.
    select(w, older);
    // The answer has to be queued before the click, because the question is asked and answered
    // while the click is handled.
    Prompt::queueAnswer(Prompt::No);
    click(w.CRESTORE);
    // One prompt means that only the question was shown, with no message about a completed restore
    // after it.
    ASSERT_EQ(Prompt::shown().size(), 1);
    EXPECT_EQ(Prompt::shown()[0].kind, "question");
    // Choosing the older backup names the newer one too, in the order in which they would be
    // undone.
    EXPECT_TRUE(Prompt::shown()[0].text.contains(newer + "\n" + older))
        << qPrintable(Prompt::shown()[0].text);
    EXPECT_TRUE(Prompt::shown()[0].text.contains("Database scripts are not undone"));
    EXPECT_EQ(readFile(appDir.file("TILO.INI")), "v3");
    EXPECT_EQ(ReleaseBackup::list(appDir.path()).size(), 2);

    // An empty folder: nothing to restore.
    TestAppFolder empty;
    TRBACKUP none;
    EXPECT_EQ(rows(none), QStringList{});
    EXPECT_FALSE(none.CRESTORE->isEnabled());
}

// One backup that cannot be read must not hide the others: the two good rows still appear, and the
// error log names the damaged manifest.
TEST_F(TrBackupTest, ADamagedBackupIsNamedInTheErrorLogAndTheOthersAreListed)
{
    const QString manifest = appDir.file("Backup/Huge 2000-01-01 00-00-00/.manifest");
    writeFile(manifest, "Patch Release Update backup 1\n");
    // The file begins like a manifest but is stretched to 3 GiB, or 3221225472 bytes. qint64 is
    // needed because that number does not fit a 32-bit int. Where the file system supports sparse
    // files, the added length takes almost no disk space.
    ASSERT_TRUE(QFile::resize(manifest, qint64(3) << 30));
    TRBACKUP w;
    EXPECT_EQ(rows(w), (QStringList{newer + "|1|0", older + "|1|1"}));
    const QString log = QString::fromUtf8(readFile(ErrorLog::filePath(QDateTime::currentDateTime())));
    EXPECT_TRUE(log.contains(manifest) && log.contains("damaged")) << qPrintable(log);
}

// Undoes "Release 2" first, which brings back v2, and then "Release 1", which brings back v1 and
// deletes A.DLL. Both backups are gone from the list afterwards.
TEST_F(TrBackupTest, RestoringTheOlderBackupRestoresBothAfterOneQuestion)
{
    TRBACKUP w;
    select(w, older);
    Prompt::queueAnswer(Prompt::Yes);
    click(w.CRESTORE);
    const QStringList shown = Prompt::shownTexts();
    // The two prompts are the question and the closing message, so the second backup is not asked
    // about separately.
    ASSERT_EQ(shown.size(), 2) << qPrintable(shown.join(" / "));
    EXPECT_TRUE(shown[0].contains("these 2 backups")) << qPrintable(shown[0]);
    EXPECT_EQ(shown[1], "Restore completed.\n\n" + newer + "\n" + older);
    EXPECT_EQ(readFile(appDir.file("TILO.INI")), "v1");
    EXPECT_FALSE(QFileInfo::exists(appDir.file("A.DLL")));
    EXPECT_EQ(rows(w), QStringList{});
}

TEST_F(TrBackupTest, AnotherUpdateRunningRefusesTheRestore)
{
    // Held until the end of the test, so it is still in force when the restore is tried. The lock
    // belongs to this same process, which is why the expected message carries its own process id.
    const UpdateLock other(appDir.path());
    ASSERT_TRUE(other.held());
    TRBACKUP w;
    select(w, newer);
    Prompt::queueAnswer(Prompt::Yes);
    click(w.CRESTORE);
    const QStringList shown = Prompt::shownTexts();
    // The refusal comes after the user has said Yes, as the second prompt.
    ASSERT_EQ(shown.size(), 2) << qPrintable(shown.join(" / "));
    EXPECT_EQ(
        shown[1],
        QStringLiteral("Another update is running (process %1) !!").arg(QCoreApplication::applicationPid()));
    EXPECT_EQ(readFile(appDir.file("TILO.INI")), "v3");
    EXPECT_EQ(rows(w).size(), 2);
}

// With TILO.INI read-only the restore cannot put the old content back. The failure is reported as
// an error with window and routine, and both the file and the list of backups stay as they were.
TEST_F(TrBackupTest, AFailedRestoreIsReportedAndChangesNothing)
{
    QFile::setPermissions(appDir.file("TILO.INI"), QFile::ReadOwner);
    TRBACKUP w;
    select(w, newer);
    Prompt::queueAnswer(Prompt::Yes);
    click(w.CRESTORE);
    ASSERT_EQ(reportedErrors().size(), 1);
    EXPECT_EQ(reportedErrors()[0].window, "TRBACKUP");
    EXPECT_EQ(reportedErrors()[0].routine, "RestoreBackup");
    EXPECT_TRUE(reportedErrors()[0].message.contains(appDir.file("TILO.INI")))
        << qPrintable(reportedErrors()[0].message);
    EXPECT_EQ(readFile(appDir.file("TILO.INI")), "v3");
    EXPECT_EQ(rows(w).size(), 2);
    // Gives back the write permission taken away at the start.
    QFile::setPermissions(appDir.file("TILO.INI"), QFile::ReadOwner | QFile::WriteOwner);
}

// At its opening size every column shows its heading and the whole date a backup was made.
TEST_F(TrBackupTest, NothingIsCutAtItsOpeningSize)
{
    TRBACKUP w;
    w.show();
    // Lets the pending show and layout events run, so that the sizes measured below are those the
    // user sees.
    QCoreApplication::processEvents();
    const QStringList cut = cutAtOpeningSize(&w);
    EXPECT_TRUE(cut.isEmpty()) << qPrintable(cut.join("; "));
    ASSERT_GT(w.ListBackup->topLevelItemCount(), 0);
    const QTreeWidgetItem* item = w.ListBackup->topLevelItem(0);
    // The room a cell leaves its text, as the item views' style draws it.
    const int textMargin =
        w.ListBackup->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, w.ListBackup) + 1;
    // elidedText() returns its input unchanged only if it fits the width, so comparing it with the
    // item's text detects a cut. The name in column 0 is not part of this check.
    for (int column : {1, 2, 3})
        EXPECT_EQ(w.ListBackup->fontMetrics().elidedText(item->text(column), Qt::ElideRight,
                                                         w.ListBackup->columnWidth(column) - 2 * textMargin),
                  item->text(column));
}
