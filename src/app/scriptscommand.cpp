// "patchupdate scripts": the multi-database run of the script update window, driven by
// ScriptPass as the window drives it, each database over a connection of its own.
#include "app/commandcontext.h"
#include "app/commandreport.h"
#include "core/common/jobreport.h"

#include "core/common/appvalues.h"
#include "core/db/connection.h"
#include "core/db/connectionstring.h"
#include "core/db/databaselock.h"
#include "core/db/patchhistory.h"
#include "core/db/scriptrunner.h"
#include "core/db/statementimport.h"
#include "multidb/scriptpass.h"
#include "platform/apperror.h"
#include "platform/stopsignals.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <memory>

namespace CommandLine {

namespace {

// The folder every script lies in, at some depth: the pass joins it with each script's name.
QString commonFolder(const QStringList& paths)
{
    // Starts at the first script's folder and climbs until every path lies below it. For
    // /a/b/x.sql and /a/c/y.sql it starts at /a/b, which does not hold the second path, and ends
    // at /a. The list must not be empty and the paths must be absolute; scripts() sees to both
    // before a PassSteps is made.
    QString folder = QFileInfo(paths.first()).absolutePath();
    for (const QString& path : paths) {
        // The added slash keeps /a/b from matching /a/bc/x.sql. The root has a test of its own
        // because adding a slash to it gives two, which an ordinary path does not start with, and
        // the climb cannot go higher than the root.
        while (!(path.startsWith(folder + u'/') || (folder == QLatin1String("/") && path.startsWith(folder))))
            folder = QFileInfo(folder).absolutePath();
    }
    return folder;
}

// Supplies the pass with its connection, its scripts and the two ways of running a file, all with
// one server and login. It holds one data connection at a time, and its reference to the report
// must stay valid for the whole pass.
class PassSteps : public ScriptPass::Steps
{
public:
    PassSteps(CommandReport& report, const QString& server, const QString& login, const QString& password,
              const QStringList& scripts)
        : m_report(report), m_server(server), m_login(login), m_password(password),
          m_folder(commonFolder(scripts))
    {
        // Names are relative to the common folder, so files of the same name in different folders
        // stay apart: under /a, the scripts /a/b/x.sql and /a/c/x.sql become b/x.sql and c/x.sql.
        const QDir folder(m_folder);
        for (const QString& path : scripts)
            m_names.append(folder.relativeFilePath(path));
    }

    bool openData(const QString& database) override
    {
        try {
            openConnection(m_data, ConnectionString::databaseString(m_password, m_login, database, m_server));
            return true;
        } catch (const AppError& e) {
            // A database that cannot be opened does not end the command. Its message is kept under
            // its name, and scripts() puts it into that database's entry afterwards.
            openErrors.insert(database, e.message());
            return false;
        }
    }
    DbConnection* data() override { return m_data.get(); }
    void closeData() override
    {
        // Moving the connection out first leaves m_data null before close() runs, so data()
        // returns null from then on and a second closeData() does nothing.
        if (std::unique_ptr<Connection> conn = std::move(m_data))
            conn->close();
    }
    QStringList selectedScripts() override { return m_names; }
    QString scriptFolder() override { return m_folder; }
    // Does not use the connection in m_data: the server and login are handed to RunBatchCommand.
    // importFile, by contrast, works over the open data connection.
    int runSql(const QString& database, const QString& path, const QString& readPath,
               const ScriptTransaction& transaction) override
    {
        ScriptRunner::RunOptions options;
        options.runPath = readPath;
        options.transaction = transaction;
        return RunBatchCommand(m_login, m_password, m_server, database, path, options);
    }
    StatementImport::Outcome importFile(const QString& path, const QString& readPath,
                                        const ScriptTransaction& transaction) override
    {
        const StatementImport::Outcome outcome =
            StatementImport::run(readPath, m_data.get(), {}, path, transaction);
        // Reported here so that a failed import counts in errorCount(), which the final result
        // depends on; the pass still gets the outcome unchanged.
        if (outcome.error)
            m_report.error(Routine::EzInsertFile, *outcome.error);
        return outcome;
    }
    void progress(const QString& line) override { m_report.step(line); }

