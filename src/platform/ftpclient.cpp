#include "platform/ftpclient.h"

#include "platform/apperror.h"
#include "platform/fileops.h"
#include "platform/textfile.h"


#include <curl/curl.h>

#include <mutex>
#include <optional>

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
    // Set by a sink that failed, so the message names the local cause.
    QString sinkError;
    FtpClient* owner = nullptr;

    ~Handle()
    {
        if (curl)
            curl_easy_cleanup(curl); // sends QUIT on an open connection
    }

    static size_t write(char* data, size_t size, size_t count, void* user)
    {
        auto* h = static_cast<Handle*>(user);
        const size_t bytes = size * count;
        if (!h->sink)
            return bytes;
        return h->sink(data, bytes) ? bytes : 0;
    }

    static int progress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t, curl_off_t)
    {
        auto* h = static_cast<Handle*>(user);
        if (h->owner && h->owner->m_progress)
            h->owner->m_progress(qint64(dlNow), dlTotal > 0 ? qint64(dlTotal) : -1);
        return 0;
    }
};

FtpClient::FtpClient() = default;

FtpClient::~FtpClient() = default;

void FtpClient::disconnect()
{
    m_handle.reset();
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
    // Explicit TLS when the server offers it. The certificate is not checked:
    // plain FTP, the alternative, authenticates no server either.
    curl_easy_setopt(c, CURLOPT_USE_SSL, long(CURLUSESSL_TRY));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    // One CWD with the whole folder path, exactly as given.
    curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_SINGLECWD));
    curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 1L); // passive: EPSV, then PASV
    curl_easy_setopt(c, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    // A dead server must not hang the window for ever.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 120L);
    // Large receive pieces: fewer calls into the sink and the disk for big archives.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Handle::write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, h.get());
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

void FtpClient::perform(const QString& what)
{
    Handle& h = *m_handle;
    h.error[0] = '\0';
    h.sinkError.clear();
    curl_easy_setopt(h.curl, CURLOPT_USERNAME, m_user.toUtf8().constData());
    curl_easy_setopt(h.curl, CURLOPT_PASSWORD, m_password.toUtf8().constData());
    const CURLcode rc = curl_easy_perform(h.curl);
    h.sink = nullptr;
    if (rc == CURLE_OK)
        return;
    QString text = rc == CURLE_WRITE_ERROR && !h.sinkError.isEmpty() ? h.sinkError : curlText(rc, h.error);
    if (!what.isEmpty())
        text = what + QStringLiteral(": ") + text;
    throw AppError(int32_t(rc), text, kSource);
}

void FtpClient::connect()
{
    disconnect();
    if (!isPlainHost(m_host))
        throw AppError(AppError::BadInput, QStringLiteral("Invalid FTP host name \"%1\"").arg(m_host),
                       kSource);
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
}

void FtpClient::setRemoteDirectory(const QString& path)
{
    if (!m_handle)
        throw AppError(AppError::BadInput, QStringLiteral("Not connected to an FTP server"), kSource);
    m_remoteDirectory = path;
    m_rawNames.clear();
    CURL* c = m_handle->curl;
    curl_easy_setopt(c, CURLOPT_URL, url().constData());
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_DIRLISTONLY, 0L);
    perform(QStringLiteral("Cannot open the folder %1").arg(path));
}

void FtpClient::list(const QString& mask, const EntryCallback& onEntry)
{
    if (!m_handle)
        throw AppError(AppError::BadInput, QStringLiteral("Not connected to an FTP server"), kSource);
    QByteArray data;
    CURL* c = m_handle->curl;
    curl_easy_setopt(c, CURLOPT_URL, url().constData());
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    // A plain name listing (NLST): the mask is matched here, since servers
    // differ in how they glob.
    curl_easy_setopt(c, CURLOPT_DIRLISTONLY, 1L);
    m_handle->sink = [&data](const char* p, size_t n) {
        data.append(p, qsizetype(n));
        return true;
    };
    perform(QStringLiteral("Cannot list the folder %1").arg(m_remoteDirectory));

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
    if (!m_handle)
        throw AppError(AppError::BadInput, QStringLiteral("Not connected to an FTP server"), kSource);
    if (m_localFile.isEmpty())
        throw AppError(AppError::BadInput, QStringLiteral("No local file given"), kSource);
    if (FileOps::isReadOnly(m_localFile))
        throw AppError(AppError::ReadOnlyTarget,
                       QStringLiteral("Permission denied: %1 is read-only").arg(m_localFile), kSource);

    // Through a temporary file, not synced: the archive is extracted and removed
    // at once, and a sync would only make the operator wait for the disk.
    std::optional<FileOps::StreamedFile> out;
    try {
        out.emplace(m_localFile);
    } catch (const AppError& e) {
        throw AppError(e.number(), e.message(), kSource);
    }
    Handle& h = *m_handle;
    curl_easy_setopt(h.curl, CURLOPT_URL, url(m_remoteFile).constData());
    curl_easy_setopt(h.curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h.curl, CURLOPT_DIRLISTONLY, 0L);
    h.sink = [&out, &h, this](const char* p, size_t n) {
        if (out->write(p, n))
            return true;
        h.sinkError = QStringLiteral("Cannot write %1: %2").arg(m_localFile, out->errorString());
        return false;
    };
    perform({}); // on failure the temporary file goes with out
    try {
        out->commit();
    } catch (const AppError& e) {
        throw AppError(e.number(), e.message(), kSource);
    }
}
