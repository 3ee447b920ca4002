#pragma once

#include "patch/statementimport.h"

#include <QList>
#include <QString>
#include <QStringList>

// One list of scripts run on one database, in list order, each by its kind
// (PatchFiles::scriptKind): "SQL" through the query tool, ".TS" through the
// statement import, anything else passed over. The release sequence runs its
// script list this way once; the multi-database pass once for each database.
namespace DatabaseScripts {

enum class Action
{
    Query,  // run by the query tool
    Import, // imported statement by statement
    Skipped // neither kind: left alone
};

struct ScriptOutcome
{
    QString path;
    QString kind;
    Action action = Action::Skipped;
    int exitCode = 0;                // Query: the tool's exit status
    StatementImport::Outcome import; // Import: what the import did

    bool failed() const
    {
        return (action == Action::Query && exitCode != 0) || (action == Action::Import && !import.ok());
    }
};

struct Outcome
{
    QList<ScriptOutcome> scripts; // every script reached, in list order
    int failedQueries = 0;        // query-tool scripts with a non-zero exit status
    int failedImports = 0;        // imports that stopped at a failure

    int failed() const { return failedQueries + failedImports; }
};

class Steps
{
public:
    virtual ~Steps() = default;
    // Before each script, whatever its kind; a window writes its progress line here.
    virtual void starting(const QString& path, const QString& kind)
    {
        Q_UNUSED(path);
        Q_UNUSED(kind);
    }
    // Runs one script through the query tool on this database: its exit status.
    // Throws AppError when the tool cannot be run.
    virtual int runQuery(const QString& path) = 0;
    // Imports one file on this database; the window reports its failure itself.
    virtual StatementImport::Outcome runImport(const QString& path) = 0;
    // A line for the progress list or the run log.
    virtual void log(const QString& line) = 0;
};

// "Script failed [name] (exit code n)", written after a query-tool script that failed.
QString scriptFailedLine(const QString& fileName, int exitCode);

// Runs paths in order, adding each script to outcome as it is done. A failing
// script is counted and the list goes on; an AppError from runQuery ends the
// list and is passed on, outcome then holding the scripts before it.
void run(const QStringList& paths, Steps& steps, Outcome& outcome);

} // namespace DatabaseScripts
