#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The keys a store trusts and the secret key file head office signs with.
namespace ReleaseSignature {

// The keys a store trusts, from the text of ReleaseKeys.
struct TrustedKeys
{
    QList<QByteArray> keys; // 32-byte public keys
    QStringList invalid;    // entries that are not a base64 public key
    // Set when the setting names anything at all: a setting with no valid key
    // refuses every release rather than checking none.
    bool isSet() const { return !keys.isEmpty() || !invalid.isEmpty(); }
};
// One or more base64 keys separated by ','; blanks around each are ignored.
TrustedKeys parseTrustedKeys(const QString& setting);
// The keys of "\PatchSetup.ini".
TrustedKeys readTrustedKeys();
std::optional<QByteArray> parsePublicKey(const QString& text);

// The secret key file patchsign keygen writes:
//   "PatchReleaseSecretKey 1" LF base64(64-byte secret key) LF
QByteArray secretKeyFileText(const QByteArray& secretKey);
// Throws AppError naming the file, never its content, when it is not a secret key file.
QByteArray readSecretKeyFile(const QString& path);

} // namespace ReleaseSignature

// [GENERAL] ReleaseKeys of "\PatchSetup.ini", the public keys of signed
// releases separated by ',', read whole (no 254-character limit); empty when missing.
QString readReleaseKeys();

// [GENERAL] ReleaseSequence, the highest release sequence accepted so far: 0
// when missing or empty. Throws AppError when it holds anything but a whole number.
quint64 readReleaseSequence();
// Stores sequence as ReleaseSequence when it is higher than the stored one;
// throws AppError when the file cannot be written or holds no number.
void raiseReleaseSequence(quint64 sequence);

// [GENERAL] AppliedSequence, the highest release sequence applied to this
// store (a complete Update Server or Update Terminal): 0 when missing or
// empty. Throws AppError when it holds anything but a whole number.
quint64 readAppliedSequence();
// Stores sequence as AppliedSequence when it is higher than the stored one,
// never lowering it; throws AppError when the file cannot be written or holds no number.
void raiseAppliedSequence(quint64 sequence);
