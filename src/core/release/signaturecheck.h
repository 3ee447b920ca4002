#pragma once

#include "core/release/manifest.h"
#include "core/release/releasekeys.h"
#include "platform/signing.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The checks made before an archive is unpacked and before a release folder is applied.
namespace ReleaseSignature {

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

// A received archive: its signature (nullopt when no .sig arrived) verified
// with a trusted key, the received size and SHA-256 equal to the manifest's,
// and the sequence not lower than the accepted one. No valid key: SignatureFailed.
CheckResult checkArchive(const Signing::FileDigest& received, const std::optional<QByteArray>& signature,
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
