// Writes the demo store's settings through the product's own settings code,
// so the stored passwords are protected exactly as the program stores them.
//   demo-setup APPFOLDER KEY=VALUE...
// Keys: cServer ConnTable cLogin cPassword cServerpath (per-user settings,
// under $XDG_CONFIG_HOME) and HostName RemoteFolder UserName Password
// ReleaseKeys ReleaseSequence ("PatchSetup.ini" of APPFOLDER).
#include "core/common/appvalues.h"
#include "core/common/ini.h"
#include "core/release/releasekeys.h"
#include "download/ftpsettings.h"
#include "platform/apperror.h"
#include "platform/settingsstore.h"

#include <QCoreApplication>
#include <QHash>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList args = application.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: demo-setup APPFOLDER KEY=VALUE...\n");
        return 2;
    }
    app().appFolder = args[1];
    QHash<QString, QString> values;
    for (const QString& a : args.mid(2)) {
        const qsizetype eq = a.indexOf(u'=');
        if (eq <= 0) {
            std::fprintf(stderr, "demo-setup: not KEY=VALUE: %s\n", qPrintable(a));
            return 2;
        }
        values.insert(a.left(eq), a.mid(eq + 1));
    }
    try {
        for (const char* key : {"cServer", "ConnTable", "cLogin", "cServerpath"}) {
            const QString k = QString::fromLatin1(key);
            if (values.contains(k))
                SettingsStore::write(k, values.value(k));
        }
        if (values.contains(QStringLiteral("cPassword")))
            SettingsStore::writePassword(QStringLiteral("cPassword"),
                                         values.value(QStringLiteral("cPassword")));
        if (values.contains(QStringLiteral("HostName"))) {
            writeFtpSettings(
                {values.value(QStringLiteral("HostName")), values.value(QStringLiteral("RemoteFolder")),
                 values.value(QStringLiteral("UserName")), values.value(QStringLiteral("Password"))});
        }
        if (values.contains(QStringLiteral("ReleaseKeys")))
            WriteIni(QStringLiteral("GENERAL"), QStringLiteral("ReleaseKeys"),
                     values.value(QStringLiteral("ReleaseKeys")), ftpSettingsPath(), 0600, true);
        if (values.contains(QStringLiteral("ReleaseSequence")))
            raiseReleaseSequence(values.value(QStringLiteral("ReleaseSequence")).toULongLong());
    } catch (const AppError& e) {
        std::fprintf(stderr, "demo-setup: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
