// "patchupdate apply": the Update Server sequence of the patch update window, driven by
// ReleaseUpdate as the window drives it, over a connection opened as its Connect opens one.
#include "app/commandcontext.h"
#include "app/commandreport.h"

#include "core/common/appvalues.h"
#include "core/db/connection.h"
#include "core/db/connectionstring.h"
#include "core/db/patchhistory.h"
#include "core/release/checktexts.h"
#include "core/release/releasecheck.h"
#include "patch/releaseupdate.h"
#include "platform/apperror.h"
#include "platform/stopsignals.h"
#include "platform/updatelock.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <memory>
#include <optional>

namespace CommandLine {

namespace {

// Runs a release update without a window. ApplySteps answers the callbacks of ReleaseUpdate from
// the command's flags and writes progress and errors to the report; apply checks the arguments,
// starts the job and turns its result into report fields, totals and an exit code. The login, the
// refusal text and the dry-run counts stay in ApplySteps because apply reads them after the job
// has returned. Some endings leave as a thrown Refusal, the others through the report's finish.
class ApplySteps : public ReleaseUpdate::Steps
{
public:
    ApplySteps(CommandReport& report, const Arguments& args) : m_report(report), m_args(args) {}
    bool scriptTransaction() override
    {
        // The flag can only turn this on; without it the stored setting decides.
        return m_args.has(QStringLiteral("--script-transaction")) || ScriptTransaction::setting();
    }

    void progress(const QString& line) override { m_report.step(line); }
    ScriptLogin scriptLogin() override { return m_login; }
    const ScriptLogin& login() const { return m_login; }
    // Opened once the release has passed its checks, so a refused release needs no server; the
    // imports run on it, as on the window's after its Connect.
    bool connect() override
    {
        // A missing setting ends the command as a usage error; nothing was changed yet.
        m_login = databaseLogin(m_args, m_report);
        // When no connection comes back, apply's NotConnected branch ends the command with
        // m_refusal as the message.
        m_connection = openDatabase(m_login, m_report, m_refusal);
        return m_connection != nullptr;
    }
    // Null until connect has succeeded. This object keeps ownership, so the pointer must not be
    // used after the steps are gone.
    DbConnection* importConnection() override { return m_connection.get(); }
    void error(const QString& routine, const AppError& error) override { m_report.error(routine, error); }
    // The refusal ends the command with its message.
    void refused(const QString& message) override { m_refusal = message; }
    const QString& refusal() const { return m_refusal; }
    // The kind of question selects the flag; the question's text is not used.
    bool ask(Question question, const QString&) override { return answer(m_args, question); }

    // --dry-run: the plan goes into the report, and the update ends here, before anything is written.
    std::optional<QHash<QString, DatabaseScripts::Choice>>
    preview(const ReleasePlan::Plan& plan, const QList<DatabaseScripts::PlannedScript>& scripts) override
    {
        if (!m_args.has(QStringLiteral("--dry-run")))
            return ReleaseUpdate::Steps::preview(plan, scripts);
        // Both calls return rows for the report and also count into m_plan, which apply later
        // turns into totals.
        const QJsonArray files = m_report.plannedCopies(plan.copies(), m_plan.copies, m_plan.same);
        const QJsonArray entries = m_report.plannedScripts(scripts, m_choices, m_plan.scripts);
        m_report.set(QStringLiteral("plan"),
                     QJsonObject{{QStringLiteral("files"), files}, {QStringLiteral("scripts"), entries}});
        m_plan.shown = true;
        // Returning no choices withholds the go-ahead. apply expects the job to end as Cancelled
        // and, with shown set, takes that as a successful dry run.
        return std::nullopt;
    }

