/*
 * Collects what one command does and turns it into lines on standard error, listings on standard
 * output and one JSON document. Steps, errors, scripts and totals pile up in JSON members while
 * the command runs; finish() then stores the status and summary and calls write(), which has
 * document() put the members together. A command therefore sets its own keys and totals before
 * finish(), because later ones miss the report. The static helpers turn script outcomes and
 * backups into JSON or text and keep no state.
 */
#include "app/commandreport.h"

#include "core/common/appvalues.h"
#include "core/common/errorlog.h"
#include "core/db/databasescripts.h"
#include "core/db/scriptrunner.h"
#include "platform/apperror.h"
#include "platform/fileops.h"
#include "platform/stopsignals.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSysInfo>

#include <cstdio>

namespace {

// UTC in whole seconds with a closing Z, as in 2026-12-18T20:30:01Z, so times from machines in
// different zones compare directly.
QString now()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

// A status outside the enum, such as 128 plus a signal number, gives an empty text; document()
// writes "stopped" for such a run without coming here. With no default label, a compiler can warn
// when a new enumerator is left out.
QString outcomeName(CommandLine::ExitCode code)
{
    switch (code) {
    case CommandLine::Done:
        return QStringLiteral("done");
    case CommandLine::Failed:
        return QStringLiteral("failed");
    case CommandLine::BadArguments:
        return QStringLiteral("bad-arguments");
    case CommandLine::NotConnected:
        return QStringLiteral("not-connected");
    case CommandLine::Refused:
        return QStringLiteral("refused");
    }
    return {};
}

// The action tells what was done with a script, the "result" of scriptEntries() how it ended.
// Readers of the report depend on these texts.
QString actionName(DatabaseScripts::Action action)
{
    switch (action) {
    case DatabaseScripts::Action::Query:
        return QStringLiteral("query");
    case DatabaseScripts::Action::Import:
        return QStringLiteral("import");
    case DatabaseScripts::Action::Skipped:
        return QStringLiteral("skipped");
    case DatabaseScripts::Action::NotRun:
        return QStringLiteral("not-run");
    case DatabaseScripts::Action::Recorded:
        return QStringLiteral("recorded");
    }
    return {};
}

} // namespace

CommandReport::CommandReport(const QString& command) : m_command(command), m_started(now()) {}

// Written by length as UTF-8, so a percent sign in the line is plain text and not a format.
void CommandReport::say(const QString& line)
{
    const QByteArray text = (line + u'\n').toUtf8();
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}

void CommandReport::listing(const QString& line) const
{
    // With --json, standard output has to hold one JSON document and nothing else, or a program
    // parsing it would fail. setDestination() must therefore come before the first listing.
    if (m_json)
        return;
    const QByteArray text = (line + u'\n').toUtf8();
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
}

void CommandReport::step(const QString& line)
{
    say(line);
    m_steps.append(QJsonObject{{QStringLiteral("text"), line}, {QStringLiteral("time"), now()}});
}

void CommandReport::error(const QString& routine, qint32 number, const QString& message)
{
    // Routine and message go in by one arg() call, so a "%2" inside the message stays as it is and
    // is not filled in.
    say(QStringLiteral("Error %1 in %2: %3").arg(number).arg(routine, message));
    m_errors.append(QJsonObject{{QStringLiteral("routine"), routine},
                                {QStringLiteral("number"), number},
                                {QStringLiteral("message"), message}});
    // As the error window does for the windows: the day's error log keeps every failure.
    try {
        ErrorLog::append(QStringLiteral("patchupdate ") + m_command, routine, QString::number(number),
                         message);
    } catch (const AppError& e) {
        // Only said, not passed to error(), which would try the same log again. The command goes
        // on.
        say(QStringLiteral("The error log cannot be written: ") + e.message());
    }
}

void CommandReport::error(const QString& routine, const AppError& e)
{
    error(routine, e.number(), e.message());
}

int CommandReport::finish(CommandLine::ExitCode code, const QString& summary)
{
    // Stored before write(), since document() reads both there.
    m_exitCode = code;
    m_summary = summary;
    // A summary that begins with the last progress line ("Patching Completed.") says only the rest.
    QString rest = summary;
    // If the last step is "Patching Completed." (19 characters) and the summary adds a line break
    // and "3 scripts", mid(20) leaves "3 scripts" for the terminal. A summary equal to the step
    // leaves nothing to print. The match must end at the summary's end or at a line break, so a
    // longer sentence that merely starts alike is printed whole. The report keeps the full summary
    // in each case.
    const QString last =
        m_steps.isEmpty() ? QString() : m_steps.last().toObject().value(QStringLiteral("text")).toString();
    if (!last.isEmpty() && rest.startsWith(last) &&
        (rest.size() == last.size() || rest[last.size()] == u'\n'))
        rest = rest.mid(last.size() + 1);
    if (!rest.isEmpty())
        say(rest);
    // A report that was asked for but not written turns Done into Failed for the calling process.
    // Other statuses tell of a problem already and stay.
    if (!write() && code == CommandLine::Done)
        return CommandLine::Failed;
    return code;
}

