/*
 * Computes SHA-256 through OpenSSL's EVP interface, for bytes in memory or a file read in pieces.
 * A Sha256 object is set up in its constructor, fed by add() and ended by one finish(); sha256()
 * and digestFile() both run that sequence. Any library failure goes through fail(), which throws
 * AppError::Crypto with OpenSSL's reason.
 */
#include "platform/digest.h"

#include "platform/apperror.h"

#include <QFile>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace Digest {

namespace {

const QString kSource = QStringLiteral("Digest");

[[noreturn]] void fail(const char* what)
{
    char reason[256] = "no reason given";
    // Takes the oldest queued error; the rest are cleared below so that they cannot be reported as
    // the reason for a later failure.
    if (const unsigned long code = ERR_get_error())
        ERR_error_string_n(code, reason, sizeof reason);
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
    // Frees the context even when the Sha256 constructor throws, since m_state is complete by
    // then; freeing null does nothing.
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
    // An empty piece leaves the digest unchanged, so the library is not called and data may be
    // null.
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

QByteArray sha256(const QByteArray& data)
{
    Sha256 h;
    h.add(data);
    return h.finish();
}

FileDigest digestFile(const QString& path)
{
    QFile f(path);
    // Unbuffered, as the loop below supplies its own large buffer.
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw AppError(AppError::FileOpen,
                       QStringLiteral("%1 cannot be read: %2").arg(path, f.errorString()));
    Sha256 h;
    FileDigest d;
    // Large pieces: at the library's pace the number of reads starts to count.
    QByteArray buffer(1 << 18, Qt::Uninitialized);
    for (;;) {
        const qint64 n = f.read(buffer.data(), buffer.size());
        if (n < 0)
            throw AppError(AppError::FileOpen,
                           QStringLiteral("%1 cannot be read: %2").arg(path, f.errorString()));
        if (n == 0)
            break;
        h.add(buffer.constData(), size_t(n));
        // Counted from the bytes hashed, not asked of the file system, so size and digest describe
        // the same data.
        d.size += quint64(n);
    }
    d.sha256 = h.finish();
    return d;
}

} // namespace Digest