    // What the dry run found.
    struct DryRun
    {
        bool shown = false;
        int copies = 0; // new or changed
        int same = 0;
        int scripts = 0; // that would run
    };
    const DryRun& dryRun() const { return m_plan; }
    // Has to be called before the job starts, since preview reads these choices.
    void setChoices(const QHash<QString, DatabaseScripts::Choice>& choices) { m_choices = choices; }

private:
    DryRun m_plan;
    QHash<QString, DatabaseScripts::Choice> m_choices;
    // The report and the arguments are held by reference, so both must outlive the steps.
    CommandReport& m_report;
    ScriptLogin m_login; // read once the release has passed its checks
    std::unique_ptr<Connection> m_connection;
    const Arguments& m_args;
    QString m_refusal;
};

QString signatureWord(ReleaseCheck::Outcome outcome)
{
    switch (outcome) {
    case ReleaseCheck::Outcome::NotChecked:
        return QStringLiteral("not checked");
    case ReleaseCheck::Outcome::Checked:
        return QStringLiteral("checked");
    case ReleaseCheck::Outcome::Unsigned:
        return QStringLiteral("unsigned");
    case ReleaseCheck::Outcome::Refused:
        return QStringLiteral("refused");
    }
    // Reached only by a value outside the four cases. Leaving out a default lets the compiler warn
    // when an outcome is added.
    return {};
}

} // namespace

int apply(const Arguments& args, CommandReport& report)
{
    const QString release = args.value(QStringLiteral("--release"));
    if (release.isEmpty())
        throw Refusal{BadArguments, QStringLiteral("--release DIR names the patch release folder")};
    const bool dryRun = args.has(QStringLiteral("--dry-run"));
    // Only a real run needs the confirmation; a dry run stops before anything is written.
    if (!dryRun)
        requireYes(args, QStringLiteral("Confirm to Execute ?"));
    // Made absolute so that the report and the messages name the folder independently of the
    // working directory.
    const QString releaseFolder = QFileInfo(release).absoluteFilePath();
    report.set(QStringLiteral("release"), releaseFolder);
    if (!QFileInfo(releaseFolder).isDir())
        throw Refusal{BadArguments, QStringLiteral("Patch Release Folder not found: %1").arg(releaseFolder)};
    // The rerun choices are worked out against the scripts of the release, so this comes after the
    // check that the folder exists.
    const QHash<QString, DatabaseScripts::Choice> choices =
        rerunChoices(args, ReleaseUpdate::releaseScripts(releaseFolder));

    // The job takes the lock and makes every check; the flags answer its questions.
    ApplySteps steps(report, args);
    // The same choices go to the preview and to the job, so the dry run's plan reflects the flags
    // given.
    steps.setChoices(choices);
    ReleaseUpdate update(releaseFolder, app().appFolder, steps);
    update.apply(choices);
    const ReleaseUpdate::Result& result = update.result();
    // These two refusals leave no signature entry, so a reader of the report must treat that field
    // as optional.
    if (result.refusal != ReleaseUpdate::Refusal::Locked &&
        result.refusal != ReleaseUpdate::Refusal::NotFound) {
        report.set(QStringLiteral("signature"), signatureWord(result.signature.outcome));
        if (result.signature.outcome == ReleaseCheck::Outcome::Checked)
            report.set(QStringLiteral("sequence"), qint64(result.signature.check.sequence));
    }
    // All three conditions are needed: Cancelled can also come without a plan, and a dry run
    // refused earlier, for example as Older, has to fall through to the switch below.
    if (dryRun && steps.dryRun().shown && result.refusal == ReleaseUpdate::Refusal::Cancelled) {
        const auto& plan = steps.dryRun();
        // In a dry run this means "would change": 0 copies and 2 scripts give true although
        // nothing was written.
        report.set(QStringLiteral("changed"), plan.copies + plan.scripts > 0);
        report.setTotals({{QStringLiteral("wouldCopy"), plan.copies},
                          {QStringLiteral("same"), plan.same},
                          {QStringLiteral("wouldRun"), plan.scripts},
                          {QStringLiteral("errors"), report.errorCount()}});
        return report.finish(Done,
                             QStringLiteral("Dry run: %1 file(s) would be copied (%2 the same), %3 script(s) "
                                            "would run; nothing was changed.")
                                 .arg(plan.copies)
                                 .arg(plan.same)
                                 .arg(plan.scripts));
    }
    // Each case but None leaves the function, so the code after the switch can rely on a job that
    // was not refused.
    switch (result.refusal) {
    case ReleaseUpdate::Refusal::None:
        break;
    case ReleaseUpdate::Refusal::NotConnected:
        // The unqualified NotConnected is the command's exit code, not the Refusal value of the
        // same name.
        return report.finish(NotConnected, steps.refusal());
    case ReleaseUpdate::Refusal::Locked:
    case ReleaseUpdate::Refusal::DatabaseBusy:
        throw Refusal{Refused, result.refusalText};
    case ReleaseUpdate::Refusal::Unsigned:
        throw Refusal{Refused,
                      QStringLiteral("\"%1\" was asked: this release has no release.sig while release keys "
                                     "are set; give --allow-unsigned to apply it anyway. Nothing was done")
                          .arg(ReleaseSignature::unsignedReleaseQuestion())};
    case ReleaseUpdate::Refusal::Older:
        throw Refusal{Refused, result.refusalText + QStringLiteral(": give --allow-older to apply it anyway. "
                                                                   "Nothing was done")};
    // The last recorded error serves as the reason; the general text covers an empty list.
    case ReleaseUpdate::Refusal::SignatureRefused:
        throw Refusal{Refused, result.errors.isEmpty() ? QStringLiteral("The release was refused")
                                                       : result.errors.last().message};
    case ReleaseUpdate::Refusal::NotFound:
    case ReleaseUpdate::Refusal::Cancelled:
        // Recorded errors decide the ending: with some, the message points to them; with none, the
        // command says that nothing was begun.
        if (!result.errors.isEmpty())
            return report.finish(Failed, QStringLiteral("Patching stopped: see the errors above."));
        throw Refusal{Refused, QStringLiteral("The update was not begun. Nothing was done")};
    }
    const QStringList scripts = ReleasePlan::scriptPaths(update.plan());

    // Scripts only run after a complete copy: none planned when it failed.
    const QJsonArray entries = CommandReport::scriptEntries(
        result.scripts, result.copied ? scripts : QStringList(), steps.login().database);
    report.set(QStringLiteral("scripts"), entries);
    // Counted from the entries just reported, so the totals and the script list agree.
    QJsonObject totals = CommandReport::scriptTotals(entries);
    totals.insert(QStringLiteral("filesCopied"), result.copied);
    // Whether the store changed: a file copied or a script run (a repeated release changes nothing).
    const bool ran = std::any_of(result.scripts.scripts.begin(), result.scripts.scripts.end(),
                                 [](const DatabaseScripts::ScriptOutcome& s) {
                                     return s.action == DatabaseScripts::Action::Query ||
                                            s.action == DatabaseScripts::Action::Import;
                                 });
    // With no file copied, a single Import outcome is enough to make this true.
    report.set(QStringLiteral("changed"), result.filesCopied > 0 || ran);
    totals.insert(QStringLiteral("errors"), report.errorCount());
    report.setTotals(totals);

    // Tested before the failures, because scripts left unrun by a stop would otherwise make it
    // look like an ordinary failed run.
    if (const int signal = StopSignals::requested())
        return report.finishStopped(signal, result.scripts.stoppedIn);
    // Scripts that never ran count as failures here: 1 failed and 3 not run give 4.
    const int failed =
        totals.value(QStringLiteral("failed")).toInt() + totals.value(QStringLiteral("notRun")).toInt();
    if (!result.completed || failed > 0 || report.errorCount() > 0)
        return report.finish(Failed, !result.completed
                                         ? QStringLiteral("Patching stopped: see the errors above.")
                                         : ReleaseUpdate::completionMessage(result.scripts));
    // A script interrupted before and not run again: the release is not done on this database.
    if (result.scripts.interrupted > 0) {
        // No script failed and no error was reported on this path, so without this branch the run
        // would end as Done.
        report.markIncomplete();
        return report.finish(Failed, ReleaseUpdate::completionMessage(result.scripts) +
                                         QStringLiteral(" (patchupdate apply --rerun NAME)"));
    }
    // The failed, not-run and interrupted counts are all zero by now, hence the 0.
    return report.finish(Done, ReleaseUpdate::completionMessage(0));
}

} // namespace CommandLine
