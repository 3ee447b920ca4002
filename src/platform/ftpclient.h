#pragma once

#include "platform/digest.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

// An FTP client used synchronously: one connection is opened by connect() and
// kept for the listing and the downloads that follow. Passive mode, binary
// transfers, TLS when the server offers it (or required, see setTlsCheck).
// Every failure throws AppError with
// the library's code and message; the password never appears in a message.
// A server that breaks the time limits or sends less (or more) than it
// announced ends the operation with AppError and the connection dropped (the
// next operation logs in again); an endless listing ends with "Listing too
// long" and disconnects. An exception thrown by a callback given here comes
// back from the operation as AppError.
class FtpClient
{
public:
    // Called once per matching entry of a listing. A plain name listing gives
    // no attributes, so attributes is always 0.
    using EntryCallback = std::function<void(const QString& name, uint32_t attributes)>;
    // Bytes received so far and the size the server reported (-1 when unknown).
    // Also called while the client waits, so a window can process its events.
    using ProgressCallback = std::function<void(qint64 received, qint64 total)>;

    FtpClient();
    ~FtpClient();
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    // Ends the open connection, if any; never fails.
    void disconnect();

    // Host name or address of the next connect, optionally with ":port".
    void setRemoteAddress(const QString& host);
    void setUserName(const QString& user);
    void setPassword(const QString& password);

    // Opens a new connection and logs in.
    void connect();

    // Makes the folder current, sending exactly this path to the server.
    void setRemoteDirectory(const QString& path);
    QString remoteDirectory() const { return m_remoteDirectory; }

    // Lists the names of the current folder and reports those that match the
    // mask (* and ?, without regard to case), in the server's order.
    void list(const QString& mask, const EntryCallback& onEntry);

    void setRemoteFile(const QString& name);
    void setLocalFile(const QString& path);
    // Copies the remote file of the current folder to the local file, byte for
    // byte. The data goes to a temporary file beside the target, renamed over
    // it once complete; on failure nothing is left behind and the target is
    // untouched. Complete means: read to the end of the data connection, the
    // end confirmed by the server (226), and as many bytes as its SIZE gave.
    void download();

    void setProgressCallback(ProgressCallback callback);

    // The most bytes the next downloads may bring; 0 (the default) sets no
    // bound. A larger file is refused with FileTooLargeError before its data
    // is asked for when the server gives its size, else as soon as it passes
    // the bound, and nothing is left behind.
    void setMaxDownloadBytes(qint64 bytes) { m_maxDownloadBytes = bytes; }
    // Whether the next downloads hash their bytes as they arrive (default false): a download
    // checked against a signature needs it; one with nothing to check against would only wait.
    void setDigestWanted(bool wanted) { m_digestWanted = wanted; }
    // The size and SHA-256 of the bytes the last complete download wrote, hashed as they arrived;
    // empty unless setDigestWanted(true).
    const Digest::FileDigest& lastDigest() const { return m_lastDigest; }
    static constexpr int FileTooLargeError = 63; // libcurl's "maximum file size exceeded"

    // Time limits, in seconds (MinimumSpeed in bytes/s); 0 turns one off, a
    // negative value gives the default. They apply from the next operation.
    // The number of a failure raised by one of the time limits (libcurl's time-out code).
    static constexpr int TimeLimitError = 28;
    static constexpr int DefaultConnectTimeout = 15;
    static constexpr int DefaultStallTimeout = 30;
    static constexpr int DefaultMinimumSpeed = 1024;
    static constexpr int DefaultMinimumSpeedTime = 60;
    // Opening the connection, up to the server's greeting and the login.
    void setConnectTimeout(int seconds);
    // No byte of data, or no reply to a command, for this long.
    void setStallTimeout(int seconds);
    // A transfer slower than MinimumSpeed bytes/s over MinimumSpeedTime seconds.
    void setMinimumSpeed(int bytesPerSecond);
    void setMinimumSpeedTime(int seconds);

    // TLS. Off (the default): TLS when the server offers it, its certificate
    // not checked. On: TLS required on the control and the data connections
    // (no fall-back to plain FTP) and the certificate checked against the
    // system's certificate store, or, when a pin is given, against the pinned
    // public key alone (a store's own self-signed server). Every check is made
    // before the login is sent, so a failed check never carries the password.
    // Apply from the next connect.
    void setTlsCheck(bool on);
    // "sha256//BASE64", several separated by ';'; empty: none. Refused by
    // connect (AppError BadInput) when not in that form.
    void setTlsPublicKey(const QString& pin);
    bool tlsCheck() const { return m_tlsCheck; }
    // Whether pin is one or more "sha256//BASE64" (a 32-byte digest each).
    static bool isPublicKeyPin(const QString& pin);
    // The numbers and the message of a failed TLS check (libcurl's codes).
    static constexpr int CertificateError = 60;
    static constexpr int NoTlsError = 64;
    static QString certificateNotTrusted() { return QStringLiteral("Certificate not trusted"); }
    static QString certificateExpired() { return QStringLiteral("Certificate expired"); }
    static QString certificateNotYetValid() { return QStringLiteral("Certificate not yet valid"); }
    static QString noTlsOffered() { return QStringLiteral("Server offers no TLS"); }
    // The number of a download whose remote file is not there.
    static constexpr int FileNotFoundError = 78;

    // A listing longer than this ends with "Listing too long" and the
    // connection closed.
    static constexpr qint64 MaxListingBytes = 16 * 1024 * 1024;
    static constexpr qint64 MaxListingNames = 100000;

    // A name that can safely become part of a local path: not empty, not "."
    // or "..", and without '/', '\' or control characters.
    static bool isPlainFileName(const QString& name);

private:
    qint64 m_maxDownloadBytes = 0;
    bool m_digestWanted = false;
    Digest::FileDigest m_lastDigest;
    struct Handle;

    void ensureHandle();
    QByteArray url(const QString& fileName = {}) const;
    void requireConnection() const;
    void perform(const QString& what);

    std::unique_ptr<Handle> m_handle;
    bool m_connected = false;
    int m_connectTimeout = DefaultConnectTimeout;
    int m_stallTimeout = DefaultStallTimeout;
    int m_minimumSpeed = DefaultMinimumSpeed;
    int m_minimumSpeedTime = DefaultMinimumSpeedTime;
    bool m_tlsCheck = false;
    QString m_tlsPin;
    QString m_host;
    QString m_user;
    QString m_password;
    QString m_remoteDirectory;
    QString m_remoteFile;
    QString m_localFile;
    ProgressCallback m_progress;
    // Names as the server sent them, so a download asks for the same bytes.
    QHash<QString, QByteArray> m_rawNames;
};
