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

#include <cstdio>

namespace CommandLine {

namespace {

QJsonArray texts(const QStringList& list)
{
    return QJsonArray::fromStringList(list);
}

QJsonObject entryObject(const ReleaseBackup::Entry& e)
{
    return {{QStringLiteral("name"), e.name},
            {QStringLiteral("label"), e.label},
            {QStringLiteral("created"), e.created.toString(Qt::ISODate)},
            {QStringLiteral("replaced"), texts(e.replaced)},
            {QStringLiteral("added"), texts(e.added)}};
}

QStringList names(const QList<ReleaseBackup::Entry>& entries)
{
    QStringList out;
    for (const ReleaseBackup::Entry& e : entries)
        out << e.name;
    return out;
}

int list(const Arguments& args, CommandReport& report)
{
    const QList<ReleaseBackup::Entry> entries = ReleaseBackup::list(app().appFolder);
    QJsonArray backups;
    for (const ReleaseBackup::Entry& e : entries)
        backups.append(entryObject(e));
    report.set(QStringLiteral("backups"), backups);
    report.setTotals({{QStringLiteral("backups"), int(entries.size())}});
    // Standard output is the report's with --json.
    if (!args.has(QStringLiteral("--json"))) {
        for (const ReleaseBackup::Entry& e : entries) {
            const QString line = QStringLiteral("%1\t%2\treplaced %3\tadded %4\n")
                                     .arg(e.name, e.created.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
                                     .arg(e.replaced.size())
                                     .arg(e.added.size());
            std::fputs(line.toUtf8().constData(), stdout);
        }
        std::fflush(stdout);
    }
    return report.finish(Done, entries.isEmpty() ? QStringLiteral("No backups.")
                                                 : QStringLiteral("%1 backup(s).").arg(entries.size()));
}

} // namespace

int rollback(const Arguments& args, CommandReport& report)
{
    const bool listing = args.has(QStringLiteral("--list"));
    if (listing && !args.positional.isEmpty())
        throw Refusal{BadArguments, QStringLiteral("give either --list or the name of a backup, not both")};
    if (listing)
        return list(args, report);
    if (args.positional.isEmpty())
        throw Refusal{BadArguments, QStringLiteral("name the backup to restore (patchupdate rollback --list "
                                                   "shows them), or give --list")};
    if (args.positional.size() > 1)
        throw Refusal{BadArguments,
                      QStringLiteral("one backup at a time: quote a name that holds blanks (\"%1\")")
                          .arg(args.positional.join(u' '))};

    const QString name = args.positional.first();
    report.set(QStringLiteral("backup"), name);
    const QStringList order = ReleaseBackup::restoreOrder(app().appFolder, name);
    if (order.isEmpty())
        throw Refusal{
            BadArguments,
            QStringLiteral("There is no backup \"%1\" (patchupdate rollback --list shows them)").arg(name)};
    report.set(QStringLiteral("order"), texts(order));
    if (!args.has(QStringLiteral("--yes")))
        throw Refusal{
            BadArguments,
            QStringLiteral("rollback restores %1, newest first: give --yes to confirm; nothing was done")
                .arg(order.join(QStringLiteral(", ")))};

    bool stopped = false;
    try {
        for (const QString& restored : ReleaseBackup::restore(app().appFolder, name))
            report.step(QStringLiteral("Restored backup [%1]").arg(restored));
    } catch (const AppError& e) {
        if (e.number() == AppError::UpdateBusy)
            throw Refusal{Refused, e.message()};
        report.error(Routine::RestoreBackup, e);
        stopped = true;
    }
    // What is no longer listed was restored, also when the restore stopped half-way.
    const QStringList left = names(ReleaseBackup::list(app().appFolder));
    QStringList restored;
    for (const QString& n : order) {
        if (!left.contains(n))
            restored << n;
    }
    report.set(QStringLiteral("restored"), texts(restored));
    report.setTotals({{QStringLiteral("restored"), int(restored.size())},
                      {QStringLiteral("errors"), report.errorCount()}});
    if (stopped)
        return report.finish(Failed, QStringLiteral("Restore stopped: see the errors above."));
    return report.finish(Done, QStringLiteral("Restore completed. Database scripts are not undone."));
}

} // namespace CommandLine
