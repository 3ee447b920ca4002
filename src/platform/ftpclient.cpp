#include "platform/ftpclient.h"

#include "platform/apperror.h"
#include "platform/digest.h"
#include "platform/fileops.h"
#include "platform/textfile.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <QElapsedTimer>
#include <QRegularExpression>

#include <algorithm>
#include <cctype>
#include <climits>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

static_assert(FtpClient::TimeLimitError == CURLE_OPERATION_TIMEDOUT);
static_assert(FtpClient::CertificateError == CURLE_PEER_FAILED_VERIFICATION);
static_assert(FtpClient::NoTlsError == CURLE_USE_SSL_FAILED);
static_assert(FtpClient::FileNotFoundError == CURLE_REMOTE_FILE_NOT_FOUND);
static_assert(FtpClient::FileTooLargeError == CURLE_FILESIZE_EXCEEDED);

namespace {

const QString kSource = QStringLiteral("FtpClient");

// Host names, IPv4 and bracketed IPv6 addresses, with an optional port; nothing
// that could turn the text into another URL.
bool isPlainHost(const QString& host)
{
    if (host.isEmpty())
        return false;
    for (QChar c : host) {
        const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                        c == u'.' || c == u'-' || c == u'_' || c == u':' || c == u'[' || c == u']';
        if (!ok)
            return false;
    }
    return true;
}

QString curlText(CURLcode code, const char* detail)
{
    QString text = QString::fromUtf8(curl_easy_strerror(code));
    QString more = QString::fromUtf8(detail).trimmed();
    if (!more.isEmpty() && more != text)
        text += QStringLiteral(" (%1)").arg(more);
    return text;
}

} // namespace

struct FtpClient::Handle
{
    CURL* curl = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    // Where received data goes; false stops the transfer.
    std::function<bool(const char*, size_t)> sink;
    // Set by a callback that stopped the transfer, so the message names the cause.
    QString failure;
    int32_t failureCode = 0;
    // An exception thrown inside a callback: it must not cross the library's C
    // frames, so it waits here until the library has returned.
    std::exception_ptr caught;
    FtpClient* owner = nullptr;
    // With a pin, the certificate's own trust is the pin's; its dates still bind. The date
    // failure the handshake met, X509_V_OK when none.
    bool pinned = false;
    int dateError = X509_V_OK;

    // The state of one operation, for the time limits and the checks after it.
    QElapsedTimer clock;
    qint64 lastActivityMs = 0; // the last byte of data or reply line
    bool dataPhase = false;    // between a 1xx reply and the final reply of a transfer
    bool loggedIn = false;     // a 230 reply seen during this operation
    int lastReply = 0;         // code of the last complete reply
    qint64 received = 0;
    qint64 expected = -1; // the size the server gave, -1 when unknown
    // Samples (ms, bytes) of the data phase, for the minimum speed.
    std::deque<std::pair<qint64, qint64>> samples;

    // Every certificate of the chain passes through here; the failure kept is its dates'.
    static int verifyCertificate(int ok, X509_STORE_CTX* store)
    {
        auto* ssl =
            static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* h = ssl ? static_cast<Handle*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
        if (ok || !h)
            return ok;
        const int err = X509_STORE_CTX_get_error(store);
        if (err == X509_V_ERR_CERT_HAS_EXPIRED || err == X509_V_ERR_CERT_NOT_YET_VALID) {
            h->dateError = err;
            return 0;
        }
        // The pin is the trust: an issuer that no authority vouches for is accepted, the key
        // itself is compared with the pin after the handshake.
        return h->pinned ? 1 : 0;
    }