int CommandReport::finishStopped(int signal, const QString& stoppedIn)
{
    // Set before finish(), which writes the report with this outcome. The status passed there is
    // beyond the enum's names: signal 15 gives 143.
    m_stopped = true;
    QString summary = StopSignals::stoppedText(signal);
    if (!stoppedIn.isEmpty()) {
        m_root.insert(QStringLiteral("stoppedIn"), QFileInfo(stoppedIn).fileName());
        summary += QStringLiteral(" in ") + QFileInfo(stoppedIn).fileName();
    }
    return finish(CommandLine::ExitCode(StopSignals::exitStatus(signal)), summary);
}

QJsonObject CommandReport::document() const
{
    // Starts from the command's own keys and inserts the common ones over them, so a "command" or
    // "errors" given to set() would be replaced.
    QJsonObject root = m_root;
    root.insert(QStringLiteral("version"), 1);
    root.insert(QStringLiteral("command"), m_command);
    root.insert(QStringLiteral("applicationFolder"), app().appFolder);
    root.insert(QStringLiteral("host"), QSysInfo::machineHostName());
    root.insert(QStringLiteral("processId"), QCoreApplication::applicationPid());
    root.insert(QStringLiteral("started"), m_started);
    root.insert(QStringLiteral("finished"), now());
    // Before finish() there is no status, and both keys are left out instead of being written as
    // 0, which would read as success.
    if (m_exitCode) {
        root.insert(QStringLiteral("exitCode"), *m_exitCode);
        // A stop comes first. "incomplete" needs the status Failed too, so a run marked incomplete
        // that ends as NotConnected is still "not-connected".
        root.insert(QStringLiteral("outcome"), m_stopped ? QStringLiteral("stopped")
                                               : m_incomplete && *m_exitCode == CommandLine::Failed
                                                   ? QStringLiteral("incomplete")
                                                   : outcomeName(CommandLine::ExitCode(*m_exitCode)));
    }
    root.insert(QStringLiteral("summary"), m_summary);
    root.insert(QStringLiteral("steps"), m_steps);
    // A list given by set(), as markApplied() gives it, wins over the one built by addScript().
    if (!root.contains(QStringLiteral("scripts")))
        root.insert(QStringLiteral("scripts"), m_scripts);
    root.insert(QStringLiteral("errors"), m_errors);
    root.insert(QStringLiteral("totals"), m_totals);
    if (!app().appFolder.isEmpty())
        root.insert(QStringLiteral("logs"),
                    QJsonObject{{QStringLiteral("run"), ScriptRunner::runLogPath()},
                                {QStringLiteral("error"), ErrorLog::filePath(QDateTime::currentDateTime())}});
    return root;
}

bool CommandReport::write() const
{
    const QByteArray json = QJsonDocument(document()).toJson(QJsonDocument::Indented);
    // The file and standard output are independent: both can be asked for, and a failed file does
    // not keep the JSON from standard output. Only the file decides the returned value.
    bool ok = true;
    if (!m_path.isEmpty()) {
        try {
            // Whole or not at all: a reader never sees half a report.
            FileOps::writeAtomic(QFileInfo(m_path).absoluteFilePath(), json);
        } catch (const AppError& e) {
            say(QStringLiteral("The report cannot be written: ") + e.message());
            ok = false;
        }
    }
    if (m_json) {
        std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
        std::fflush(stdout);
    }
    return ok;
}

