// "patchupdate rollback": the backups the updates kept of the application folder's files, listed
// or restored as the roll-back window restores them.
#include "app/commandcontext.h"
#include "app/commandreport.h"
#include "core/common/jobreport.h"

#include "core/common/appvalues.h"
#include "patch/releasebackup.h"
#include "platform/apperror.h"

#include <QJsonArray>
#include <QJsonObject>

namespace CommandLine {

namespace {

QJsonArray texts(const QStringList& list)
{
    return QJsonArray::fromStringList(list);
}

// The restore's lines are the run log's; its failure goes into the command's report.
class RestoreReport : public JobReport
{
public:
    explicit RestoreReport(CommandReport& report) : m_report(report) {}
    void progress(const QString& line) override { CommandReport::say(line); }
    void error(const QString& routine, const AppError& error) override { m_report.error(routine, error); }
    // The text is only kept here; rollback throws it as a Refusal once the restore has returned.
    void refused(const QString& message) override { refusal = message; }
    QString refusal;

private:
    // Held by reference, so the report must outlive this object; rollback uses both within one
    // call.
    CommandReport& m_report;
};

// Gives the same backups in two forms, as JSON entries under "backups" and as one text line each.
// Finding none, or finding damaged ones, still ends with Done.
int list(CommandReport& report)
{
    QStringList damaged;
    const QList<ReleaseBackup::Entry> entries = ReleaseBackup::list(app().appFolder, &damaged);
    // A damaged backup is named; the others are listed all the same.
    for (const QString& why : damaged)
        report.step(why);
    QJsonArray backups;
    for (const ReleaseBackup::Entry& e : entries)
        backups.append(CommandReport::backupEntry(e));
    report.set(QStringLiteral("backups"), backups);
    report.setTotals({{QStringLiteral("backups"), int(entries.size())}});
    for (const ReleaseBackup::Entry& e : entries)
        report.listing(CommandReport::backupLine(e));
    return report.finish(Done, entries.isEmpty() ? QStringLiteral("No backups.")
                                                 : QStringLiteral("%1 backup(s).").arg(entries.size()));
}

} // namespace

// Each argument check throws a Refusal before the restore begins, so a bad call changes no files:
// first the form of the arguments, then whether the backup exists, then --yes.
int rollback(const Arguments& args, CommandReport& report)
{
    const bool listing = args.has(QStringLiteral("--list"));
    if (listing && !args.positional.isEmpty())
        throw Refusal{BadArguments, QStringLiteral("give either --list or the name of a backup, not both")};
    if (listing)
        return list(report);
    if (args.positional.isEmpty())
        throw Refusal{BadArguments, QStringLiteral("name the backup to restore (patchupdate rollback --list "
                                                   "shows them), or give --list")};
    // Several words usually mean a name typed without quotes: My Backup arrives as two arguments,
    // and the message shows them joined again as "My Backup".
    if (args.positional.size() > 1)
        throw Refusal{BadArguments,
                      QStringLiteral("one backup at a time: quote a name that holds blanks (\"%1\")")
                          .arg(args.positional.join(u' '))};

    const QString name = args.positional.first();
    report.set(QStringLiteral("backup"), name);
    // Restoring one backup can involve others, so the full order is worked out first. An empty
    // order means the name is unknown.
    const QStringList order = ReleaseBackup::restoreOrder(app().appFolder, name);
    if (order.isEmpty())
        throw Refusal{
            BadArguments,
            QStringLiteral("There is no backup \"%1\" (patchupdate rollback --list shows them)").arg(name)};
    report.set(QStringLiteral("order"), texts(order));
    // Without --yes the refusal names the whole order, so such a call doubles as a preview: for
    // the order B, A it says that rollback restores B, A.
    if (!args.has(QStringLiteral("--yes")))
        throw Refusal{
            BadArguments,
            QStringLiteral("rollback restores %1, newest first: give --yes to confirm; nothing was done")
                .arg(order.join(QStringLiteral(", ")))};

    RestoreReport job(report);
    const ReleaseBackup::Restore done = ReleaseBackup::restore(app().appFolder, name, job);
    // A refusal leaves by exception, while a failure carries on below, so that whatever was
    // restored before it is still reported.
    if (done.refused)
        throw Refusal{Refused, job.refusal};
    for (const QString& restored : done.restored)
        report.step(QStringLiteral("Restored backup [%1]").arg(restored));
    const bool stopped = done.failed;
    // What is no longer listed was restored, also when the restore stopped half-way.
    const QStringList left = ReleaseBackup::names(app().appFolder);
    QStringList restored;
    // With the order C, B, A and a stop at B, the names left still hold B and A, so C alone counts
    // as restored. The result keeps the order of restoring.
    for (const QString& n : order) {
        if (!left.contains(n))
            restored << n;
    }
    report.set(QStringLiteral("restored"), texts(restored));
    report.setTotals({{QStringLiteral("restored"), int(restored.size())},
                      {QStringLiteral("errors"), report.errorCount()}});
    // Tested after the totals are set, so a stopped restore carries its partial result and error
    // count too.
    if (stopped)
        return report.finish(Failed, QStringLiteral("Restore stopped: see the errors above."));
    return report.finish(Done, QStringLiteral("Restore completed. Database scripts are not undone."));
}

} // namespace CommandLine