    static CURLcode tlsContext(CURL*, void* sslContext, void* self)
    {
        auto* ctx = static_cast<SSL_CTX*>(sslContext);
        SSL_CTX_set_app_data(ctx, self);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &Handle::verifyCertificate);
        return CURLE_OK;
    }

    ~Handle()
    {
        if (curl)
            curl_easy_cleanup(curl); // sends QUIT on an open connection
    }

    void start()
    {
        error[0] = '\0';
        failure.clear();
        failureCode = 0;
        caught = nullptr;
        dateError = X509_V_OK;
        clock.start();
        lastActivityMs = 0;
        dataPhase = false;
        loggedIn = false;
        lastReply = 0;
        received = 0;
        samples.clear();
    }

    void fail(int32_t code, const QString& text)
    {
        if (failure.isEmpty() && !caught) {
            failureCode = code;
            failure = text;
        }
    }

    static size_t write(char* data, size_t size, size_t count, void* user)
    {
        auto* h = static_cast<Handle*>(user);
        try {
            const size_t bytes = size * count;
            h->received += qint64(bytes);
            h->lastActivityMs = h->clock.elapsed();
            if (!h->sink)
                return bytes;
            return h->sink(data, bytes) ? bytes : 0;
        } catch (...) {
            h->caught = std::current_exception();
            return 0; // ends the transfer with CURLE_WRITE_ERROR
        }
    }

    // Every reply line of the server passes here.
    static size_t header(char* data, size_t size, size_t count, void* user)
    {
        auto* h = static_cast<Handle*>(user);
        const size_t bytes = size * count;
        try {
            h->lastActivityMs = h->clock.elapsed();
            // The last line of a reply: three digits and a blank (or nothing).
            if (bytes >= 3 && isdigit(uchar(data[0])) && isdigit(uchar(data[1])) && isdigit(uchar(data[2])) &&
                (bytes == 3 || data[3] == ' ' || data[3] == '\r' || data[3] == '\n')) {
                const int code = (data[0] - '0') * 100 + (data[1] - '0') * 10 + (data[2] - '0');
                h->lastReply = code;
                if (code == 230)
                    h->loggedIn = true;
                const bool wasData = h->dataPhase;
                h->dataPhase = code >= 100 && code < 200;
                if (h->dataPhase && !wasData) {
                    h->samples.clear();
                    h->samples.emplace_back(h->lastActivityMs, h->received);
                }
            }
            return bytes;
        } catch (...) {
            h->caught = std::current_exception();
            return 0;
        }
    }

    // Enforces the data time limits and reports the progress; non-zero ends the transfer.
    static int progress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t, curl_off_t)
    {
        auto* h = static_cast<Handle*>(user);
        try {
            if (h->caught || !h->failure.isEmpty())
                return 1;
            const FtpClient* o = h->owner;
            const qint64 now = h->clock.elapsed();
            if (h->dataPhase) {
                if (o->m_stallTimeout > 0 && now - h->lastActivityMs >= qint64(o->m_stallTimeout) * 1000) {
                    h->fail(CURLE_OPERATION_TIMEDOUT,
                            QStringLiteral("No data for %1 s").arg(o->m_stallTimeout));
                    return 1;
                }
                if (o->m_minimumSpeed > 0 && o->m_minimumSpeedTime > 0) {
                    const qint64 window = qint64(o->m_minimumSpeedTime) * 1000;
                    h->samples.emplace_back(now, qint64(dlNow));
                    // Keep the newest sample that is at least a window old.
                    while (h->samples.size() > 1 && h->samples[1].first <= now - window)
                        h->samples.pop_front();
                    const auto& [since, bytes] = h->samples.front();
                    if (now - since >= window &&
                        qint64(dlNow) - bytes < qint64(o->m_minimumSpeed) * o->m_minimumSpeedTime) {
                        h->fail(CURLE_OPERATION_TIMEDOUT,
                                QStringLiteral("Transfer slower than %1 bytes/s for %2 s")
                                    .arg(o->m_minimumSpeed)
                                    .arg(o->m_minimumSpeedTime));
                        return 1;
                    }
                }
            }
            if (o->m_progress) {
                const qint64 total = h->expected >= 0 ? h->expected : dlTotal > 0 ? qint64(dlTotal) : -1;
                o->m_progress(qint64(dlNow), total);
            }
            return 0;
        } catch (...) {
            h->caught = std::current_exception();
            return 1; // ends the transfer with CURLE_ABORTED_BY_CALLBACK
        }
    }
};

