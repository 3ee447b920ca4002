/*
 * Builds a snapshot of an application folder for display or monitoring. read() is the entry point:
 * it collects the sequences, loads the database's history rows once, then fills one Release per
 * folder under "PatchRelease" by passing it through readSignature() and readScripts(). The history
 * rows are shared by all releases and must stay in Id order, because both the last applied script
 * and a script's last result are found by letting later rows overwrite earlier ones. Without a
 * connection or a history table the scripts keep the state "unknown", which counts as pending.
 */
#include "patch/releasestatus.h"

#include "core/common/appvalues.h"
#include "core/db/patchhistory.h"
#include "core/release/manifest.h"
#include "core/release/patchfiles.h"
#include "core/release/releasekeys.h"
#include "patch/releaseupdate.h"
#include "platform/apperror.h"
#include "platform/dbclient.h"
#include "platform/lockprobe.h"
#include "platform/profilefile.h"
#include "platform/settingsstore.h"
#include "platform/updatelock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

namespace ReleaseStatus {

namespace {

QString stateName(PatchHistory::State state)
{
    switch (state) {
    case PatchHistory::State::New:
        return QStringLiteral("new");
    case PatchHistory::State::Applied:
        return QStringLiteral("applied");
    case PatchHistory::State::Interrupted:
        return QStringLiteral("interrupted");
    case PatchHistory::State::Changed:
        return QStringLiteral("changed");
    case PatchHistory::State::RolledBack:
        return QStringLiteral("rolled back");
    }
    return QStringLiteral("unknown");
}

// The release.sig of a folder, found without regard to case.
QString signatureFile(const QString& folder)
{
    // Qt matches name filters without case unless QDir::CaseSensitive is given, so "Release.SIG"
    // is found on a case-sensitive file system too. With several spellings side by side, the first
    // in name order is taken.
    const QStringList found = QDir(folder).entryList(
        {QStringLiteral("release.sig")}, QDir::Files | QDir::Hidden, QDir::Name | QDir::IgnoreCase);
    return found.isEmpty() ? QString() : QDir(folder).filePath(found.first());
}

void readSignature(Release& release, const ReleaseSignature::TrustedKeys& keys)
{
    const QString sig = signatureFile(release.folder);
    // A missing file is tested before the keys, so a release without one reads "unsigned" even
    // when no keys are set.
    if (sig.isEmpty()) {
        release.signature = QStringLiteral("unsigned");
        return;
    }
    if (!keys.isSet()) {
        release.signature = QStringLiteral("not checked");
        return;
    }
    QFile file(sig);
    // The size is tested before readAll(), so an oversized file is never loaded into memory. A
    // file of exactly kMaxManifestBytes still passes.
    if (file.size() > ReleaseSignature::kMaxManifestBytes || !file.open(QIODevice::ReadOnly)) {
        release.signature = QStringLiteral("refused");
        release.signatureMessage = QStringLiteral("%1 cannot be read").arg(sig);
        return;
    }
    const ReleaseSignature::Verified v = ReleaseSignature::verify(file.readAll(), keys.keys);
    release.signature = v.ok ? QStringLiteral("verified") : QStringLiteral("refused");
    // The sequence is taken from a verified manifest only; in every other case it stays empty.
    if (v.ok)
        release.sequence = v.manifest.sequence;
    else
        release.signatureMessage = v.error;
}

struct HistoryRow
{
    QString script; // case-folded
    QString sha;
    QString result;
    QString release;
    QDateTime finished;
};

// Tries the form with milliseconds first. "10:15:00.250" at the end matches it, while a text
// ending in "10:15:00" fails there and parses with the second form. Text that fits neither gives
// an invalid QDateTime, not an error.
QDateTime serverTime(const QString& text)
{
    const QString t = text.trimmed();
    for (const char* format : {"yyyy-MM-dd HH:mm:ss.zzz", "yyyy-MM-dd HH:mm:ss"}) {
        const QDateTime when = QDateTime::fromString(t, QString::fromLatin1(format));
        if (when.isValid())
            return when;
    }
    return {};
}

QList<HistoryRow> historyRows(DbConnection& connection)
{
    QList<HistoryRow> rows;
    DbRecordset rs;
    // The order by Id is relied on by readScripts() and read(), which both let the last matching
    // row win.
    rs.open(QStringLiteral("SELECT Script, Sha256, Result, Release, FinishedAt FROM dbo.%1 ORDER BY Id")
                .arg(PatchHistory::tableName()),
            connection);
    // Script, digest and result are brought to one case here, so that later comparisons can use
    // plain ==. The release name is kept as stored.
    for (; !rs.eof(); rs.moveNext())
        rows.append({rs.fieldValue(QStringLiteral("Script")).toCaseFolded(),
                     rs.fieldValue(QStringLiteral("Sha256")).trimmed().toLower(),
                     rs.fieldValue(QStringLiteral("Result")).trimmed().toLower(),
                     rs.fieldValue(QStringLiteral("Release")),
                     serverTime(rs.fieldValue(QStringLiteral("FinishedAt")))});
    rs.close();
    return rows;
}

// Lists the release's scripts and, given a history, their states. The release must come in with an
// empty script list: files and release.scripts grow in step, and an index into one is used for the
// other.
void readScripts(Release& release, PatchHistory* history, const QList<HistoryRow>& rows)
{
    QList<PatchHistory::ScriptFile> files;
    for (const QString& path : ReleaseUpdate::releaseScripts(release.folder)) {
        const QString kind = PatchFiles::scriptKind(path);
        if (kind != QLatin1String("SQL") && kind != QLatin1String(".TS"))
            continue;
        Script script;
        script.name = QFileInfo(path).fileName();
        script.kind = kind;
        script.state = QStringLiteral("unknown");
        release.scripts.append(script);
        if (history) {
            try {
                files.append(PatchHistory::scriptFile(path));
            } catch (const AppError&) {
                // An unreadable script cannot be looked up: it stays unknown, and pending.
                files.append({script.name, QString()});
            }
        }
    }
    if (!history)
        return;
    // Maps a position in asked back to its script. With three scripts of which the second is
    // unreadable, readable is {0, 2}, so the answer at position 1 belongs to scripts[2].
    QList<qsizetype> readable;
    QList<PatchHistory::ScriptFile> asked;
    for (qsizetype i = 0; i < files.size(); ++i)
        if (!files[i].sha256.isEmpty()) {
            readable.append(i);
            asked.append(files[i]);
        }
    const QList<PatchHistory::ScriptState> states = history->lookup(asked);
    for (qsizetype k = 0; k < readable.size(); ++k) {
        Script& s = release.scripts[readable[k]];
        // value(k) yields a default-constructed entry if lookup() returned fewer answers than were
        // asked, where operator[] would go out of range.
        s.state = stateName(states.value(k).state);
        s.when = states.value(k).when;
        // No break on a match: rows run from oldest to newest, so a script that failed and then
        // succeeded with the same bytes ends with "ok".
        for (const HistoryRow& row : rows)
            if (row.script == asked[k].script.toCaseFolded() && row.sha == asked[k].sha256)
                s.lastResult = row.result;
    }
}

} // namespace

int Release::pendingCount() const
{
    int n = 0;
    // pending() adds 1 or 0. The states "applied", "changed" and "unknown" give a count of 2.
    for (const Script& s : scripts)
        n += s.pending();
    return n;
}

bool historyTableExists(DbConnection& connection)
{
    DbRecordset exists;
    // OBJECT_ID gives NULL for a missing table, so a row comes back either way and the Id field
    // decides. N'U' limits the match to user tables.
    exists.open(QStringLiteral("SELECT OBJECT_ID(N'dbo.%1', N'U') AS Id").arg(PatchHistory::tableName()),
                connection);
    const bool found = !exists.eof() && !exists.fieldValue(QStringLiteral("Id")).isEmpty();
    exists.close();
    return found;
}

Status read(const QString& appFolder, DbConnection* connection)
{
    Status status;
    try {
        // An unreadable sequence is kept as a message, so the rest of the status is still
        // delivered. Errors from the history queries are not caught here and end the whole read.
        status.releaseSequence = readReleaseSequence();
    } catch (const AppError& e) {
        status.releaseSequenceError = e.message();
    }
    const QString applied =
        ProfileFile::read(patchSetupPath(), QStringLiteral("GENERAL"), QStringLiteral("AppliedSequence"));
    if (!applied.trimmed().isEmpty())
        status.appliedSequence = applied.trimmed();

    // The history is only read: a database without the table has none, and gets none made.
    std::optional<PatchHistory> history;
    QList<HistoryRow> rows;
    if (connection) {
        status.historyRead = true;
        status.historyKept = historyTableExists(*connection);
        if (status.historyKept) {
            history.emplace(*connection);
            rows = historyRows(*connection);
            // The newest row with "ok" wins; a failed attempt after it does not displace it.
            for (const HistoryRow& row : rows)
                if (row.result == QLatin1String("ok"))
                    status.lastApplied = Applied{row.release, row.script, row.finished};
        }
    }

    const ReleaseSignature::TrustedKeys keys = ReleaseSignature::readTrustedKeys();
    const QDir releases(appFolder + QStringLiteral("/PatchRelease"));
    for (const QString& name :
         releases.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase)) {
        // The download's staging and swap folders are not releases.
        if (name.startsWith(u'.'))
            continue;
        Release release;
        release.name = name;
        release.folder = releases.filePath(name);
        readSignature(release, keys);
        readScripts(release, status.historyKept ? &*history : nullptr, rows);
        status.releases.append(release);
    }

    status.locks = {
        {QStringLiteral("update"), UpdateLock::filePath(appFolder), std::nullopt},
        {QStringLiteral("settings"), patchSetupPath() + QStringLiteral(".lock"), std::nullopt},
        {QStringLiteral("store settings"), SettingsStore::filePath() + QStringLiteral(".lock"), std::nullopt},
    };
    // Each lock is probed separately, so the holders are as of this moment and may change before
    // the caller shows them.
    for (Lock& lock : status.locks)
        lock.holder = LockProbe::holder(lock.file);
    status.backups = ReleaseBackup::list(appFolder);
    return status;
}

} // namespace ReleaseStatus