    QMap<QString, QString> openErrors;

private:
    CommandReport& m_report;
    QString m_server;
    QString m_login;
    QString m_password;
    QString m_folder;
    QStringList m_names;
    std::unique_ptr<Connection> m_data;
};

// Logs in without naming a database, over a connection that lives just for this query. An AppError
// is left to the caller, which ends the command as NotConnected.
QStringList userDatabases(const QString& server, const QString& login, const QString& password)
{
    std::unique_ptr<Connection> connection;
    openConnection(connection, ConnectionString::loginString(password, login, server));
    DbRecordset rs;
    rs.open(ScriptPass::userDatabasesQuery(), *connection);
    QStringList names;
    for (; !rs.eof(); rs.moveNext())
        names.append(rs.fieldValue(QStringLiteral("name")));
    rs.close();
    return names;
}

} // namespace

// Works in three stages: the arguments are checked, the pass runs, and the report is put together
// from whatever the pass then holds. The order of the tests at the end decides the result, since
// the first one that applies returns.
int scripts(const Arguments& args, CommandReport& report)
{
    const bool allDatabases = args.has(QStringLiteral("--all-databases"));
    QStringList databases = args.values(QStringLiteral("--database"));
    // Exactly one of the two must be given. With neither, the comparison is false == false, and
    // with both it is true == true, so both cases are refused.
    if (allDatabases == !databases.isEmpty())
        throw Refusal{BadArguments,
                      QStringLiteral("give --database D (as often as needed) or --all-databases")};
    QStringList scriptFiles;
    for (const QString& file : args.values(QStringLiteral("--scripts"))) {
        const QFileInfo info(file);
        if (!info.isFile())
            throw Refusal{BadArguments,
                          QStringLiteral("Script file not found: %1").arg(info.absoluteFilePath())};
        // Kept as an absolute path, because commonFolder compares the paths as text.
        scriptFiles.append(info.absoluteFilePath());
    }
    if (scriptFiles.isEmpty())
        throw Refusal{BadArguments, QStringLiteral("--scripts FILE... names the script files to run")};
    rerunChoices(args, scriptFiles); // a --rerun of no script is refused before anything is done
    requireYes(args, QStringLiteral("Start Execute Script ?"));

    const QString server = connectionValue(args.value(QStringLiteral("--server")), QStringLiteral("cServer"),
                                           QStringLiteral("--server"), QStringLiteral("SQL Server name"));
    const QString login = connectionValue(args.value(QStringLiteral("--login")), QStringLiteral("cLogin"),
                                          QStringLiteral("--login"), QStringLiteral("login"));
    const QString password = databasePassword(args);
    report.set(QStringLiteral("connection"),
               QJsonObject{{QStringLiteral("server"), server}, {QStringLiteral("login"), login}});

    if (allDatabases) {
        try {
            databases = userDatabases(server, login, password);
        } catch (const AppError& e) {
            // Without the list of databases there is nothing to run, so the command ends here.
            // With databases named by --database, a failed connection shows up later, in openData.
            report.error(Routine::OpenDSN, e);
            return report.finish(NotConnected, QStringLiteral("Connection Fail !!! %1").arg(e.message()));
        }
    }

    PassSteps steps(report, server, login, password, scriptFiles);
    ScriptPass::Options options;
    options.keepHistory = PatchHistory::keepHistorySetting();
    // Either the setting or the switch turns this on; the switch cannot turn it off.
    options.scriptTransaction =
        ScriptTransaction::setting() || args.has(QStringLiteral("--script-transaction"));
    options.release = ScriptPass::releaseName(steps.scriptFolder());
    // --rerun: the same choice on every database, by the name the pass gives each script.
    const QStringList names = steps.selectedScripts();
    // Built from the pass's own folder and names, so that paths[i] belongs to names[i]. The loop
    // below relies on this to turn choices keyed by path into choices keyed by name, such as
    // /a/b/x.sql into b/x.sql.
    QStringList paths;
    for (const QString& name : names)
        paths.append(QDir(steps.scriptFolder()).filePath(name));
    const QHash<QString, DatabaseScripts::Choice> rerun = rerunChoices(args, paths);
    QHash<QString, DatabaseScripts::Choice> byName;
    for (qsizetype i = 0; i < names.size(); ++i)
        if (rerun.contains(paths[i]))
            byName.insert(names[i], rerun.value(paths[i]));
    if (!byName.isEmpty())
        for (const QString& database : databases)
            options.choices.insert(database, byName);
    report.set(QStringLiteral("keepHistory"), options.keepHistory);
    report.set(QStringLiteral("release"), options.release);
    // Declared outside the try block and filled by reference, so what it holds when run throws can
    // still be reported.
    ScriptPass::Pass pass;
    try {
        ScriptPass::run(databases, steps, pass, options);
    } catch (const AppError& e) {
        // A busy update becomes a refusal of the whole command. Any other error is added to the
        // report and the code carries on, so the databases already recorded still appear.
        if (e.number() == AppError::UpdateBusy)
            throw Refusal{Refused, e.message()};
        report.error(Routine::RunScripts, e);
    }

    QJsonArray databaseEntries;
    QJsonArray allScripts;
    int opened = 0;
    // Goes by the databases asked for, not by those the pass recorded, so one that was never
    // reached still gets an entry, as not-run.
    for (const QString& database : databases) {
        const auto run =
            std::find_if(pass.databases.cbegin(), pass.databases.cend(),
                         [&](const ScriptPass::DatabaseRun& r) { return r.database == database; });
        QJsonObject entry{{QStringLiteral("name"), database}};
        QJsonArray entries;
        if (run == pass.databases.cend()) {
            entry.insert(QStringLiteral("result"), QStringLiteral("not-run"));
        } else if (!run->opened) {
            entry.insert(QStringLiteral("result"), QStringLiteral("not-opened"));
            entry.insert(QStringLiteral("error"), steps.openErrors.value(database));
        } else if (run->locked) {
            entry.insert(QStringLiteral("result"), QStringLiteral("locked"));
            entry.insert(QStringLiteral("error"), DatabaseLock::busyMessage(database));
        } else {
            ++opened;
            entries = CommandReport::scriptEntries(run->scripts, scriptFiles, database);
            // What the history said of each script reached, and what was done with it.
            for (qsizetype i = 0; i < run->scripts.scripts.size() && i < entries.size(); ++i) {
                // Outcome and entry are matched by index, and the loop ends with the shorter list.
                // The JSON object is a copy, so it has to be stored back after the two values are
                // added.
                const DatabaseScripts::ScriptOutcome& s = run->scripts.scripts[i];
                QJsonObject e = entries[i].toObject();
                e.insert(QStringLiteral("history"), PatchHistory::describe(s.history));
                e.insert(QStringLiteral("choice"), DatabaseScripts::choiceText(s.choice));
                entries[i] = e;
            }
            const QJsonObject totals = CommandReport::scriptTotals(entries);
            // A failed or not-run script outweighs an interrupted one. With failed 0, notRun 0 and
            // interrupted 2 the database is incomplete; with failed 1 and interrupted 2 it is
            // failed; with all three at 0 it is ok.
            entry.insert(QStringLiteral("result"),
                         totals.value(QStringLiteral("failed")).toInt() +
                                     totals.value(QStringLiteral("notRun")).toInt() >
                                 0
                             ? QStringLiteral("failed")
                             : (totals.value(QStringLiteral("interrupted")).toInt() > 0
                                    ? QStringLiteral("incomplete")
                                    : QStringLiteral("ok")));
        }
        // The array is still empty for a database that was not run, not opened or locked, so such
        // a database adds nothing to the totals over all scripts.
        entry.insert(QStringLiteral("scripts"), entries);
        for (const QJsonValue& s : entries)
            allScripts.append(s);
        databaseEntries.append(entry);
    }
    report.set(QStringLiteral("databases"), databaseEntries);

    // The same results as the window's grid: a row per database, a cell per script.
    ScriptPass::Grid grid(databases, steps.selectedScripts());
    // Has to come before the loop, which reads the cells out of the grid.
    ScriptPass::record(grid, pass);
    QJsonArray gridRows;
    for (qsizetype row = 0; row < grid.databases.size(); ++row) {
        QJsonObject cells;
        for (qsizetype column = 0; column < grid.scripts.size(); ++column)
            cells.insert(grid.scripts[column], ScriptPass::cellText(grid, row, column));
        gridRows.append(
            QJsonObject{{QStringLiteral("database"), grid.databases[row]}, {QStringLiteral("cells"), cells}});
    }
    report.set(QStringLiteral("grid"), gridRows);
    report.set(QStringLiteral("scripts"), allScripts);
    // Counted over the scripts of all databases together; the tests for failed and not-run scripts
    // further down read these same totals.
    QJsonObject totals = CommandReport::scriptTotals(allScripts);
    totals.insert(QStringLiteral("databases"), int(databases.size()));
    totals.insert(QStringLiteral("opened"), opened);
    totals.insert(QStringLiteral("unopened"), pass.tally.unopenedDatabases);
    totals.insert(QStringLiteral("locked"), pass.tally.lockedDatabases);
    totals.insert(QStringLiteral("errors"), report.errorCount());
    report.setTotals(totals);

    // Tested before the other results, since a pass cut short by a signal could otherwise end as a
    // plain failure. If several databases have a stoppedIn text, the last one is reported.
    if (const int signal = StopSignals::requested()) {
        QString stoppedIn;
        for (const ScriptPass::DatabaseRun& run : pass.databases)
            if (!run.scripts.stoppedIn.isEmpty())
                stoppedIn = run.scripts.stoppedIn;
        return report.finishStopped(signal, stoppedIn);
    }
    const QString summary = ScriptPass::completionMessage(pass.tally);
    if (opened == 0 && !databases.isEmpty())
        return report.finish(NotConnected, summary);
    // Another update on a database: that one is left to it, the others ran.
    if (pass.tally.lockedDatabases > 0)
        return report.finish(Refused, summary);
    // The size comparison catches a pass that ended early: with 5 databases asked for and 3
    // recorded, the result is Failed even if those 3 had no failure.
    if (pass.tally.unopenedDatabases > 0 || totals.value(QStringLiteral("failed")).toInt() > 0 ||
        totals.value(QStringLiteral("notRun")).toInt() > 0 || report.errorCount() > 0 ||
        pass.databases.size() < databases.size())
        return report.finish(Failed, summary);
    // Reached when none of the tests above applied, so interrupted scripts are the sole reason for
    // this Failed. The mark is set before finish, which closes the report.
    if (pass.tally.interruptedScripts > 0) {
        report.markIncomplete();
        return report.finish(Failed, summary);
    }
    return report.finish(Done, summary);
}

} // namespace CommandLine
