/*
 * Takes a list of scripts through one database in list order, calling back into the caller's Steps
 * for the work and gathering the results in an Outcome. Without a history each script is simply
 * run. With one, the history is opened first, planScripts looks up the earlier state of the
 * scripts and settles a Choice for each, and run then skips, records or runs them and writes the
 * result back. The history can stop being kept part-way, so kept() is asked again before writes
 * and the scripts go on without it.
 */
#include "patch/databasescripts.h"

#include "patch/patchfiles.h"
#include "platform/apperror.h"
#include "platform/fileops.h"

#include <QFileInfo>

namespace DatabaseScripts {

namespace {

// Kinds outside these two get no history and no file check, and runOne leaves them alone.
bool runsOnDatabase(const QString& kind)
{
    return kind == QLatin1String("SQL") || kind == QLatin1String(".TS");
}

// A FIFO, device or broken link among the scripts is never opened: the tool or the import would
// wait on it for ever. It gets its line and is passed over.
bool passedOverAsNoFile(ScriptOutcome& script, Steps& steps, Outcome& outcome)
{
    // exists() follows links and is false for a broken one, hence the separate isSymLink(). A path
    // with nothing at all there returns false here and goes on to its own step.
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
        // If this throws, nothing is counted and the script is not added to the outcome.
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
        // Only counted, with no log line as for a query: the Steps implementation reports a failed
        // import itself.
        if (!script.import.ok())
            ++outcome.failedImports;
    }
}

// How a script runs: all-or-nothing when the plan says so and its first line does not opt out.
ScriptTransaction transactionFor(const QString& path, const Plan& plan, std::optional<qint64> attempt)
{
    ScriptTransaction transaction;
    transaction.enabled = plan.scriptTransaction && !ScriptTransaction::optedOut(path);
    // Without a transaction the row number is left out, because run then closes the row itself
    // with finishAttempt.
    if (transaction.enabled)
        transaction.historyRow = attempt;
    return transaction;
}

} // namespace

QString scriptFailedLine(const QString& fileName, int exitCode)
{
    return QStringLiteral("Script failed [") + fileName + QStringLiteral("] (exit code ") +
           QString::number(exitCode) + u')';
}

// A rolled back script left nothing behind, so it may run again. An interrupted one may have left
// part of its work, so it waits for the operator to choose.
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

// An empty result means there is nothing to say, which happens for a script that runs for the
// first time.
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
        // New, Changed and RolledBack run by default, so for them this line comes from an explicit
        // Skip or from a "Record as applied" that could not be kept.
        return QStringLiteral("Skipped ") + name;
    case Choice::RecordApplied:
        return QStringLiteral("Recorded as applied ") + name;
    }
    return {};
}

