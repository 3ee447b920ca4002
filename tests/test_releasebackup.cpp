// Backups of the application folder's files before an update, and rolling them back.
#include "core/db/scriptrunner.h"
#include "core/release/patchfiles.h"
#include "patch/releasebackup.h"
#include "platform/apperror.h"
#include "platform/fileops.h"
#include "platform/settingsstore.h"
#include "support/filesizelimit.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

const QDateTime kWhen(QDate(2026, 12, 18), QTime(10, 20, 30));

// Every file under dir as "relative/path=content", sorted; the backups and logs left out.
QStringList tree(const QString& dir)
{
    QStringList out;
    const QDir base(dir);
    std::function<void(const QString&)> walk = [&](const QString& d) {
        for (const QFileInfo& fi :
             QDir(d).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
            const QString rel = base.relativeFilePath(fi.filePath());
            if (rel == "Backup" || rel == "LOG" || rel == "release")
                continue;
            if (fi.isDir())
                walk(fi.filePath()), out << rel + "/";
            else
                out << rel + "=" + QString::fromUtf8(readFile(fi.filePath()));
        }
    };
    walk(dir);
    out.sort();
    return out;
}

// What an update does with a backup: keep every file it will write, then copy them.
void applyRelease(const QString& app, const QString& label, const QDateTime& when, int count = 5)
{
    const QString release = app + "/release";
    ReleaseBackup backup(app, count);
    backup.begin(label, when);
    backup.keepRelease(release);
    backup.commit();
    PatchFiles::copyReleaseFiles(release, app, [](const QString&) {});
    backup.prune();
}

void release(const QString& app, const QMap<QString, QByteArray>& files)
{
    QDir(app + "/release").removeRecursively();
    for (auto it = files.begin(); it != files.end(); ++it)
        writeFile(app + "/release/" + it.key(), it.value());
}

QStringList names(const QList<ReleaseBackup::Entry>& entries)
{
    QStringList out;
    for (const auto& e : entries)
        out << e.name;
    return out;
}

