/*
 * Computes SHA-256 through OpenSSL's EVP interface, over bytes in memory or over a file read in
 * pieces. A hash object sets up its context when constructed, takes any number of add calls and is
 * ended by one finish; the one-shot and file functions drive it in that order. Library failures
 * leave as AppError through one helper, and the fetched algorithm is shared by all hash objects.
 */
#include "platform/digest.h"

#include "platform/apperror.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace Digest {

namespace {

const QString kSource = QStringLiteral("Digest");

[[noreturn]] void fail(const char* what)
{
    // Kept when OpenSSL's error queue is empty, since ERR_get_error then returns 0.
    char reason[256] = "no reason given";
    if (const unsigned long code = ERR_get_error())
        ERR_error_string_n(code, reason, sizeof reason);
    // Drops what is still queued on this thread, so a later failure does not report an old reason.
    ERR_clear_error();
    throw AppError(AppError::Crypto,
                   QStringLiteral("SHA-256 failed (%1): %2").arg(QLatin1String(what), QLatin1String(reason)),
                   kSource);
}

// Fetched once: looking the algorithm up for every file costs more than hashing a small one.
const EVP_MD* sha256Method()
{
    static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md)
        fail("fetch");
    return md;
}

} // namespace

struct Sha256::State
{
    EVP_MD_CTX* ctx = nullptr;
    // Also runs when the Sha256 constructor throws, because m_state is complete by then; freeing a
    // null context does nothing.
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : m_state(std::make_unique<State>())
{
    m_state->ctx = EVP_MD_CTX_new();
    if (!m_state->ctx)
        fail("context");
    if (EVP_DigestInit_ex(m_state->ctx, sha256Method(), nullptr) != 1)
        fail("init");
}

Sha256::~Sha256() = default;

void Sha256::add(const char* data, size_t size)
{
    if (size > 0 && EVP_DigestUpdate(m_state->ctx, data, size) != 1)
        fail("update");
}

QByteArray Sha256::finish()
{
    QByteArray out(Sha256Bytes, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_state->ctx, reinterpret_cast<unsigned char*>(out.data()), &length) != 1 ||
        length != unsigned(Sha256Bytes))
        fail("final");
    return out;
}

Sha256Value::Sha256Value(const QByteArray& digest)
{
    Q_ASSERT(digest.isEmpty() || digest.size() == Sha256Bytes);
    // Where Q_ASSERT is compiled out, a digest of another length leaves the value empty.
    if (digest.size() != Sha256Bytes)
        return;
    std::copy(digest.cbegin(), digest.cend(), m_bytes.begin());
    m_set = true;
}

QByteArray sha256(const QByteArray& data)
{
    Sha256 h;
    h.add(data);
    return h.finish();
}

FileDigest digestFile(const QString& path)
{
    // Opened without waiting and looked at before it is read: a FIFO or a device is refused,
    // never waited on.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw AppError(
            AppError::FileOpen,
            QStringLiteral("%1 cannot be read: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    // Closes the descriptor on return and on each throw below.
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw AppError(AppError::FileOpen, QStringLiteral("%1 cannot be read: not a regular file").arg(path));
    Sha256 h;
    FileDigest d;
    // Large pieces: at the library's pace the number of reads starts to count.
    static thread_local std::vector<char> buffer(size_t(1) << 18);
    // A 600000-byte regular file typically arrives as 262144, 262144 and 75712 bytes, then 0 ends
    // the loop.
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw AppError(AppError::FileOpen, QStringLiteral("%1 cannot be read: %2")
                                                   .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        if (n == 0)
            break;
        h.add(buffer.data(), size_t(n));
        // Counted from the bytes hashed, not st_size, so size and digest agree even if the file
        // grows meanwhile.
        d.size += quint64(n);
    }
    d.sha256 = h.finish();
    return d;
}

} // namespace Digest
