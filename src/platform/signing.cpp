/*
 * Wraps libsodium's Ed25519 signing and base64 calls for Qt byte arrays. The functions that make
 * keys, sign, verify or convert base64 run init() first, so callers need no set-up order. Key,
 * seed and signature sizes are checked before raw pointers go to libsodium, which reads fixed
 * lengths and cannot see an array's size.
 */
#include "platform/signing.h"

#include "platform/apperror.h"

#include <sodium.h>

namespace Signing {

namespace {

void init()
{
    // Only a negative result is a failure: sodium_init gives 1 when the library is already set up,
    // so repeated calls are fine.
    if (sodium_init() < 0)
        throw AppError(AppError::Crypto, QStringLiteral("The signature library could not be initialised"));
}

const unsigned char* bytes(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}

// Picked for non-const arrays: data() detaches a shared buffer first, so what libsodium writes
// never shows up in another copy.
unsigned char* bytes(QByteArray& data)
{
    return reinterpret_cast<unsigned char*>(data.data());
}

} // namespace

KeyPair generateKeyPair()
{
    init();
    KeyPair pair{QByteArray(PublicKeyBytes, Qt::Uninitialized),
                 QByteArray(SecretKeyBytes, Qt::Uninitialized)};
    crypto_sign_keypair(bytes(pair.publicKey), bytes(pair.secretKey));
    return pair;
}

KeyPair keyPairFromSeed(const QByteArray& seed)
{
    init();
    if (seed.size() != SeedBytes)
        throw AppError(AppError::BadInput,
                       QStringLiteral("A key seed has %1 bytes, not %2").arg(SeedBytes).arg(seed.size()));
    KeyPair pair{QByteArray(PublicKeyBytes, Qt::Uninitialized),
                 QByteArray(SecretKeyBytes, Qt::Uninitialized)};
    crypto_sign_seed_keypair(bytes(pair.publicKey), bytes(pair.secretKey), bytes(seed));
    return pair;
}

bool isSecretKey(const QByteArray& secretKey)
{
    if (secretKey.size() != SecretKeyBytes)
        return false;
    // The first 32 of the 64 bytes are the seed. Deriving the pair again gives the public half
    // that belongs to it, so a key with a different tail compares unequal.
    KeyPair pair = keyPairFromSeed(secretKey.left(SeedBytes));
    const bool same =
        sodium_memcmp(pair.secretKey.constData(), secretKey.constData(), size_t(SecretKeyBytes)) == 0;
    // The rebuilt key holds the same seed as the one passed in, so it is overwritten before either
    // result is returned.
    wipe(pair.secretKey);
    return same;
}

QByteArray publicKeyOf(const QByteArray& secretKey)
{
    if (secretKey.size() != SecretKeyBytes)
        return {};
    // The tail is taken as it stands, not derived from the seed; isSecretKey checks that the
    // halves match.
    return secretKey.right(PublicKeyBytes);
}

QByteArray sign(const QByteArray& message, const QByteArray& secretKey)
{
    init();
    if (secretKey.size() != SecretKeyBytes)
        throw AppError(AppError::Crypto, QStringLiteral("The secret key has the wrong size"));
    QByteArray signature(SignatureBytes, Qt::Uninitialized);
    crypto_sign_detached(bytes(signature), nullptr, bytes(message), size_t(message.size()), bytes(secretKey));
    return signature;
}

bool verify(const QByteArray& message, const QByteArray& signature, const QByteArray& publicKey)
{
    init();
    if (signature.size() != SignatureBytes || publicKey.size() != PublicKeyBytes)
        return false;
    return crypto_sign_verify_detached(bytes(signature), bytes(message), size_t(message.size()),
                                       bytes(publicKey)) == 0;
}

QString toBase64(const QByteArray& data)
{
    init();
    const size_t len = sodium_base64_encoded_len(size_t(data.size()), sodium_base64_VARIANT_ORIGINAL);
    QByteArray out(qsizetype(len), Qt::Uninitialized);
    sodium_bin2base64(out.data(), len, bytes(data), size_t(data.size()), sodium_base64_VARIANT_ORIGINAL);
    return QString::fromLatin1(out.constData()); // len counts the closing NUL
}

std::optional<QByteArray> fromBase64(const QString& text)
{
    init();
    const QByteArray in = text.toLatin1();
    // Characters beyond Latin-1 do not survive the way there and back, so such text is refused
    // here.
    if (QString::fromLatin1(in) != text)
        return std::nullopt;
    // Three bytes per full group of four, plus a spare group: 44 characters give room for 36,
    // enough for the 32 they decode to.
    QByteArray out(in.size() / 4 * 3 + 3, Qt::Uninitialized);
    size_t len = 0;
    const char* end = nullptr;
    // Given end, libsodium can succeed on a valid beginning and stop there, so end must also have
    // reached the end of the text.
    if (sodium_base642bin(bytes(out), size_t(out.size()), in.constData(), size_t(in.size()), nullptr, &len,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != in.constData() + in.size())
        return std::nullopt;
    out.truncate(qsizetype(len));
    return out;
}

void wipe(QByteArray& data)
{
    // Overwriting must come before clear(), which gives up the buffer without erasing it.
    if (!data.isEmpty())
        sodium_memzero(data.data(), size_t(data.size()));
    data.clear();
}

} // namespace Signing
