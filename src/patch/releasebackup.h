#pragma once

#include "core/common/jobreport.h"
#include "core/release/releaseplan.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// A way back for the files of the application folder. Before an update
// replaces files there, the old ones are kept under
// "\Backup\<label> <yyyy-mm-dd hh-mm-ss>\" at the same relative path (a hard
// link where the file system allows, else a copy), with a manifest of what
// was replaced (with the SHA-256 of each file kept) and what the update adds.
// Restoring a backup checks each kept file against its digest, puts the old
// files back (by a rename where the kept file lies on the same file system)
// and removes the added ones.
//
// Use: begin(label); keep() every file the update will write (keepRelease()
// or keepTerminal() do it for the two kinds of update); commit(); only then
// replace the files; prune() once the update has succeeded (after its scripts: freeing the
// oldest backup's files takes time). A backup that cannot be written
// raises AppError naming the file before commit() returns, so nothing has
// been replaced yet. A backup dropped without commit() is removed again.
class ReleaseBackup
{
public:
    static constexpr int kDefaultBackupCount = 5;
    // The setting "BackupCount" of the user's settings store: how many backups are
    // kept, 0 for none. Missing, negative or not a number reads as the default, 5.
    static int backupCountSetting();

    // The label of a terminal update's backups.
    static QString terminalLabel() { return QStringLiteral("Terminal"); }
    // The manifest's name inside each backup folder. Hidden, so no file an update copies can
    // have its name.
    static QString manifestName() { return QStringLiteral(".manifest"); }

    // One backup, as listed.
    struct Entry
    {
        QString folder;       // full path of its folder
        QString name;         // the folder's name, "<label> <yyyy-mm-dd hh-mm-ss>"
        QString label;        // the release's name, or "Terminal"
        QDateTime created;    // when it was made
        QStringList replaced; // relative paths of the files kept, as they were named
        QSet<QString> links;  // those of replaced that were links, kept as links
        // The SHA-256 of each kept file of replaced; none for links, and none at all in a
        // backup written before digests were recorded.
        QHash<QString, QByteArray> digests;
        QSet<QString> restored;   // those of replaced a restore cut short had already put back
        QStringList added;        // relative paths of files the update added
        QStringList addedFolders; // folders the update created, outermost first
    };

    // backupCount 0 makes begin(), keep() and commit() do nothing (no backup is made).
    // report, when given, gets the ticks of long work and the lines of pruneAfterUpdate().
    explicit ReleaseBackup(QString appFolder, int backupCount = backupCountSetting(),
                           JobReport* report = nullptr);
    ~ReleaseBackup();
    ReleaseBackup(const ReleaseBackup&) = delete;
    ReleaseBackup& operator=(const ReleaseBackup&) = delete;

    bool enabled() const { return m_count > 0; }

    // Starts a backup named after label (the release folder's name, or terminalLabel()) and the
    // time. Throws AppError when its folder cannot be made.
    void begin(const QString& label, const QDateTime& when = QDateTime::currentDateTime());
    // Before relativePath (inside the application folder, '/' between folders) is replaced:
    // keeps the file there, found without regard to case, or notes it as added when there is
    // none. Throws AppError naming the file when it cannot be kept, and for a path that
    // leaves the application folder. The kept file's digest is taken by commit().
    void keep(const QString& relativePath);
    // keep() for every file a pattern copy of sourceDir into targetSubdir ("" for the
    // application folder itself) will write: the files of sourceDir matching patterns.
    void keepMatching(const QString& sourceDir, const QString& patterns, const QString& targetSubdir);
    // keep() for every file PatchFiles::copyReleaseFiles will write from this release folder:
    // its "ReceiptFormat" files, its "Report" files matching *.rpt and its "SystemFile" files.
    void keepRelease(const QString& releaseFolder);
    // keep() for every terminal file PatchFiles::updateTerminalFiles will copy from serverPath.
    void keepTerminal(const QString& serverPath);
    // The files a plan replaces or adds: those it found installed with the same bytes are not
    // kept. A digest the plan took of an installed file still unchanged is not taken again.
    void keepPlanned(const ReleasePlan::Plan& plan);
    // Takes the digest of each kept file (several at a time) and writes the manifest; from
    // here on the backup is listed. Throws AppError when it cannot.
    void commit();
    // commit() when the update replaces or adds a file; a backup of nothing is dropped instead,
    // so it does not push a useful one out of the kept number.
    void commitUnlessEmpty();
    // The folder of the backup begun; empty before begin().
    QString folder() const { return m_folder; }

