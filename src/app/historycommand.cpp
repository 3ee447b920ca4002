// "patchupdate history": the history of applied scripts kept in one database, and
// --mark-applied, which records every script of a release as applied without running it
// (for a store whose earlier releases were applied before the history existed).
#include "app/commandcontext.h"
#include "app/commandreport.h"

#include "core/common/appvalues.h"
#include "core/db/connection.h"
#include "core/db/connectionstring.h"
#include "core/db/databasescripts.h"
#include "core/db/patchhistory.h"
#include "patch/releasestatus.h"
#include "patch/releaseupdate.h"
#include "platform/apperror.h"
#include "platform/settingsstore.h"
#include "platform/updatelock.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>

#include <memory>

namespace CommandLine {

namespace {

// The server's DATETIME text as ISO 8601; a text it cannot read stays as it is.
QString isoTime(const QString& text)
{
    // The whole text must fit a format, so the one with milliseconds is tried first and the plain
    // one after it. "2026-12-18 20:30:01.123" becomes "2026-12-18T20:30:01": the fraction is
    // dropped and no zone is added. An empty text fits neither and stays empty.
    const QString t = text.trimmed();
    for (const char* format : {"yyyy-MM-dd HH:mm:ss.zzz", "yyyy-MM-dd HH:mm:ss"}) {
        const QDateTime when = QDateTime::fromString(t, QString::fromLatin1(format));
        if (when.isValid())
            return when.toString(Qt::ISODate);
    }
    return t;
}

// Every row of the history, oldest first; none when the database has no history table yet.
QJsonArray historyRows(DbConnection& connection)
{
    QJsonArray rows;
    // Asked first because a SELECT on a missing table would fail, and a database without a history
    // is no error here.
    if (!ReleaseStatus::historyTableExists(connection))
        return rows;
    DbRecordset rs;
    // The order by Id is what puts the oldest row first. The table name is put into the text
    // because SQL takes no parameter in that place.
    rs.open(
        QStringLiteral("SELECT Id, Release, Script, Sha256, StartedAt, FinishedAt, Result, Code, Machine, "
                       "OsUser FROM dbo.%1 ORDER BY Id")
            .arg(PatchHistory::tableName()),
        connection);
    for (; !rs.eof(); rs.moveNext()) {
        // The result is trimmed so that padding from the server cannot spoil the comparison in
        // rowTotals().
        QJsonObject row{{QStringLiteral("id"), rs.fieldValue(QStringLiteral("Id")).toLongLong()},
                        {QStringLiteral("release"), rs.fieldValue(QStringLiteral("Release"))},
                        {QStringLiteral("script"), rs.fieldValue(QStringLiteral("Script"))},
                        {QStringLiteral("sha256"), rs.fieldValue(QStringLiteral("Sha256")).trimmed()},
                        {QStringLiteral("started"), isoTime(rs.fieldValue(QStringLiteral("StartedAt")))},
                        {QStringLiteral("finished"), isoTime(rs.fieldValue(QStringLiteral("FinishedAt")))},
                        {QStringLiteral("result"), rs.fieldValue(QStringLiteral("Result")).trimmed()},
                        {QStringLiteral("machine"), rs.fieldValue(QStringLiteral("Machine"))},
                        {QStringLiteral("osUser"), rs.fieldValue(QStringLiteral("OsUser"))}};
        const QString code = rs.fieldValue(QStringLiteral("Code"));
        // The key is left out when the column is empty, which keeps "no code" apart from code 0;
        // rowLine() tests for the key.
        if (!code.isEmpty())
            row.insert(QStringLiteral("code"), code.toInt());
        rows.append(row);
    }
    rs.close();
    return rows;
}

// One row as the terminal shows it: "3  2026-12-18 20:30:01  ok  01_price.sql  (Release 7.1)".
QString rowLine(const QJsonObject& row)
{
    // The last four values go in by one arg() call, so a "%5" in a script name is not taken for a
    // place to fill. The "T" of the ISO time becomes a space for reading.
    QString line = QStringLiteral("%1  %2  %3  %4  (%5)")
                       .arg(row.value(QStringLiteral("id")).toInteger())
                       .arg(row.value(QStringLiteral("started")).toString().replace(u'T', u' '),
                            row.value(QStringLiteral("result")).toString(),
                            row.value(QStringLiteral("script")).toString(),
                            row.value(QStringLiteral("release")).toString());
    if (row.contains(QStringLiteral("code")))
        line += QStringLiteral(" code %1").arg(row.value(QStringLiteral("code")).toInt());
    return line;
}

QJsonObject rowTotals(const QJsonArray& rows)
{
    // Every known result starts at 0, so readers find the key even when no row has it. A result
    // that is not known counts in "rows" only: ok, ok and an unknown text give rows 3 and ok 2.
    QJsonObject totals{{QStringLiteral("rows"), int(rows.size())}};
    for (const PatchHistory::Result result : PatchHistory::allResults())
        totals.insert(PatchHistory::resultText(result), 0);
    for (const QJsonValue& v : rows) {
        const QString result = v.toObject().value(QStringLiteral("result")).toString();
        // The second test keeps a row whose result reads "rows" from raising the row count kept
        // under that key.
        if (totals.contains(result) && result != QLatin1String("rows"))
            totals.insert(result, totals.value(result).toInt() + 1);
    }
    return totals;
}

// Steps of a run that only records: nothing of it is ever run.
class RecordSteps : public DatabaseScripts::Steps
{
public:
    explicit RecordSteps(CommandReport& report) : m_report(report) {}

