#include "core/db/statementimport.h"

#include "core/db/patchhistory.h"
#include "core/db/statementreader.h"
#include "platform/dbclient.h"
#include "platform/stopsignals.h"
#include "platform/textfile.h"

#include <QElapsedTimer>
#include <QFileInfo>

namespace StatementImport {

namespace {

// The connection of the last connect may not exist yet; it fails as a closed one would.
AppError notConnected()
{
    return AppError(3704,
                    QStringLiteral("Operation is not allowed when the object is closed: not connected"));
}

} // namespace

AppError namingFile(const AppError& error, const QString& path)
{
    // An import writes no progress line of its own: the report says which file stopped.
    if (error.message().contains(path))
        return error;
    return AppError(error.number(), error.message() + QStringLiteral("\nImport file: ") + path,
                    error.source());
}

Outcome run(const QString& path, DbConnection* connection, const Tick& tick, const QString& shownPath,
            const ScriptTransaction& transaction)
{
    Outcome outcome;
    if (!QFileInfo(path).isFile())
        return outcome;
    outcome.found = true;
    StatementReader reader;
    QString statement;
    bool inTransaction = false; // BEGIN went out and COMMIT did not yet
    try {
        reader.open(path);
        if (transaction.enabled && connection) {
            connection->execute(QStringLiteral("BEGIN TRANSACTION"));
            inTransaction = true;
        }
        QElapsedTimer sinceTick;
        sinceTick.start();
        while (reader.next(statement)) {
            if (tick && sinceTick.elapsed() >= kTickIntervalMs) {
                tick(statement);
                sinceTick.restart();
            }
            StopSignals::throwIfRequested(); // between two statements: the one before went through whole
            if (!connection) {
                outcome.failedStatement = statement;
                throw notConnected();
            }
            try {
                connection->execute(statement);
            } catch (const AppError&) {
                outcome.failedStatement = statement;
                throw;
            }
            ++outcome.executed;
        }
        reader.close();
        if (reader.unfinished())
            throw reader.unfinishedError();
        // A file meant as an import that yields nothing (a tab before each "<", say) would
        // otherwise pass as done.
        if (outcome.executed == 0 && TextFile::readAll(path).contains(u'<'))
            throw AppError(
                AppError::NoStatement,
                QStringLiteral("No statement could be read although the file holds a \"<\": a statement "
                               "begins a line with \"<\" (blanks before it, no tab) and ends a line with "
                               "\">\""));
        if (inTransaction) {
            if (transaction.historyRow)
                connection->execute(
                    PatchHistory::finishStatement(*transaction.historyRow, PatchHistory::Result::Ok));
            inTransaction = false; // a COMMIT that loses its connection may or may not have gone through
            connection->execute(QStringLiteral("COMMIT TRANSACTION"));
        }
    } catch (const AppError& e) {
        reader.close();
        outcome.error = namingFile(e, shownPath.isEmpty() ? path : shownPath);
        if (inTransaction) {
            try {
                if (connection->isOpen())
                    connection->execute(QStringLiteral("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"));
                // A lost connection: the server rolled back what the session left open.
                outcome.rolledBack = true;
            } catch (const AppError&) {
                // The ROLLBACK itself failed: the server rolls back when the session ends, which is
                // not known yet; the history row stays 'started' and reads as interrupted.
            }
        }
    }
    return outcome;
}

} // namespace StatementImport
