/*
 * Applies a list of script files to a list of databases, one database after the other, and turns
 * the outcome into log lines, a closing message, a grid and CSV text. For a database, run opens
 * the connection through Steps, and runDatabase takes that database's lock, copies the scripts,
 * builds a plan and hands it to DatabaseScripts::run; the counts then go into the caller's Pass.
 * One CheckedScripts object is shared by the databases of a pass, so a script copied for the first
 * is reused for the next. Around a run, preview fills a Grid from the histories, choicesOf and
 * failedCells give the hashes that Options takes, and record enters the finished Pass into the
 * same Grid.
 */
#include "multidb/scriptpass.h"

#include "core/common/appvalues.h"
#include "core/db/databaselock.h"
#include "core/db/privatescripts.h"
#include "core/db/scriptrunner.h"
#include "platform/apperror.h"
#include "platform/dbclient.h"
#include "platform/digest.h"
#include "platform/fileops.h"
#include "platform/stopsignals.h"
#include "platform/updatelock.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <optional>

namespace ScriptPass {

namespace {

// The number, a blank and the wording that fits it: 1 gives "1 script failed.", 3 gives "3 scripts
// failed.". The callers ask only for counts above zero.
QString counted(int n, const char* one, const char* many)
{
    return QString::number(n) + u' ' + QLatin1String(n == 1 ? one : many);
}

// The scripts of a pass, each read once into the pass's own copy.
class CheckedScripts
{
public:
    explicit CheckedScripts(const QString& appFolder) : m_copies(appFolder) {}

    // Reads each regular script of paths not read yet; one that cannot be read is left to its
    // own step, which reports the fault.
    void take(const QStringList& paths)
    {
        for (const QString& path : paths) {
            // A path already taken is not read again, so a file changed on disk between two
            // databases does not change what the second one runs.
            if (m_taken.contains(path) || !FileOps::isRegularFile(path))
                continue;
            try {
                // The raw digest goes to the copy, its hex text is kept for the history; both come
                // from this one reading of the digest.
                const QByteArray sha = Digest::digestFile(path).sha256;
                m_taken.insert(path, {m_copies.copy(path, sha), QString::fromLatin1(sha.toHex())});
            } catch (const AppError&) {
                // Nothing is entered for this path, so readPath falls back to the path itself, and
                // the next database that takes the script tries the copy again.
                continue;
            }
        }
    }
    // The copy a step reads: the pass's own, or the path itself when it could not be read.
    QString readPath(const QString& path) const
    {
        // A path not in the hash yields a default pair, whose copy is empty; that is how an
        // untaken script is recognised.
        const QString copy = m_taken.value(path).first;
        return copy.isEmpty() ? path : copy;
    }
    QHash<QString, QString> digests() const
    {
        // Holds every script taken so far in the pass, which can include some that the current
        // database does not run. A script that could not be read has no entry.
        QHash<QString, QString> out;
        for (auto it = m_taken.cbegin(); it != m_taken.cend(); ++it)
            out.insert(it.key(), it.value().second);
        return out;
    }

private:
    PrivateScripts m_copies;
    QHash<QString, std::pair<QString, QString>> m_taken; // path -> (copy, hex SHA-256)
};

// One database's scripts: every script gets its log line, whatever its kind.
class DatabaseSteps : public DatabaseScripts::Steps
{
public:
    // The steps and the checked scripts are held by reference and must outlive this object;
    // runDatabase makes it on its stack for a single DatabaseScripts::run.
    DatabaseSteps(ScriptPass::Steps& steps, const QString& database, const CheckedScripts& checked)
        : m_steps(steps), m_database(database), m_checked(checked)
    {
    }

