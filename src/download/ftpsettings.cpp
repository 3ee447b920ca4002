/*
 * Reads and writes the FTP, TLS and expansion settings, which share one section of one file.
 * Readers turn a missing or unusable value into a default, so callers get a complete record
 * without checking each key. The writer works the other way: it stores the values, runs the reader
 * over them and throws on the first one that differs. The password alone passes through Secret on
 * its way in and out.
 */
#include "download/ftpsettings.h"

#include "core/common/appvalues.h"
#include "core/common/ini.h"
#include "platform/apperror.h"
#include "platform/profilefile.h"
#include "platform/secret.h"

namespace {

const QString kSection = QStringLiteral("GENERAL");

// The stored form decides: a protected value is unprotected whole, a plain one is cut to 254
// characters.
QString readPassword(const QString& path)
{
    // The protected form is longer than the read limit of plain values.
    const QString stored = ProfileFile::read(path, kSection, QStringLiteral("Password"));
    return Secret::isProtected(stored) ? Secret::unprotect(stored) : stored.left(254);
}

// A whole number of 0 or more, else the default.
int readLimit(const QString& key, int fallback, const QString& path)
{
    // "30" gives 30 and "0" stays 0, which turns the limit off; "-1", "abc" and an empty value
    // give the fallback.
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
    return patchSetupPath();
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
        // Kept instead of thrown, so the other settings are still read and the window can show
        // them beside the error.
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
    // The trimmed copies are both written and compared below; comparing the untrimmed input would
    // report " host " as not stored.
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

    // The read-back also unprotects the password. If that fails, back.password is empty and a
    // non-empty password is reported as not stored.
    const FtpSettings back = readFtpSettings();
    check(back.hostName == host, QStringLiteral("HostName"), path);
    check(back.remoteFolder == folder, QStringLiteral("Remotefolder"), path);
    check(back.userName == user, QStringLiteral("UserName"), path);
    check(back.password == password, QStringLiteral("Password"), path);
}

TlsSettings readTlsSettings()
{
    TlsSettings tls;
    try {
        const QString path = ftpSettingsPath();
        const QString check = ReadIni(kSection, QStringLiteral("TlsCheck"), path).trimmed();
        // Set before the key is read, so a failure on TlsPublicKey leaves the check on, with no
        // pinned key.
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
    // With the check off the pin is cleared as well, so one from an earlier call does not stay in
    // the client.
    client.setTlsPublicKey(tls.check ? tls.publicKey : QString());
}

QString certificateNotCheckedLine()
{
    return QStringLiteral("Server certificate not checked");
}

// Stricter than readLimit: "250" gives 250, but "0" gives 1000, since 0 would hand the choice to
// the engine. CGUnzipFiles calls this while it is constructed, so a failed read must not keep an
// extraction from starting.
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
