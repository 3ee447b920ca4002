// Writes count keys into a settings file, one save each, as one instance of the
// program does: "settingswriter ini FILE PREFIX COUNT" through the profile-file
// writer, "settingswriter store - PREFIX COUNT" through the per-user settings
// store. Tests run two at once against one file.
#include "core/common/ini.h"
#include "platform/apperror.h"
#include "platform/settingsstore.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: settingswriter ini|store FILE PREFIX COUNT\n");
        return 2;
    }
    const bool store = args[1] == QLatin1String("store");
    const int count = args[4].toInt();
    try {
        for (int i = 0; i < count; ++i) {
            const QString key = args[3] + QString::number(i);
            const QString value = QStringLiteral("value of ") + key;
            if (store)
                SettingsStore::write(key, value);
            else
                WriteIni(QStringLiteral("GENERAL"), key, value, args[2]);
        }
    } catch (const AppError& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
