#pragma once

#include "core/db/patchhistory.h"
#include "core/db/statementimport.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

class DatabaseLock;

// One list of scripts run on one database, in list order, each by its kind
// (PatchFiles::scriptKind): "SQL" through the query tool, ".TS" through the
// statement import, anything else passed over. The release sequence runs its
// script list this way once; the multi-database pass once for each database.
namespace DatabaseScripts {

enum class Action
{
    Query,   // run by the query tool
    Import,  // imported statement by statement
    Skipped, // neither kind: left alone
    NotRun,  // not run: the history or the operator's choice passed it over (a 'skipped' row)
    Recorded // not run: recorded as applied (an 'ok' row)
};

// What to do with one script of a run that keeps a history.
enum class Choice
{
    Run,
    Skip,
    RecordApplied
};
// Run for New, Changed and RolledBack, Skip for Applied and Interrupted.
Choice defaultChoice(PatchHistory::State state);
// "Run", "Skip", "Record as applied".
QString choiceText(Choice choice);

// How a run keeps its history.
struct Plan
{
    PatchHistory* history = nullptr; // null: no history kept (KeepHistory=0): the plain run
    QString release;                 // the Release column: release folder's name, or the script folder's name
    QHash<QString, Choice> choices;  // by script path; a path not in it takes defaultChoice of its state
    QHash<QString, QString>
        digests; // by script path: the SHA-256 (hex) read for the release's plan, not read again
    bool scriptTransaction = false; // each script all-or-nothing, unless its first line opts out
    // The connection that keeps the history and runs the imports, and the database's lock taken on
    // it: a lost connection is opened again once and the lock taken again before the next script.
    DbConnection* connection = nullptr;
    DatabaseLock* lock = nullptr;
};

struct ScriptOutcome
{
    QString path;
    QString kind;
    Action action = Action::Skipped;
    int exitCode = 0;                  // Query: the tool's exit status
    StatementImport::Outcome import;   // Import: what the import did
    PatchHistory::ScriptState history; // what the history said of it before the run (New when none is kept)
    Choice choice = Choice::Run;       // what was done with it
    bool inTransaction = false;        // run all-or-nothing
    bool rolledBack = false;           // failed, and its transaction left nothing
    bool lost = false;                 // not run: the connection was lost and could not be opened again
    bool stopped = false;              // a stop signal ended it part-way

    // Passed over because its last run never finished: the run is not complete without it.
    bool interrupted() const
    {
        return action == Action::NotRun && !lost && history.state == PatchHistory::State::Interrupted &&
               choice == Choice::Skip;
    }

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
    int notRun = 0;               // passed over by the history or the operator's choice
    int recorded = 0;             // recorded as applied without running
    int interrupted = 0; // passed over as interrupted before: not run again (ScriptOutcome::interrupted)
    int lost = 0;        // not run: the connection was lost for good
    QString stoppedIn;   // the script a stop signal ended, if one did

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
    virtual int runQuery(const QString& path, const ScriptTransaction& transaction) = 0;
    // Imports one file on this database; the window reports its failure itself.
    virtual StatementImport::Outcome runImport(const QString& path, const ScriptTransaction& transaction) = 0;
    // A line for the progress list or the run log.
    virtual void log(const QString& line) = 0;
};

// "Script failed [name] (exit code n)", written after a query-tool script that failed.
QString scriptFailedLine(const QString& fileName, int exitCode);
// "The connection to the database was lost: MESSAGE", when opening it again failed.
QString connectionLostLine(const QString& message);
// "Not run [name]: the connection to the database was lost".
QString notRunLostLine(const QString& fileName);

// One script as a run with a history would take it: what the history says of
// it and the choice it gets unless the operator picks another.
struct PlannedScript
{
    QString path;
    QString kind;                    // PatchFiles::scriptKind
    bool hasHistory = false;         // a query-tool script or an import whose bytes could be read
    PatchHistory::ScriptFile file;   // its name and SHA-256 (when hasHistory)
    PatchHistory::ScriptState state; // New when no history is kept
    Choice choice = Choice::Run;     // defaultChoice(state), or the plan's choice for it
};

// Each of paths, in order, looked up in plan.history (one query for the whole list); every script
// reads as New with the choice Run when no history is kept. A history the server refuses turns itself
// off (PatchHistory::takeNotKeptLine); a lost connection throws AppError.
QList<PlannedScript> planScripts(const QStringList& paths, const Plan& plan);

// The progress line for a script the history or a choice affects, empty for a new script that runs:
// "Already applied [name]", "Not run [name]: interrupted on DATE", "Skipped [name]",
// "Recorded as applied [name]", "Running again [name]: changed since applied on DATE".
QString choiceLine(const QString& fileName, const PatchHistory::ScriptState& state, Choice choice);

// Runs paths in order, adding each script to outcome as it is done. A failing
// script is counted and the list goes on; an AppError from runQuery ends the
// list and is passed on, outcome then holding the scripts before it.
//
// With plan.history set, each script is looked up first; Skip writes a 'skipped' row (none for a
// script already applied) and its line and is not run; RecordApplied writes an 'ok' row without
// running; Run writes 'started', runs, then 'ok'/'failed' (all-or-nothing: 'rolledback') with the
// exit code or error number. A history the server refuses gives its one line ("No history kept:
// ...") and the rest runs as the plain run. A lost plan.connection is opened again once (and
// plan.lock taken again) before the history or the next script goes on; when that fails, the rest
// is not run (ScriptOutcome::lost) and the call returns. A stop signal ends the list between
// scripts or in the one running (recorded 'stopped'), with AppError UserAbort.
void run(const QStringList& paths, Steps& steps, Outcome& outcome, const Plan& plan = {});

} // namespace DatabaseScripts
