#pragma once

#include "platform/digest.h"
#include "platform/signing.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Signed releases: the manifest head office signs for each archive, the keys a
// store trusts, and the checks made before an archive is unpacked and before a
// release folder is applied.
//
// Manifest (UTF-8, LF line ends, one line each, in this order):
//   PatchReleaseManifest 1
//   Archive: <archive file name>
//   Size: <archive bytes>
//   SHA256: <archive SHA-256, lower-case hex>
//   Sequence: <release sequence, decimal>
//   Signed: <UTC time, yyyy-MM-ddTHH:mm:ssZ>
//   Top: <the archive's one top folder>
//   File: <SHA-256> <bytes> <path>     one per file, path below Top with '/'
//   Signature: <base64 of the Ed25519 signature over every byte before this line>
// Files are sorted by the bytes of their UTF-8 paths; folder entries add no
// line. Numbers have no sign and no leading zero. A manifest in any other form
// is refused, even when its signature holds.
namespace ReleaseSignature {

inline constexpr char kFirstLine[] = "PatchReleaseManifest 1";
// The manifest kept beside an unpacked release.
inline constexpr char kReleaseManifestName[] = "release.sig";
// The signature file fetched beside an archive: its name + this.
inline constexpr char kSignatureSuffix[] = ".sig";
// The longest manifest read, far above any release (about 100 bytes a file):
// a larger signature file is refused unread.
inline constexpr qint64 kMaxManifestBytes = 16 * 1024 * 1024;

struct ManifestFile
{
    QByteArray sha256; // 32 bytes
    quint64 size = 0;
    QString path;
};

struct Manifest
{
    QString archive;
    quint64 size = 0;
    QByteArray sha256; // 32 bytes
    quint64 sequence = 0;
    QDateTime signedAt; // UTC, whole seconds
    QString top;
    QList<ManifestFile> files; // sorted by path as the text requires
};

// The manifest text up to, not including, the "Signature:" line.
QByteArray serialiseBody(const Manifest& manifest);
// The whole manifest, signed with a 64-byte secret key; throws AppError.
QByteArray sign(const Manifest& manifest, const QByteArray& secretKey);

// A manifest read from its text and its signature checked.
struct Verified
{
    bool ok = false;
    Manifest manifest;
    QByteArray publicKey; // the trusted key that made the signature
    QString error;        // why it was refused
};
// Verifies the signature over the bytes before the "Signature:" line with each
// key in turn, then reads the manifest.
Verified verify(const QByteArray& text, const QList<QByteArray>& publicKeys);

// Builds the manifest of an archive (its name is the file name of the path).
// Refuses, with AppError (BadInput), an archive that has not exactly one top
// folder, has a file beside the top folder, has two paths equal without regard
// to case, or holds an entry the extraction would not write as a file (a link,
// an absolute or escaping path, an encrypted entry) or a name the manifest
// cannot carry. Other failures: AppError from reading the archive.
Manifest buildManifest(const QString& archivePath, quint64 sequence, const QDateTime& signedAt);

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

enum class Status
{
    Ok,
    NotSigned,        // no signature file
    SignatureFailed,  // damaged or unknown signature, or the bytes differ from what was signed
    OlderRelease,     // signed, but its sequence is lower than the one accepted
    FileDiffers,      // a release file differs from the manifest
    NotInManifest,    // a release file the manifest does not list
    MissingFromFolder // a file of the manifest that the run needs is missing
};

struct CheckResult
{
    Status status = Status::Ok;
    Manifest manifest;     // read from a verified signature (Ok, OlderRelease, and the folder statuses)
    quint64 sequence = 0;  // the release's sequence
    quint64 installed = 0; // the accepted sequence it was compared with
    QString file;    // the file a folder status names: relative to the folder with '/' (full when outside it)
    QString message; // what was found, for the error window or a log; never holds a key
    bool ok() const { return status == Status::Ok; }
};

// The download's log lines.
QString notSignedLine(const QString& archiveName);
QString signatureFailedLine(const QString& archiveName);
QString olderReleaseLine(const QString& archiveName, quint64 sequence, quint64 installed);
// The line for a refused archive check; empty for Ok.
QString logLine(const CheckResult& result, const QString& archiveName);
// "Releases are not checked: no release key is set."
QString noReleaseKeyLine();
// "Terminal files not checked."
QString terminalNotCheckedLine();
// The question at Start for a release folder without release.sig while keys are set.
QString unsignedReleaseQuestion();

// A received archive: its signature (nullopt when no .sig arrived) verified
// with a trusted key, the received size and SHA-256 equal to the manifest's,
// and the sequence not lower than the accepted one. No valid key: SignatureFailed.
CheckResult checkArchive(const Digest::FileDigest& received, const std::optional<QByteArray>& signature,
                         const TrustedKeys& keys, quint64 acceptedSequence);
// The same for the archive file at archivePath, read here; a file that cannot
// be read gives SignatureFailed with the reason.
CheckResult checkArchive(const QString& archivePath, const std::optional<QByteArray>& signature,
                         const TrustedKeys& keys, quint64 acceptedSequence);

// A release folder against the "release.sig" it holds (found without regard
// to case): files are the files the run would copy or execute, as full paths
// or relative to folder; each must be listed in the manifest (paths compared
// without regard to case), exist and match its size and SHA-256. runUses, when
// given, tells which manifest paths the run would use: such a file missing
// from the folder is refused too. The first fault in the order of files, then
// of the manifest, is named. No release.sig: NotSigned.
CheckResult checkReleaseFolder(const QString& folder, const QStringList& files, const TrustedKeys& keys,
                               const std::function<bool(const QString& path)>& runUses = {});

} // namespace ReleaseSignature
