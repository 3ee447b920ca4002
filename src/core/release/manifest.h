#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <vector>

// The manifest head office signs for each release, in one of two forms.
//
// An archive's manifest (UTF-8, LF line ends, one line each, in this order):
//   PatchReleaseManifest 1
//   Archive: <archive file name>
//   Size: <archive bytes>
//   SHA256: <archive SHA-256, lower-case hex>
//   Sequence: <release sequence, decimal>
//   Signed: <UTC time, yyyy-MM-ddTHH:mm:ssZ>
//   Top: <the archive's one top folder>
//   File: <SHA-256> <bytes> <path>     one per file, path below Top with '/'
//   Signature: <base64 of the Ed25519 signature over every byte before this line>
// A release folder's manifest, its "release.sig", names the folder instead:
//   PatchReleaseManifest 2
//   Folder: <the release folder's name>
//   Sequence:, Signed:, File: (paths below the folder), Signature: as above
// Files are sorted by the bytes of their UTF-8 paths; folder entries add no
// line, nor does the folder's own release.sig. Numbers have no sign and no
// leading zero. A manifest in any other form is refused, even when its
// signature holds.
namespace ReleaseSignature {

inline constexpr char kFirstLine[] = "PatchReleaseManifest 1";
inline constexpr char kFolderFirstLine[] = "PatchReleaseManifest 2";
// The manifest kept beside an unpacked release.
inline constexpr char kReleaseManifestName[] = "release.sig";
// The signature file fetched beside an archive: its name + this.
inline constexpr char kSignatureSuffix[] = ".sig";
// The longest manifest read, far above any release (about 100 bytes a file):
// a larger signature file is refused unread.
inline constexpr qint64 kMaxManifestBytes = 16 * 1024 * 1024;
// The highest sequence signed: the largest whole number a JSON number (a
// double) holds exactly, so every report shows the sequence as signed.
inline constexpr quint64 kMaxSequence = 9007199254740991ULL;

struct ManifestFile
{
    QByteArray sha256; // 32 bytes
    quint64 size = 0;
    QString path;
};

struct Manifest
{
    enum class Form
    {
        Archive, // "PatchReleaseManifest 1", beside an archive (or kept in the folder it unpacked to)
        Folder   // "PatchReleaseManifest 2", written into a release folder by sign-release
    };
    Form form = Form::Archive;
    QString archive;   // Archive form only
    quint64 size = 0;  // Archive form only
    QByteArray sha256; // Archive form only; 32 bytes
    quint64 sequence = 0;
    QDateTime signedAt; // UTC, whole seconds
    // The release folder's name: the archive's top folder ("Top:") or the signed folder ("Folder:").
    QString top;
    QList<ManifestFile> files; // sorted by path as the text requires
};

// The manifest text up to, not including, the "Signature:" line.
QByteArray serialiseBody(const Manifest& manifest);
// The whole manifest, signed with a 64-byte secret key; throws AppError.
QByteArray sign(const Manifest& manifest, const QByteArray& secretKey);

// The files of a verified manifest as places in its text, for the check of a release of many
// thousand files: no path is copied. Valid as long as the text it was read from.
class ManifestIndex
{
public:
    qsizetype size() const { return qsizetype(m_files.size()); }
    QByteArrayView path(qsizetype i) const; // its UTF-8 bytes as signed
    QString pathText(qsizetype i) const { return QString::fromUtf8(path(i)); }
    quint64 fileSize(qsizetype i) const { return m_files[size_t(i)].size; }
    QByteArray sha256(qsizetype i) const; // 32 bytes
    // The file whose path equals path without regard to case; -1 when the manifest has none.
    qsizetype find(const QString& path) const;

private:
    friend class ManifestReader;
    struct File
    {
        quint32 digest = 0; // where its hex digest starts in the text
        quint32 path = 0;   // where its path starts
        quint32 pathLength = 0;
        quint64 size = 0;
    };
    QByteArrayView m_text;
    std::vector<File> m_files;
    std::vector<std::pair<quint64, quint32>> m_byFolded; // hash of the case-folded path, file; sorted
};

// A manifest read from its text and its signature checked.
struct Verified
{
    bool ok = false;
    Manifest manifest;
    QByteArray publicKey; // the trusted key that made the signature
    QString error;        // why it was refused
};
// Verifies the signature over the bytes before the "Signature:" line with each
// key in turn, then reads the manifest. With index given, the files go there, as
// places in text (which must outlive it), and manifest.files stays empty.
Verified verify(const QByteArray& text, const QList<QByteArray>& publicKeys, ManifestIndex* index = nullptr);

// Builds the manifest of an archive (its name is the file name of the path).
// Refuses, with AppError (BadInput), an archive that has not exactly one top
// folder, has a file beside the top folder, has two paths equal without regard
// to case, or holds an entry the extraction would not write as a file (a link,
// an absolute or escaping path, an encrypted entry) or a name the manifest
// cannot carry. Other failures: AppError from reading the archive.
Manifest buildManifest(const QString& archivePath, quint64 sequence, const QDateTime& signedAt);

// Builds the folder manifest of a release folder (its name is the last part of
// the path): every regular file below it, hidden ones too, except its own
// release.sig (in any case). Refuses, with AppError (BadInput), a folder that
// holds no file, a link, anything else that is not a regular file or folder,
// two paths equal without regard to case, or a name the manifest cannot carry.
// Other failures (a file or folder that cannot be read): AppError.
Manifest buildFolderManifest(const QString& folder, quint64 sequence, const QDateTime& signedAt);

} // namespace ReleaseSignature