namespace {

// A limit of the library in seconds; "off" is its largest value.
long limitSeconds(int seconds)
{
    constexpr int kLargest = INT_MAX / 1000;
    return long(seconds <= 0 || seconds > kLargest ? kLargest : seconds);
}

int orDefault(int value, int fallback)
{
    return value < 0 ? fallback : value;
}

// An exception caught in a callback, as the product's error.
AppError caughtError(const std::exception_ptr& caught, const QString& what)
{
    const QString prefix = what.isEmpty() ? QString() : what + QStringLiteral(": ");
    try {
        std::rethrow_exception(caught);
    } catch (const AppError& e) {
        return e;
    } catch (const std::bad_alloc&) {
        return AppError(CURLE_OUT_OF_MEMORY, prefix + QStringLiteral("Out of memory"), kSource);
    } catch (const std::exception& e) {
        return AppError(CURLE_ABORTED_BY_CALLBACK, prefix + QString::fromLocal8Bit(e.what()), kSource);
    } catch (...) {
        return AppError(CURLE_ABORTED_BY_CALLBACK, prefix + QStringLiteral("Unknown error"), kSource);
    }
}

} // namespace

FtpClient::FtpClient() = default;

FtpClient::~FtpClient() = default;

void FtpClient::disconnect()
{
    m_handle.reset();
    m_connected = false;
    m_remoteDirectory.clear();
    m_rawNames.clear();
}

void FtpClient::setRemoteAddress(const QString& host)
{
    m_host = host.trimmed();
}

void FtpClient::setUserName(const QString& user)
{
    m_user = user;
}

void FtpClient::setPassword(const QString& password)
{
    m_password = password;
}

void FtpClient::setRemoteFile(const QString& name)
{
    m_remoteFile = name;
}

void FtpClient::setLocalFile(const QString& path)
{
    m_localFile = path;
}

void FtpClient::setProgressCallback(ProgressCallback callback)
{
    m_progress = std::move(callback);
}

void FtpClient::setConnectTimeout(int seconds)
{
    m_connectTimeout = orDefault(seconds, DefaultConnectTimeout);
}

void FtpClient::setStallTimeout(int seconds)
{
    m_stallTimeout = orDefault(seconds, DefaultStallTimeout);
}

void FtpClient::setMinimumSpeed(int bytesPerSecond)
{
    m_minimumSpeed = orDefault(bytesPerSecond, DefaultMinimumSpeed);
}

void FtpClient::setMinimumSpeedTime(int seconds)
{
    m_minimumSpeedTime = orDefault(seconds, DefaultMinimumSpeedTime);
}

void FtpClient::setTlsCheck(bool on)
{
    m_tlsCheck = on; // set on the handle the next connect makes
}

void FtpClient::setTlsPublicKey(const QString& pin)
{
    m_tlsPin = pin.trimmed();
}

bool FtpClient::isPublicKeyPin(const QString& pin)
{
    static const QRegularExpression form(QStringLiteral("^sha256//[A-Za-z0-9+/]{43}=$"));
    const QStringList parts = pin.split(u';');
    return !pin.isEmpty() &&
           std::all_of(parts.begin(), parts.end(), [](const QString& p) { return form.match(p).hasMatch(); });
}