    void starting(const QString& path, const QString& kind) override
    {
        Q_UNUSED(kind);
        // Logs the part after the last '/'. Without a slash lastIndexOf gives -1, so mid starts at
        // 0 and keeps the whole text.
        m_steps.progress(updatingLine(path.mid(path.lastIndexOf(u'/') + 1)));
    }
    int runQuery(const QString& path, const ScriptTransaction& transaction) override
    {
        // The database name is added here because the caller passes none. An import goes without
        // it, since it works on the connection already open.
        return m_steps.runSql(m_database, path, m_checked.readPath(path), transaction);
    }
    StatementImport::Outcome runImport(const QString& path, const ScriptTransaction& transaction) override
    {
        return m_steps.importFile(path, m_checked.readPath(path), transaction);
    }
    void log(const QString& line) override { m_steps.progress(line); }

private:
    ScriptPass::Steps& m_steps;
    QString m_database;
    const CheckedScripts& m_checked;
};

} // namespace

QString userDatabasesQuery()
{
    // State 0 is ONLINE in sys.databases, so offline or restoring databases are left out. The four
    // excluded names are SQL Server's system databases.
    return QStringLiteral("SELECT name from sys.databases where ") +
           QStringLiteral(
               "State=0 and (name <> 'master' and name <> 'tempdb' and name <> 'model' and name <> "
               "'msdb') order by name");
}

QString scriptPath(const QString& folder, const QString& fileName)
{
    // "C:/" with "a.sql" gives "C:/a.sql"; "C:/patch" gives "C:/patch/a.sql". The plan's choices
    // are keyed by this same result, so both must be built here.
    return folder.endsWith(u'/') ? folder + fileName : folder + u'/' + fileName;
}

QString openDatabaseLine(const QString& database)
{
    return QStringLiteral("Open Database : ") + database;
}

QString failOpenLine(const QString& database)
{
    return QStringLiteral("Fail to Open Database : ") + database;
}

QString updatingLine(const QString& fileName)
{
    return QStringLiteral("Updating Script File..[") + fileName + u']';
}

QString completionMessage(const Tally& tally)
{
    // The problems share one second line, in the order tested. One unopened database and two
    // failed scripts give "Patching Completed.", then "1 database could not be opened. 2 scripts
    // failed."
    QString text = QStringLiteral("Patching Completed.");
    QStringList problems;
    if (tally.unopenedDatabases > 0)
        problems << counted(tally.unopenedDatabases, "database could not be opened.",
                            "databases could not be opened.");
    if (tally.lockedDatabases > 0)
        problems << counted(tally.lockedDatabases, "database was in use by another update.",
                            "databases were in use by another update.");
    if (tally.failedScripts > 0)
        problems << counted(tally.failedScripts, "script failed.", "scripts failed.");
    if (tally.lostScripts > 0)
        problems << counted(tally.lostScripts, "script was not run: the connection to its database was lost.",
                            "scripts were not run: the connection to their database was lost.");
    if (tally.interruptedScripts > 0)
        problems << counted(tally.interruptedScripts,
                            "script was interrupted before and not run again: check the database, then "
                            "choose Run for it in the grid.",
                            "scripts were interrupted before and not run again: check the database, then "
                            "choose Run for them in the grid.");
    if (!problems.isEmpty())
        text += u'\n' + problems.join(u' ');
    return text;
}

// "/srv/patch" and "/srv/patch/" both give "patch". For "/" nothing is left after chopping, so the
// folder text itself is returned and the release is not blank.
QString releaseName(const QString& folder)
{
    QString name = QFileInfo(folder).fileName();
    if (name.isEmpty()) // a root folder, or one given with a trailing separator
        name = QFileInfo(QString(folder).chopped(folder.endsWith(u'/') ? 1 : 0)).fileName();
    return name.isEmpty() ? folder : name;
}

namespace {

// One opened database's scripts, under its lock; the lock is given up before the connection closes.
void runDatabase(DatabaseRun& current, Steps& steps, const Options& options, Tally& tally,
                 CheckedScripts& checked)
{
    const QString& database = current.database;
    // Declared before the history and the plan, so it is destroyed after them, on a return as on
    // an exception. The caller closes the connection only after that. With no connection from
    // data() the scripts run without this lock.
    std::optional<DatabaseLock> lock;
    if (DbConnection* data = steps.data()) {
        lock.emplace(*data, database);
        // A refused lock is a result, not an error: the database stays marked as opened, its names
        // stay empty, and the pass goes on with the next one.
        if (!lock->held()) {
            steps.progress(lock->refusal());
            current.locked = true;
            ++tally.lockedDatabases;
            return;
        }
    }
    const QString folder = steps.scriptFolder();
    // An entry in options.only counts even when its list is empty: that database then runs
    // nothing, while one without an entry takes the selection.
    current.names = options.only.contains(database) ? options.only.value(database) : steps.selectedScripts();
    QStringList paths;
    for (const QString& file : current.names)
        paths.append(scriptPath(folder, file));
    // Must come before checked.digests() below, or the plan would lack the digests of scripts
    // first taken for this database.
    checked.take(paths);
    DatabaseSteps databaseSteps(steps, database, checked);
    // Each database keeps its own history, over the connection its imports use.
    std::optional<PatchHistory> history;
    DatabaseScripts::Plan plan;
    plan.digests = checked.digests();
    plan.scriptTransaction = options.scriptTransaction;
    // The plan holds plain pointers to the lock, the history and the connection, so these must
    // stay alive until DatabaseScripts::run returns.
    plan.lock = lock ? &*lock : nullptr;
    // Without history the plan gets no connection, release or choices, so the operator's choices
    // have no effect then.
    if (options.keepHistory && steps.data()) {
        plan.connection = steps.data();
        history.emplace(*steps.data());
        plan.history = &*history;
        plan.release = options.release.isEmpty() ? releaseName(folder) : options.release;
        const QHash<QString, DatabaseScripts::Choice> chosen = options.choices.value(database);
        // Choices arrive by script name, but the plan looks them up by full path, so the key is
        // built exactly as the entries of paths were.
        for (auto it = chosen.cbegin(); it != chosen.cend(); ++it)
            plan.choices.insert(scriptPath(folder, it.key()), it.value());
    }
    // Writes straight into current.scripts, so whatever was entered before an exception can still
    // be counted in the catch blocks of run.
    DatabaseScripts::run(paths, databaseSteps, current.scripts, plan);
}

} // namespace

void run(const QStringList& databases, Steps& steps, Pass& pass, const Options& options)
{
    // One update of the application folder at a time, whoever starts it.
    const QString appFolder = options.appFolder.isEmpty() ? app().appFolder : options.appFolder;
    const UpdateLock lock(appFolder);
    // Has to precede the clean-up below, which could otherwise delete the batch file or script
    // copies that another running update is still using. The lock is held until this function
    // ends.
    lock.require();
    // What an earlier run left behind: its batch file, its copies of scripts.
    const QString batch = ScriptRunner::batchFilePath();
    if (QFile::exists(batch) && !FileOps::isReadOnly(batch))
        QFile::remove(batch);
    PrivateScripts::removeLeftovers(appFolder);
    // Made after the leftovers are removed, so that the clean-up cannot take this pass's copies,
    // and outside the loop so that the databases share them.
    CheckedScripts checked(appFolder);
    Tally& tally = pass.tally;
    for (const QString& database : databases) {
        // Asked between databases, when the previous connection is already closed, so a stop here
        // needs no closeData.
        StopSignals::throwIfRequested();
        // Entered before the opening is tried, so a database that cannot be opened also appears in
        // the pass. The reference taken next stays valid because nothing is appended until the
        // next round.
        pass.databases.append({database, false, {}, {}, false});
        DatabaseRun& current = pass.databases.last();
        if (!steps.openData(database)) {
            steps.progress(failOpenLine(database));
            ++tally.unopenedDatabases;
            continue;
        }
        current.opened = true;
        steps.progress(openDatabaseLine(database));
        try {
            runDatabase(current, steps, options, tally, checked);
        } catch (const AppError& e) {
            // The exception skips the counting after the try block, so the failures up to this
            // point are added here.
            tally.failedScripts += current.scripts.failed();
            // An abort by the user, or an error while the connection is still open, ends the whole
            // pass. An error with the connection gone costs only this database.
            if (e.number() == AppError::UserAbort || (steps.data() && steps.data()->isOpen())) {
                steps.closeData();
                throw;
            }
            // The connection went before its first script: that database is not reached, the pass goes on.
            steps.progress(DatabaseScripts::connectionLostLine(e.message()));
            // Taken back although the opening succeeded, so that record treats the database like
            // one that never opened.
            current.opened = false;
            ++tally.unopenedDatabases;
            steps.closeData();
            continue;
        } catch (...) {
            // Exceptions other than AppError end the pass too, after the same counting and
            // closing.
            tally.failedScripts += current.scripts.failed();
            steps.closeData();
            throw;
        }
        tally.failedScripts += current.scripts.failed();
        tally.lostScripts += current.scripts.lost;
        tally.interruptedScripts += current.scripts.interrupted;
        // A database whose lock was refused also arrives here, so its connection is closed like
        // that of one whose scripts ran.
        steps.closeData();
    }
}

Tally run(const QStringList& databases, Steps& steps, const Options& options)
{
    // This Pass is local, so an exception loses the partial results. A caller that needs them
    // after a failure passes its own Pass to the other overload.
    Pass pass;
    run(databases, steps, pass, options);
    return pass.tally;
}

// Two databases and three scripts give two rows of three cells, all without a result. at() does
// not check its indexes, so changing databases or scripts later means resizing cells and unopened
// as well.
Grid::Grid(const QStringList& databaseNames, const QStringList& scriptNames)
    : databases(databaseNames), scripts(scriptNames),
      cells(databaseNames.size(), QList<Cell>(scriptNames.size())), unopened(databaseNames.size(), false)
{
}

QString cellText(const Grid& grid, qsizetype database, qsizetype script)
{
    const Cell& cell = grid.at(database, script);
    // A result entered by a run comes before anything the history says; the code below the switch
    // is reached only for a cell without one.
    switch (cell.result) {
    case CellResult::Ok:
        return QStringLiteral("ok");
    case CellResult::Failed:
        return QStringLiteral("failed (%1)").arg(cell.code);
    case CellResult::Skipped:
        return QStringLiteral("skipped");
    case CellResult::Recorded:
        return QStringLiteral("recorded");
    case CellResult::CouldNotOpen:
        return QStringLiteral("could not open");
    case CellResult::Locked:
        return QStringLiteral("locked");
    case CellResult::Lost:
        return QStringLiteral("not run");
    case CellResult::Interrupted:
        return QStringLiteral("interrupted");
    case CellResult::None:
        break;
    }
    // After a run, a cell without a result was not taken by it, and its old history state is no
    // longer shown.
    if (grid.ran)
        return QStringLiteral("not run");
    if (grid.unopened.value(database))
        return QStringLiteral("could not open");
    QString text = QStringLiteral("new");
    switch (cell.history.state) {
    case PatchHistory::State::New:
        break;
    case PatchHistory::State::Applied:
        text = QStringLiteral("applied");
        break;
    case PatchHistory::State::Interrupted:
        text = QStringLiteral("interrupted");
        break;
    case PatchHistory::State::Changed:
        text = QStringLiteral("changed");
        break;
    case PatchHistory::State::RolledBack:
        text = QStringLiteral("rolled back");
        break;
    }
    // A choice equal to the default adds nothing, so picking the default by hand looks the same as
    // not picking. An applied script set to run reads "applied, run".
    if (cell.choice && *cell.choice != DatabaseScripts::defaultChoice(cell.history.state))
        text += QStringLiteral(", ") + DatabaseScripts::choiceText(*cell.choice).toLower();
    return text;
}

DatabaseScripts::Choice choiceOf(const Cell& cell)
{
    return cell.choice.value_or(DatabaseScripts::defaultChoice(cell.history.state));
}

QHash<QString, QHash<QString, DatabaseScripts::Choice>> choicesOf(const Grid& grid)
{
    QHash<QString, QHash<QString, DatabaseScripts::Choice>> out;
    for (qsizetype row = 0; row < grid.databases.size(); ++row) {
        for (qsizetype column = 0; column < grid.scripts.size(); ++column) {
            // Only explicit choices are copied, and a database without one gets no entry;
            // runDatabase then finds an empty hash and leaves the defaults in force.
            if (const std::optional<DatabaseScripts::Choice>& choice = grid.at(row, column).choice)
                out[grid.databases[row]].insert(grid.scripts[column], *choice);
        }
    }
    return out;
}

QString cellDetail(const Grid& grid, qsizetype database, qsizetype script)
{
    // The failed look matters only before a run; afterwards the text comes from the cell's history
    // even for such a database.
    if (grid.unopened.value(database) && !grid.ran)
        return QStringLiteral("The database could not be opened to read its history.");
    const Cell& cell = grid.at(database, script);
    QString text = PatchHistory::describe(cell.history);
    if (!grid.ran && grid.historyKept)
        text += QStringLiteral(" (") + DatabaseScripts::choiceText(choiceOf(cell)) + u')';
    return text;
}

namespace {

// Whether the database has the history table, asked without creating it.
bool hasHistoryTable(DbConnection& connection)
{
    DbRecordset rs;
    // OBJECT_ID gives NULL when no user table ('U') has that name. The query returns a row either
    // way, so the empty field, not a missing row, tells that the table is absent.
    rs.open(QStringLiteral("SELECT OBJECT_ID(N'dbo.") + PatchHistory::tableName() +
                QStringLiteral("', N'U') AS Id"),
            connection);
    const bool found = !rs.eof() && !rs.fieldValue(QStringLiteral("Id")).trimmed().isEmpty();
    rs.close();
    return found;
}

} // namespace

void preview(Grid& grid, Steps& steps, const QString& folder)
{
    // The files are read once, before any database is opened, so an error here leaves no
    // connection to close.
    QList<PatchHistory::ScriptFile> files;
    for (const QString& name : grid.scripts)
        files.append(PatchHistory::scriptFile(scriptPath(folder, name)));
    for (qsizetype row = 0; row < grid.databases.size(); ++row) {
        // An opening that leaves no connection in data() counts as unopened too, since there is
        // nothing to read a history over.
        if (!steps.openData(grid.databases[row]) || !steps.data()) {
            grid.unopened[row] = true;
            continue;
        }
        try {
            if (hasHistoryTable(*steps.data())) {
                PatchHistory history(*steps.data());
                // files was built in the order of grid.scripts, and the states are matched to
                // columns by position, so that order must be kept.
                const QList<PatchHistory::ScriptState> states = history.lookup(files);
                for (qsizetype column = 0; column < states.size(); ++column)
                    grid.at(row, column).history = states[column];
            }
        } catch (...) {
            steps.closeData();
            throw;
        }
        steps.closeData();
    }
}

void record(Grid& grid, const Pass& pass)
{
    // Set even when the pass holds no database; from here on cellText and cellDetail speak of
    // results instead of what a run would do.
    grid.ran = true;
    for (const DatabaseRun& run : pass.databases) {
        const qsizetype row = grid.databases.indexOf(run.database);
        if (row < 0)
            continue;
        // Tested before the lock and the outcomes, because a database whose connection was lost
        // before its first script has been set back to unopened.
        if (!run.opened) {
            // Every cell this pass meant to take: all of them, or those of a rerun still failed.
            for (qsizetype column = 0; column < grid.scripts.size(); ++column) {
                Cell& cell = grid.at(row, column);
                if (cell.result == CellResult::None || cell.result == CellResult::Failed ||
                    cell.result == CellResult::CouldNotOpen)
                    cell.result = CellResult::CouldNotOpen;
            }
            continue;
        }
        if (run.locked) {
            for (qsizetype column = 0; column < grid.scripts.size(); ++column) {
                Cell& cell = grid.at(row, column);
                // Results that settle a script are kept from an earlier pass. The others become
                // Locked, which failedCells offers for a rerun.
                if (cell.result != CellResult::Ok && cell.result != CellResult::Recorded &&
                    cell.result != CellResult::Skipped)
                    cell.result = CellResult::Locked;
            }
            continue;
        }
        // Outcomes and names are paired by position. The shorter list sets the end, as a pass that
        // was broken off can hold fewer outcomes than names.
        for (qsizetype i = 0; i < run.scripts.scripts.size() && i < run.names.size(); ++i) {
            const qsizetype column = grid.scripts.indexOf(run.names[i]);
            if (column < 0)
                continue;
            const DatabaseScripts::ScriptOutcome& s = run.scripts.scripts[i];
            Cell& cell = grid.at(row, column);
            // Cleared first, so a script that succeeds in a rerun does not keep the code of its
            // earlier failure.
            cell.code = 0;
            switch (s.action) {
            case DatabaseScripts::Action::Query:
            case DatabaseScripts::Action::Import:
                cell.result = s.failed() ? CellResult::Failed : CellResult::Ok;
                // A query's code is the tool's exit status, an import's is the number of its
                // error; a failed import that carries no error keeps 0.
                if (s.action == DatabaseScripts::Action::Query)
                    cell.code = s.exitCode;
                else if (s.import.error)
                    cell.code = s.import.error->number();
                break;
            case DatabaseScripts::Action::Skipped:
            case DatabaseScripts::Action::NotRun:
                // Lost is tested first, so a script that is both lost and interrupted becomes Lost
                // and is listed by failedCells, which leaves Interrupted out.
                cell.result = s.lost ? CellResult::Lost
                                     : (s.interrupted() ? CellResult::Interrupted : CellResult::Skipped);
                break;
            case DatabaseScripts::Action::Recorded:
                cell.result = CellResult::Recorded;
                break;
            }
        }
    }
}

QStringList failedDatabases(const Grid& grid)
{
    QStringList out;
    const QHash<QString, QStringList> failed = failedCells(grid);
    // Walks the grid's own list because a QHash keeps no order.
    for (const QString& database : grid.databases) {
        if (failed.contains(database))
            out.append(database);
    }
    return out;
}

QHash<QString, QStringList> failedCells(const Grid& grid)
{
    QHash<QString, QStringList> out;
    for (qsizetype row = 0; row < grid.databases.size(); ++row) {
        for (qsizetype column = 0; column < grid.scripts.size(); ++column) {
            const CellResult result = grid.at(row, column).result;
            // A database without such cells gets no entry, and in Options::only a missing entry
            // means the full selection. A rerun must therefore take its databases from
            // failedDatabases, not from the whole grid.
            if (result == CellResult::Failed || result == CellResult::Locked || result == CellResult::Lost)
                out[grid.databases[row]].append(grid.scripts[column]);
        }
    }
    return out;
}

QString csvField(const QString& text)
{
    // What a spreadsheet reads as the start of a formula; TAB and CR too, which some strip first.
    static const QString starters = QStringLiteral("=+-@\t\r");
    QString field = text;
    // Done before the quoting, so that the apostrophe lands inside the quotes: =A1,B1 becomes
    // "'=A1,B1".
    if (!field.isEmpty() && starters.contains(field.front()))
        field.prepend(u'\'');
    // Quoted also where a spreadsheet's list separator is ';' (or the file is read as TAB
    // separated): a starter after one of them would begin a cell of its own.
    static const QString quoted = QStringLiteral(",\"\n\r;\t");
    // The inner quotes are doubled before the outer pair is added, so the outer pair stays single:
    // a"b becomes "a""b".
    if (std::any_of(field.cbegin(), field.cend(), [](QChar c) { return quoted.contains(c); }))
        field = u'"' + field.replace(u'"', QStringLiteral("\"\"")) + u'"';
    return field;
}

QString gridCsv(const Grid& grid)
{
    QString out;
    QStringList header{csvField(QStringLiteral("Database"))};
    for (const QString& script : grid.scripts)
        header.append(csvField(script));
    out += header.join(u',') + QStringLiteral("\r\n");
    for (qsizetype row = 0; row < grid.databases.size(); ++row) {
        QStringList line{csvField(grid.databases[row])};
        // Cell texts need the quoting as well: "applied, run" holds a comma and would otherwise
        // split into two columns.
        for (qsizetype column = 0; column < grid.scripts.size(); ++column)
            line.append(csvField(cellText(grid, row, column)));
        out += line.join(u',') + QStringLiteral("\r\n");
    }
    return out;
}

} // namespace ScriptPass
