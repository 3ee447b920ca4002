// "patchupdate settings set KEY=VALUE ...": values of PatchSetup.ini written without the FTP
// Maintenance window, as a rollout hands a store its release keys.
#include "app/commandcontext.h"
#include "app/commandreport.h"

#include "core/common/appvalues.h"
#include "download/ftpsettings.h"
#include "download/setupvalues.h"
#include "platform/apperror.h"
#include "platform/updatelock.h"

#include <QJsonArray>

namespace CommandLine {

// The pairs are all parsed before the lock is taken, so one malformed argument refuses the whole
// command.
int settings(const Arguments& args, CommandReport& report)
{
    // value(0) gives an empty string on an empty list, so a call with no words at all is refused
    // here as well as "set" alone.
    if (args.positional.value(0) != QLatin1String("set") || args.positional.size() < 2)
        throw Refusal{BadArguments,
                      QStringLiteral("settings set KEY=VALUE... (patchupdate --help lists the keys)")};
    QList<QPair<QString, QString>> values;
    for (const QString& pair : args.positional.mid(1)) {
        const qsizetype eq = pair.indexOf(u'=');
        // -1 means no '=' and 0 means an empty key: "KEY" and "=5" are both refused.
        if (eq <= 0)
            throw Refusal{BadArguments, QStringLiteral("%1: give KEY=VALUE").arg(pair)};
        // The split is at the first '=', so "A = b=c" gives the key "A" and the value " b=c": the
        // key is trimmed, the value keeps its spaces.
        values.append({pair.left(eq).trimmed(), pair.mid(eq + 1)});
    }
    report.set(QStringLiteral("file"), ftpSettingsPath());

    // Not while an update reads them.
    const UpdateLock lock(app().appFolder);
    // The lock is a local object, so it stays in scope over the write and the report below.
    if (!lock.held())
        throw Refusal{Refused, lock.refusal()};

    QStringList changed;
    try {
        changed = SetupValues::set(values);
    } catch (const AppError& e) {
        // BadInput is answered as a bad argument with nothing written. Another error may come
        // after some keys were stored, so it is reported and ends as Failed.
        if (e.number() == AppError::BadInput)
            throw Refusal{BadArguments, e.message() + QStringLiteral("; nothing was written")};
        report.error(QStringLiteral("WriteIni"), e);
        return report.finish(Failed, QStringLiteral("The settings were not all stored: %1").arg(e.message()));
    }
    for (const QString& key : changed)
        report.step(QStringLiteral("Stored %1").arg(key));
    report.set(QStringLiteral("changed"), !changed.isEmpty());
    report.set(QStringLiteral("keys"), QJsonArray::fromStringList(changed));
    report.setTotals(
        {{QStringLiteral("values"), int(values.size())}, {QStringLiteral("changed"), int(changed.size())}});
    return report.finish(
        Done, changed.isEmpty()
                  ? QStringLiteral("Every value was stored already.")
                  : QStringLiteral("%1 value(s) stored in %2.").arg(changed.size()).arg(ftpSettingsPath()));
}

} // namespace CommandLine
