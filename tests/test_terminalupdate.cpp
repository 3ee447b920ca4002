// The terminal update on its own, without any window.
#include "patch/terminalupdate.h"

#include "patch/releasebackup.h"
#include "platform/apperror.h"
#include "platform/settingsstore.h"
#include "support/fifowatchdog.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

// Stands in for the window during an update. It keeps each progress line and error in the order
// they arrive, so a test can compare whole lists.
struct Recorder : TerminalUpdate::Steps
{
    void progress(const QString& line) override { lines.append(line); }
    // Agrees to the Confirm question and answers no to any other kind.
    bool ask(Question question, const QString&) override { return question == Question::Confirm; }
    void error(const QString& routine, const AppError& error) override
    {
        // Routine and message are joined by one blank, which is why the tests look for errors that
        // start with "UpdateTerminalFiles " including the blank.
        errors.append(routine + u' ' + error.message());
    }

    QStringList lines;
    QStringList errors;
};

} // namespace

// Shows that the copy order belongs to the update and not to the server folder: the first case
// creates the files in reverse and still expects TILOTERM.EXE first. A folder with none of the
// known files is a success too, with "Update completed." as its only line.
TEST(TerminalUpdate, CopiesTheTerminalFilesFoundInTheirOrder)
{
    const struct
    {
        const char* name;
        QStringList present;
        QStringList copied; // in the order of the copy
    } cases[] = {
        {"all five",
         {"SCRSETUP.INI", "KITFORM.INI", "DRIVER.INI", "TMODULE.EXE", "TILOTERM.EXE"},
         {"TILOTERM.EXE", "TMODULE.EXE", "DRIVER.INI", "KITFORM.INI", "SCRSETUP.INI"}},
        {"only the driver", {"DRIVER.INI", "OTHER.INI"}, {"DRIVER.INI"}},
        {"none of them", {"README.TXT"}, {}},
    };
    for (const auto& c : cases) {
        // Both folders are new for each case, so no file of an earlier case can satisfy a check.
        TestAppFolder appDir;
        QTemporaryDir server;
        for (const QString& name : c.present)
            writeFile(server.path() + u'/' + name, "new " + name.toUtf8());
        // DRIVER.INI already exists in the application folder, so copying it has to replace a
        // file. KEEP.DAT has no counterpart on the server and must stay as it is.
        writeFile(appDir.file("DRIVER.INI"), "old driver");
        writeFile(appDir.file("KEEP.DAT"), "keep");

        Recorder steps;
        TerminalUpdate update(server.path(), appDir.path(), steps);
        EXPECT_TRUE(update.updateTerminalFiles()) << c.name;
        QStringList sources;
        QStringList lines;
        // Builds the expected report from the copied names. For "only the driver" that is one
        // "Copying Files..." line with the full server path, followed by the closing line.
        for (const QString& name : c.copied) {
            sources.append(server.path() + u'/' + name);
            lines.append("Copying Files...[" + sources.last() + u']');
            EXPECT_EQ(readFile(appDir.file(name)), "new " + name.toUtf8()) << c.name;
        }
        lines.append("Update completed.");
        // The lines handed to the steps and those kept in the result must be the same list.
        EXPECT_EQ(steps.lines, lines) << c.name;
        EXPECT_EQ(update.result().progress, lines) << c.name;
        EXPECT_EQ(update.result().copied, sources) << c.name;
        EXPECT_TRUE(update.result().completed) << c.name;
        EXPECT_EQ(steps.errors, QStringList{}) << c.name;
        EXPECT_FALSE(QFile::exists(appDir.file("OTHER.INI"))) << c.name;
        EXPECT_EQ(readFile(appDir.file("KEEP.DAT")), "keep") << c.name;

        // The path is remembered only when asked, after the update.
        EXPECT_EQ(SettingsStore::read("cserverpath"), "") << c.name;
        EXPECT_TRUE(update.storeServerPath()) << c.name;
        EXPECT_EQ(SettingsStore::read("cserverpath"), server.path()) << c.name;
        EXPECT_TRUE(update.result().pathStored) << c.name;
        // Empties the setting again, because the next case expects to find no stored path before
        // it calls storeServerPath().
        SettingsStore::write("cServerpath", "");
    }
}