bool FtpClient::isPlainFileName(const QString& name)
{
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral(".."))
        return false;
    for (QChar c : name) {
        if (c == u'/' || c == u'\\' || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

void FtpClient::ensureHandle()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (m_handle)
        return;
    auto h = std::make_unique<Handle>();
    h->owner = this;
    h->curl = curl_easy_init();
    if (!h->curl)
        throw AppError(CURLE_FAILED_INIT, QStringLiteral("The FTP client cannot be started"), kSource);
    CURL* c = h->curl;
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h->error);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
    if (!m_tlsCheck) {
        // Explicit TLS when the server offers it. The certificate is not checked:
        // plain FTP, the alternative, authenticates no server either.
        curl_easy_setopt(c, CURLOPT_USE_SSL, long(CURLUSESSL_TRY));
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (m_tlsPin.isEmpty()) {
        curl_easy_setopt(c, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    } else {
        // A self-signed certificate chains to no authority: the pinned key alone
        // vouches for the server. The library compares the pin in the handshake
        // whether or not the chain is verified.
        curl_easy_setopt(c, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, m_tlsPin.toLatin1().constData());
    }
    if (m_tlsCheck) {
        h->pinned = !m_tlsPin.isEmpty();
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &Handle::tlsContext);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, h.get());
    }
    // One CWD with the whole folder path, exactly as given.
    curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_SINGLECWD));
    curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 1L); // passive: EPSV, then PASV
    curl_easy_setopt(c, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    // Large receive pieces: fewer calls into the sink and the disk for big archives.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Handle::write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, h.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Handle::header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, h.get());
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Handle::progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, h.get());
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    m_handle = std::move(h);
}

QByteArray FtpClient::url(const QString& fileName) const
{
    // The whole folder path travels percent-encoded as one URL part; with the
    // single-CWD method the library decodes it and sends it in one CWD.
    QByteArray u = "ftp://" + m_host.toUtf8() + '/';
    if (!m_remoteDirectory.isEmpty())
        u += m_remoteDirectory.toUtf8().toPercentEncoding() + '/';
    if (!fileName.isEmpty())
        u += m_rawNames.value(fileName, fileName.toUtf8()).toPercentEncoding();
    return u;
}

void FtpClient::requireConnection() const
{
    if (!m_connected)
        throw AppError(AppError::BadInput, QStringLiteral("Not connected to an FTP server"), kSource);
}

void FtpClient::perform(const QString& what)
{
    ensureHandle();
    Handle& h = *m_handle;
    h.start();
    CURL* c = h.curl;
    curl_easy_setopt(c, CURLOPT_USERNAME, m_user.toUtf8().constData());
    curl_easy_setopt(c, CURLOPT_PASSWORD, m_password.toUtf8().constData());
    // The connection up to the login; every reply after it waits at most the stall limit.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limitSeconds(m_connectTimeout));
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, limitSeconds(m_stallTimeout));
    const CURLcode rc = curl_easy_perform(c);
    h.sink = nullptr;
    const QString prefix = what.isEmpty() ? QString() : what + QStringLiteral(": ");
    if (h.caught) {
        const AppError error = caughtError(h.caught, what);
        m_handle.reset(); // the connection is in an unknown state
        throw error;
    }
    if (!h.failure.isEmpty()) {
        const AppError error(h.failureCode, prefix + h.failure, kSource);
        m_handle.reset();
        throw error;
    }
    if (rc == CURLE_OK)
        return;
    if (m_tlsCheck) {
        // The reason alone: the operator acts on it, whatever the library's wording.
        if (h.dateError == X509_V_ERR_CERT_HAS_EXPIRED)
            throw AppError(CertificateError, certificateExpired(), kSource);
        if (h.dateError == X509_V_ERR_CERT_NOT_YET_VALID)
            throw AppError(CertificateError, certificateNotYetValid(), kSource);
        if (rc == CURLE_USE_SSL_FAILED)
            throw AppError(NoTlsError, noTlsOffered(), kSource);
        if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH ||
            rc == CURLE_SSL_CACERT_BADFILE || rc == CURLE_SSL_ISSUER_ERROR)
            throw AppError(CertificateError, certificateNotTrusted(), kSource);
    }
    QString text = curlText(rc, h.error);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        long connects = 0;
        curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
        // A connection request that is never answered (dropped by a firewall or a full
        // queue) completes no connection: during connect() it is the connect limit all the same.
        const bool connecting = (connects > 0 || !m_connected) && !h.loggedIn;
        if (connecting && m_connectTimeout > 0 &&
            (m_stallTimeout == 0 || h.clock.elapsed() + 500 >= qint64(m_connectTimeout) * 1000))
            text = QStringLiteral("No connection to the server within %1 s").arg(m_connectTimeout);
        else if (m_stallTimeout > 0)
            text = QStringLiteral("No reply from the server for %1 s").arg(m_stallTimeout);
    }
    throw AppError(int32_t(rc), prefix + text, kSource);
}