    // Removes the oldest backups beyond the kept number. Call after a successful update.
    void prune() const;
    // prune(), with a backup that cannot be removed told as a progress line: the update itself
    // has succeeded, so that does not make it fail.
    void pruneAfterUpdate() const;

    // The backups of an application folder, newest first. A backup whose manifest cannot be
    // read (damaged, too large) is left out and, when damaged is given, the reason naming it
    // goes there; a backup folder that is a link is left out too.
    static QList<Entry> list(const QString& appFolder, QStringList* damaged = nullptr);
    // The most a manifest holds: a line (a path of the longest a folder allows, each
    // character escaped) and a file. keep() refuses a file beyond them, so every manifest
    // written is read back, and reading one costs a bounded amount of memory.
    static constexpr qint64 kMaxManifestLine = 16 * 1024;
    static constexpr qint64 kMaxManifestBytes = 8 * 1024 * 1024;
    static constexpr qint64 kMaxManifestLines = 300000;
    // A restore adds a line for each file it puts back, so a manifest read holds up to twice that.
    static constexpr qint64 kMaxReadFactor = 2;
    // The backups a restore of name goes through, newest first: name and every newer one.
    // Empty when there is no backup of that name.
    static QStringList restoreOrder(const QString& appFolder, const QString& name);
    // The names of the backups, newest first, their files not read.
    static QStringList names(const QString& appFolder);
    // The one question asked before a restore of the backups of order (from restoreOrder()).
    static QString restoreQuestion(const QStringList& order);
    // Restores the backup named name and every newer one, newest first, holding the update
    // lock: the kept files go back (renamed into place, or copied through a temporary file
    // where the backup lies on another file system), the added files and folders are removed,
    // and each restored backup is removed once that is on the disk. Each file put back is
    // added to its manifest, so a restore cut short is run again to its end. Written to the
    // day's run log. Before anything is changed, throws AppError when a kept file is missing
    // or holds other bytes than its backup recorded (naming it), or a file to be put back or
    // removed is read-only. Returns the names restored, newest first. report, when given,
    // gets a line for each backup and the ticks of long work.
    static QStringList restore(const QString& appFolder, const QString& name, JobReport* report = nullptr);
    // What a restore through the jobs' contract ended with.
    struct Restore
    {
        QStringList restored; // newest first
        bool refused = false; // another update held the lock: nothing was changed
        bool failed = false;  // its error went to report.error()
    };
    // restore(), its refusal and its failure (Routine::RestoreBackup) told to report.
    static Restore restore(const QString& appFolder, const QString& name, JobReport& report);
    // Removes the oldest backups of an application folder beyond keepCount.
    static void prune(const QString& appFolder, int keepCount);

private:
    void abandon();
    // keep(), with the digest of the installed file when one was taken while it had knownStamp.
    void keepFile(const QString& relativePath, const QByteArray& knownSha256,
                  const FileOps::Stamp& knownStamp);
    // Counts one more manifest line of key and path; throws AppError beyond the manifest's limits.
    void countLine(const QString& key, const QString& path, qint64 extraLines = 0, qint64 extraBytes = 0);
    void tick();
    // Nothing in the application folder changes while a backup is made.
    FileOps::FolderEntries m_entries;
    // The folders of each side, opened once for all the files kept.
    std::unique_ptr<FileOps::FoldersInside> m_appFolders, m_keptFolders;
    QSet<QString> m_kept; // m_replaced as on disk, m_added case-folded

    QString m_appFolder;
    int m_count;
    QString m_folder;
    QString m_label;
    QDateTime m_created;
    QStringList m_replaced;
    std::vector<Digest::Sha256Value>
        m_digests; // of m_replaced; empty for a link, and until commit() takes it
    QStringList m_added;
    QStringList m_addedFolders;
    QSet<QString> m_links;
    qint64 m_manifestBytes = 0;
    bool m_committed = false;
    qint64 m_manifestLines = 0;
    JobReport* m_report = nullptr;
    QElapsedTimer m_sinceTick;
};
