/*
 * Decides whether a received archive, or the files of a release folder, are what was signed. In
 * both cases the manifest's signature is verified before any of its contents are compared. An
 * archive is then held against the signed size, digest, name and sequence, in that order. A folder
 * is checked both ways: each file given must be in the manifest with the same size and digest, and
 * each remaining manifest entry that runUses claims must exist in the folder. The first failure
 * ends the check and sets status and message; on success status keeps its default.
 */
#include "core/release/signaturecheck.h"

#include "platform/apperror.h"
#include "platform/fileops.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <vector>

namespace ReleaseSignature {

namespace {

// For refusals made before a manifest has been verified, so the result carries none.
CheckResult refused(Status status, QString message)
{
    CheckResult r;
    r.status = status;
    r.message = std::move(message);
    return r;
}

// The entry below folder that a manifest path names, found without regard to case.
QString findInFolder(const QString& folder, const QString& path)
{
    // Goes down one part at a time and continues with the name found on disk: "report/A.rpt" may
    // lead to "Report/a.rpt" below folder. Building on the manifest's spelling would fail at the
    // next part where names differ by case.
    QString at = folder;
    for (const QString& part : path.split(u'/')) {
        const QString found = FileOps::findEntry(at, part);
        if (found.isEmpty())
            return {};
        at += u'/' + found;
    }
    return at;
}

} // namespace

CheckResult checkArchive(const Digest::FileDigest& received, const QString& receivedName,
                         const std::optional<QByteArray>& signature, const TrustedKeys& keys,
                         quint64 acceptedSequence)
{
    if (!signature)
        return refused(Status::NotSigned, QStringLiteral("No signature file came with the archive"));
    // Tested before verify, so an oversized text is never parsed.
    if (signature->size() > kMaxManifestBytes)
        return refused(Status::SignatureFailed,
                       QStringLiteral("The signature file is too large to be a manifest"));
    if (keys.keys.isEmpty())
        return refused(Status::SignatureFailed, QStringLiteral("No valid release key is set"));
    const Verified v = verify(*signature, keys.keys);
    if (!v.ok)
        return refused(Status::SignatureFailed,
                       QStringLiteral("The signature file was refused: %1").arg(v.error));
    // A folder manifest can be validly signed with the same key, but its archive name, size and
    // digest are not filled in, so there is nothing to hold the archive against.
    if (v.manifest.form != Manifest::Form::Archive)
        return refused(Status::SignatureFailed,
                       QStringLiteral("The signature file is a release folder's manifest, not an archive's"));
    // From here on the manifest is verified, so refusals below also carry it, with both sequences
    // for the caller to show.
    CheckResult r;
    r.manifest = v.manifest;
    r.sequence = v.manifest.sequence;
    r.installed = acceptedSequence;
    // The contents are compared before name and sequence, so NameDiffers and OlderRelease are only
    // reported for an archive whose bytes are the signed ones.
    if (received.size != v.manifest.size) {
        r.status = Status::SignatureFailed;
        r.message = QStringLiteral("The archive received has %1 bytes, the signed one %2")
                        .arg(received.size)
                        .arg(v.manifest.size);
    } else if (received.sha256 != v.manifest.sha256) {
        r.status = Status::SignatureFailed;
        r.message = QStringLiteral("The archive received is not the one that was signed (SHA-256 differs)");
    } else if (receivedName != v.manifest.archive) {
        // A signed archive served under another name would be taken for another release.
        r.status = Status::NameDiffers;
        r.message = QStringLiteral("The archive %1 was signed under the name %2")
                        .arg(receivedName, v.manifest.archive);
    } else if (v.manifest.sequence < acceptedSequence) {
        // An equal sequence passes, so the same release can be taken again: with 12 accepted, 12
        // goes through and 11 ends here.
        r.status = Status::OlderRelease;
        r.message = QStringLiteral("The release has sequence %1, lower than the installed %2")
                        .arg(v.manifest.sequence)
                        .arg(acceptedSequence);
    } else {
        r.message =
            QStringLiteral("Signed release %1, sequence %2").arg(v.manifest.top).arg(v.manifest.sequence);
    }
    return r;
}

CheckResult checkArchive(const QString& archivePath, const QString& receivedName,
                         const std::optional<QByteArray>& signature, const TrustedKeys& keys,
                         quint64 acceptedSequence)
{
    Digest::FileDigest d;
    // An archive that cannot be read becomes a refusal, so the caller gets a CheckResult and not
    // an exception.
    try {
        d = Digest::digestFile(archivePath);
    } catch (const AppError& e) {
        return refused(Status::SignatureFailed, e.message());
    }
    return checkArchive(d, receivedName, signature, keys, acceptedSequence);
}

CheckResult checkReleaseFolder(const QString& folder, const QStringList& files, const TrustedKeys& keys,
                               const std::function<bool(const QString& path)>& runUses, FolderName name,
                               const DigestOf& digestOf)
{
    return checkReleaseFolder(folder, FileList::of(files), keys, runUses, name, digestOf);
}

CheckResult checkReleaseFolder(const QString& folder, const FileList& files, const TrustedKeys& keys,
                               const std::function<bool(const QString& path)>& runUses, FolderName name,
                               const DigestOf& digestOf)
{
    const QString sigName = FileOps::findEntry(folder, QLatin1String(kReleaseManifestName));
    if (sigName.isEmpty() || !QFileInfo(folder + u'/' + sigName).isFile())
        return refused(Status::NotSigned,
                       QStringLiteral("The release folder holds no %1").arg(kReleaseManifestName));
    QFile f(folder + u'/' + sigName);
    if (!f.open(QIODevice::ReadOnly))
        return refused(Status::SignatureFailed,
                       QStringLiteral("%1 cannot be read: %2").arg(f.fileName(), f.errorString()));
    // No more than the file holds is set aside for it (and one byte more, to see it grow).
    QByteArray text(qMin<qint64>(kMaxManifestBytes, f.size()) + 1, Qt::Uninitialized);
    const qint64 got = f.read(text.data(), text.size());
    if (got < 0)
        return refused(Status::SignatureFailed,
                       QStringLiteral("%1 cannot be read: %2").arg(f.fileName(), f.errorString()));
    // A read may return less than was asked for, and the rest of the buffer is uninitialised, so
    // it is cut off before the text is used.
    text.truncate(got);
    // For a file above the limit the buffer is one byte longer than the limit, so filling it
    // proves the file too large without reading the rest.
    if (text.size() > kMaxManifestBytes)
        return refused(Status::SignatureFailed,
                       QStringLiteral("%1 is too large to be a manifest").arg(sigName));
    if (keys.keys.isEmpty())
        return refused(Status::SignatureFailed, QStringLiteral("No valid release key is set"));
    // Holds places in text, not copies, so text must stay alive and unchanged until the last use
    // of signedFiles. With the index given, manifest.files stays empty, in the result too.
    ManifestIndex signedFiles;
    const Verified v = verify(text, keys.keys, &signedFiles);
    if (!v.ok)
        return refused(Status::SignatureFailed, QStringLiteral("%1 was refused: %2").arg(sigName, v.error));

    CheckResult r;
    r.manifest = v.manifest;
    r.sequence = v.manifest.sequence;
    // Made absolute and cleaned first, so "/srv/R5/" and a relative "." both yield the folder's
    // own name. The comparison with top is exact, case included.
    const QString own = QFileInfo(QDir::cleanPath(QFileInfo(folder).absoluteFilePath())).fileName();
    if (name == FolderName::Bound && own != v.manifest.top) {
        r.status = Status::NameDiffers;
        r.message =
            QStringLiteral("The release folder %1 was signed under the name %2").arg(own, v.manifest.top);
        return r;
    }
    // Writes into r, so a refusal keeps the manifest and sequence set above.
    auto fault = [&r](Status status, const QString& file, const QString& message) {
        r.status = status;
        r.file = file;
        r.message = message;
        return r;
    };

    const QDir dir(QFileInfo(folder).absoluteFilePath());
    const QString dirPath = QDir::cleanPath(dir.absolutePath());
    // A given path as a full path and as one inside the folder. A relative path that needs no
    // cleaning, what a plan hands over by the thousand, is taken as it is.
    const auto pathsOf = [&dir, &dirPath](const QString& given) -> std::pair<QString, QString> {
        // Every form that cleanPath would alter has to be excluded here: "Report/a.rpt" is plain,
        // "Report/../a.rpt" and "Report//a.rpt" are not. One let through would reach the test for
        // paths outside the folder uncleaned, and that test looks for ".." only at the front.
        const bool plain = !given.isEmpty() && !QDir::isAbsolutePath(given) && !given.endsWith(u'/') &&
                           !given.contains(QLatin1String("//")) && !given.startsWith(QLatin1String("./")) &&
                           !given.startsWith(QLatin1String("../")) && !given.contains(QLatin1String("/./")) &&
                           !given.contains(QLatin1String("/../")) && given != QLatin1String(".") &&
                           given != QLatin1String("..") && !given.endsWith(QLatin1String("/.")) &&
                           !given.endsWith(QLatin1String("/.."));
        if (plain)
            return {dirPath + u'/' + given, given};
        const QString full = QDir::cleanPath(QDir::isAbsolutePath(given) ? QFileInfo(given).absoluteFilePath()
                                                                         : dir.filePath(given));
        return {full, dir.relativeFilePath(full)};
    };
    // For each manifest entry, which of the files given was checked against it (-1: none).
    std::vector<qsizetype> checkedBy(size_t(signedFiles.size()), -1);
    for (qsizetype i = 0; i < files.count; ++i) {
        const auto [full, rel] = pathsOf(files.pathAt(i));
        // In a cleaned path ".." can stand only at the front, so testing the start is enough: for
        // folder /srv/R5 the file /srv/x becomes "../x". A path on another Windows drive stays
        // absolute.
        if (rel.startsWith(QLatin1String("../")) || rel == QLatin1String("..") || QDir::isAbsolutePath(rel))
            return fault(Status::NotInManifest, full,
                         QStringLiteral("%1 lies outside the signed release folder").arg(full));
        // The lookup disregards case, so two given files can land on the same entry; checkedBy
        // tells them apart.
        const qsizetype m = signedFiles.find(rel);
        if (m < 0)
            return fault(Status::NotInManifest, rel,
                         QStringLiteral("%1 is not part of the signed release").arg(rel));
        // A copy under a name differing only in case would be run or copied a second time.
        qsizetype& seen = checkedBy[size_t(m)];
        if (seen >= 0) {
            // The same path given twice is accepted. If "Report/a.rpt" came first and
            // "Report/A.rpt" follows, the second is refused, even when its bytes are equal.
            const QString earlier = pathsOf(files.pathAt(seen)).second;
            if (earlier != rel)
                return fault(
                    Status::NotInManifest, rel,
                    QStringLiteral("%1 is not part of the signed release (it has %2)").arg(rel, earlier));
        } else {
            seen = i;
        }
        // The reading made before, or one now; only a file that cannot be read is looked at.
        Digest::FileDigest d;
        try {
            // A digest from digestOf is compared without opening the file, so the caller must
            // later use only bytes that match it.
            d = digestOf ? digestOf(full, i) : Digest::digestFile(full);
        } catch (const AppError& e) {
            // A failed reading has two meanings: with no regular file at the path the file is
            // missing, otherwise it is there but unreadable and the reader's own message is passed
            // on.
            if (!FileOps::isRegularFile(full))
                return fault(
                    Status::MissingFromFolder, rel,
                    QStringLiteral("%1 of the signed release is missing from the release folder").arg(rel));
            return fault(Status::FileDiffers, rel, e.message());
        }
        if (d.size != signedFiles.fileSize(m) || d.sha256 != signedFiles.sha256(m))
            return fault(Status::FileDiffers, rel,
                         QStringLiteral("%1 differs from the signed release").arg(rel));
    }
    // The files given were usually listed from the folder, so one deleted from it would not be
    // among them. This pass starts from the manifest to find it; without runUses it is left out.
    if (runUses) {
        for (qsizetype m = 0; m < signedFiles.size(); ++m) {
            if (checkedBy[size_t(m)] >= 0)
                continue;
            const QString path = signedFiles.pathText(m);
            // A signed file the update does not use may be absent without harm to the check.
            if (!runUses(path))
                continue;
            if (findInFolder(folder, path).isEmpty())
                return fault(
                    Status::MissingFromFolder, path,
                    QStringLiteral("%1 of the signed release is missing from the release folder").arg(path));
        }
    }
    r.message = QStringLiteral("Every file checked matches the signed release %1").arg(v.manifest.top);
    return r;
}

std::optional<OlderRelease> olderThanApplied(quint64 sequence, quint64 applied)
{
    // Equal counts as not older: with applied 7, sequences 7 and 8 give nothing and 6 gives {6,
    // 7}. With applied 0, when none is recorded yet, no sequence is older.
    if (sequence >= applied)
        return std::nullopt;
    return OlderRelease{sequence, applied};
}

} // namespace ReleaseSignature