void FtpClient::connect()
{
    disconnect();
    if (!isPlainHost(m_host))
        throw AppError(AppError::BadInput, QStringLiteral("Invalid FTP host name \"%1\"").arg(m_host),
                       kSource);
    if (m_tlsCheck && !m_tlsPin.isEmpty() && !isPublicKeyPin(m_tlsPin))
        throw AppError(AppError::BadInput,
                       QStringLiteral("The pinned server key is not in the form sha256//BASE64"), kSource);
    ensureHandle();
    CURL* c = m_handle->curl;
    // Logging in and nothing more: no folder change, no transfer.
    curl_easy_setopt(c, CURLOPT_URL, url().constData());
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_DIRLISTONLY, 0L);
    try {
        perform(QStringLiteral("Cannot log in to %1").arg(m_host));
    } catch (...) {
        disconnect();
        throw;
    }
    m_connected = true;
}

void FtpClient::setRemoteDirectory(const QString& path)
{
    requireConnection();
    m_remoteDirectory = path;
    m_rawNames.clear();
    ensureHandle();
    CURL* c = m_handle->curl;
    curl_easy_setopt(c, CURLOPT_URL, url().constData());
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_DIRLISTONLY, 0L);
    perform(QStringLiteral("Cannot open the folder %1").arg(path));
}

void FtpClient::list(const QString& mask, const EntryCallback& onEntry)
{
    requireConnection();
    QByteArray data;
    qint64 names = 0;
    ensureHandle();
    Handle& h = *m_handle;
    CURL* c = h.curl;
    curl_easy_setopt(c, CURLOPT_URL, url().constData());
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(c, CURLOPT_IGNORE_CONTENT_LENGTH, 0L);
    // A plain name listing (NLST): the mask is matched here, since servers
    // differ in how they glob.
    curl_easy_setopt(c, CURLOPT_DIRLISTONLY, 1L);
    h.expected = -1;
    // A listing that never ends must not eat the memory.
    h.sink = [&data, &names, &h](const char* p, size_t n) {
        names += std::count(p, p + n, '\n');
        if (data.size() + qint64(n) > MaxListingBytes || names > MaxListingNames) {
            h.fail(CURLE_FILESIZE_EXCEEDED, QStringLiteral("Listing too long"));
            return false;
        }
        data.append(p, qsizetype(n));
        return true;
    };
    try {
        perform(QStringLiteral("Cannot list the folder %1").arg(m_remoteDirectory));
    } catch (const AppError& e) {
        if (e.number() == CURLE_FILESIZE_EXCEEDED)
            disconnect();
        throw;
    }

    m_rawNames.clear();
    for (QByteArray line : data.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        const QString name = TextFile::decode(line);
        m_rawNames.insert(name, line);
        if (FileOps::matches(name, mask))
            onEntry(name, 0);
    }
}

