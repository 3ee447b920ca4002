// "patchupdate terminal": the Update Terminal copy, driven by TerminalUpdate as the
// patch update window drives it, the server path remembered afterwards as there.
#include "app/commandcontext.h"
#include "app/commandreport.h"

#include "core/common/appvalues.h"
#include "patch/terminalupdate.h"
#include "platform/apperror.h"
#include "platform/updatelock.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

namespace CommandLine {

namespace {

// Links the update to the command: lines and errors go to the report as they happen, questions are
// answered from the flags. It holds references, so the report and the arguments must outlive it;
// in terminal() they do.
class TerminalSteps : public TerminalUpdate::Steps
{
public:
    TerminalSteps(CommandReport& report, const Arguments& args) : m_report(report), m_args(args) {}
    void progress(const QString& line) override { m_report.step(line); }
    void error(const QString& routine, const AppError& error) override { m_report.error(routine, error); }
    // Empty on purpose of order: terminal() reads the refusal from the result at the end and
    // throws it with advice on the flags. Printing it here would show it twice.
    void refused(const QString&) override {}
    // --yes has answered the confirmation before the update began.
    bool ask(Question question, const QString&) override { return answer(m_args, question); }

private:
    CommandReport& m_report;
    const Arguments& m_args;
};

} // namespace

int terminal(const Arguments& args, CommandReport& report)
{
    const bool dryRun = args.has(QStringLiteral("--dry-run"));
    // A dry run copies nothing, so it needs no --yes. For a real run the check comes first, before
    // the paths are looked at.
    if (!dryRun)
        requireYes(args, QStringLiteral("Confirm to Execute ?"));
    const QString serverPath =
        connectionValue(args.value(QStringLiteral("--from")), QStringLiteral("cServerpath"),
                        QStringLiteral("--from"), QStringLiteral("server path"));
    report.set(QStringLiteral("serverPath"), serverPath);
    // A missing folder and a path that names a file are both refused, before the update object is
    // built.
    if (!QFileInfo(serverPath).isDir())
        throw Refusal{BadArguments, QStringLiteral("Invalid Server Path !!! %1").arg(serverPath)};

    TerminalSteps steps(report, args);
    TerminalUpdate update(serverPath, app().appFolder, steps);
    // Planning and updating share this test. Success of a dry run returns inside the block, so the
    // server path is stored only after a real update that succeeded. A failure of either falls
    // through to the refusal and failure handling below.
    if (dryRun ? update.planTerminalFiles() : update.updateTerminalFiles()) {
        if (dryRun) {
            int differing = 0, same = 0;
            // plannedCopies fills both counters as it builds the list, so it must run before they
            // are used. With 3 differing and 5 the same, "changed" is true and the message names 3
            // and 5.
            const QJsonArray files = report.plannedCopies(update.result().plan, differing, same);
            report.set(QStringLiteral("plan"), QJsonObject{{QStringLiteral("files"), files}});
            report.set(QStringLiteral("changed"), differing > 0);
            report.setTotals({{QStringLiteral("wouldCopy"), differing},
                              {QStringLiteral("same"), same},
                              {QStringLiteral("errors"), report.errorCount()}});
            return report.finish(Done, QStringLiteral("Dry run: %1 file(s) would be copied (%2 the same); "
                                                      "nothing was changed.")
                                           .arg(differing)
                                           .arg(same));
        }
        // Must come before the report below, which reads pathStored from the result.
        update.storeServerPath();
    }
    const TerminalUpdate::Result& result = update.result();

    // Filled from what was really copied, so after a stop halfway the report lists the files done
    // up to then.
    QJsonArray files;
    for (const QString& source : result.copied)
        files.append(QJsonObject{{QStringLiteral("source"), source},
                                 {QStringLiteral("name"), QFileInfo(source).fileName()},
                                 {QStringLiteral("result"), QStringLiteral("ok")}});
    report.set(QStringLiteral("files"), files);
    // A file copied over the same bytes changes nothing.
    const bool changed =
        std::any_of(result.plan.cbegin(), result.plan.cend(), [&result](const ReleasePlan::Copy& c) {
            // Both conditions are needed: the plan knows which files differed, the copied list
            // which ones were reached. If two files were copied and both were Same, "copied" is 2
            // and "changed" is false.
            return c.state != ReleasePlan::Copy::State::Same && result.copied.contains(c.source);
        });
    report.set(QStringLiteral("changed"), changed);
    report.setTotals({{QStringLiteral("copied"), int(result.copied.size())},
                      {QStringLiteral("completed"), result.completed},
                      {QStringLiteral("pathStored"), result.pathStored},
                      {QStringLiteral("errors"), report.errorCount()}});
    // A refusal with a text is thrown with that text. One without a text has its reasons among the
    // errors already reported, so it ends through finish() further down.
    if (result.refused && !result.refusal.isEmpty()) {
        QString why = result.refusal;
        // The kind of refusal is told by the words of its message, so these strings must follow
        // any change of the texts TerminalUpdate gives. Other refusals pass through unaltered.
        if (result.refusal.contains(QStringLiteral("not signed")))
            why = QStringLiteral(
                      "\"%1\" was asked: give --allow-unsigned to copy them anyway. Nothing was done")
                      .arg(TerminalUpdate::unsignedQuestion());
        else if (result.refusal.startsWith(QStringLiteral("Older release refused")))
            why += QStringLiteral(": give --allow-older to copy them anyway. Nothing was done");
        throw Refusal{Refused, why};
    }
    if (result.refused)
        return report.finish(Refused,
                             QStringLiteral("Update refused by the signature check: see the errors above."));
    // Both parts are needed for success: when the files were copied but the path was not stored,
    // the command still ends as Failed.
    if (!result.completed || !result.pathStored)
        return report.finish(Failed, QStringLiteral("Update stopped: see the errors above."));
    return report.finish(Done, QStringLiteral("Update Completed."));
}

} // namespace CommandLine
