#include "download/ftpsettings.h"

#include "platform/apperror.h"
#include "platform/profilefile.h"
#include "platform/secret.h"
#include "shell/appvalues.h"
#include "shell/ini.h"

namespace {

const QString kSection = QStringLiteral("GENERAL");

QString readPassword(const QString& path)
{
    // The protected form is longer than the read limit of plain values.
    const QString stored = ProfileFile::read(path, kSection, QStringLiteral("Password"));
    return Secret::isProtected(stored) ? Secret::unprotect(stored) : stored.left(254);
}

void check(bool stored, const QString& key, const QString& path)
{
    if (!stored)
        throw AppError(AppError::FileWrite,
                       QStringLiteral("The value of %1 was not stored in %2").arg(key, path));
}

} // namespace

QString ftpSettingsPath()
{
    return appPath(QStringLiteral("PatchSetup.ini"));
}

FtpSettings readFtpSettings()
{
    const QString path = ftpSettingsPath();
    return {ReadIni(kSection, QStringLiteral("HostName"), path),
            ReadIni(kSection, QStringLiteral("RemoteFolder"), path),
            ReadIni(kSection, QStringLiteral("UserName"), path), readPassword(path)};
}

void writeFtpSettings(const FtpSettings& s)
{
    const QString path = ftpSettingsPath();
    const QString host = s.hostName.trimmed();
    const QString folder = s.remoteFolder.trimmed();
    const QString user = s.userName.trimmed();
    const QString password = s.password.trimmed();
    // A login is kept in it: readable by this user only, like the user's own settings.
    constexpr unsigned kMode = 0600;
    WriteIni(kSection, QStringLiteral("HostName"), host, path, kMode);
    WriteIni(kSection, QStringLiteral("Remotefolder"), folder, path, kMode);
    WriteIni(kSection, QStringLiteral("UserName"), user, path, kMode);
    WriteIni(kSection, QStringLiteral("Password"), Secret::protect(password), path, kMode);

    const FtpSettings back = readFtpSettings();
    check(back.hostName == host, QStringLiteral("HostName"), path);
    check(back.remoteFolder == folder, QStringLiteral("Remotefolder"), path);
    check(back.userName == user, QStringLiteral("UserName"), path);
    check(back.password == password, QStringLiteral("Password"), path);
}
