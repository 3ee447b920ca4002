// Backups of the application folder's files before an update, and rolling them back.
#include "core/db/scriptrunner.h"
#include "core/release/patchfiles.h"
#include "patch/releasebackup.h"
#include "platform/apperror.h"
#include "platform/digest.h"
#include "platform/fileops.h"
#include "platform/settingsstore.h"
#include "platform/updatelock.h"
#include "support/filesizelimit.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

// Exercises the backup store on real folders: old files are written into an application folder,
// new ones are staged under its "release" folder, and an update runs over them. The path is keep,
// commit, copy, prune; afterwards a backup is listed, restored or damaged, and the folder is
// compared with a snapshot taken earlier. A backup's folder name is made of its label and time, so
// one fixed moment lets the tests spell out exact names and shift them by seconds or days. Later
// tests edit the manifest, plant links or end a restore part way, then check that nothing is lost
// and that a second run finishes.
const QDateTime kWhen(QDate(2026, 12, 18), QTime(10, 20, 30));

// Every file under dir as "relative/path=content", sorted; the backups and logs left out.
QStringList tree(const QString& dir)
{
    QStringList out;
    const QDir base(dir);
    // A std::function rather than auto, because the lambda calls itself by name for subfolders.
    std::function<void(const QString&)> walk = [&](const QString& d) {
        for (const QFileInfo& fi :
             QDir(d).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
            const QString rel = base.relativeFilePath(fi.filePath());
            // The path is relative to dir, so this skips the three folders at the top level only;
            // a folder named "release" deeper down is still listed. They change with every update
            // and restore, and would make snapshots differ for reasons unrelated to the installed
            // files.
            if (rel == "Backup" || rel == "LOG" || rel == "release")
                continue;
            // A folder gets an entry of its own, with a trailing slash, so an empty folder left
            // behind by a restore shows up as a difference between two snapshots.
            if (fi.isDir())
                walk(fi.filePath()), out << rel + "/";
            else
                out << rel + "=" + QString::fromUtf8(readFile(fi.filePath()));
        }
    };
    walk(dir);
    // The walk adds a folder after its contents. Sorting moves "ReceiptFormat/" ahead of
    // "ReceiptFormat/R1.FRM=r1", the order the expected lists are written in.
    out.sort();
    return out;
}

// What an update does with a backup: keep every file it will write, then copy them.
void applyRelease(const QString& app, const QString& label, const QDateTime& when, int count = 5)
{
    const QString release = app + "/release";
    ReleaseBackup backup(app, count);
    // begin must come first, since it names the folder that the keep calls fill. An exception from
    // begin, keepRelease or commit leaves this function before the copy, which is what keeps the
    // installed files whole when a backup fails.
    backup.begin(label, when);
    backup.keepRelease(release);
    // Committed before the first file is replaced: a backup dropped without its commit removes
    // itself, and after the copy it holds the only old bytes.
    backup.commit();
    PatchFiles::copyReleaseFiles(release, app, [](const QString&) {});
    // Older backups go only once the copy is through. An exception from here therefore means the
    // update itself is already in place.
    backup.prune();
}

// Stages files as the next release, keyed by their path under "release". The folder is emptied
// first, so that a file of the previous release is not backed up and copied a second time. Files
// under "SystemFile/" end up directly in the application folder; those under "ReceiptFormat/" or
// "Report/" keep their folder.
void release(const QString& app, const QMap<QString, QByteArray>& files)
{
    QDir(app + "/release").removeRecursively();
    for (auto it = files.begin(); it != files.end(); ++it)
        writeFile(app + "/release/" + it.key(), it.value());
}

// Keeps the order of the entries, so a comparison also checks that the list runs from newest to
// oldest.
QStringList names(const QList<ReleaseBackup::Entry>& entries)
{
    QStringList out;
    for (const auto& e : entries)
        out << e.name;
    return out;
}

// Identifies the file behind a path, to tell a hard link or a rename (same number) from a copy
// (new number). stat follows symbolic links, and a path it cannot reach gives 0, so two missing
// files would compare as equal.
ino_t inode(const QString& path)
{
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

// One full round trip with each kind of staged file: three that replace an installed one, three
// that are new, and one that the update does not copy. The snapshot taken before the update is the
// measure for the restore.
TEST(ReleaseBackup, ARollbackRestoresTheOldBytesAndRemovesAddedFiles)
{
    TestAppFolder dir;
    const QString app = dir.path();
    writeFile(app + "/TILO.INI", "old settings");
    writeFile(app + "/TILOTERM.EXE", "old program");
    // The execute bit is set so that the restore can be checked for the file's mode as well as its
    // bytes.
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

    // Read before the update, while the path still leads to the old file. After the copy the same
    // path has another inode.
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
    // The names are those of the installed files: the release's "tilo.ini" is recorded as
    // TILO.INI, so the restore puts the old spelling back.
    EXPECT_EQ(e.replaced, QStringList({"ReceiptFormat/R1.FRM", "TILO.INI", "TILOTERM.EXE"}));
    // Report/notes.txt is in neither list, since the update does not copy it. A file listed here
    // without having been added by the update would be deleted by a restore.
    EXPECT_EQ(e.added, QStringList({"ReceiptFormat/R2.FRM", "Report/Sales.rpt", "NEW.DLL"}));
    // ReceiptFormat existed before the update and must stay; Report did not, so the restore takes
    // the folder away along with its file.
    EXPECT_EQ(e.addedFolders, QStringList({"Report"}));
    // The old file itself, linked: the update's rename left it to the backup alone.
    EXPECT_EQ(readFile(e.folder + "/TILO.INI"), "old settings");
    EXPECT_EQ(inode(e.folder + "/TILO.INI"), oldFile);
    EXPECT_NE(inode(app + "/TILO.INI"), oldFile);

    EXPECT_EQ(ReleaseBackup::restore(app, e.name), QStringList({e.name}));
    // Equal snapshots cover several things at once: the old bytes are back, the three added files
    // are gone, and so is the Report folder.
    EXPECT_EQ(tree(app), before);
    EXPECT_TRUE(QFileInfo(app + "/TILOTERM.EXE").isExecutable());
    // A finished restore uses its backup up: both the listing and the folder are gone, so it
    // cannot be applied twice.
    EXPECT_TRUE(ReleaseBackup::list(app).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(e.folder));

    const QString log = QString::fromUtf8(readFile(ScriptRunner::runLogPath()));
    EXPECT_TRUE(log.contains(" Restore Backup[Release 5 2026-12-18 10-20-30] Replaced[3] Added[3]\n"))
        << qPrintable(log);
    EXPECT_TRUE(log.contains("Restored TILO.INI\n"));
    EXPECT_TRUE(log.contains("Removed Report/Sales.rpt\n"));
    EXPECT_TRUE(log.endsWith("Restore of Release 5 2026-12-18 10-20-30 completed.\n"));
}

// A backup holds only what its own update changed, so going back past two updates means undoing
// both. Each pass starts from a fresh folder, because a restore consumes the backups.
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

        // The order runs from the newest backup down to the one asked for. Undoing Release 2 gives
        // TILO.INI=v2 and A.DLL=a and removes B.DLL; undoing Release 1 then gives v1 and removes
        // A.DLL. The other way round would end with v2 installed and A.DLL back.
        EXPECT_EQ(ReleaseBackup::restoreOrder(app, "Release 1 2026-12-18 10-20-30"),
                  QStringList({"Release 2 2026-12-18 10-21-30", "Release 1 2026-12-18 10-20-30"}));
        // An unknown name gives an empty order rather than an exception.
        EXPECT_EQ(ReleaseBackup::restoreOrder(app, "Release 3"), QStringList());
        if (older) {
            EXPECT_EQ(ReleaseBackup::restore(app, "Release 1 2026-12-18 10-20-30"),
                      QStringList({"Release 2 2026-12-18 10-21-30", "Release 1 2026-12-18 10-20-30"}));
            EXPECT_EQ(tree(app), QStringList({"TILO.INI=v1"}));
            EXPECT_TRUE(ReleaseBackup::list(app).isEmpty());
        } else {
            // Only the newest update is undone. A.DLL goes back to "a" instead of disappearing,
            // because for Release 2 it was a replaced file, not an added one.
            EXPECT_EQ(ReleaseBackup::restore(app, "Release 2 2026-12-18 10-21-30"),
                      QStringList({"Release 2 2026-12-18 10-21-30"}));
            EXPECT_EQ(tree(app), QStringList({"A.DLL=a", "TILO.INI=v2"}));
            EXPECT_EQ(names(ReleaseBackup::list(app)), QStringList({"Release 1 2026-12-18 10-20-30"}));
        }
    }
}

