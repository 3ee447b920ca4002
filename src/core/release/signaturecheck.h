#pragma once

#include "core/release/manifest.h"
#include "core/release/releasekeys.h"
#include "platform/digest.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The checks made before an archive is unpacked and before a release folder is applied.
namespace ReleaseSignature {

enum class Status
{
    Ok,
    NotSigned,         // no signature file
    SignatureFailed,   // damaged or unknown signature, or the bytes differ from what was signed
    OlderRelease,      // signed, but its sequence is lower than the one accepted
    FileDiffers,       // a release file differs from the manifest
    NotInManifest,     // a release file the manifest does not list
    MissingFromFolder, // a file of the manifest that the run needs is missing
    NameDiffers        // signed under another archive or folder name than it has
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

// A received archive: its signature (nullopt when no .sig arrived) verified
// with a trusted key, the manifest an archive's (a folder's manifest:
// SignatureFailed), the received size and SHA-256 equal to the manifest's, the
// name it was received under (receivedName, as the server lists it) the one it
// was signed under, compared exactly (else NameDiffers, the message holding
// "signed under the name X"), and the sequence not lower than the accepted
// one. No valid key: SignatureFailed.
CheckResult checkArchive(const Digest::FileDigest& received, const QString& receivedName,
                         const std::optional<QByteArray>& signature, const TrustedKeys& keys,
                         quint64 acceptedSequence);
// The same for the archive file at archivePath, read here, received as
// receivedName; a file that cannot be read gives SignatureFailed with the reason.
CheckResult checkArchive(const QString& archivePath, const QString& receivedName,
                         const std::optional<QByteArray>& signature, const TrustedKeys& keys,
                         quint64 acceptedSequence);

// Whether a release folder's own name must be the one it was signed under.
enum class FolderName
{
    Bound, // a release folder: its history and backups carry its name
    Free   // a terminal set: each store reaches the server path under a name of its own
};

// A release folder against the "release.sig" it holds (found without regard
// to case), in either form; its folder name (the archive's Top or the
// folder's Folder) must equal the folder's own name exactly, unless name is
// Free (else NameDiffers, naming both). files are the files the run would
// copy or execute, as full paths
// or relative to folder; each must be listed in the manifest (paths compared
// without regard to case), exist and match its size and SHA-256. runUses, when
// given, tells which manifest paths the run would use: such a file missing
// from the folder is refused too. The first fault in the order of files, then
// of the manifest, is named. No release.sig: NotSigned.
// digestOf, when given, gives a file's size and SHA-256 from a reading made
// before (the plan's), so the bytes checked are the bytes the run will use.
// index is the file's place in files.
// The result's manifest holds the head only: its files are left empty.
using DigestOf = std::function<Digest::FileDigest(const QString& fullPath, qsizetype index)>;
CheckResult checkReleaseFolder(const QString& folder, const QStringList& files, const TrustedKeys& keys,
                               const std::function<bool(const QString& path)>& runUses = {},
                               FolderName name = FolderName::Bound, const DigestOf& digestOf = {});
// The same with the files given by count and place, so that a plan of many thousand files is not
// copied into a list of paths first.
struct FileList
{
    qsizetype count = 0;
    std::function<QString(qsizetype index)> pathAt;
    // The paths of a list, which must outlive this.
    static FileList of(const QStringList& files)
    {
        return {files.size(), [&files](qsizetype i) { return files[i]; }};
    }
};
CheckResult checkReleaseFolder(const QString& folder, const FileList& files, const TrustedKeys& keys,
                               const std::function<bool(const QString& path)>& runUses = {},
                               FolderName name = FolderName::Bound, const DigestOf& digestOf = {});

// A signed release older than the highest one applied at the store.
struct OlderRelease
{
    quint64 sequence = 0; // the release's
    quint64 applied = 0;  // AppliedSequence
};
// Set when sequence is lower than applied (readAppliedSequence()).
std::optional<OlderRelease> olderThanApplied(quint64 sequence, quint64 applied);

} // namespace ReleaseSignature
