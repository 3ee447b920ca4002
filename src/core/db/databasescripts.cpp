#include "core/db/databasescripts.h"

#include "core/db/databaselock.h"
#include "core/release/patchfiles.h"
#include "platform/apperror.h"
#include "platform/fileops.h"
#include "platform/stopsignals.h"

#include <QFileInfo>

namespace DatabaseScripts {

namespace {

bool runsOnDatabase(const QString& kind)
{
    return kind == QLatin1String("SQL") || kind == QLatin1String(".TS");
}

// A FIFO, device or broken link among the scripts is never opened: the tool or the import would
// wait on it for ever. It gets its line and is passed over.
bool passedOverAsNoFile(ScriptOutcome& script, Steps& steps, Outcome& outcome)
{
    const QFileInfo info(script.path);
    if (!runsOnDatabase(script.kind) || !(info.exists() || info.isSymLink()) ||
        FileOps::isRegularFile(script.path))
        return false;
    steps.log(QStringLiteral("Skipped [%1]: not a regular file").arg(info.fileName()));
    outcome.scripts.append(script);
    return true;
}

// Runs one script by its kind, counting its failure; the plain run's step.
void runOne(ScriptOutcome& script, Steps& steps, Outcome& outcome, const ScriptTransaction& transaction)
{
    script.inTransaction = transaction.enabled;
    if (script.kind == QLatin1String("SQL")) {
        script.action = Action::Query;
        script.exitCode = steps.runQuery(script.path, transaction);
        // The tool's session ended either way: what it did not commit, the server rolled back.
        script.rolledBack = transaction.enabled && script.exitCode != 0;
        if (script.exitCode != 0) {
            steps.log(scriptFailedLine(QFileInfo(script.path).fileName(), script.exitCode));
            ++outcome.failedQueries;
        }
    } else if (script.kind == QLatin1String(".TS")) {
        script.action = Action::Import;
        script.import = steps.runImport(script.path, transaction);
        script.rolledBack = script.import.rolledBack;
        if (!script.import.ok())
            ++outcome.failedImports;
    }
}

// How a script runs: all-or-nothing when the plan says so and its first line does not opt out.
ScriptTransaction transactionFor(const QString& path, const Plan& plan, std::optional<qint64> attempt)
{
    ScriptTransaction transaction;
    transaction.enabled = plan.scriptTransaction && !ScriptTransaction::optedOut(path);
    if (transaction.enabled)
        transaction.historyRow = attempt;
    return transaction;
}

} // namespace

QString connectionLostLine(const QString& message)
{
    return QStringLiteral("The connection to the database was lost: ") + message;
}

QString notRunLostLine(const QString& fileName)
{
    return QStringLiteral("Not run [") + fileName +
           QStringLiteral("]: the connection to the database was lost");
}

QString scriptFailedLine(const QString& fileName, int exitCode)
{
    return QStringLiteral("Script failed [") + fileName + QStringLiteral("] (exit code ") +
           QString::number(exitCode) + u')';
}

Choice defaultChoice(PatchHistory::State state)
{
    switch (state) {
    case PatchHistory::State::New:
    case PatchHistory::State::Changed:
    case PatchHistory::State::RolledBack:
        return Choice::Run;
    case PatchHistory::State::Applied:
    case PatchHistory::State::Interrupted:
        return Choice::Skip;
    }
    return Choice::Run;
}

QString choiceText(Choice choice)
{
    switch (choice) {
    case Choice::Run:
        return QStringLiteral("Run");
    case Choice::Skip:
        return QStringLiteral("Skip");
    case Choice::RecordApplied:
        return QStringLiteral("Record as applied");
    }
    return {};
}

QString choiceLine(const QString& fileName, const PatchHistory::ScriptState& state, Choice choice)
{
    const QString name = u'[' + fileName + u']';
    switch (choice) {
    case Choice::Run:
        if (state.state == PatchHistory::State::New)
            return {};
        return QStringLiteral("Running again ") + name + QStringLiteral(": ") + PatchHistory::describe(state);
    case Choice::Skip:
        if (state.state == PatchHistory::State::Applied)
            return QStringLiteral("Already applied ") + name;
        if (state.state == PatchHistory::State::Interrupted)
            return QStringLiteral("Not run ") + name + QStringLiteral(": ") + PatchHistory::describe(state);
        return QStringLiteral("Skipped ") + name;
    case Choice::RecordApplied:
        return QStringLiteral("Recorded as applied ") + name;
    }
    return {};
}

QList<PlannedScript> planScripts(const QStringList& paths, const Plan& plan)
{
    QList<PlannedScript> planned;
    QList<PatchHistory::ScriptFile> files;
    QList<qsizetype> withHistory;
    for (const QString& path : paths) {
        PlannedScript p;
        p.path = path;
        p.kind = PatchFiles::scriptKind(path);
        if (plan.history && runsOnDatabase(p.kind) && FileOps::isRegularFile(path)) {
            try {
                const auto known = plan.digests.constFind(path);
                p.file = known != plan.digests.cend()
                             ? PatchHistory::ScriptFile{QFileInfo(path).fileName(), *known}
                             : PatchHistory::scriptFile(path);
                p.hasHistory = true;
                withHistory.append(planned.size());
                files.append(p.file);
            } catch (const AppError&) {
                // Its bytes cannot be read: it runs as in the plain run, where its own step reports the
                // fault.
                p.hasHistory = false;
            }
        }
        planned.append(p);
    }
    if (plan.history && !files.isEmpty()) {
        const QList<PatchHistory::ScriptState> states = plan.history->lookup(files);
        for (qsizetype i = 0; i < withHistory.size(); ++i)
            planned[withHistory[i]].state = states.value(i);
    }
    for (PlannedScript& p : planned)
        p.choice = plan.choices.value(p.path, defaultChoice(p.state.state));
    return planned;
}

void run(const QStringList& paths, Steps& steps, Outcome& outcome, const Plan& plan)
{
    if (!plan.history) {
        for (const QString& path : paths) {
            ScriptOutcome script;
            script.path = path;
            script.kind = PatchFiles::scriptKind(path);
            if (passedOverAsNoFile(script, steps, outcome))
                continue;
            StopSignals::throwIfRequested();
            steps.starting(path, script.kind);
            try {
                runOne(script, steps, outcome, transactionFor(path, plan, std::nullopt));
            } catch (const AppError& e) {
                if (e.number() == AppError::UserAbort) {
                    outcome.stoppedIn = path;
                    script.stopped = true;
                    outcome.scripts.append(script);
                }
                throw;
            }
            outcome.scripts.append(script);
            if (script.action == Action::Import && script.import.error &&
                script.import.error->number() == AppError::UserAbort) {
                outcome.stoppedIn = path;
                outcome.scripts.last().stopped = true;
                StopSignals::throwIfRequested();
            }
        }
        return;
    }

    PatchHistory& history = *plan.history;
    const auto sayNotKept = [&history, &steps] {
        const QString line = history.takeNotKeptLine();
        if (!line.isEmpty())
            steps.log(line);
    };
    // A lost connection is opened again once, with the database's lock taken again, before the
    // history or the next script goes on; when that fails, what is left is not run.
    bool gone = false;
    const auto restore = [&plan, &steps]() -> bool {
        if (!plan.connection)
            return false;
        if (plan.connection->isOpen())
            return true;
        try {
            plan.connection->reopen();
            if (plan.lock && !plan.lock->retake(*plan.connection)) {
                steps.log(plan.lock->refusal());
                plan.connection->close();
                return false;
            }
            return true;
        } catch (const AppError& e) {
            steps.log(connectionLostLine(e.message()));
            return false;
        }
    };
    // fn against the history; false when the connection is lost for good. Any other error is passed on.
    const auto kept = [&](const auto& fn) -> bool {
        for (int attempt = 0;; ++attempt) {
            try {
                fn();
                return true;
            } catch (const AppError&) {
                if (!plan.connection || plan.connection->isOpen())
                    throw;
                if (attempt > 0 || !restore())
                    return false;
            }
        }
    };
    QList<PlannedScript> planned;
    if (!kept([&] {
            history.open();
            sayNotKept();
            planned = planScripts(paths, plan);
            sayNotKept();
        })) {
        gone = true;
        for (const QString& path : paths) {
            PlannedScript p;
            p.path = path;
            p.kind = PatchFiles::scriptKind(path);
            planned.append(p);
        }
    }

    for (const PlannedScript& p : planned) {
        ScriptOutcome script;
        script.path = p.path;
        script.kind = p.kind;
        script.history = p.state;
        script.choice = runsOnDatabase(p.kind) ? p.choice : Choice::Run;
        if (passedOverAsNoFile(script, steps, outcome))
            continue;
        const QString name = QFileInfo(p.path).fileName();
        StopSignals::throwIfRequested();
        if (!gone && runsOnDatabase(p.kind) && plan.connection && !plan.connection->isOpen())
            gone = !restore();
        const auto notRunLost = [&] {
            steps.log(notRunLostLine(name));
            script.action = Action::NotRun;
            script.lost = true;
            ++outcome.lost;
            outcome.scripts.append(script);
        };
        if (gone && runsOnDatabase(p.kind)) {
            notRunLost();
            continue;
        }
        const bool recording = p.hasHistory && history.kept();

        if (script.choice == Choice::Skip) {
            // Passed over as applied: the history knows it already, and a re-run adds no row.
            if (recording && p.state.state != PatchHistory::State::Applied)
                gone = !kept([&] { history.recordSkipped(plan.release, p.file); });
            sayNotKept();
            steps.log(choiceLine(name, p.state, Choice::Skip));
            script.action = Action::NotRun;
            ++outcome.notRun;
            if (script.interrupted())
                ++outcome.interrupted;
            outcome.scripts.append(script);
            continue;
        }
        if (script.choice == Choice::RecordApplied) {
            bool recorded = false;
            if (recording)
                recorded = kept([&] { history.recordApplied(plan.release, p.file); });
            gone = recording && !recorded;
            sayNotKept();
            if (recorded && history.kept()) {
                steps.log(choiceLine(name, p.state, Choice::RecordApplied));
                script.action = Action::Recorded;
                ++outcome.recorded;
            } else {
                // Nothing could record it: it is left as the operator left it, not run.
                steps.log(choiceLine(name, p.state, Choice::Skip));
                script.action = Action::NotRun;
                ++outcome.notRun;
            }
            outcome.scripts.append(script);
            continue;
        }

        std::optional<qint64> attempt;
        if (recording && !kept([&] { attempt = history.beginAttempt(plan.release, p.file); })) {
            gone = true;
            notRunLost();
            continue;
        }
        sayNotKept();
        if (runsOnDatabase(p.kind)) {
            const QString line = choiceLine(name, p.state, Choice::Run);
            if (!line.isEmpty())
                steps.log(line);
        }
        steps.starting(p.path, p.kind);
        const ScriptTransaction transaction = transactionFor(p.path, plan, attempt);
        try {
            runOne(script, steps, outcome, transaction);
        } catch (const AppError& e) {
            // Stopped by a signal: what the tool did is not known ('stopped', read as interrupted), unless
            // it ran all-or-nothing, when the server rolled back what it had not committed.
            // Else the tool could not be run: the attempt failed with the error's number. Should the history
            // refuse this too, the row stays 'started' and reads as interrupted, which is what it was.
            const bool stopped = e.number() == AppError::UserAbort;
            if (stopped) {
                outcome.stoppedIn = p.path;
                script.stopped = true;
                outcome.scripts.append(script);
            }
            if (attempt && history.kept())
                kept([&] {
                    if (stopped && transaction.enabled)
                        history.finishStarted(*attempt, PatchHistory::Result::RolledBack, e.number());
                    else
                        history.finishAttempt(
                            *attempt, stopped ? PatchHistory::Result::Stopped : PatchHistory::Result::Failed,
                            e.number());
                });
            throw;
        }
        const bool importStopped = script.action == Action::Import && script.import.error &&
                                   script.import.error->number() == AppError::UserAbort;
        if (importStopped) {
            outcome.stoppedIn = p.path;
            script.stopped = true;
            outcome.scripts.append(script);
            if (attempt && history.kept())
                kept([&] {
                    if (script.rolledBack)
                        history.finishStarted(*attempt, PatchHistory::Result::RolledBack,
                                              AppError::UserAbort);
                    else
                        history.finishAttempt(*attempt, PatchHistory::Result::Stopped, AppError::UserAbort);
                });
            StopSignals::throwIfRequested();
        }
        outcome.scripts.append(script);
        if (!attempt || !history.kept())
            continue;
        // An import that lost its connection part-way: whether its last statement went through, only the
        // server knows. Its row stays 'started': it reads as interrupted and never runs again by accident.
        if (script.action == Action::Import && script.failed() && !script.rolledBack && plan.connection &&
            !plan.connection->isOpen())
            continue;
        // An import that lost the connection: its result goes over the connection opened again.
        // Should nothing record it, its row stays 'started' and it reads as interrupted: it is
        // never run again by accident.
        const auto finish = [&](PatchHistory::Result result, std::optional<qint32> code) {
            gone = !kept([&] {
                if (transaction.enabled)
                    history.finishStarted(*attempt, result, code);
                else
                    history.finishAttempt(*attempt, result, code);
            });
        };
        const std::optional<qint32> code =
            script.action == Action::Query
                ? std::optional<qint32>(script.exitCode)
                : (script.import.error ? std::optional<qint32>(script.import.error->number()) : std::nullopt);
        if (script.action == Action::Import && script.import.refused)
            finish(PatchHistory::Result::Skipped, std::nullopt);
        else if (!script.failed())
            finish(PatchHistory::Result::Ok, code);
        else if (transaction.enabled && script.rolledBack)
            finish(PatchHistory::Result::RolledBack, code);
        else if (!transaction.enabled)
            finish(PatchHistory::Result::Failed, code);
        // else: whether its work stayed is not known; the row stays 'started' (interrupted).
        sayNotKept();
    }
}

} // namespace DatabaseScripts
