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

// [GENERAL] ReleaseKeys, the public keys of signed releases separated by ',',
// read whole (no 254-character limit); empty when missing.
QString readReleaseKeys();

// [GENERAL] ReleaseSequence, the highest release sequence accepted so far: 0
// when missing or empty. Throws AppError when it holds anything but a whole number.
quint64 readReleaseSequence();
// Stores sequence as ReleaseSequence when it is higher than the stored one;
// throws AppError when the file cannot be written or holds no number.
void raiseReleaseSequence(quint64 sequence);