// The result has one entry for each path, in the same order. Only some have a history, so
// withHistory holds their positions: with a first and third script that have one and a second that
// has none, it is {0, 2}, and states[1] goes to planned[2].
QList<PlannedScript> planScripts(const QStringList& paths, const Plan& plan)
{
    QList<PlannedScript> planned;
    QList<PatchHistory::ScriptFile> files;
    QList<qsizetype> withHistory;
    for (const QString& path : paths) {
        PlannedScript p;
        p.path = path;
        p.kind = PatchFiles::scriptKind(path);
        // The regular file test comes before scriptFile, which reads the bytes and would wait on a
        // FIFO.
        if (plan.history && runsOnDatabase(p.kind) && FileOps::isRegularFile(path)) {
            try {
                // This can throw, so it stands before the two appends: files and withHistory must
                // stay equally long.
                p.file = PatchHistory::scriptFile(path);
                p.hasHistory = true;
                // The size before the append below is the index p is about to get.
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
        // One lookup serves the whole list. Should it return fewer states than files, value(i)
        // yields a default state instead of reading past the end.
        const QList<PatchHistory::ScriptState> states = plan.history->lookup(files);
        for (qsizetype i = 0; i < withHistory.size(); ++i)
            planned[withHistory[i]].state = states.value(i);
    }
    // The operator's choice for a path wins over the default, also for scripts that have no
    // history.
    for (PlannedScript& p : planned)
        p.choice = plan.choices.value(p.path, defaultChoice(p.state.state));
    return planned;
}

void run(const QStringList& paths, Steps& steps, Outcome& outcome, const Plan& plan)
{
    // plan.choices has no say on this path, and there is no attempt row to hand to the
    // transaction.
    if (!plan.history) {
        for (const QString& path : paths) {
            ScriptOutcome script;
            script.path = path;
            script.kind = PatchFiles::scriptKind(path);
            if (passedOverAsNoFile(script, steps, outcome))
                continue;
            steps.starting(path, script.kind);
            runOne(script, steps, outcome, transactionFor(path, plan, std::nullopt));
            outcome.scripts.append(script);
        }
        return;
    }

    PatchHistory& history = *plan.history;
    // Called after the history steps and before the script's own line, so the log tells of a lost
    // history ahead of what follows from it.
    const auto sayNotKept = [&history, &steps] {
        const QString line = history.takeNotKeptLine();
        if (!line.isEmpty())
            steps.log(line);
    };
    history.open();
    sayNotKept();
    // The states are read before the first script runs. A path listed twice is therefore judged
    // both times by its state before this run.
    const QList<PlannedScript> planned = planScripts(paths, plan);
    sayNotKept();

    for (const PlannedScript& p : planned) {
        ScriptOutcome script;
        script.path = p.path;
        script.kind = p.kind;
        script.history = p.state;
        // A choice set for a script of another kind is ignored. It takes the run path, where it
        // gets its starting() call and nothing else.
        script.choice = runsOnDatabase(p.kind) ? p.choice : Choice::Run;
        // Passed over before beginAttempt, so no 'started' row is left for it.
        if (passedOverAsNoFile(script, steps, outcome))
            continue;
        const QString name = QFileInfo(p.path).fileName();
        // Worked out afresh for each script, since an earlier one may have been the last the
        // history kept.
        const bool recording = p.hasHistory && history.kept();

        // Neither this branch nor the next calls starting(), as nothing is run.
        if (script.choice == Choice::Skip) {
            if (recording)
                history.recordSkipped(plan.release, p.file);
            sayNotKept();
            steps.log(choiceLine(name, p.state, Choice::Skip));
            script.action = Action::NotRun;
            ++outcome.notRun;
            outcome.scripts.append(script);
            continue;
        }
        if (script.choice == Choice::RecordApplied) {
            if (recording)
                history.recordApplied(plan.release, p.file);
            sayNotKept();
            // Asked again because recordApplied itself may have ended the history; the log must
            // not claim a record that was not made.
            if (recording && history.kept()) {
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
        // The row is begun before the script runs, so a run killed in between leaves it 'started',
        // to be read as interrupted next time.
        if (recording)
            attempt = history.beginAttempt(plan.release, p.file);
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
            // The tool could not be run: the attempt failed with the error's number. Should the history
            // refuse this too, the row stays 'started' and reads as interrupted, which is what it was.
            if (attempt && history.kept())
                history.finishAttempt(*attempt, PatchHistory::Result::Failed, e.number());
            throw;
        }
        // Reached only when runOne returned, so a script whose tool could not be run is missing
        // from the outcome.
        outcome.scripts.append(script);
        // A refused import is tested first and becomes Skipped whatever failed() says. A query
        // that ends with exit code 3 was marked rolledBack by runOne, so its row becomes
        // RolledBack with 3. Only an import can reach the case that leaves the row 'started'.
        if (attempt && history.kept() && transaction.enabled) {
            // The script's own transaction set the row to 'ok' if it committed; only a row still
            // 'started' is set here.
            if (script.action == Action::Import && script.import.refused)
                history.finishStarted(*attempt, PatchHistory::Result::Skipped);
            else if (!script.failed())
                history.finishStarted(*attempt, PatchHistory::Result::Ok,
                                      script.action == Action::Query ? std::optional<qint32>(0)
                                                                     : std::nullopt);
            else if (script.rolledBack)
                history.finishStarted(*attempt, PatchHistory::Result::RolledBack,
                                      script.action == Action::Query
                                          ? std::optional<qint32>(script.exitCode)
                                          : std::optional<qint32>(script.import.error->number()));
            // else: whether its work stayed is not known; the row stays 'started' (interrupted).
            sayNotKept();
        } else if (attempt && history.kept()) {
            // Without a transaction nothing else closes the row, so every branch does. The last
            // one is for queries, since other kinds never get an attempt: exit code 2 is stored as
            // Failed with 2, not RolledBack, because earlier statements may have stayed.
            if (script.action == Action::Import && script.import.refused)
                history.finishAttempt(*attempt, PatchHistory::Result::Skipped);
            else if (script.action == Action::Import)
                history.finishAttempt(
                    *attempt, script.failed() ? PatchHistory::Result::Failed : PatchHistory::Result::Ok,
                    script.import.error ? std::optional<qint32>(script.import.error->number())
                                        : std::nullopt);
            else
                history.finishAttempt(
                    *attempt, script.failed() ? PatchHistory::Result::Failed : PatchHistory::Result::Ok,
                    script.exitCode);
            sayNotKept();
        }
    }
}

} // namespace DatabaseScripts
