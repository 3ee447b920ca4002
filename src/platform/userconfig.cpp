/*
 * Resolves the settings folder from the environment, and makes it private when it has to create
 * it.
 */
#include "platform/userconfig.h"

#include "platform/apperror.h"

#include <QDir>

#include <sys/stat.h>

namespace UserConfig {

QString folder()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A variable set to an empty string counts as not set.
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/TLSQL");
}

QString ensureFolder()
{
    const QString dir = folder();
    // Mode 0700 is applied only to a folder created here; an existing one keeps its mode.
    if (!QDir(dir).exists()) {
        if (!QDir().mkpath(dir))
            throw AppError(AppError::FileWrite,
                           QStringLiteral("Cannot create the settings folder %1").arg(dir));
        ::chmod(QFile::encodeName(dir).constData(), 0700);
    }
    return dir;
}

} // namespace UserConfig
