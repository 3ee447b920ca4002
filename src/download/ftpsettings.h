#pragma once

#include <QString>

// The FTP settings of "\PatchSetup.ini", section "GENERAL". The password is
// kept protected; a plain one stored earlier is read as it is.
struct FtpSettings
{
    QString hostName;
    QString remoteFolder;
    QString userName;
    QString password;
};

QString ftpSettingsPath();

// Missing or unreadable file, section or key: empty values.
FtpSettings readFtpSettings();

// Writes the four values, trimmed, under "HostName", "Remotefolder",
// "UserName" and "Password" (protected), then reads each back: throws AppError
// when a value was not stored.
void writeFtpSettings(const FtpSettings& settings);
