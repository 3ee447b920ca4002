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

// A whole number of 0 or more, else the default.
int readLimit(const QString& key, int fallback, const QString& path)
{
    bool ok = false;
    const int value = ReadIni(kSection, key, path).toInt(&ok);
    return ok && value >= 0 ? value : fallback;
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
    FtpSettings s;
    s.hostName = ReadIni(kSection, QStringLiteral("HostName"), path);
    s.remoteFolder = ReadIni(kSection, QStringLiteral("RemoteFolder"), path);
    s.userName = ReadIni(kSection, QStringLiteral("UserName"), path);
    try {
        s.password = readPassword(path);
    } catch (const AppError& e) {
        s.passwordError = e;
    }
    s.connectTimeout = readLimit(QStringLiteral("ConnectTimeout"), FtpClient::DefaultConnectTimeout, path);
    s.stallTimeout = readLimit(QStringLiteral("StallTimeout"), FtpClient::DefaultStallTimeout, path);
    s.minimumSpeed = readLimit(QStringLiteral("MinimumSpeed"), FtpClient::DefaultMinimumSpeed, path);
    s.minimumSpeedTime =
        readLimit(QStringLiteral("MinimumSpeedTime"), FtpClient::DefaultMinimumSpeedTime, path);
    return s;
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
    WriteIni(kSection, QStringLiteral("HostName"), host, path, kMode, true);
    WriteIni(kSection, QStringLiteral("Remotefolder"), folder, path, kMode, true);
    WriteIni(kSection, QStringLiteral("UserName"), user, path, kMode, true);
    WriteIni(kSection, QStringLiteral("Password"), Secret::protect(password), path, kMode, true);

    const FtpSettings back = readFtpSettings();
    check(back.hostName == host, QStringLiteral("HostName"), path);
    check(back.remoteFolder == folder, QStringLiteral("Remotefolder"), path);
    check(back.userName == user, QStringLiteral("UserName"), path);
    check(back.password == password, QStringLiteral("Password"), path);
}

QString readReleaseKeys()
{
    // Several keys (44 characters each) outgrow the read limit of plain values.
    return ProfileFile::read(ftpSettingsPath(), kSection, QStringLiteral("ReleaseKeys"));
}

quint64 readReleaseSequence()
{
    const QString path = ftpSettingsPath();
    const QString text = ProfileFile::read(path, kSection, QStringLiteral("ReleaseSequence"));
    if (text.isEmpty())
        return 0;
    bool ok = true;
    for (QChar c : text)
        ok = ok && c >= u'0' && c <= u'9';
    const quint64 n = ok ? text.toULongLong(&ok) : 0;
    if (!ok)
        throw AppError(AppError::BadInput,
                       QStringLiteral("ReleaseSequence in %1 is not a whole number: %2").arg(path, text));
    return n;
}

void raiseReleaseSequence(quint64 sequence)
{
    if (sequence <= readReleaseSequence())
        return;
    const QString path = ftpSettingsPath();
    WriteIni(kSection, QStringLiteral("ReleaseSequence"), QString::number(sequence), path, 0600, true);
    if (readReleaseSequence() != sequence)
        throw AppError(AppError::FileWrite,
                       QStringLiteral("The value of ReleaseSequence was not stored in %1").arg(path));
}

TlsSettings readTlsSettings()
{
    TlsSettings tls;
    try {
        const QString path = ftpSettingsPath();
        const QString check = ReadIni(kSection, QStringLiteral("TlsCheck"), path).trimmed();
        tls.check = !check.isEmpty() && check != QLatin1String("0");
        // Several pins, for a certificate change, outgrow the read limit of plain values.
        tls.publicKey = ProfileFile::read(path, kSection, QStringLiteral("TlsPublicKey")).trimmed();
    } catch (const AppError&) {
        // Read as a missing file is: the FTP settings of the same file read empty too.
    }
    return tls;
}

void applyTlsSettings(FtpClient& client, const TlsSettings& tls)
{
    client.setTlsCheck(tls.check);
    client.setTlsPublicKey(tls.check ? tls.publicKey : QString());
}

QString certificateNotCheckedLine()
{
    return QStringLiteral("Server certificate not checked");
}

int readMaxExpansion()
{
    constexpr int kDefault = 1000;
    try {
        bool ok = false;
        const int value = ReadIni(kSection, QStringLiteral("MaxExpansion"), ftpSettingsPath()).toInt(&ok);
        return ok && value >= 1 ? value : kDefault;
    } catch (...) {
        return kDefault;
    }
}