    // refuse() does not return, so this needs no return value.
    int runQuery(const QString& path, const ScriptTransaction&) override { refuse(path); }
    StatementImport::Outcome runImport(const QString& path, const ScriptTransaction&) override
    {
        refuse(path);
    }
    void log(const QString& line) override { m_report.step(line); }

private:
    [[noreturn]] static void refuse(const QString& path)
    {
        // Stops the recording if a script would be run after all. markApplied() catches it and
        // puts it in the report, which makes the command end as Failed.
        throw AppError(AppError::BadInput, QStringLiteral("%1 would have been run while recording").arg(path),
                       QStringLiteral("RecordApplied"));
    }
    CommandReport& m_report;
};

// Records every script of the release as applied, each with its 'ok' row; the scripts go into
// the report as "recorded", their counts into totals. The number of scripts not recorded.
int markApplied(const QString& releaseFolder, const QString& database, DbConnection& connection,
                CommandReport& report, QJsonObject& totals)
{
    const QStringList scripts = ReleaseUpdate::releaseScripts(releaseFolder);
    // The plan keeps a pointer to this local object, which therefore has to live until run() is
    // over.
    PatchHistory history(connection);
    DatabaseScripts::Plan plan;
    plan.history = &history;
    plan.release = ReleaseUpdate::releaseName(releaseFolder);
    // The choice is looked up by path, so the keys must be the same strings as in the list given
    // to run().
    for (const QString& path : scripts)
        plan.choices.insert(path, DatabaseScripts::Choice::RecordApplied);
    RecordSteps steps(report);
    DatabaseScripts::Outcome outcome;
    // The outcome is filled by reference, so scripts recorded before an exception are still
    // reported below, and those after it appear as "not-run".
    try {
        DatabaseScripts::run(scripts, steps, outcome, plan);
    } catch (const AppError& e) {
        report.error(QStringLiteral("RecordApplied"), e);
    }
    const QJsonArray entries = CommandReport::scriptEntries(outcome, scripts, database);
    report.set(QStringLiteral("scripts"), entries);
    totals = CommandReport::scriptTotals(entries);
    // A script of either kind that is not recorded now (no history kept, its bytes unreadable) counts.
    int missed = 0;
    for (const DatabaseScripts::ScriptOutcome& s : outcome.scripts)
        if (s.action == DatabaseScripts::Action::NotRun)
            ++missed;
    // Adds the scripts the run did not get to. With 5 scripts, 3 outcomes and one of them NotRun,
    // the result is 1 + 2 = 3.
    return missed + int(scripts.size() - outcome.scripts.size());
}

} // namespace

int history(const Arguments& args, CommandReport& report)
{
    const bool mark = args.has(QStringLiteral("--mark-applied"));
    const QString release = args.value(QStringLiteral("--release"));
    // The two options are taken together or not at all; a --release without --mark-applied is
    // refused instead of ignored, so that nobody believes something was recorded.
    if (mark && release.isEmpty())
        throw Refusal{BadArguments, QStringLiteral("--mark-applied needs --release DIR, the release whose "
                                                   "scripts it records as applied")};
    if (!mark && !release.isEmpty())
        throw Refusal{BadArguments, QStringLiteral("--release is only taken with --mark-applied")};
    QString releaseFolder;
    if (mark) {
        requireYes(args, QStringLiteral("Record as applied"));
        releaseFolder = QFileInfo(release).absoluteFilePath();
        report.set(QStringLiteral("release"), releaseFolder);
        if (!QFileInfo(releaseFolder).isDir())
            throw Refusal{BadArguments,
                          QStringLiteral("Patch Release Folder not found: %1").arg(releaseFolder)};
        // Checked before the login and the lock: with the history turned off there would be
        // nothing to write to.
        if (!PatchHistory::keepHistorySetting())
            throw Refusal{BadArguments,
                          QStringLiteral("No history is kept on this store (\"KeepHistory\" is 0 in %1): "
                                         "nothing to record")
                              .arg(SettingsStore::filePath())};
    }

    const ScriptLogin login = databaseLogin(args, report);

    // Recording changes what the next update runs: not while one is running. Reading needs no lock.
    std::optional<UpdateLock> lock;
    // Held until the function returns, so it covers both the recording and the reading back. It is
    // declared before the connection and so released after the connection is closed.
    if (mark) {
        lock.emplace(app().appFolder);
        if (!lock->held())
            throw Refusal{Refused, lock->refusal()};
    }

    QString notConnected;
    // A null connection comes with its reason in notConnected, which becomes the closing line.
    const std::unique_ptr<Connection> connection = openDatabase(login, report, notConnected);
    if (!connection)
        return report.finish(NotConnected, notConnected);

    int failed = 0;
    QJsonObject totals;
    // Done before the rows are read, so the listing shows the new ones too.
    if (mark)
        failed = markApplied(releaseFolder, login.database, *connection, report, totals);

    QJsonArray rows;
    try {
        rows = historyRows(*connection);
    } catch (const AppError& e) {
        // The script entries set by markApplied() stay in the report even when the history cannot
        // be read back.
        report.error(QStringLiteral("History"), e);
        return report.finish(
            Failed, QStringLiteral("The history of %1 cannot be read: %2").arg(login.database, e.message()));
    }
    // This heading goes to standard error and the rows to standard output, so a pipe receives rows
    // only.
    CommandReport::say(QStringLiteral("History of %1: %2 row(s)").arg(login.database).arg(rows.size()));
    for (const QJsonValue& row : rows)
        report.listing(rowLine(row.toObject()));
    report.set(QStringLiteral("history"), rows);
    // A nested object, so the row counts do not mix with the script counts of the same run, which
    // may share key names.
    totals.insert(QStringLiteral("history"), rowTotals(rows));
    // Taken last, to include the errors of the recording.
    totals.insert(QStringLiteral("errors"), report.errorCount());
    report.setTotals(totals);
    if (failed > 0 || report.errorCount() > 0)
        return report.finish(Failed, QStringLiteral("Not every script was recorded: see the lines above."));
    // The count comes from scriptTotals(); a plain listing needs no closing line and passes an
    // empty one.
    return report.finish(Done, mark ? QStringLiteral("%1 script(s) recorded as applied")
                                          .arg(totals.value(QStringLiteral("recorded")).toInt())
                                    : QString());
}

} // namespace CommandLine
