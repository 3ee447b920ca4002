#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <memory>

// SHA-256 for every digest the program takes (release files, archives, scripts).
// OpenSSL's libcrypto does the work: it uses the processor's SHA instructions,
// about four times the pace of a portable implementation.
namespace Digest {

constexpr qsizetype Sha256Bytes = 32;

// SHA-256 over data given piece by piece. Throws AppError when the library
// cannot provide it.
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

// A SHA-256 held in place, for records kept for each of many thousand files: a QByteArray of
// it costs three times its bytes. Empty until given one; converts to and from the 32 bytes.
class Sha256Value
{
public:
    Sha256Value() = default;
    Sha256Value(const QByteArray& digest); // 32 bytes, or empty
    bool isEmpty() const { return !m_set; }
    QByteArray toByteArray() const { return m_set ? QByteArray(m_bytes.data(), Sha256Bytes) : QByteArray(); }
    operator QByteArray() const { return toByteArray(); }
    QByteArray toHex() const { return toByteArray().toHex(); }
    bool operator==(const Sha256Value&) const = default;

private:
    std::array<char, Sha256Bytes> m_bytes{};
    bool m_set = false;
};

// A file's size and SHA-256, read in pieces; throws AppError when it cannot be read.
struct FileDigest
{
    quint64 size = 0;
    QByteArray sha256;
};
FileDigest digestFile(const QString& path);

} // namespace Digest
