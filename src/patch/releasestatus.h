#pragma once

#include "patch/releasebackup.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

class DbConnection;

// The state of an application folder, read without writing anything: the accepted and applied
// sequences, each release under "PatchRelease" with what its scripts' history says, who holds
// the locks, and the backups. What a command and a monitoring script need to tell "which store
// is on which release, and what is left to do".
namespace ReleaseStatus {

struct Script
{
    QString name;
    QString kind; // PatchFiles::scriptKind
    // "new", "applied", "interrupted", "changed" (applied before with other bytes), or "unknown"
    // when no history could be read.
    QString state;
    QString lastResult; // the last attempt of these bytes: "ok", "failed", "started", ...; empty for none
    QDateTime when;     // of the row that decided the state
    bool pending() const { return state != QLatin1String("applied"); }
};

struct Release
{
    QString name;
    QString folder;
    // "verified" (release.sig holds with a release key), "refused" (it does not), "unsigned"
    // (no release.sig), "not checked" (no release keys set).
    QString signature;
    std::optional<quint64> sequence; // from a verified release.sig
    QString signatureMessage;        // why it was refused
    QList<Script> scripts;           // the SQL and .TS scripts, in the order they run
    int pendingCount() const;
};

struct Lock
{
    QString name; // "update", "settings", "store settings"
    QString file;
    std::optional<qint64> holder; // nothing: not held; 0: held, holder unknown
};

struct Applied
{
    QString release;
    QString script;
    QDateTime when;
};

struct Status
{
    quint64 releaseSequence = 0;
    QString releaseSequenceError; // ReleaseSequence that is not a number
    std::optional<QString> appliedSequence;
    QList<Release> releases;
    QList<Lock> locks;
    QList<ReleaseBackup::Entry> backups;
    // The database's history: whether it was read, whether the table is there, and the release of
    // the newest script applied with success.
    bool historyRead = false;
    bool historyKept = false;
    std::optional<Applied> lastApplied;
};

// Whether the database holds the history table; reads only. Throws AppError.
bool historyTableExists(DbConnection& connection);

// The folder's state; the scripts' states from connection's history when given (state "unknown"
// without). Writes nothing, neither files nor rows nor a table. Throws AppError when the history
// cannot be read.
Status read(const QString& appFolder, DbConnection* connection);

} // namespace ReleaseStatus