// Whatever stops the backup, the outcome must be the same: an error naming the path, unchanged
// installed files, no listed backup and no remains in the Backup folder.
TEST(ReleaseBackup, ABackupThatCannotBeWrittenStopsTheUpdateBeforeAnythingIsReplaced)
{
    // Backup on another file system than the application folder, where a hard link cannot go.
    QTemporaryDir elsewhere(QStringLiteral("/dev/shm/pu-backup-XXXXXX"));
    struct stat a
    {
    }, b{};
    // Compares device numbers, since a hard link needs both names on one file system. Between two
    // names on the same one, keeping a file writes none of its bytes, and the size limit of the
    // copy case would never be reached.
    const bool otherFileSystem = elsewhere.isValid() && ::stat("/dev/shm", &a) == 0 &&
                                 ::stat(QFile::encodeName(QDir::tempPath()).constData(), &b) == 0 &&
                                 a.st_dev != b.st_dev;
    const struct
    {
        const char* name;
        // Runs after the release is staged and before the backup begins.
        std::function<void(const QString& app)> setUp;
        // In bytes. With 16 even the manifest's heading line, 30 bytes with its newline, does not
        // fit, so the manifest fails. With 1 << 20 the manifest fits but the 3 MiB TILOTERM.EXE
        // does not, so the copy of that file fails.
        rlim_t fileSizeLimit; // 0: none
        const char* named;    // what the error names
    } cases[] = {
        {"read-only Backup folder",
         [](const QString& app) {
             // The folder has to exist to be made read-only. Without a write bit an ordinary user
             // cannot create the backup's own folder inside it.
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
        // Reported as a failure rather than skipped quietly, so a run in which the copy was never
        // tested does not look complete.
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
            // Declared inside the try block, so the limit is gone before the handler and the
            // checks after it run, whether or not applyRelease throws.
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
        // The backup folder that was begun must be gone too. In the copy case Backup is a link, so
        // this looks into the folder under /dev/shm.
        EXPECT_TRUE(QDir(app + "/Backup").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
        QFile::setPermissions(app + "/Backup", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

// Both cases spoil B.INI and leave A.INI sound. A restore that checked and moved file by file
// would already have put A.INI back when it came to B.INI, so the unchanged tree shows that the
// checks come before the first move.
TEST(ReleaseBackup, ARestoreThatWouldStopHalfWayChangesNothing)
{
    const struct
    {
        const char* name;
        // Runs on the updated folder and gets the entry as well, so a case can spoil either the
        // installed files or the kept ones.
        std::function<void(const QString& app, const ReleaseBackup::Entry& e)> spoil;
        const char* named;
    } cases[] = {
        {"a kept file is missing",
         [](const QString&, const ReleaseBackup::Entry& e) { QFile::remove(e.folder + "/B.INI"); },
         "B.INI is missing"},
        {"a file to put back is read-only",
         [](const QString& app, const ReleaseBackup::Entry&) {
             // A rename over a file depends on the rights of its folder, not on the file's own
             // mode. The system would let it through, so the refusal has to come from the
             // restore's own check.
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
        // Taken after the spoiling, so the state to be preserved is the updated one: a2, b2 and
        // c2.
        const QStringList before = tree(app);
        try {
            ReleaseBackup::restore(app, e.name);
            ADD_FAILURE() << "no error";
        } catch (const AppError& err) {
            EXPECT_TRUE(err.message().contains(c.named)) << qPrintable(err.message());
        }
        EXPECT_EQ(tree(app), before);
        // The backup stays listed, so the restore can be tried again once the cause is removed.
        EXPECT_EQ(names(ReleaseBackup::list(app)), QStringList({e.name}));
    }
}

// Pruning by count, followed by two edge cases: two backups with the same label and time, and a
// count of 0.
TEST(ReleaseBackup, OnlyTheLastBackupsAreKept)
{
    TestAppFolder dir;
    const QString app = dir.path();
    writeFile(app + "/TILO.INI", "v0");
    // What an update that stopped while backing up left, and a folder of the operator's own.
    QDir().mkpath(app + "/Backup/Release 0 2026-12-17 09-00-00");
    QDir().mkpath(app + "/Backup/keep this");
    // Each update keeps the content before it, so the backup of Release 6 holds v5. The list grows
    // to five and then stays there: the sixth update drops Release 1.
    for (int i = 1; i <= 6; ++i) {
        release(app, {{"SystemFile/TILO.INI", "v" + QByteArray::number(i)}});
        applyRelease(app, QStringLiteral("Release %1").arg(i), kWhen.addDays(i));
        EXPECT_EQ(ReleaseBackup::list(app).size(), std::min(i, 5));
    }
    EXPECT_EQ(names(ReleaseBackup::list(app)),
              QStringList({"Release 6 2026-12-24 10-20-30", "Release 5 2026-12-23 10-20-30",
                           "Release 4 2026-12-22 10-20-30", "Release 3 2026-12-21 10-20-30",
                           "Release 2 2026-12-20 10-20-30"}));
    // Five backups and "keep this" make six. The unfinished Release 0 folder is gone: its name has
    // the form of a backup but it holds no manifest. "keep this" does not have that form and
    // stays.
    EXPECT_EQ(QDir(app + "/Backup").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 6);
    EXPECT_TRUE(QFileInfo::exists(app + "/Backup/keep this"));

    // Two updates within one second keep two backups.
    release(app, {{"SystemFile/TILO.INI", "v7"}});
    applyRelease(app, "Release 6", kWhen.addDays(6));
    // The taken name gets a number instead of being overwritten, and the numbered backup counts as
    // the newer of the two.
    EXPECT_EQ(ReleaseBackup::list(app).value(0).name, "Release 6 2026-12-24 10-20-30 (2)");
    // Names the first of the pair, so "(2)" is undone before it: v7 becomes v6, then v5. If the
    // two were taken in the other order, v6 would remain.
    ReleaseBackup::restore(app, "Release 6 2026-12-24 10-20-30");
    EXPECT_EQ(readFile(app + "/TILO.INI"), "v5");

    // 0 keeps none: nothing is backed up, and the backups kept so far go after the next update.
    release(app, {{"SystemFile/TILO.INI", "v8"}});
    applyRelease(app, "Release 8", kWhen.addDays(8), 0);
    EXPECT_EQ(readFile(app + "/TILO.INI"), "v8");
    EXPECT_TRUE(ReleaseBackup::list(app).isEmpty());
}

// Labels and paths are treated differently: a label is rewritten until it makes one folder name,
// while a path that does not stay inside the application folder is refused.
TEST(ReleaseBackup, PathsAndLabelsStayInsideTheirFolders)
{
    TestAppFolder dir;
    const QString app = dir.path();
    writeFile(app + "/TILO.INI", "old");
    QDir().mkpath(app + "/Backup/x");
    ReleaseBackup backup(app, 5);
    backup.begin("../../Terminal", kWhen);
    // The slashes become underscores, so the dots no longer climb and the folder lies directly
    // under Backup.
    EXPECT_EQ(backup.folder(), app + "/Backup/.._.._Terminal 2026-12-18 10-20-30");
    // Covers steps to the parent, an absolute path, "a/../../b" which climbs out only after a
    // harmless start, a path not in its plain form, an empty one, the Backup folder in either
    // case, and the manifest's own name, where a kept file would collide with the backup's record.
    for (const char* bad :
         {"../TILO.INI", "/etc/passwd", "a/../../b", "./TILO.INI", "", "Backup/x", "backup/y", ".manifest"}) {
        try {
            backup.keep(bad);
            ADD_FAILURE() << "kept " << bad;
        } catch (const AppError& e) {
            // A refusal does not spoil the backup that is open: the same object goes on to keep
            // TILO.INI and to commit.
            EXPECT_EQ(e.number(), AppError::BadInput) << bad;
        }
    }
    backup.keep("TILO.INI");
    backup.keep("tilo.ini"); // the same file
    backup.commit();
    EXPECT_EQ(ReleaseBackup::list(app).value(0).replaced, QStringList({"TILO.INI"}));
    // The manifest holds the label as it was given; only the folder's name was altered.
    EXPECT_EQ(ReleaseBackup::list(app).value(0).label, "../../Terminal");

    // A backup dropped before its commit leaves nothing behind.
    {
        ReleaseBackup dropped(app, 5);
        dropped.begin(ReleaseBackup::terminalLabel(), kWhen);
        dropped.keep("TILO.INI");
        // keep puts the file into the backup folder at once, before the commit. That is why a
        // dropped backup has something to clean up.
        EXPECT_TRUE(QFileInfo::exists(app + "/Backup/Terminal 2026-12-18 10-20-30/TILO.INI"));
    }
    EXPECT_FALSE(QFileInfo::exists(app + "/Backup/Terminal 2026-12-18 10-20-30"));
}

// A terminal update takes its files from a server folder. The names differ in case on the two
// sides, and one file on each side must be left out of the backup.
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
        // The same order as for a release: begin, keep, commit, and only then the copy that
        // replaces the files.
        backup.begin(ReleaseBackup::terminalLabel(), kWhen);
        backup.keepTerminal(app + "/server");
        backup.commit();
        PatchFiles::updateTerminalFiles(app + "/server", app, [](const QString&) {});
    }
    const ReleaseBackup::Entry e = ReleaseBackup::list(app).value(0);
    EXPECT_EQ(e.name, "Terminal 2026-12-18 10-20-30");
    // Recorded as it is spelt in the application folder, although the server has it in capitals;
    // the restore needs the name it will write.
    EXPECT_EQ(e.replaced, QStringList({"tiloterm.exe"}));
    // Nothing installed gives a spelling here, so the name is the one the update writes,
    // DRIVER.INI, and not the server's "driver.ini". OTHER.INI is missing from both lists because
    // the update does not copy it.
    EXPECT_EQ(e.added, QStringList({"DRIVER.INI"}));
    ReleaseBackup::restore(app, e.name);
    EXPECT_EQ(readFile(app + "/tiloterm.exe"), "old program");
    EXPECT_FALSE(QFileInfo::exists(app + "/DRIVER.INI"));
    EXPECT_EQ(readFile(app + "/KITFORM.INI"), "kept as it is");
}

// Blank, negative and non-numeric values fall back to 5, and spaces around a number are ignored. 0
// must survive as 0, because it means that no backups are kept; turning it into the default would
// switch backups back on.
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

// ---- links, planted or the store's own ----

TEST(ReleaseBackup, NoRemovalFollowsALinkAndALinkedBackupIsLeftAlone)
{
    TestAppFolder dir;
    QTemporaryDir outside;
    const QString app = dir.path();
    writeFile(outside.filePath("victim/data.txt"), "other folder");
    // The manifest is readable, so the link itself is the reason this folder must not be listed,
    // restored from or removed.
    writeFile(outside.filePath("listed/.manifest"), "Patch Release Update backup 1\nlabel\tevil\n");
    writeFile(outside.filePath("listed/TILO.INI"), "not ours");
    QDir().mkpath(app + "/Backup");
    // No manifest: an unfinished backup by its name. With one: a backup to list and restore.
    ASSERT_TRUE(QFile::link(outside.filePath("victim"), app + "/Backup/evil 2000-01-01 00-00-00"));
    ASSERT_TRUE(QFile::link(outside.filePath("listed"), app + "/Backup/listed 2000-01-01 00-00-00"));
    // An unfinished backup of ours holding a link to the other folder.
    writeFile(app + "/Backup/Release 0 2000-01-02 00-00-00/kept.txt", "x");
    // Clearing the leftover folder must remove this link as a link. Descending through it would
    // delete victim/data.txt, which is checked below.
    ASSERT_TRUE(QFile::link(outside.filePath("victim"), app + "/Backup/Release 0 2000-01-02 00-00-00/inner"));

    writeFile(app + "/TILO.INI", "v0");
    release(app, {{"SystemFile/TILO.INI", "v1"}});
    // The exception comes from prune, the last step of applyRelease, so the new file is already
    // installed and its backup committed.
    EXPECT_THROW(applyRelease(app, "Release 1", kWhen), AppError) << "the linked folder is refused by name";
    EXPECT_EQ(readFile(app + "/TILO.INI"), "v1") << "the update itself went through";
    EXPECT_EQ(readFile(outside.filePath("victim/data.txt")), "other folder");
    EXPECT_TRUE(QFileInfo(app + "/Backup/evil 2000-01-01 00-00-00").isSymLink());
    EXPECT_FALSE(QFileInfo::exists(app + "/Backup/Release 0 2000-01-02 00-00-00")) << "its own leftover goes";
    EXPECT_EQ(names(ReleaseBackup::list(app)), QStringList{"Release 1 2026-12-18 10-20-30"});
    try {
        // The refused link was left in place, so a later prune meets it again and names it again.
        ReleaseBackup::prune(app, 5);
        ADD_FAILURE() << "not refused";
    } catch (const AppError& e) {
        EXPECT_TRUE(e.message().contains("evil 2000-01-01 00-00-00") && e.message().contains("is a link"))
            << e.message().toStdString();
    }
    // Asking for the linked folder by name does not get round the listing: it is refused, and the
    // TILO.INI inside it is not moved out.
    EXPECT_THROW(ReleaseBackup::restore(app, "listed 2000-01-01 00-00-00"), AppError);
    EXPECT_EQ(readFile(outside.filePath("listed/TILO.INI")), "not ours");
    EXPECT_EQ(readFile(app + "/TILO.INI"), "v1");
}

// An installed file may itself be a link. The backup keeps the link and records that it is one, so
// the target's content never lands in the backup folder, and a restore creates the link again
// instead of a plain file.
TEST(ReleaseBackup, ALinkIsKeptAsALinkAndNoBytesComeFromOutside)
{
    TestAppFolder dir;
    QTemporaryDir outside;
    const QString app = dir.path();
    const QString secret = outside.filePath("secret");
    writeFile(secret, "root only");
    QFile::setPermissions(secret, QFile::ReadOwner | QFile::WriteOwner);
    ASSERT_TRUE(QFile::link(secret, app + "/TILO.INI"));
    writeFile(app + "/DRIVER.INI", "old driver");
    release(app, {{"SystemFile/TILO.INI", "new"}, {"SystemFile/DRIVER.INI", "new driver"}});
    applyRelease(app, "Release 1", kWhen);
    EXPECT_EQ(readFile(app + "/TILO.INI"), "new");
    // The update replaced the link rather than writing through it; otherwise "new" would have
    // ended up in the file outside.
    EXPECT_FALSE(QFileInfo(app + "/TILO.INI").isSymLink());

    const ReleaseBackup::Entry e = ReleaseBackup::list(app).value(0);
    EXPECT_EQ(e.replaced, QStringList({"DRIVER.INI", "TILO.INI"}));
    EXPECT_EQ(e.links, QSet<QString>{"TILO.INI"});
    EXPECT_EQ(QFileInfo(e.folder + "/TILO.INI").symLinkTarget(), secret) << "the link, not its bytes";

    ReleaseBackup::restore(app, e.name);
    EXPECT_EQ(QFileInfo(app + "/TILO.INI").symLinkTarget(), secret);
    EXPECT_EQ(readFile(app + "/DRIVER.INI"), "old driver");
    EXPECT_EQ(readFile(secret), "root only");

    // A folder of the application folder that is a link leads outside it: refused by name
    // before anything is kept or replaced.
    writeFile(outside.filePath("receipts/R1.FRM"), "outside receipt");
    ASSERT_TRUE(QFile::link(outside.filePath("receipts"), app + "/ReceiptFormat"));
    release(app, {{"ReceiptFormat/R1.FRM", "new receipt"}});
    // The steps are called directly instead of through applyRelease, so the refusal is seen to
    // come from keepRelease, before any commit or copy.
    ReleaseBackup backup(app, 5);
    backup.begin("Release 2", kWhen.addDays(1));
    try {
        backup.keepRelease(app + "/release");
        ADD_FAILURE() << "not refused";
    } catch (const AppError& err) {
        EXPECT_TRUE(err.message().contains(app + "/ReceiptFormat is a link")) << err.message().toStdString();
    }
}

// The folders were real when the backup was made and are links when it is restored, so the restore
// has to look at them again and cannot rely on what the backup checked.
TEST(ReleaseBackup, ARestoreWritesAndRemovesOnlyInsideTheApplicationFolder)
{
    TestAppFolder dir;
    QTemporaryDir outside;
    const QString app = dir.path();
    writeFile(app + "/ReceiptFormat/R1.FRM", "old receipt");
    release(app, {{"ReceiptFormat/R1.FRM", "new receipt"}, {"Report/Sales.rpt", "added"}});
    applyRelease(app, "Release 1", kWhen);
    const QString name = ReleaseBackup::list(app).value(0).name;

    // After the update the folders are turned into links to another folder.
    writeFile(outside.filePath("r/R1.FRM"), "outside receipt");
    writeFile(outside.filePath("s/Sales.rpt"), "outside report");
    // One pass for each way a restore could reach outside: ReceiptFormat holds a file to write
    // back, Report an added file to remove. The targets contain files of the same names, so
    // following either link would change one of them.
    for (const auto& [folder, target] : {std::pair{"ReceiptFormat", "r"}, std::pair{"Report", "s"}}) {
        SCOPED_TRACE(folder);
        const QString moved = app + "/" + folder + ".real";
        ASSERT_TRUE(QDir().rename(app + "/" + folder, moved));
        ASSERT_TRUE(QFile::link(outside.filePath(target), app + "/" + folder));
        EXPECT_THROW(ReleaseBackup::restore(app, name), AppError);
        EXPECT_EQ(readFile(outside.filePath("r/R1.FRM")), "outside receipt");
        EXPECT_EQ(readFile(outside.filePath("s/Sales.rpt")), "outside report");
        // Removes the link only; the folder it leads to is untouched, and the real one can take
        // its name back.
        QFile::remove(app + "/" + folder);
        ASSERT_TRUE(QDir().rename(moved, app + "/" + folder));
    }
    // The two refusals left the backup whole, so with real folders in place it restores as usual.
    EXPECT_EQ(ReleaseBackup::restore(app, name), QStringList{name});
    EXPECT_EQ(readFile(app + "/ReceiptFormat/R1.FRM"), "old receipt");
    EXPECT_FALSE(QFileInfo::exists(app + "/Report"));
}

// Three folders bear backup names but have manifests that cannot be read. They must be reported
// one by one, while the sound backup is still found and updates go on.
TEST(ReleaseBackup, ADamagedOrHugeManifestHidesNoOtherBackupAndStopsNoUpdate)
{
    TestAppFolder dir;
    const QString app = dir.path();
    writeFile(app + "/TILO.INI", "v0");
    release(app, {{"SystemFile/TILO.INI", "v1"}});
    applyRelease(app, "Release 1", kWhen);
    const QString good = ReleaseBackup::list(app).value(0).name;

    const QString huge = app + "/Backup/Huge 2000-01-01 00-00-00";
    const QString longLine = app + "/Backup/Long 2000-01-01 00-00-00";
    const QString fifo = app + "/Backup/Fifo 2000-01-01 00-00-00";
    writeFile(huge + "/.manifest", "Patch Release Update backup 1\n");
    // Sparse: three gigabytes on paper, nothing on the disk.
    ASSERT_TRUE(QFile::resize(huge + "/.manifest", qint64(3) << 30));
    writeFile(longLine + "/.manifest", "Patch Release Update backup 1\nreplaced\t" +
                                           QByteArray(ReleaseBackup::kMaxManifestLine + 10, 'a') + "\n");
    // A named pipe in place of the manifest. A plain open for reading waits until somebody writes
    // to a pipe, so a listing that opened it like a file could hang.
    QDir().mkpath(fifo);
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo + "/.manifest").constData(), 0644), 0);

    QStringList damaged;
    // The optional second argument collects one message for each unreadable manifest; the returned
    // list holds the sound backups alone.
    EXPECT_EQ(names(ReleaseBackup::list(app, &damaged)), QStringList{good});
    ASSERT_EQ(damaged.size(), 3) << damaged.join('\n').toStdString();
    // Sorted so that the indexes below stand for Fifo, Huge and Long, whatever order the folders
    // were read in.
    damaged.sort();
    EXPECT_TRUE(damaged[0].contains(fifo + "/.manifest") && damaged[0].contains("not a regular file"));
    EXPECT_TRUE(damaged[1].contains(huge + "/.manifest") &&
                damaged[1].contains("more than a backup ever writes"));
    EXPECT_TRUE(damaged[2].contains(longLine + "/.manifest") && damaged[2].contains("line 2"));

    release(app, {{"SystemFile/TILO.INI", "v2"}});
    // Unlike a linked folder, a damaged manifest does not make prune throw, so the update returns
    // normally.
    applyRelease(app, "Release 2", kWhen.addDays(1));
    EXPECT_EQ(readFile(app + "/TILO.INI"), "v2");
    EXPECT_EQ(ReleaseBackup::list(app).size(), 2);
    EXPECT_TRUE(QFileInfo::exists(huge + "/.manifest")) << "not ours to remove";
}

// The writer stops where the reader would: a backup at either limit is listed again, and
// the file beyond it is refused before anything is replaced.
TEST(ReleaseBackup, ABackupNeverWritesAManifestItsReaderRefuses)
{
    const struct
    {
        const char* what;
        // Decides which limit is met first. Names like "Report/n0.rpt" are short, so the number of
        // lines runs out; with 200 characters of padding the size in bytes does.
        int nameLength;
    } cases[] = {{"lines", 1}, {"bytes", 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestAppFolder dir;
        ReleaseBackup backup(dir.path(), 5);
        backup.begin(QString::fromLatin1(c.what), kWhen);
        const QString pad(c.nameLength, u'n');
        int kept = 0;
        try {
            // Ends only through the exception. The counter moves on after keep has returned, so it
            // holds the number of files accepted, without the refused one.
            for (;; ++kept)
                backup.keep(QStringLiteral("Report/%1%2.rpt").arg(pad).arg(kept));
        } catch (const AppError& e) {
            EXPECT_TRUE(e.message().contains("a backup holds at most")) << e.message().toStdString();
        }
        // Guards against passing for the wrong reason, such as a refusal of the very first names.
        EXPECT_GT(kept, 1000);
        // The refused file left no trace in the backup, so what was accepted before it can still
        // be committed and read back in full.
        backup.commit();
        QStringList damaged;
        const QList<ReleaseBackup::Entry> listed = ReleaseBackup::list(dir.path(), &damaged);
        EXPECT_TRUE(damaged.isEmpty()) << damaged.join('\n').toStdString();
        ASSERT_EQ(listed.size(), 1);
        EXPECT_EQ(listed[0].added.size(), kept);
    }
}

// ---- digests: what a restore puts back is what was kept ----

namespace {

// The manifest's lines of a backup folder, for a test to change as an older writer or a kill would.
QByteArray manifestOf(const QString& folder)
{
    return readFile(folder + "/" + ReleaseBackup::manifestName());
}

// Replaces the whole text. A test that wants to add lines passes manifestOf's result with the new
// ones at its end.
void setManifest(const QString& folder, const QByteArray& text)
{
    writeFile(folder + "/" + ReleaseBackup::manifestName(), text);
}

} // namespace

// The digests recorded when the files were kept are compared before the first file moves, so one
// altered file stops the restore of all 103.
TEST(ReleaseBackupDigests, ARestoreRefusesAKeptFileWhoseBytesDifferAndPutsTheOthersBackByRename)
{
    TestAppFolder dir;
    const QString app = dir.path();
    writeFile(app + "/A.INI", "a1");
    writeFile(app + "/B.INI", "b1");
    writeFile(app + "/ReceiptFormat/R1.FRM", "r1");
    QMap<QString, QByteArray> files = {{"SystemFile/A.INI", "a2"},
                                       {"SystemFile/B.INI", "b2 longer"},
                                       {"ReceiptFormat/R1.FRM", "r2"},
                                       {"SystemFile/C.INI", "c2"}};
    // Enough kept files for several threads to read them.
    for (int i = 0; i < 100; ++i) {
        writeFile(app + QStringLiteral("/Report/S%1.rpt").arg(i), "old " + QByteArray::number(i));
        files.insert(QStringLiteral("Report/S%1.rpt").arg(i), "new");
    }
    release(app, files);
    // The old file's inode, to show at the end that the very same file came back: it is linked
    // into the backup and renamed out again.
    const ino_t keptA = inode(app + "/A.INI");
    applyRelease(app, "Release 1", kWhen);
    const ReleaseBackup::Entry e = ReleaseBackup::list(app).value(0);
    EXPECT_EQ(e.digests.value("A.INI"), Digest::sha256("a1"));
    EXPECT_EQ(e.digests.value("B.INI"), Digest::sha256("b1"));
    EXPECT_EQ(e.digests.value("ReceiptFormat/R1.FRM"), Digest::sha256("r1"));
    EXPECT_EQ(e.digests.value("Report/S99.rpt"), Digest::sha256("old 99"));
    // The 100 reports and the three other replaced files. C.INI was added, so there were no old
    // bytes to record.
    EXPECT_EQ(e.digests.size(), 103);

    // The kept file altered in the backup: refused by name, nothing put back or removed.
    writeFile(e.folder + "/B.INI", "b1 altered");
    const QStringList after = tree(app);
    try {
        ReleaseBackup::restore(app, e.name);
        ADD_FAILURE() << "restored";
    } catch (const AppError& err) {
        // A number of its own tells altered bytes apart from other failures, such as a missing
        // file.
        EXPECT_EQ(err.number(), AppError::ChangedAfterCheck);
        EXPECT_TRUE(err.message().contains("B.INI holds other bytes than the backup recorded"))
            << err.message().toStdString();
    }
    EXPECT_EQ(tree(app), after);
    // A.INI was sound and still was not moved: it remains in the backup for the next attempt.
    EXPECT_EQ(readFile(e.folder + "/A.INI"), "a1");
    EXPECT_EQ(names(ReleaseBackup::list(app)), QStringList{e.name});

    // This writes the original bytes back, and that is enough: the check is on content, not on the
    // file's history.
    writeFile(e.folder + "/B.INI", "b1");
    EXPECT_EQ(ReleaseBackup::restore(app, e.name), QStringList{e.name});
    const QStringList restored = tree(app);
    EXPECT_EQ(restored.mid(0, 4),
              QStringList({"A.INI=a1", "B.INI=b1", "ReceiptFormat/", "ReceiptFormat/R1.FRM=r1"}));
    EXPECT_TRUE(restored.contains("Report/S42.rpt=old 42"));
    // Four entries checked above, then "Report/" and its 100 files. C.INI is no longer among them.
    EXPECT_EQ(restored.size(), 4 + 1 + 100);
    // The kept file itself went back: no byte copied.
    EXPECT_EQ(inode(app + "/A.INI"), keptA);
}

TEST(ReleaseBackupDigests, ABackupWithoutDigestsStillRestoresWithALineSayingItIsNotChecked)
{
    TestAppFolder dir;
    const QString app = dir.path();
    writeFile(app + "/A.INI", "a1");
    release(app, {{"SystemFile/A.INI", "a2"}, {"SystemFile/N.DLL", "new"}});
    applyRelease(app, "Release 1", kWhen);
    const ReleaseBackup::Entry e = ReleaseBackup::list(app).value(0);
    // As the writer before digests wrote it.
    QByteArray older;
    // Drops the digest lines and the empty piece that split yields after the final newline;
    // joining that piece too would add a blank line to the manifest.
    for (const QByteArray& line : manifestOf(e.folder).split('\n'))
        if (!line.startsWith("sha256\t") && !line.isEmpty())
            older += line + '\n';
    setManifest(e.folder, older);
    // Confirms that the edited manifest is still readable and really has no digests, as the rest
    // would otherwise test nothing.
    ASSERT_TRUE(ReleaseBackup::list(app).value(0).digests.isEmpty());

    EXPECT_EQ(ReleaseBackup::restore(app, e.name), QStringList{e.name});
    EXPECT_EQ(tree(app), QStringList{"A.INI=a1"});
    const QString log = QString::fromUtf8(readFile(ScriptRunner::runLogPath()));
    EXPECT_TRUE(
        log.contains("The backup " + e.name + " records no digests: its files are put back unchecked.\n"))
        << log.toStdString();
}

// A kill between two files of a restore: the files moved back are gone from the backup, with
// or without their "restored" line. The restore run again goes on to its end.
// Two installed files whose names differ in case only are two files: each is kept, so a roll
// back returns both (keeping one by its case-folded name once lost the other's old bytes).
TEST(ReleaseBackupDigests, FilesDifferingInCaseOnlyAreEachKept)
{
    TestAppFolder dir;
    const QString app = dir.path();
    // On a file system that tells case apart, these are two files. A release file goes with the
    // installed one of exactly its own name when both exist; matching without regard to case is
    // for when there is no such file.
    writeFile(app + "/A.DLL", "old upper");
    writeFile(app + "/a.dll", "old lower");
    const QStringList before = tree(app);
    release(app, {{"SystemFile/A.DLL", "new upper"}, {"SystemFile/a.dll", "new lower"}});
    applyRelease(app, "Release 1", kWhen);
    ASSERT_EQ(readFile(app + "/A.DLL"), "new upper");
    ASSERT_EQ(readFile(app + "/a.dll"), "new lower");
    const ReleaseBackup::Entry e = ReleaseBackup::list(app).value(0);
    // Compared as sets, since the order of the two names is not what matters here.
    EXPECT_EQ(QSet<QString>(e.replaced.begin(), e.replaced.end()), QSet<QString>({"A.DLL", "a.dll"}));

    EXPECT_EQ(ReleaseBackup::restore(app, e.name), QStringList{e.name});
    EXPECT_EQ(tree(app), before);
}

// Builds by hand the states an interruption can leave, one file for each. The manifest's
// "restored" lines and the files themselves may disagree, and the second run must settle each case
// from what is on the disk.
TEST(ReleaseBackupDigests, ARestoreCutShortIsRunAgainToItsEnd)
{
    TestAppFolder dir;
    const QString app = dir.path();
    for (const char* name : {"F1.INI", "F2.INI", "F3.INI", "F4.INI"})
        writeFile(app + "/" + name, QByteArray("old ") + name);
    const QStringList before = tree(app);
    release(app, {{"SystemFile/F1.INI", "new 1"},
                  {"SystemFile/F2.INI", "new 2"},
                  {"SystemFile/F3.INI", "new 3"},
                  {"SystemFile/F4.INI", "new 4"},
                  {"SystemFile/N.DLL", "added"}});
    applyRelease(app, "Release 1", kWhen);
    const ReleaseBackup::Entry e = ReleaseBackup::list(app).value(0);
    // F1 back and noted; F2 back, the kill before its line; F3 noted, its rename lost to a power
    // cut; the last line cut short by the kill, which names no file.
    ASSERT_TRUE(QFile::remove(app + "/F1.INI") && QFile::rename(e.folder + "/F1.INI", app + "/F1.INI"));
    // Appended to the existing text, as a restore adds its notes. F3 is noted although its kept
    // file is still in the backup, and the final line has no newline.
    setManifest(e.folder, manifestOf(e.folder) + "restored\tF3.INI\nrestored\tF1.INI\nrestored\tF");
    // The installed file is removed first because QFile::rename does not replace an existing
    // target.
    ASSERT_TRUE(QFile::remove(app + "/F2.INI") && QFile::rename(e.folder + "/F2.INI", app + "/F2.INI"));
    // A line without its newline is not counted, so the cut "F" adds nothing. F2 is absent because
    // its line was never written.
    ASSERT_EQ(ReleaseBackup::list(app).value(0).restored, QSet<QString>({"F1.INI", "F3.INI"}));

    // F1 and F2 are already back and count as done, F3 is put back in spite of its note, F4 was
    // never touched, and N.DLL is still to be removed.
    EXPECT_EQ(ReleaseBackup::restore(app, e.name), QStringList{e.name});
    EXPECT_EQ(tree(app), before);
    EXPECT_TRUE(ReleaseBackup::list(app).isEmpty());

    // A kept file gone from the backup with other bytes in its place is missing: nothing is done.
    release(app, {{"SystemFile/F1.INI", "new 1"}, {"SystemFile/F2.INI", "new 2"}});
    applyRelease(app, "Release 2", kWhen.addDays(1));
    const ReleaseBackup::Entry again = ReleaseBackup::list(app).value(0);
    // The same gap in the backup as for F2 before, but here the installed file holds "new 2" and
    // not the recorded bytes. It was therefore not put back earlier, and the restore must stop.
    ASSERT_TRUE(QFile::remove(again.folder + "/F2.INI"));
    const QStringList now = tree(app);
    try {
        ReleaseBackup::restore(app, again.name);
        ADD_FAILURE() << "restored";
    } catch (const AppError& err) {
        EXPECT_TRUE(err.message().contains("F2.INI is missing")) << err.message().toStdString();
    }
    EXPECT_EQ(tree(app), now);
}

// The plan read the installed file (same size as the release's) before the preview; one written
// to since is hashed again, so its backup records the bytes it keeps.
TEST(ReleaseBackupDigests, APlannedDigestIsUsedOnlyWhileTheInstalledFileIsUnchanged)
{
    // Both passes run the same steps; the second one writes to the installed file between the plan
    // and the backup.
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed since the plan" : "unchanged");
        TestAppFolder dir;
        const QString app = dir.path();
        // A.INI has the length of its release file, four bytes, so the plan has to read it to
        // compare. B.INI differs in length already.
        writeFile(app + "/A.INI", "aaaa");
        writeFile(app + "/B.INI", "b");
        release(app, {{"SystemFile/A.INI", "xxxx"}, {"SystemFile/B.INI", "yy"}});
        const ReleasePlan::Plan plan = ReleasePlan::build(app + "/release", app);
        // Makes sure there is a planned reading to reuse; without one, the unchanged pass would
        // not test the reuse at all.
        ASSERT_TRUE(plan.parts.value(0).files.value(0).installedReading);
        ASSERT_EQ(plan.parts.value(0).files.value(0).installedReading->sha256, Digest::sha256("aaaa"));
        if (changed) {
            // The new content has the same length, so the size does not give the change away. The
            // pause lets the modification time differ.
            std::this_thread::sleep_for(std::chrono::milliseconds(30)); // past the clock's grain
            // ReadWrite does not truncate, so the four bytes are overwritten in place and the file
            // keeps its inode and its length.
            QFile f(app + "/A.INI");
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            f.write("cccc");
        }
        ReleaseBackup backup(app, 5);
        backup.begin("Release 1", kWhen);
        backup.keepPlanned(plan);
        backup.commit();
        const ReleaseBackup::Entry e = ReleaseBackup::list(app).value(0);
        EXPECT_EQ(e.digests.value("A.INI"), Digest::sha256(changed ? "cccc" : "aaaa"));
        // B.INI gets its digest in both passes, although its size alone told it apart from the
        // release's file.
        EXPECT_EQ(e.digests.value("B.INI"), Digest::sha256("b"));
    }
}

// The variant of restore that takes a report does not throw for these outcomes: it returns flags
// and sends each message through the matching callback.
TEST(ReleaseBackupDigests, ARestoreReportsThroughTheJobsContract)
{
    // Collects the calls by kind, so the test can tell a refusal from an error and see that
    // nothing else was reported.
    struct Report : JobReport
    {
        void progress(const QString& line) override { lines << line; }
        void error(const QString& routine, const AppError& e) override
        {
            errors << routine + ": " + e.message();
        }
        void refused(const QString& message) override { refusals << message; }
        QStringList lines, errors, refusals;
    };
    TestAppFolder dir;
    const QString app = dir.path();
    writeFile(app + "/A.INI", "a1");
    release(app, {{"SystemFile/A.INI", "a2"}});
    applyRelease(app, "Release 1", kWhen);
    const QString name = ReleaseBackup::list(app).value(0).name;
    {
        // Stands in for another job working on the same folder. The inner scope ends its hold, so
        // the restores below can take the lock.
        const UpdateLock other(app);
        ASSERT_TRUE(other.held());
        Report busy;
        const ReleaseBackup::Restore r = ReleaseBackup::restore(app, name, busy);
        EXPECT_TRUE(r.refused);
        EXPECT_EQ(busy.refusals.size(), 1);
        EXPECT_TRUE(busy.errors.isEmpty());
        EXPECT_EQ(readFile(app + "/A.INI"), "a2");
    }
    Report missing;
    // An unknown backup is a failure and not a refusal: it arrives through error, together with
    // the name of the routine.
    EXPECT_TRUE(ReleaseBackup::restore(app, "Release 7", missing).failed);
    EXPECT_EQ(missing.errors, QStringList{"RestoreBackup: There is no backup \"Release 7\""});

    Report done;
    const ReleaseBackup::Restore r = ReleaseBackup::restore(app, name, done);
    EXPECT_EQ(r.restored, QStringList{name});
    EXPECT_FALSE(r.failed || r.refused);
    // Exactly these two lines, so a restore of an ordinary backup adds no other progress messages.
    EXPECT_EQ(done.lines,
              QStringList({"Restoring Backup...[" + name + "]", "Restore of " + name + " completed."}));
    EXPECT_EQ(readFile(app + "/A.INI"), "a1");
}

namespace {

// Sets or clears the immutable attribute, which refuses a rename over the file even to root.
bool setImmutable(const QString& path, bool on)
{
    // O_NONBLOCK keeps the open from waiting should the path be a pipe.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // Changes the one bit in the flags just read, so the file's other attributes stay as they
    // were.
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    // The new flags are written only if the old ones could be read; otherwise flags would still be
    // 0 and would wipe the others. The result is false where the file system or the caller's
    // rights do not allow it.
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

} // namespace

// A rename that fails half-way through a restore on several threads: the restore stops with the
// file named, the backup stays listed with what went back noted, and once the file can be
// replaced again the restore runs to its end.
TEST(ReleaseBackupDigests, ARestoreStoppedByAFailedRenameIsRunAgainToItsEnd)
{
    TestAppFolder dir;
    const QString app = dir.path();
    QMap<QString, QByteArray> files;
    for (int i = 0; i < 64; ++i) {
        // Padded to two digits, F00.INI to F63.INI, so names have one length and F40.INI is among
        // them.
        const QString name = QStringLiteral("F%1.INI").arg(i, 2, 10, QChar(u'0'));
        writeFile(app + "/" + name, "old " + QByteArray::number(i));
        files.insert("SystemFile/" + name, "new");
    }
    const QStringList before = tree(app);
    release(app, files);
    applyRelease(app, "Release 1", kWhen);
    const ReleaseBackup::Entry e = ReleaseBackup::list(app).value(0);
    // Setting the attribute needs a privilege and a file system that supports it, so the test is
    // skipped where either is lacking.
    if (!setImmutable(app + "/F40.INI", true))
        GTEST_SKIP() << "this file system has no immutable attribute, or it cannot be set here";
    try {
        ReleaseBackup::restore(app, e.name);
        ADD_FAILURE() << "restored over an immutable file";
    } catch (const AppError& err) {
        EXPECT_TRUE(err.message().contains("F40.INI")) << err.message().toStdString();
    }
    // Cleared straight after the attempt: an immutable file can be neither replaced nor deleted,
    // so both the second restore and the removal of the temporary folder depend on it.
    ASSERT_TRUE(setImmutable(app + "/F40.INI", false));
    EXPECT_EQ(readFile(app + "/F40.INI"), "new");
    const ReleaseBackup::Entry cut = ReleaseBackup::list(app).value(0);
    ASSERT_EQ(cut.name, e.name);
    // Only an upper bound is certain. F40.INI did not go back, and how many others did depends on
    // how far the threads had come.
    EXPECT_LT(cut.restored.size(), 64);
    EXPECT_TRUE(readFile(ScriptRunner::runLogPath()).contains("Restore of " + e.name.toUtf8() + " stopped"));

    EXPECT_EQ(ReleaseBackup::restore(app, e.name), QStringList{e.name});
    EXPECT_EQ(tree(app), before);
    EXPECT_TRUE(ReleaseBackup::list(app).isEmpty());
}

// A real death at the worst point: the process ends (SIGXFSZ, as a kill would) after the kept
// files are renamed back and before their lines reach the manifest, the last line written in
// part. The restore run again ends.
TEST(ReleaseBackupDigests, ARestoreKilledBetweenARenameAndItsLineIsRunAgainToItsEnd)
{
    TestAppFolder dir;
    const QString app = dir.path();
    QMap<QString, QByteArray> files{{"SystemFile/N.DLL", "added"}};
    for (int i = 0; i < 40; ++i) {
        writeFile(app + QStringLiteral("/F%1.INI").arg(i, 2, 10, QChar(u'0')),
                  "old " + QByteArray::number(i));
        files.insert(QStringLiteral("SystemFile/F%1.INI").arg(i, 2, 10, QChar(u'0')), "new");
    }
    const QStringList before = tree(app);
    release(app, files);
    applyRelease(app, "Release 1", kWhen);
    const ReleaseBackup::Entry e = ReleaseBackup::list(app).value(0);
    // Room in the manifest for three "restored" lines: the fourth write ends the process.
    const qint64 manifest = QFileInfo(e.folder + "/" + ReleaseBackup::manifestName()).size();
    // The limit set below applies to every file the process writes. If the run log were nearly as
    // long as the manifest, a write to the log could end the process first.
    ASSERT_LT(QFileInfo(ScriptRunner::runLogPath()).size(), manifest - 200);
    // The restore runs in a child process, so the signal ends that one and the test can look at
    // what it left.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The default action ends the process. Were the signal ignored, the write would fail with
        // an error and the restore could react to it, which is not the case wanted here.
        std::signal(SIGXFSZ, SIG_DFL);
        rlimit lim{};
        ::getrlimit(RLIMIT_FSIZE, &lim);
        // A line such as "restored", a tab, "F00.INI" and a newline takes 8 + 1 + 7 + 1 = 17
        // bytes. The limit leaves room for three of them, 51 bytes, and for five bytes of the
        // fourth.
        lim.rlim_cur = rlim_t(manifest + 3 * 17 + 5);
        ::setrlimit(RLIMIT_FSIZE, &lim);
        // Should the restore return or throw, the child must not run on into the remaining tests.
        // It then exits normally, and the parent's check for the signal fails.
        try {
            ReleaseBackup::restore(app, e.name);
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    const ReleaseBackup::Entry cut = ReleaseBackup::list(app).value(0);
    ASSERT_EQ(cut.name, e.name);
    // The three whole lines count; the five bytes of the fourth have no newline and are ignored.
    EXPECT_EQ(cut.restored.size(), 3);
    // The filter leaves out hidden files, so the manifest is not counted. None of the 40 kept
    // files remains, although only three are noted.
    EXPECT_EQ(QDir(e.folder).entryList(QDir::Files).size(), 0) << "all renamed, three noted";

    // The other 37 files have no note and no kept copy. They count as done because the installed
    // ones hold the recorded bytes.
    EXPECT_EQ(ReleaseBackup::restore(app, e.name), QStringList{e.name});
    EXPECT_EQ(tree(app), before);
    EXPECT_TRUE(ReleaseBackup::list(app).isEmpty());
}
