#pragma once

#include "core/common/jobreport.h"
#include "core/db/databasescripts.h"
#include "core/db/patchhistory.h"
#include "core/db/statementimport.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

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
    QStringList names;                // the script names taken for it, in order
    DatabaseScripts::Outcome scripts; // the scripts run on it
    bool locked = false;              // opened, but another update held it: nothing was run there
};

struct Tally
{
    int unopenedDatabases = 0;
    int failedScripts = 0;      // query-tool scripts with a non-zero status and failed imports
    int lockedDatabases = 0;    // another update was running on them
    int lostScripts = 0;        // not run: their database's connection was lost for good
    int interruptedScripts = 0; // interrupted before and not run again
};

// A whole pass: every database reached, in order, and the counts.
struct Pass
{
    QList<DatabaseRun> databases;
    Tally tally;
};

// "Patching Completed.", with a second line counting what went wrong.
QString completionMessage(const Tally& tally);

// What the pass reports (its log lines are progress lines) and what it needs of its front end.
class Steps : public JobReport
{
public:
    // Opens the window's own connection on database; false when it cannot.
    virtual bool openData(const QString& database) = 0;
    // The connection openData opened, which also keeps that database's history; null when none is open.
    virtual DbConnection* data() { return nullptr; }
    virtual void closeData() = 0;
    // The selected script names, in list order, read once for each database.
    virtual QStringList selectedScripts() = 0;
    virtual QString scriptFolder() = 0;
    // The query tool's exit status; throws AppError when it cannot be run. path is the script as
    // the operator knows it (the run log's header), readPath the pass's checked copy the tool reads.
    virtual int runSql(const QString& database, const QString& path, const QString& readPath,
                       const ScriptTransaction& transaction) = 0;
    // Imports one file on the open database; the window reports a failure itself. readPath is the
    // pass's checked copy of path, which the import reads.
    virtual StatementImport::Outcome importFile(const QString& path, const QString& readPath,
                                                const ScriptTransaction& transaction) = 0;
    // The pass ends at an AppError it throws; nothing is reported through error() by default.
    void error(const QString& routine, const AppError& error) override
    {
        Q_UNUSED(routine);
        Q_UNUSED(error);
    }
};

struct Options
{
    QString appFolder;       // the folder whose update lock the pass holds; empty: the application folder
    bool keepHistory = true; // false: no history read or written, every script runs
    bool scriptTransaction = false; // each script all-or-nothing, unless its first line opts out
    QString release;                // the history's Release column; empty: the script folder's name
    // Per database, the only scripts to run (a rerun of failed cells); a database not in
    // it takes the selection.
    QHash<QString, QStringList> only;
    // Per database, the operator's choice for a script (by name); a script not in it takes
    // the default of what its history says.
    QHash<QString, QHash<QString, DatabaseScripts::Choice>> choices;
};

// The Release of a run from folder: the folder's own name.
QString releaseName(const QString& folder);

// Takes the update lock of the application folder (AppError UpdateBusy when
// another update holds it, before anything is done), then walks databases in
// order. Each script is read once, the first time a database takes it, into a
// copy of the pass's own: every database runs those same bytes, and the
// history records their digest. Each selected script is logged, then goes by its
// kind: "SQL" to the query tool, ".TS" to the import, anything else is only
// logged. A database that cannot be opened is logged and skipped; a failing
// script is logged and the pass goes on. An AppError from runSql ends the
// pass, with the database's connection closed first; pass then holds what
// was done before it.
// With history kept, each database's scripts are looked up in its own history first:
// those applied (or interrupted) are not run again.
void run(const QStringList& databases, Steps& steps, Pass& pass, const Options& options = {});
Tally run(const QStringList& databases, Steps& steps, const Options& options = {});

// ---- the grid of databases by scripts ----

enum class CellResult
{
    None,         // not reached by a run (yet)
    Ok,           // ran and succeeded
    Failed,       // ran and failed: code is the tool's exit status or the error's number
    Skipped,      // not run: applied or interrupted before, or neither kind of script
    Recorded,     // recorded as applied without running
    CouldNotOpen, // its database could not be opened
    Locked,       // another update was running on its database
    Lost,         // not run: the database's connection was lost
    Interrupted,  // not run: its last run never finished
};

struct Cell
{
    PatchHistory::ScriptState history;             // what the history said before the run
    std::optional<DatabaseScripts::Choice> choice; // the operator's; none: the default of its state
    CellResult result = CellResult::None;
    int code = 0;
};

// What the run does with a cell: the operator's choice, else the default of its state.
DatabaseScripts::Choice choiceOf(const Cell& cell);

// The ticked databases (rows) by the selected scripts (columns).
struct Grid
{
    QStringList databases;
    QStringList scripts;
    QList<QList<Cell>> cells; // [database][script]
    QList<bool> unopened;     // per database: the look at its history could not open it
    bool historyKept = true;  // false: KeepHistory is off, every cell new and no choice to make
    bool ran = false;         // a run has filled in results

    Grid() = default;
    Grid(const QStringList& databases, const QStringList& scripts);
    Cell& at(qsizetype database, qsizetype script) { return cells[database][script]; }
    const Cell& at(qsizetype database, qsizetype script) const { return cells[database][script]; }
};

// What a cell shows: before a run "new", "applied", "changed", "interrupted", "rolled back" (or "could not
// open"), followed by ", run", ", skip" or ", record as applied" where the operator chose
// other than the default; after it "ok", "failed (code)", "skipped", "recorded", "could not
// open" or "not run".
QString cellText(const Grid& grid, qsizetype database, qsizetype script);
// The longer words of the history behind a cell: "already applied on DATE" and the like.
QString cellDetail(const Grid& grid, qsizetype database, qsizetype script);

// Reads each database's history for the grid's scripts (in folder), one database after the
// other. Nothing is written: a database without the history table has every script new.
// A database that cannot be opened is marked so. Throws AppError when a script cannot be read
// or the connection is lost.
void preview(Grid& grid, Steps& steps, const QString& folder);

// Enters the results of a pass into the grid; cells the pass did not take keep theirs.
void record(Grid& grid, const Pass& pass);

// The operator's choices of the grid, for Options::choices.
QHash<QString, QHash<QString, DatabaseScripts::Choice>> choicesOf(const Grid& grid);

// The failed cells: per database (in grid order) its failed scripts (in grid order).
QStringList failedDatabases(const Grid& grid);
QHash<QString, QStringList> failedCells(const Grid& grid);

// One CSV field (RFC 4180): quoted when it holds a comma, a quote or a line break, quotes
// doubled. A field that begins with = + - or @ gets a leading ' first, so a spreadsheet
// shows it instead of computing it.
QString csvField(const QString& text);
// The grid as CSV: a header line "Database" and the script names, then a line per database,
// each line ended by CR LF.
QString gridCsv(const Grid& grid);

} // namespace ScriptPass
