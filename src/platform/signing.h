#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Ed25519 signatures and base64 for signed releases (their digests: platform/digest.h). Keys and
// signatures travel as raw bytes; secret keys are wiped by the callers.
namespace Signing {

constexpr qsizetype PublicKeyBytes = 32;
constexpr qsizetype SecretKeyBytes = 64; // seed followed by the public key
constexpr qsizetype SeedBytes = 32;
constexpr qsizetype SignatureBytes = 64;

struct KeyPair
{
    QByteArray publicKey;
    QByteArray secretKey;
};

// Throws AppError when the library cannot be initialised.
KeyPair generateKeyPair();
// The key pair of a 32-byte seed; throws AppError on a seed of another size.
KeyPair keyPairFromSeed(const QByteArray& seed);
// Whether a 64-byte secret key holds the public key its seed gives.
bool isSecretKey(const QByteArray& secretKey);
QByteArray publicKeyOf(const QByteArray& secretKey);

// A detached signature over message; throws AppError on a secret key of the wrong size.
QByteArray sign(const QByteArray& message, const QByteArray& secretKey);
// False also for a key or signature of the wrong size.
bool verify(const QByteArray& message, const QByteArray& signature, const QByteArray& publicKey);

// Standard base64 with padding, no line breaks.
QString toBase64(const QByteArray& data);
// Strict: nullopt on any character outside the alphabet, wrong padding or blanks.
std::optional<QByteArray> fromBase64(const QString& text);

// Overwrites the bytes so a secret does not linger in memory.
void wipe(QByteArray& data);

} // namespace Signing