void FtpClient::download()
{
    if (!isPlainFileName(m_remoteFile))
        throw AppError(AppError::BadInput, QStringLiteral("not a plain file name"), kSource);
    requireConnection();
    if (m_localFile.isEmpty())
        throw AppError(AppError::BadInput, QStringLiteral("No local file given"), kSource);
    if (FileOps::isReadOnly(m_localFile))
        throw AppError(AppError::ReadOnlyTarget,
                       QStringLiteral("Permission denied: %1 is read-only").arg(m_localFile), kSource);

    // The size the server gives (SIZE), asked on its own: the transfer itself
    // reads to the end of the data connection whatever the size said, so a
    // size lower than the file cannot cut the file short unnoticed.
    ensureHandle();
    {
        CURL* c = m_handle->curl;
        curl_easy_setopt(c, CURLOPT_URL, url(m_remoteFile).constData());
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(c, CURLOPT_DIRLISTONLY, 0L);
        curl_easy_setopt(c, CURLOPT_IGNORE_CONTENT_LENGTH, 0L);
        m_handle->expected = -1;
        perform({});
    }
    curl_off_t size = -1;
    if (curl_easy_getinfo(m_handle->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) != CURLE_OK)
        size = -1;
    const qint64 maxBytes = m_maxDownloadBytes;
    const auto tooLarge = [this, maxBytes] {
        return AppError(CURLE_FILESIZE_EXCEEDED,
                        QStringLiteral("%1 is larger than %2 bytes").arg(m_remoteFile).arg(maxBytes),
                        kSource);
    };
    if (maxBytes > 0 && size > maxBytes)
        throw tooLarge();

    // Through a temporary file, not synced: the archive is extracted and removed
    // at once, and a sync would only make the operator wait for the disk.
    std::optional<FileOps::StreamedFile> out;
    try {
        out.emplace(m_localFile);
    } catch (const AppError& e) {
        throw AppError(e.number(), e.message(), kSource);
    }
    ensureHandle();
    Handle& h = *m_handle;
    curl_easy_setopt(h.curl, CURLOPT_URL, url(m_remoteFile).constData());
    curl_easy_setopt(h.curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h.curl, CURLOPT_DIRLISTONLY, 0L);
    curl_easy_setopt(h.curl, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    h.expected = size;
    // Hashed as it arrives: the archive's check needs no second reading of it.
    m_lastDigest = {};
    Digest::Sha256 hash;
    const bool hashed = m_digestWanted;
    h.sink = [&out, &h, &hash, this, maxBytes, hashed](const char* p, size_t n) {
        if (maxBytes > 0 && h.received > maxBytes) {
            h.fail(CURLE_FILESIZE_EXCEEDED,
                   QStringLiteral("%1 is larger than %2 bytes").arg(m_remoteFile).arg(maxBytes));
            return false;
        }
        if (out->write(p, n)) {
            if (hashed)
                hash.add(p, n);
            return true;
        }
        h.fail(CURLE_WRITE_ERROR, QStringLiteral("Cannot write %1: %2").arg(m_localFile, out->errorString()));
        return false;
    };
    perform({}); // on failure the temporary file goes with out

    // Complete only when the server confirmed the end and sent what it said it would.
    QString fault;
    if (h.lastReply != 226 && h.lastReply != 250)
        fault = QStringLiteral("The server did not confirm the end of %1 (reply %2 instead of 226)")
                    .arg(m_remoteFile)
                    .arg(h.lastReply);
    else if (size >= 0 && h.received != qint64(size))
        fault = QStringLiteral("The server sent %1 bytes of %2, which it gave as %3 bytes")
                    .arg(h.received)
                    .arg(m_remoteFile)
                    .arg(qint64(size));
    if (!fault.isEmpty()) {
        m_handle.reset();
        throw AppError(CURLE_PARTIAL_FILE, fault, kSource);
    }
    try {
        out->commit();
    } catch (const AppError& e) {
        throw AppError(e.number(), e.message(), kSource);
    }
    if (hashed)
        m_lastDigest = {quint64(h.received), hash.finish()};
}
