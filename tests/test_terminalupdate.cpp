// The terminal update on its own, without any window.
#include "patch/terminalupdate.h"

#include "platform/apperror.h"
#include "platform/settingsstore.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

struct Recorder : TerminalUpdate::Steps
{
    void progress(const QString& line) override { lines.append(line); }
    void error(const QString& routine, const AppError& error) override
    {
        errors.append(routine + u' ' + error.message());
    }

    QStringList lines;
    QStringList errors;
};

} // namespace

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
        TestAppFolder appDir;
        QTemporaryDir server;
        for (const QString& name : c.present)
            writeFile(server.path() + u'/' + name, "new " + name.toUtf8());
        writeFile(appDir.file("DRIVER.INI"), "old driver");
        writeFile(appDir.file("KEEP.DAT"), "keep");

        Recorder steps;
        TerminalUpdate update(server.path(), appDir.path(), steps);
        EXPECT_TRUE(update.updateTerminalFiles()) << c.name;
        QStringList sources;
        QStringList lines;
        for (const QString& name : c.copied) {
            sources.append(server.path() + u'/' + name);
            lines.append("Copying Files...[" + sources.last() + u']');
            EXPECT_EQ(readFile(appDir.file(name)), "new " + name.toUtf8()) << c.name;
        }
        lines.append("Update completed.");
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
        SettingsStore::write("cServerpath", "");
    }
}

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
    EXPECT_EQ(steps.lines, QStringList{"Copying Files...[" + server.path() + "/TILOTERM.EXE]"});
    ASSERT_EQ(steps.errors.size(), 1);
    EXPECT_TRUE(steps.errors[0].startsWith("UpdateTerminalFiles ")) << steps.errors[0].toStdString();
    EXPECT_TRUE(steps.errors[0].contains(appDir.file("TMODULE.EXE"))) << steps.errors[0].toStdString();
    const TerminalUpdate::Result& result = update.result();
    EXPECT_FALSE(result.completed);
    EXPECT_EQ(result.copied, QStringList{server.path() + "/TILOTERM.EXE"});
    ASSERT_EQ(result.errors.size(), 1);
    EXPECT_EQ(result.errors[0].routine, "UpdateTerminalFiles");
    EXPECT_EQ(readFile(appDir.file("TILOTERM.EXE")), "new");
    EXPECT_EQ(readFile(appDir.file("TMODULE.EXE")), "running module");
    EXPECT_FALSE(QFile::exists(appDir.file("DRIVER.INI")));
    EXPECT_EQ(QDir(appDir.path()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"TILOTERM.EXE", "TMODULE.EXE"}));
}
