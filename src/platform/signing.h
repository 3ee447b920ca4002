#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

// Ed25519 signatures, SHA-256 and base64 for signed releases. Keys and
// signatures travel as raw bytes; secret keys are wiped by the callers.
namespace Signing {

constexpr qsizetype PublicKeyBytes = 32;
constexpr qsizetype SecretKeyBytes = 64; // seed followed by the public key
constexpr qsizetype SeedBytes = 32;
constexpr qsizetype SignatureBytes = 64;
constexpr qsizetype Sha256Bytes = 32;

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

// SHA-256 over data given piece by piece.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const char* data, size_t size);
    void add(const QByteArray& data) { add(data.constData(), size_t(data.size())); }
    // The 32-byte digest; the object is spent afterwards.
    QByteArray finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

QByteArray sha256(const QByteArray& data);

// A file's size and SHA-256, read in pieces; throws AppError when it cannot be read.
struct FileDigest
{
    quint64 size = 0;
    QByteArray sha256;
};
FileDigest digestFile(const QString& path);

// Standard base64 with padding, no line breaks.
QString toBase64(const QByteArray& data);
// Strict: nullopt on any character outside the alphabet, wrong padding or blanks.
std::optional<QByteArray> fromBase64(const QString& text);

// Overwrites the bytes so a secret does not linger in memory.
void wipe(QByteArray& data);

} // namespace Signing