// TMODULE.EXE is second in the copy order, so a failure there leaves one file copied before it and
// one not yet tried after it. The first file keeps its new content: a failed update does not undo
// what it has already copied.
TEST(TerminalUpdate, ACopyThatFailsEndsTheUpdateAtThatFile)
{
    TestAppFolder appDir;
    QTemporaryDir server;
    for (const char* name : {"TILOTERM.EXE", "TMODULE.EXE", "DRIVER.INI"})
        writeFile(server.path() + u'/' + name, "new");
    writeFile(appDir.file("TMODULE.EXE"), "running module");
    QFile::setPermissions(appDir.file("TMODULE.EXE"), QFile::ReadOwner);

    Recorder steps;
    TerminalUpdate update(server.path(), appDir.path(), steps);
    EXPECT_FALSE(update.updateTerminalFiles());
    // The failing file has no progress line, since a line appears only for a file that was copied.
    EXPECT_EQ(steps.lines, QStringList{"Copying Files...[" + server.path() + "/TILOTERM.EXE]"});
    ASSERT_EQ(steps.errors.size(), 1);
    EXPECT_TRUE(steps.errors[0].startsWith("UpdateTerminalFiles ")) << steps.errors[0].toStdString();
    // The error names the file in the application folder, the one that could not be replaced, so
    // the user knows where to look.
    EXPECT_TRUE(steps.errors[0].contains(appDir.file("TMODULE.EXE"))) << steps.errors[0].toStdString();
    const TerminalUpdate::Result& result = update.result();
    EXPECT_FALSE(result.completed);
    EXPECT_EQ(result.copied, QStringList{server.path() + "/TILOTERM.EXE"});
    ASSERT_EQ(result.errors.size(), 1);
    EXPECT_EQ(result.errors[0].routine, "UpdateTerminalFiles");
    EXPECT_EQ(readFile(appDir.file("TILOTERM.EXE")), "new");
    EXPECT_EQ(readFile(appDir.file("TMODULE.EXE")), "running module");
    EXPECT_FALSE(QFile::exists(appDir.file("DRIVER.INI")));
    // Hidden files are included so that a temporary file left by the failed copy would show up.
    // Subfolders are not listed.
    EXPECT_EQ(QDir(appDir.path()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"TILOTERM.EXE", "TMODULE.EXE"}));
}

// The first half updates and rolls back, and the second repeats the update while its backup cannot
// be written. Because the restore has put the old state back, the second half starts from the same
// files as the first.
TEST(TerminalUpdate, KeepsTheOldFilesForARollbackAndStopsWhenItCannot)
{
    TestAppFolder appDir;
    QTemporaryDir server;
    const QString app = appDir.path();
    writeFile(server.path() + "/TILOTERM.EXE", "new program");
    writeFile(server.path() + "/DRIVER.INI", "new driver");
    writeFile(app + "/TILOTERM.EXE", "old program");

    Recorder steps;
    ASSERT_TRUE(TerminalUpdate(server.path(), app, steps).updateTerminalFiles());
    const QList<ReleaseBackup::Entry> list = ReleaseBackup::list(app);
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].label, "Terminal");
    // TILOTERM.EXE existed before and counts as replaced, while DRIVER.INI is new and counts as
    // added. The restore puts the first back and deletes the second.
    EXPECT_EQ(list[0].replaced, QStringList{"TILOTERM.EXE"});
    EXPECT_EQ(list[0].added, QStringList{"DRIVER.INI"});
    ReleaseBackup::restore(app, list[0].name);
    EXPECT_EQ(readFile(app + "/TILOTERM.EXE"), "old program");
    EXPECT_FALSE(QFileInfo::exists(app + "/DRIVER.INI"));

    // A backup that cannot be written: nothing is replaced, the error names the folder.
    QFile::setPermissions(app + "/Backup", QFile::ReadOwner | QFile::ExeOwner);
    Recorder refused;
    EXPECT_FALSE(TerminalUpdate(server.path(), app, refused).updateTerminalFiles());
    ASSERT_EQ(refused.errors.size(), 1);
    EXPECT_TRUE(refused.errors[0].startsWith("UpdateTerminalFiles ")) << qPrintable(refused.errors[0]);
    EXPECT_TRUE(refused.errors[0].contains(app + "/Backup")) << qPrintable(refused.errors[0]);
    // No progress line at all shows that the backup comes before the first copy.
    EXPECT_EQ(refused.lines, QStringList{});
    EXPECT_EQ(readFile(app + "/TILOTERM.EXE"), "old program");
    EXPECT_FALSE(QFileInfo::exists(app + "/DRIVER.INI"));
    // Write permission is given back so that the temporary folder can be removed with its
    // contents.
    QFile::setPermissions(app + "/Backup", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Opening a FIFO for reading blocks until some process opens it for writing, so an update that
// simply opened DRIVER.INI would hang. The call therefore runs under a time limit.
TEST(TerminalUpdate, AFifoInTheServerPathIsSkippedWithALine)
{
    TestAppFolder appDir;
    QTemporaryDir server;
    writeFile(server.path() + "/TILOTERM.EXE", "new program");
    const QString fifo = server.path() + "/DRIVER.INI";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    // A link whose target does not exist is the second kind of entry that is not a regular file.
    ASSERT_TRUE(QFile::link(server.path() + "/missing", server.path() + "/KITFORM.INI"));

    Recorder steps;
    TerminalUpdate update(server.path(), appDir.path(), steps);
    // Stays false if the update does not return, so the check after the wait fails as well.
    bool done = false;
    EXPECT_TRUE(finishesWithin(std::chrono::seconds(10), {fifo}, [&] {
        done = update.updateTerminalFiles();
    })) << "the update waited on the FIFO";
    EXPECT_TRUE(done);
    // Skipped entries get their line at their place in the copy order and do not make the update
    // fail. TMODULE.EXE and SCRSETUP.INI are simply absent and get no line.
    EXPECT_EQ(steps.lines, (QStringList{"Copying Files...[" + server.path() + "/TILOTERM.EXE]",
                                        "Skipped [" + fifo + "]: not a regular file",
                                        "Skipped [" + server.path() + "/KITFORM.INI]: not a regular file",
                                        "Update completed."}));
    EXPECT_EQ(steps.errors, QStringList{});
    EXPECT_FALSE(QFileInfo::exists(appDir.file("DRIVER.INI")));
    EXPECT_EQ(readFile(appDir.file("TILOTERM.EXE")), "new program");
}
