#pragma once

#include "core/db/scripttransaction.h"
#include "platform/apperror.h"

#include <QString>

#include <functional>
#include <optional>

class DbConnection;

// The import of one ".ts" file: its bracketed statements (StatementReader)
// executed one by one, in file order, on a connection. Both SQL windows and
// the command line import through this loop; each keeps its own checks and
// captions around it.
namespace StatementImport {

// A long import hands control to its caller's tick at most this often.
constexpr qint64 kTickIntervalMs = 40;

// Called with the statement about to be executed, at most every kTickIntervalMs.
using Tick = std::function<void(const QString& statement)>;

struct Outcome
{
    bool refused = false;    // the caller's own check turned the import down; nothing was read
    bool found = false;      // a file was at the path; a missing file is passed over without a word
    int executed = 0;        // statements the server accepted
    QString failedStatement; // the statement refused by the server (or by no connection); empty when reading
                             // failed
    std::optional<AppError> error; // why the import stopped; its message names the import file
    bool rolledBack = false;       // in a transaction that was rolled back: nothing of it stayed

    bool ok() const { return !error.has_value(); }
};

// Reads path and executes each statement on connection; null stands for no
// connection yet, which fails at the first statement as a closed connection
// does. Never throws: a failure (unreadable file, a statement the server
// rejects, a lost connection, a last statement without its ">") ends the
// import and is in Outcome::error. Statements executed before it stay
// executed; the file is closed on every way out. A failure names shownPath
// when given (the script as the operator knows it, for a checked copy).
// With transaction.enabled the statements run in one transaction on the connection: a failure
// rolls it back (rolledBack: none of them stayed), success sets transaction.historyRow to 'ok'
// and commits.
Outcome run(const QString& path, DbConnection* connection, const Tick& tick = {},
            const QString& shownPath = {}, const ScriptTransaction& transaction = {});

// error with the import file named in its message, when it does not name it already.
AppError namingFile(const AppError& error, const QString& path);

} // namespace StatementImport