ino_t inode(const QString& path)
{
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

TEST(ReleaseBackup, ARollbackRestoresTheOldBytesAndRemovesAddedFiles)
{
    TestAppFolder dir;
    const QString app = dir.path();
    writeFile(app + "/TILO.INI", "old settings");
    writeFile(app + "/TILOTERM.EXE", "old program");
    QFile::setPermissions(app + "/TILOTERM.EXE", QFile::permissions(app + "/TILOTERM.EXE") | QFile::ExeOwner);
    writeFile(app + "/ReceiptFormat/R1.FRM", "old receipt");
    writeFile(app + "/Other.txt", "not touched");
    const QStringList before = tree(app);
    release(app, {{"SystemFile/tilo.ini", "new settings"}, // replaces TILO.INI whatever the case
                  {"SystemFile/TILOTERM.EXE", "new program"},
                  {"SystemFile/NEW.DLL", "added"},
                  {"ReceiptFormat/R1.FRM", "new receipt"},
                  {"ReceiptFormat/R2.FRM", "added receipt"},
                  {"Report/Sales.rpt", "added report"},
                  {"Report/notes.txt", "not copied"}});

    const ino_t oldFile = inode(app + "/TILO.INI");
    applyRelease(app, "Release 5", kWhen);
    EXPECT_EQ(readFile(app + "/TILO.INI"), "new settings");
    EXPECT_EQ(readFile(app + "/Report/Sales.rpt"), "added report");

    const QList<ReleaseBackup::Entry> list = ReleaseBackup::list(app);
    ASSERT_EQ(list.size(), 1);
    const ReleaseBackup::Entry& e = list[0];
    EXPECT_EQ(e.name, "Release 5 2026-12-18 10-20-30");
    EXPECT_EQ(e.folder, app + "/Backup/Release 5 2026-12-18 10-20-30");
    EXPECT_EQ(e.label, "Release 5");
    EXPECT_EQ(e.created, kWhen);
    EXPECT_EQ(e.replaced, QStringList({"ReceiptFormat/R1.FRM", "TILO.INI", "TILOTERM.EXE"}));
    EXPECT_EQ(e.added, QStringList({"ReceiptFormat/R2.FRM", "Report/Sales.rpt", "NEW.DLL"}));
    EXPECT_EQ(e.addedFolders, QStringList({"Report"}));
    // The old file itself, linked: the update's rename left it to the backup alone.
    EXPECT_EQ(readFile(e.folder + "/TILO.INI"), "old settings");
    EXPECT_EQ(inode(e.folder + "/TILO.INI"), oldFile);
    EXPECT_NE(inode(app + "/TILO.INI"), oldFile);

    EXPECT_EQ(ReleaseBackup::restore(app, e.name), QStringList({e.name}));
    EXPECT_EQ(tree(app), before);
    EXPECT_TRUE(QFileInfo(app + "/TILOTERM.EXE").isExecutable());
    EXPECT_TRUE(ReleaseBackup::list(app).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(e.folder));

    const QString log = QString::fromUtf8(readFile(ScriptRunner::runLogPath()));
    EXPECT_TRUE(log.contains(" Restore Backup[Release 5 2026-12-18 10-20-30] Replaced[3] Added[3]\n"))
        << qPrintable(log);
    EXPECT_TRUE(log.contains("Restored TILO.INI\n"));
    EXPECT_TRUE(log.contains("Removed Report/Sales.rpt\n"));
    EXPECT_TRUE(log.endsWith("Restore of Release 5 2026-12-18 10-20-30 completed.\n"));
}

TEST(ReleaseBackup, RestoringTheOlderOfTwoBackupsRestoresBothNewestFirst)
{
    for (const bool older : {true, false}) {
        SCOPED_TRACE(older ? "older" : "newer");
        TestAppFolder dir;
        const QString app = dir.path();
        writeFile(app + "/TILO.INI", "v1");
        release(app, {{"SystemFile/TILO.INI", "v2"}, {"SystemFile/A.DLL", "a"}});
        applyRelease(app, "Release 1", kWhen);
        release(app, {{"SystemFile/TILO.INI", "v3"}, {"SystemFile/A.DLL", "a2"}, {"SystemFile/B.DLL", "b"}});
        applyRelease(app, "Release 2", kWhen.addSecs(60));
        ASSERT_EQ(names(ReleaseBackup::list(app)),
                  QStringList({"Release 2 2026-12-18 10-21-30", "Release 1 2026-12-18 10-20-30"}));

        EXPECT_EQ(ReleaseBackup::restoreOrder(app, "Release 1 2026-12-18 10-20-30"),
                  QStringList({"Release 2 2026-12-18 10-21-30", "Release 1 2026-12-18 10-20-30"}));
        EXPECT_EQ(ReleaseBackup::restoreOrder(app, "Release 3"), QStringList());
        if (older) {
            EXPECT_EQ(ReleaseBackup::restore(app, "Release 1 2026-12-18 10-20-30"),
                      QStringList({"Release 2 2026-12-18 10-21-30", "Release 1 2026-12-18 10-20-30"}));
            EXPECT_EQ(tree(app), QStringList({"TILO.INI=v1"}));
            EXPECT_TRUE(ReleaseBackup::list(app).isEmpty());
        } else {
            EXPECT_EQ(ReleaseBackup::restore(app, "Release 2 2026-12-18 10-21-30"),
                      QStringList({"Release 2 2026-12-18 10-21-30"}));
            EXPECT_EQ(tree(app), QStringList({"A.DLL=a", "TILO.INI=v2"}));
            EXPECT_EQ(names(ReleaseBackup::list(app)), QStringList({"Release 1 2026-12-18 10-20-30"}));
        }
    }
}

TEST(ReleaseBackup, ABackupThatCannotBeWrittenStopsTheUpdateBeforeAnythingIsReplaced)
{
    // Backup on another file system than the application folder, where a hard link cannot go.
    QTemporaryDir elsewhere(QStringLiteral("/dev/shm/pu-backup-XXXXXX"));
    struct stat a
    {
    }, b{};
    const bool otherFileSystem = elsewhere.isValid() && ::stat("/dev/shm", &a) == 0 &&
                                 ::stat(QFile::encodeName(QDir::tempPath()).constData(), &b) == 0 &&
                                 a.st_dev != b.st_dev;
    const struct
    {
        const char* name;
        std::function<void(const QString& app)> setUp;
        rlim_t fileSizeLimit; // 0: none
        const char* named;    // what the error names
    } cases[] = {
        {"read-only Backup folder",
         [](const QString& app) {
             QDir().mkpath(app + "/Backup");
             QFile::setPermissions(app + "/Backup", QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                        QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
         },
         0, "/Backup"},
        {"full disk, manifest", [](const QString&) {}, 16, "/.manifest"},
        {"full disk, copy of a file",
         [&](const QString& app) { QFile::link(elsewhere.path(), app + "/Backup"); }, 1 << 20,
         "/TILOTERM.EXE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fileSizeLimit == 1 << 20 && !otherFileSystem) {
            ADD_FAILURE() << "/dev/shm is not another file system here; the copy case did not run";
            continue;
        }
        TestAppFolder dir;
        const QString app = dir.path();
        writeFile(app + "/TILOTERM.EXE", QByteArray(3 << 20, 'o'));
        writeFile(app + "/DRIVER.INI", "old driver");
        const QStringList before = tree(app);
        release(app, {{"SystemFile/TILOTERM.EXE", "new program"}, {"SystemFile/DRIVER.INI", "new driver"}});
        c.setUp(app);
        try {
            std::optional<FileSizeLimit> limit;
            if (c.fileSizeLimit)
                limit.emplace(c.fileSizeLimit);
            applyRelease(app, "Release 9", kWhen);
            ADD_FAILURE() << "no error";
        } catch (const AppError& e) {
            EXPECT_TRUE(e.message().contains(c.named)) << qPrintable(e.message());
        }
        EXPECT_EQ(tree(app), before);
        EXPECT_TRUE(ReleaseBackup::list(app).isEmpty());
        EXPECT_TRUE(QDir(app + "/Backup").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
        QFile::setPermissions(app + "/Backup", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

TEST(ReleaseBackup, ARestoreThatWouldStopHalfWayChangesNothing)
{
    const struct
    {
        const char* name;
        std::function<void(const QString& app, const ReleaseBackup::Entry& e)> spoil;
        const char* named;
    } cases[] = {
        {"a kept file is missing",
         [](const QString&, const ReleaseBackup::Entry& e) { QFile::remove(e.folder + "/B.INI"); },
         "B.INI is missing"},
        {"a file to put back is read-only",
         [](const QString& app, const ReleaseBackup::Entry&) {
             QFile::setPermissions(app + "/B.INI", QFile::ReadOwner);
         },
         "/B.INI: the file is read-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestAppFolder dir;
        const QString app = dir.path();
        writeFile(app + "/A.INI", "a1");
        writeFile(app + "/B.INI", "b1");
        release(app, {{"SystemFile/A.INI", "a2"}, {"SystemFile/B.INI", "b2"}, {"SystemFile/C.INI", "c2"}});
        applyRelease(app, "Release 1", kWhen);
        const ReleaseBackup::Entry e = ReleaseBackup::list(app).value(0);
        c.spoil(app, e);
        const QStringList before = tree(app);
        try {
            ReleaseBackup::restore(app, e.name);
            ADD_FAILURE() << "no error";
        } catch (const AppError& err) {
            EXPECT_TRUE(err.message().contains(c.named)) << qPrintable(err.message());
        }
        EXPECT_EQ(tree(app), before);
        EXPECT_EQ(names(ReleaseBackup::list(app)), QStringList({e.name}));
    }
}

TEST(ReleaseBackup, OnlyTheLastBackupsAreKept)
{
    TestAppFolder dir;
    const QString app = dir.path();
    writeFile(app + "/TILO.INI", "v0");
    // What an update that stopped while backing up left, and a folder of the operator's own.
    QDir().mkpath(app + "/Backup/Release 0 2026-12-17 09-00-00");
    QDir().mkpath(app + "/Backup/keep this");
    for (int i = 1; i <= 6; ++i) {
        release(app, {{"SystemFile/TILO.INI", "v" + QByteArray::number(i)}});
        applyRelease(app, QStringLiteral("Release %1").arg(i), kWhen.addDays(i));
        EXPECT_EQ(ReleaseBackup::list(app).size(), std::min(i, 5));
    }
    EXPECT_EQ(names(ReleaseBackup::list(app)),
              QStringList({"Release 6 2026-12-24 10-20-30", "Release 5 2026-12-23 10-20-30",
                           "Release 4 2026-12-22 10-20-30", "Release 3 2026-12-21 10-20-30",
                           "Release 2 2026-12-20 10-20-30"}));
    EXPECT_EQ(QDir(app + "/Backup").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 6);
    EXPECT_TRUE(QFileInfo::exists(app + "/Backup/keep this"));

    // Two updates within one second keep two backups.
    release(app, {{"SystemFile/TILO.INI", "v7"}});
    applyRelease(app, "Release 6", kWhen.addDays(6));
    EXPECT_EQ(ReleaseBackup::list(app).value(0).name, "Release 6 2026-12-24 10-20-30 (2)");
    ReleaseBackup::restore(app, "Release 6 2026-12-24 10-20-30");
    EXPECT_EQ(readFile(app + "/TILO.INI"), "v5");

    // 0 keeps none: nothing is backed up, and the backups kept so far go after the next update.
    release(app, {{"SystemFile/TILO.INI", "v8"}});
    applyRelease(app, "Release 8", kWhen.addDays(8), 0);
    EXPECT_EQ(readFile(app + "/TILO.INI"), "v8");
    EXPECT_TRUE(ReleaseBackup::list(app).isEmpty());
}

TEST(ReleaseBackup, PathsAndLabelsStayInsideTheirFolders)
{
    TestAppFolder dir;
    const QString app = dir.path();
    writeFile(app + "/TILO.INI", "old");
    QDir().mkpath(app + "/Backup/x");
    ReleaseBackup backup(app, 5);
    backup.begin("../../Terminal", kWhen);
    EXPECT_EQ(backup.folder(), app + "/Backup/.._.._Terminal 2026-12-18 10-20-30");
    for (const char* bad :
         {"../TILO.INI", "/etc/passwd", "a/../../b", "./TILO.INI", "", "Backup/x", "backup/y", ".manifest"}) {
        try {
            backup.keep(bad);
            ADD_FAILURE() << "kept " << bad;
        } catch (const AppError& e) {
            EXPECT_EQ(e.number(), AppError::BadInput) << bad;
        }
    }
    backup.keep("TILO.INI");
    backup.keep("tilo.ini"); // the same file
    backup.commit();
    EXPECT_EQ(ReleaseBackup::list(app).value(0).replaced, QStringList({"TILO.INI"}));
    EXPECT_EQ(ReleaseBackup::list(app).value(0).label, "../../Terminal");

    // A backup dropped before its commit leaves nothing behind.
    {
        ReleaseBackup dropped(app, 5);
        dropped.begin(ReleaseBackup::terminalLabel(), kWhen);
        dropped.keep("TILO.INI");
        EXPECT_TRUE(QFileInfo::exists(app + "/Backup/Terminal 2026-12-18 10-20-30/TILO.INI"));
    }
    EXPECT_FALSE(QFileInfo::exists(app + "/Backup/Terminal 2026-12-18 10-20-30"));
}

TEST(ReleaseBackup, ATerminalUpdatesBackupHoldsTheFilesItCopies)
{
    TestAppFolder dir;
    const QString app = dir.path();
    writeFile(app + "/tiloterm.exe", "old program");
    writeFile(app + "/KITFORM.INI", "kept as it is");
    writeFile(app + "/server/TILOTERM.EXE", "new program");
    writeFile(app + "/server/driver.ini", "new driver");
    writeFile(app + "/server/OTHER.INI", "not a terminal file");
    {
        ReleaseBackup backup(app, 5);
        backup.begin(ReleaseBackup::terminalLabel(), kWhen);
        backup.keepTerminal(app + "/server");
        backup.commit();
        PatchFiles::updateTerminalFiles(app + "/server", app, [](const QString&) {});
    }
    const ReleaseBackup::Entry e = ReleaseBackup::list(app).value(0);
    EXPECT_EQ(e.name, "Terminal 2026-12-18 10-20-30");
    EXPECT_EQ(e.replaced, QStringList({"tiloterm.exe"}));
    EXPECT_EQ(e.added, QStringList({"DRIVER.INI"}));
    ReleaseBackup::restore(app, e.name);
    EXPECT_EQ(readFile(app + "/tiloterm.exe"), "old program");
    EXPECT_FALSE(QFileInfo::exists(app + "/DRIVER.INI"));
    EXPECT_EQ(readFile(app + "/KITFORM.INI"), "kept as it is");
}

TEST(ReleaseBackup, BackupCountSetting)
{
    const struct
    {
        const char* stored;
        int count;
    } cases[] = {{"", 5}, {"5", 5}, {"0", 0}, {" 3 ", 3}, {"12", 12}, {"-1", 5}, {"many", 5}};
    for (const auto& c : cases) {
        SettingsStore::write("BackupCount", c.stored);
        EXPECT_EQ(ReleaseBackup::backupCountSetting(), c.count) << '"' << c.stored << '"';
    }
}
