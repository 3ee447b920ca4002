#pragma once

#include "platform/apperror.h"
#include "platform/ftpclient.h"

#include <QString>

#include <optional>

// The FTP settings of "\PatchSetup.ini", section "GENERAL". The password is
// kept protected; a plain one stored earlier is read as it is.
struct FtpSettings
{
    QString hostName;
    QString remoteFolder;
    QString userName;
    QString password;
    // The client's time limits, from "ConnectTimeout", "StallTimeout" (s),
    // "MinimumSpeed" (bytes/s) and "MinimumSpeedTime" (s), for
    // FtpClient::setConnectTimeout and its siblings; 0 turns one off. Read
    // only: a key that is missing, not a whole number or negative gives the
    // default, and the maintenance window does not write them.
    int connectTimeout = FtpClient::DefaultConnectTimeout;
    int stallTimeout = FtpClient::DefaultStallTimeout;
    int minimumSpeed = FtpClient::DefaultMinimumSpeed;
    int minimumSpeedTime = FtpClient::DefaultMinimumSpeedTime;
    // Set by readFtpSettings when the stored password was protected with a
    // damaged key that has been replaced (AppError 7002, once): the password
    // reads as empty and the window should show this error.
    std::optional<AppError> passwordError = std::nullopt;
};

QString ftpSettingsPath();

// Missing or unreadable file, section or key: empty values (defaults for the
// time limits). Never throws.
FtpSettings readFtpSettings();

// Writes the four values, trimmed, under "HostName", "Remotefolder",
// "UserName" and "Password" (protected), then reads each back: throws AppError
// when a value was not stored.
void writeFtpSettings(const FtpSettings& settings);

// [GENERAL] TlsCheck and TlsPublicKey: whether the FTP server must speak TLS
// with a certificate that is checked, and the pinned key of a store's own
// self-signed server ("sha256//BASE64"). TlsCheck missing, empty or "0": off;
// any other value: on. Read only; never throws.
struct TlsSettings
{
    bool check = false;
    QString publicKey;
};
TlsSettings readTlsSettings();
// The client set to the TLS settings.
void applyTlsSettings(FtpClient& client, const TlsSettings& tls);
// "Server certificate not checked"
QString certificateNotCheckedLine();

// [GENERAL] MaxExpansion, how many times its compressed size an extracted
// entry may declare: the default (1000) when missing, not a whole number or
// below 1. Never throws.
int readMaxExpansion();