QJsonArray CommandReport::scriptEntries(const DatabaseScripts::Outcome& outcome, const QStringList& planned,
                                        const QString& database)
{
    // outcome.scripts must match the start of planned in the same order, because the rest is
    // picked by position: with 5 planned and 2 outcomes, planned[2] to planned[4] are added as
    // "not-run". Those entries have no "kind" or "action".
    QJsonArray out;
    for (const DatabaseScripts::ScriptOutcome& s : outcome.scripts) {
        QJsonObject entry{{QStringLiteral("name"), QFileInfo(s.path).fileName()},
                          {QStringLiteral("path"), s.path},
                          {QStringLiteral("database"), database},
                          {QStringLiteral("kind"), s.kind},
                          {QStringLiteral("action"), actionName(s.action)}};
        // Each test from here on may replace the result before it, so their order is the
        // precedence: a script that failed and was rolled back ends as "rolledback", and as
        // "stopped" if a stop is noted too.
        QString result = s.failed() ? QStringLiteral("failed") : QStringLiteral("ok");
        if (s.action == DatabaseScripts::Action::Skipped || s.action == DatabaseScripts::Action::NotRun)
            result = QStringLiteral("skipped");
        // Never "skipped": its last run never finished and this one did not run it again.
        if (s.interrupted())
            result = QStringLiteral("interrupted");
        if (s.lost)
            result = QStringLiteral("not-run");
        if (s.rolledBack)
            result = QStringLiteral("rolledback");
        if (s.stopped)
            result = QStringLiteral("stopped");
        if (s.action == DatabaseScripts::Action::Recorded)
            result = QStringLiteral("recorded");
        if (s.action == DatabaseScripts::Action::Query)
            entry.insert(QStringLiteral("exitCode"), s.exitCode);
        if (s.action == DatabaseScripts::Action::Import) {
            // A refusal replaces whatever result was found above; the statement count is still
            // given.
            if (s.import.refused)
                result = QStringLiteral("refused");
            entry.insert(QStringLiteral("statements"), s.import.executed);
            if (s.import.error) {
                entry.insert(QStringLiteral("error"),
                             QJsonObject{{QStringLiteral("number"), s.import.error->number()},
                                         {QStringLiteral("message"), s.import.error->message()}});
                if (!s.import.failedStatement.isEmpty())
                    entry.insert(QStringLiteral("failedStatement"), s.import.failedStatement);
            }
        }
        entry.insert(QStringLiteral("result"), result);
        out.append(entry);
    }
    // The scripts a failure kept from running.
    for (qsizetype i = outcome.scripts.size(); i < planned.size(); ++i)
        out.append(QJsonObject{{QStringLiteral("name"), QFileInfo(planned[i]).fileName()},
                               {QStringLiteral("path"), planned[i]},
                               {QStringLiteral("database"), database},
                               {QStringLiteral("result"), QStringLiteral("not-run")}});
    return out;
}

QJsonObject CommandReport::backupEntry(const ReleaseBackup::Entry& e)
{
    return {{QStringLiteral("name"), e.name},
            {QStringLiteral("label"), e.label},
            {QStringLiteral("created"), e.created.toString(Qt::ISODate)},
            {QStringLiteral("replaced"), QJsonArray::fromStringList(e.replaced)},
            {QStringLiteral("added"), QJsonArray::fromStringList(e.added)}};
}

QString CommandReport::backupLine(const ReleaseBackup::Entry& e)
{
    // Tabs keep a name with spaces in one field. Files are only counted here; backupEntry() names
    // them.
    return QStringLiteral("%1\t%2\treplaced %3\tadded %4")
        .arg(e.name, e.created.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
        .arg(e.replaced.size())
        .arg(e.added.size());
}

QJsonObject CommandReport::scriptTotals(const QJsonArray& scripts)
{
    // Counts the texts scriptEntries() writes. "rolledback", "stopped" and "refused" have no
    // branch and count as failed, as would a new text added there alone. The results ok, ok,
    // rolledback, not-run give 4 scripts, 2 succeeded, 1 failed and 1 not run; the six counts add
    // up to "scripts".
    int ok = 0, failed = 0, skipped = 0, notRun = 0, recorded = 0, interrupted = 0;
    for (const QJsonValue& v : scripts) {
        const QString result = v.toObject().value(QStringLiteral("result")).toString();
        if (result == QLatin1String("ok"))
            ++ok;
        else if (result == QLatin1String("recorded"))
            ++recorded;
        else if (result == QLatin1String("skipped"))
            ++skipped;
        else if (result == QLatin1String("not-run"))
            ++notRun;
        else if (result == QLatin1String("interrupted"))
            ++interrupted;
        else
            ++failed;
    }
    return {{QStringLiteral("scripts"), int(scripts.size())},
            {QStringLiteral("succeeded"), ok},
            {QStringLiteral("failed"), failed},
            {QStringLiteral("skipped"), skipped},
            {QStringLiteral("notRun"), notRun},
            {QStringLiteral("recorded"), recorded},
            {QStringLiteral("interrupted"), interrupted}};
}
