#pragma once

#include "core/db/scripttransaction.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>

// Runs one SQL script through the query tool OSQL: the command line goes into
// the batch file "\TmExe.bat" (one POSIX shell line, every value in single
// quotes), /bin/sh runs it with PATH as inherited, and the password reaches
// the tool only through OSQLPASSWORD in its environment. The tool of the
// application folder runs by its full path; only when that folder holds none
// is "OSQL" looked up on PATH.
//
// Returns the tool's exit status as the shell reports it (127: tool not found;
// 128 + n: ended by signal n). The tool's output (stdout and stderr) goes to
// the day's run log, under a header naming the script, the database and the
// time (control characters and backslashes of those values written as C
// escapes, so a value cannot forge a line). The calling window keeps handling
// its events while the tool runs (RunOptions::waiting).
//
// Throws AppError when the batch file cannot be replaced or written, the run
// log cannot be written, the shell cannot be started, a value holds a NUL
// character, or a run is already under way. The batch file never outlives
// the call.
namespace ScriptRunner {

// One error the server raised, as the query tool prints it: a line
// "Msg N, Level L, State S[, Line n ...]" and the message on the next line.
struct ServerMessage
{
    qint32 number = 0;
    int level = 0;
    int state = 0;
    int line = 0; // the batch's line, 0 when the tool gave none
    QString text;
};

// The first server errors of one run, picked from the tool's output as it
// streams in, so the database's reason travels with the outcome and not only
// in the run log. Bounded: at most kKept messages, each line cut at kLineLimit
// bytes, whatever the tool prints.
class ServerMessages
{
public:
    static constexpr int kKept = 5;
    static constexpr int kLineLimit = 2048;

    // A chunk of the tool's output, cut anywhere.
    void feed(const QByteArray& output);
    // The tool has ended: a last line without its line end still counts.
    void finish();
    void clear();
    const QList<ServerMessage>& messages() const { return m_kept; }

private:
    void takeLine(const QByteArray& line);

    QByteArray m_partial;
    bool m_cut = false; // the current line passed kLineLimit: the rest of it is dropped
    bool m_headerSeen = false;
    ServerMessage m_pending;
    QList<ServerMessage> m_kept;
};

// How one script runs, beyond the five values of its command line.
struct RunOptions
{
    // The file the tool reads (the run's checked copy), when it is not the
    // script path shown in the run log and the lists.
    QString runPath;
    // Called between short polls while the tool runs, so a window can handle its events.
    std::function<void()> waiting;
    // When set, cleared and then given the run's first server errors.
    ServerMessages* messages = nullptr;
    // With transaction.enabled the tool runs the script in one transaction (-X) and sets the
    // history row to 'ok' just before its COMMIT (-H id); exit status 5 then says it failed and
    // left nothing.
    ScriptTransaction transaction;
};
} // namespace ScriptRunner

int RunBatchCommand(const QString& login, const QString& password, const QString& instance,
                    const QString& database, const QString& scriptPath,
                    const ScriptRunner::RunOptions& options = {});

namespace ScriptRunner {

// The batch file "\TmExe.bat" of the application folder.
QString batchFilePath();

// The day's run log "\LOG\Run_ddmmyyyy.Log", beside the daily error log.
QString runLogPath(const QDateTime& when = QDateTime::currentDateTime());

// value in POSIX shell single quotes, each ' written '\''.
QString shellQuote(const QString& value);

// The batch file's line (without line end); the password is not part of it.
// It starts with the quoted full path of the application folder's OSQL, or
// with "OSQL" when the folder holds none.
QString batchLine(const QString& login, const QString& instance, const QString& database,
                  const QString& scriptPath, const ScriptTransaction& transaction = {});

// Whether a run is under way (events are handled during the wait).
bool isRunning();

} // namespace ScriptRunner
