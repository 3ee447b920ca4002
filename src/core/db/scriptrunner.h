#pragma once

#include "core/db/scripttransaction.h"

#include <QDateTime>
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
// How one script runs, beyond the five values of its command line.
struct RunOptions
{
    // The file the tool reads (the run's checked copy), when it is not the
    // script path shown in the run log and the lists.
    QString runPath;
    // Called between short polls while the tool runs, so a window can handle its events.
    std::function<void()> waiting;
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
