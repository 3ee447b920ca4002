#pragma once

#include "platform/dbclient.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// The history of applied scripts, kept in the database the scripts change, in
// the table PatchReleaseHistory: one row per attempt, written 'started' before
// the script runs and set to its result after it. A script whose bytes were
// applied once with success (same name, same SHA-256, in any release) is not
// run again by accident.
//
// Every value reaches the server as an N'...' literal with its quotes doubled,
// so a release or script name can never change what the statement does.
//
// A login that may not create, read or write the table is no failure of the
// run: the first statement the server refuses turns the history off for the
// rest of this object's life (every later call does nothing and every script
// reads as new), and takeNotKeptLine() gives the one progress line that says so.
// A lost connection or a time-out still raises AppError.
class PatchHistory
{
public:
    enum class Result
    {
        Started,
        Ok,
        Failed,
        Skipped,
        Stopped,   // ended by a signal part-way: what it did is not known, it reads as interrupted
        RolledBack // ran in one transaction that was rolled back: it left nothing
    };
    // 'started', 'ok', 'failed', 'skipped', 'stopped', 'rolledback': the words of the Result column,
    // each within its VARCHAR(10).
    static QString resultText(Result result);
    static constexpr int kResultWidth = 10;
    static const QList<Result>& allResults();

    // What the history knows of one script file.
    enum class State
    {
        New,         // never applied (or only failed or skipped)
        Applied,     // a row with the same name and bytes and Result 'ok'
        Interrupted, // its last attempt with these bytes was left at 'started' or 'stopped'
        Changed,     // applied before, but with other bytes
        RolledBack,  // its last attempt with these bytes was rolled back whole: it may run again
    };
    struct ScriptState
    {
        State state = State::New;
        QDateTime when;  // the row that decided it: when it finished (Applied, Changed) or started
        QString release; // that row's release
    };
    // "new", "already applied on DATE", "interrupted on DATE", "changed since applied on DATE",
    // "rolled back on DATE", DATE as yyyy-MM-dd HH:mm.
    static QString describe(const ScriptState& state);

    struct ScriptFile
    {
        QString script; // the file name without its folder
        QString sha256; // sha256OfFile() of its bytes
    };

    // The file's name without its folder and the SHA-256 of its bytes. Throws AppError when
    // it cannot be read.
    static ScriptFile scriptFile(const QString& path);

    static constexpr int kDefaultKeepHistory = 1;
    // The setting "KeepHistory" of the user's settings store: false only for a number that is 0;
    // missing or not a number reads as the default, 1.
    static bool keepHistorySetting();

    // The SHA-256 of a file's bytes, 64 lower-case hex digits. Throws AppError when it cannot be read.
    static QString sha256OfFile(const QString& path);

    // The history over an open connection, the one the run's imports use. The
    // connection must outlive this object.
    explicit PatchHistory(DbConnection& connection);

    // Creates the table when the database has none; an existing table is left
    // as it is (later versions only add columns). False when the server refused.
    // The other calls open the history themselves when it was not opened yet.
    bool open();

    bool kept() const { return m_notKept.isEmpty(); }
    // The server's message that turned the history off; empty while it is kept.
    QString notKeptMessage() const { return m_notKept; }
    // "No history kept: <server's message>" the first time it is asked for after the
    // history was turned off; empty before and after.
    QString takeNotKeptLine();

    // An attempt begins: a 'started' row with the server's time and this machine
    // and user. Returns the row's Id; nothing when the history is not kept.
    std::optional<qint64> beginAttempt(const QString& release, const ScriptFile& file);
    // The attempt ended: its Result ('ok', 'failed' or 'skipped'), the code (the
    // tool's exit status or the error's number; none for an import that went
    // through) and the finishing time.
    void finishAttempt(qint64 id, Result result, std::optional<qint32> code = std::nullopt);
    // The statement that finishes attempt id; a script run in one transaction sends it itself just
    // before its COMMIT. With onlyStarted, a row that says anything but 'started' is left alone.
    static QString finishStatement(qint64 id, Result result, std::optional<qint32> code = std::nullopt,
                                   bool onlyStarted = false);
    // Finishes attempt id only while it still says 'started': a script whose own transaction
    // committed has set it already.
    void finishStarted(qint64 id, Result result, std::optional<qint32> code = std::nullopt);
    // An 'ok' row for a script that was applied before the history existed; it is not run.
    void recordApplied(const QString& release, const ScriptFile& file);
    // A 'skipped' row for a script the operator chose not to run.
    void recordSkipped(const QString& release, const ScriptFile& file);

    // What the history says of each file, in the order given. All New when not kept.
    QList<ScriptState> lookup(const QList<ScriptFile>& files);
    ScriptState lookup(const ScriptFile& file);

    static QString tableName() { return QStringLiteral("PatchReleaseHistory"); }

private:
    struct Outcome;
    // Runs one batch of the history; false when the server refused it (the history is then off).
    bool run(const QString& batch, Outcome* outcome = nullptr);
    void insertFinished(const QString& release, const ScriptFile& file, Result result);

    DbConnection& m_connection;
    bool m_opened = false;
    QString m_notKept;
    bool m_lineTaken = false;
};
