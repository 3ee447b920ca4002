#pragma once

#include "patch/databasescripts.h"
#include "patch/statementimport.h"

#include <QList>
#include <QString>
#include <QStringList>

// One run of the multi-database script update: every selected script applied
// to every ticked database, one database after the other, each database's
// scripts run as one list (DatabaseScripts). The window supplies the steps
// that touch the database, the query tool and the log.
namespace ScriptPass {

// The catalogue query for the instance's online user databases.
QString userDatabasesQuery();

// Full path of a script of folder; a root folder gives no doubled separator.
QString scriptPath(const QString& folder, const QString& fileName);

// Log lines.
QString openDatabaseLine(const QString& database);
QString failOpenLine(const QString& database);
QString updatingLine(const QString& fileName);

// What became of one database of the pass.
struct DatabaseRun
{
    QString database;
    bool opened = false;
    DatabaseScripts::Outcome scripts; // the scripts run on it
};

struct Tally
{
    int unopenedDatabases = 0;
    int failedScripts = 0; // query-tool scripts with a non-zero status and failed imports
};

// A whole pass: every database reached, in order, and the counts.
struct Pass
{
    QList<DatabaseRun> databases;
    Tally tally;
};

// "Patching Completed.", with a second line counting what went wrong.
QString completionMessage(const Tally& tally);

class Steps
{
public:
    virtual ~Steps() = default;
    // Opens the window's own connection on database; false when it cannot.
    virtual bool openData(const QString& database) = 0;
    virtual void closeData() = 0;
    // The selected script names, in list order, read once for each database.
    virtual QStringList selectedScripts() = 0;
    virtual QString scriptFolder() = 0;
    // The query tool's exit status; throws AppError when it cannot be run.
    virtual int runSql(const QString& database, const QString& path) = 0;
    // Imports one file on the open database; the window reports a failure itself.
    virtual StatementImport::Outcome importFile(const QString& path) = 0;
    virtual void log(const QString& line) = 0;
};

// Walks databases in order. Each selected script is logged, then goes by its
// kind: "SQL" to the query tool, ".TS" to the import, anything else is only
// logged. A database that cannot be opened is logged and skipped; a failing
// script is logged and the pass goes on. An AppError from runSql ends the
// pass, with the database's connection closed first; pass then holds what
// was done before it.
void run(const QStringList& databases, Steps& steps, Pass& pass);
Tally run(const QStringList& databases, Steps& steps);

} // namespace ScriptPass
