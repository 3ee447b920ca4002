/*
 * Writes, signs, reads back and checks the text manifests that tie an archive and its files to a
 * release key. On the signing side, buildManifest gathers names, sizes and hashes from a zip, and
 * sign appends a signature to the text from serialiseBody. On the checking side, verify looks for
 * a key that fits the signature before parseBody reads the text; checkArchive and
 * checkReleaseFolder then compare the manifest with what arrived or lies on disk. Writer and
 * parser must change together, because parseBody serialises its result again and demands the same
 * bytes.
 */
#include "download/releasesignature.h"

#include "download/ftpsettings.h"
#include "platform/apperror.h"
#include "platform/fileops.h"
#include "platform/zipcontents.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>

namespace ReleaseSignature {

namespace {

// The trailing blank is part of the prefix: verify cuts the base64 text off right behind it.
const QByteArray kSignaturePrefix = QByteArrayLiteral("Signature: ");
const QByteArray kSecretKeyFirstLine = QByteArrayLiteral("PatchReleaseSecretKey 1");
const QString kTimeFormat = QStringLiteral("yyyy-MM-ddTHH:mm:ss");

// toHex gives lower-case digits, the one spelling digest() accepts when the text is read back.
QByteArray hex(const QByteArray& digest)
{
    return digest.toHex();
}

// The format has no fraction and no zone, so milliseconds are dropped and the Z is added by hand
// after the change to UTC.
QString timeText(const QDateTime& t)
{
    return t.toUTC().toString(kTimeFormat) + u'Z';
}

// A name the line format can carry: not empty, no control characters.
bool printable(const QString& text)
{
    // A line feed inside a name would start a new manifest line, so control characters are refused
    // both when building and when parsing.
    if (text.isEmpty())
        return false;
    return std::none_of(text.begin(), text.end(),
                        [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

// Both slashes are refused, so a name cannot reach into another folder whichever separator the
// system uses.
bool isPlainName(const QString& name)
{
    return printable(name) && !name.contains(u'/') && !name.contains(u'\\') && name != QLatin1String(".") &&
           name != QLatin1String("..");
}

bool isRelativePath(const QString& path)
{
    if (!printable(path))
        return false;
    // split keeps empty parts, and isPlainName refuses them: "/a", "a//b" and "a/" all fail here,
    // as does "a/../b".
    const QStringList parts = path.split(u'/');
    return std::all_of(parts.begin(), parts.end(), isPlainName);
}

// The one key for comparing paths without regard to case; the clash check and the folder check
// must use the same folding to agree on what is equal.
QString fold(const QString& path)
{
    return path.toCaseFolded();
}

// Paths equal without regard to case, files and the folders above them alike;
// the first clash found is described, else empty.
class CaseClashes
{
public:
    QString addFile(const QString& path)
    {
        const QStringList parts = path.split(u'/');
        // Enters the parent folders before the file: "a/b/c.txt" adds "a" and "a/b" as folders,
        // then the whole path as a file. This finds "A/x" against "a/y", and a file "a" against a
        // folder "a".
        for (qsizetype i = 1; i < parts.size(); ++i) {
            QString clash = add(parts.mid(0, i).join(u'/'), false);
            if (!clash.isEmpty())
                return clash;
        }
        return add(path, true);
    }
    QString addFolder(const QString& path)
    {
        const QStringList parts = path.split(u'/');
        // Unlike addFile, the loop runs up to and including the full path, since the last part is
        // a folder too.
        for (qsizetype i = 1; i <= parts.size(); ++i) {
            QString clash = add(parts.mid(0, i).join(u'/'), false);
            if (!clash.isEmpty())
                return clash;
        }
        return {};
    }

private:
    QString add(const QString& path, bool isFile)
    {
        const QString key = fold(path);
        auto it = m_seen.constFind(key);
        if (it == m_seen.cend()) {
            m_seen.insert(key, {path, isFile});
            return {};
        }
        // The spelling is compared before the kind, so "Data" against "data" is reported as a case
        // clash even when one is a file. A folder met again in the same spelling is normal,
        // because each file below it adds it anew; a repeated file is a clash.
        if (it->first != path)
            return QStringLiteral("%1 and %2 are equal without regard to case").arg(it->first, path);
        if (isFile != it->second)
            return QStringLiteral("%1 is both a file and a folder").arg(path);
        if (isFile)
            return QStringLiteral("%1 is in the archive twice").arg(path);
        return {};
    }
    // Folded path -> the spelling first met, and true when it was a file.
    QHash<QString, std::pair<QString, bool>> m_seen;
};

bool byPath(const ManifestFile& a, const ManifestFile& b)
{
    // Compares UTF-8 bytes because QString orders by UTF-16 units, which differs beyond U+FFFF:
    // U+FF01 (EF BC 81) comes before U+1F600 (F0 9F 98 80) here, but after its surrogate D83D in
    // UTF-16.
    return a.path.toUtf8() < b.path.toUtf8();
}

std::optional<quint64> number(const QString& text)
{
    // The largest quint64, 18446744073709551615, has 20 digits. "0" passes and "007" does not, so
    // each value has one spelling.
    if (text.isEmpty() || text.size() > 20 || (text.size() > 1 && text.front() == u'0'))
        return std::nullopt;
    // Signs and blanks are ruled out here, not left to toULongLong; its ok flag then catches
    // 20-digit values that overflow.
    if (!std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    bool ok = false;
    const quint64 n = text.toULongLong(&ok);
    return ok ? std::optional<quint64>(n) : std::nullopt;
}

std::optional<QByteArray> digest(const QString& text)
{
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{64}$"));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    return QByteArray::fromHex(text.toLatin1());
}

// The body of a manifest whose signature held, in its one exact form.
std::optional<Manifest> parseBody(const QByteArray& body, QString& error)
{
    const QString text = QString::fromUtf8(body);
    // fromUtf8 puts a replacement character where bytes are malformed, so such a body does not
    // convert back to the same bytes.
    if (text.toUtf8() != body) {
        error = QStringLiteral("the manifest is not UTF-8 text");
        return std::nullopt;
    }
    QStringList lines = text.split(u'\n');
    // Seven header lines, each ended by LF, split into eight pieces with the last one empty. Eight
    // is therefore the least, and a manifest without File lines gets through. The fixed indexes 0
    // to 6 below rely on this test.
    if (lines.size() < 8 || !lines.last().isEmpty()) {
        error = QStringLiteral("the manifest is incomplete");
        return std::nullopt;
    }
    lines.removeLast();
    auto field = [&lines](int i, const char* name, QString& value) {
        const QString prefix = QLatin1String(name) + QLatin1String(": ");
        if (!lines[i].startsWith(prefix))
            return false;
        value = lines[i].mid(prefix.size());
        return true;
    };
    Manifest m;
    QString value;
    // Takes the index from 0 and reports the line counted from 1.
    auto bad = [&error](int line) {
        error = QStringLiteral("line %1 of the manifest is not in the expected form").arg(line + 1);
        return std::nullopt;
    };
    if (lines[0] != QLatin1String(kFirstLine))
        return bad(0);
    if (!field(1, "Archive", m.archive) || !isPlainName(m.archive))
        return bad(1);
    std::optional<quint64> n;
    // The assignment inside the condition leaves n filled whenever the test passes, so it can be
    // dereferenced below; the digests work the same way with d.
    if (!field(2, "Size", value) || !(n = number(value)))
        return bad(2);
    m.size = *n;
    std::optional<QByteArray> d;
    if (!field(3, "SHA256", value) || !(d = digest(value)))
        return bad(3);
    m.sha256 = *d;
    if (!field(4, "Sequence", value) || !(n = number(value)))
        return bad(4);
    m.sequence = *n;
    // The shape is checked first because the date and time are then cut out by position: in
    // "2024-01-31T08:05:09Z" the date is characters 0 to 9 and the time 11 to 18.
    static const QRegularExpression timeForm(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$"));
    if (!field(5, "Signed", value) || !timeForm.match(value).hasMatch())
        return bad(5);
    // Date and time read apart: a local-time reading would fail in a DST gap.
    m.signedAt = QDateTime(QDate::fromString(value.left(10), QStringLiteral("yyyy-MM-dd")),
                           QTime::fromString(value.mid(11, 8), QStringLiteral("HH:mm:ss")), Qt::UTC);
    // An impossible date such as 2024-02-30 is not valid. An impossible time such as 25:00:00
    // becomes midnight in QDateTime, so it shows up only when the text is compared.
    if (!m.signedAt.isValid() || timeText(m.signedAt) != value)
        return bad(5);
    if (!field(6, "Top", m.top) || !isPlainName(m.top))
        return bad(6);
    CaseClashes clashes;
    for (int i = 7; i < lines.size(); ++i) {
        if (!field(i, "File", value))
            return bad(i);
        // Only the first two blanks separate fields, so a path may hold blanks itself. With a size
        // of 12 they stand at 64 and 67, and the path is everything from 68 on.
        const qsizetype s1 = value.indexOf(u' ');
        const qsizetype s2 = s1 < 0 ? -1 : value.indexOf(u' ', s1 + 1);
        if (s2 < 0)
            return bad(i);
        ManifestFile f;
        if (!(d = digest(value.left(s1))) || !(n = number(value.mid(s1 + 1, s2 - s1 - 1))))
            return bad(i);
        f.sha256 = *d;
        f.size = *n;
        f.path = value.mid(s2 + 1);
        if (!isRelativePath(f.path))
            return bad(i);
        // The order must be strictly rising, so an exact repeat of the path before is reported
        // here as out of order.
        if (!m.files.isEmpty() && !byPath(m.files.last(), f)) {
            error = QStringLiteral("line %1 of the manifest is out of order").arg(i + 1);
            return std::nullopt;
        }
        // Byte order does not bring paths differing in case together, so they need this check of
        // their own. checkReleaseFolder relies on it to look files up by folded path.
        const QString clash = clashes.addFile(f.path);
        if (!clash.isEmpty()) {
            error = QStringLiteral("the manifest is not valid: %1").arg(clash);
            return std::nullopt;
        }
        m.files << f;
    }
    // The last net: whatever the field checks let through must still be written back byte for
    // byte, so one manifest has one text.
    if (serialiseBody(m) != body) {
        error = QStringLiteral("the manifest is not in the expected form");
        return std::nullopt;
    }
    return m;
}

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
    // Descends one part at a time and goes on with the name findEntry returned, so a folder
    // spelled differently from the manifest is still followed. One missing part gives an empty
    // result.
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

QByteArray serialiseBody(const Manifest& m)
{
    // Sorts a copy, so the text does not depend on the order the caller's list is in.
    QList<ManifestFile> files = m.files;
    std::stable_sort(files.begin(), files.end(), byPath);
    QByteArray out;
    out += kFirstLine;
    out += '\n';
    out += "Archive: " + m.archive.toUtf8() + '\n';
    out += "Size: " + QByteArray::number(m.size) + '\n';
    out += "SHA256: " + hex(m.sha256) + '\n';
    out += "Sequence: " + QByteArray::number(m.sequence) + '\n';
    out += "Signed: " + timeText(m.signedAt).toUtf8() + '\n';
    out += "Top: " + m.top.toUtf8() + '\n';
    for (const ManifestFile& f : files)
        out += "File: " + hex(f.sha256) + ' ' + QByteArray::number(f.size) + ' ' + f.path.toUtf8() + '\n';
    return out;
}

QByteArray sign(const Manifest& manifest, const QByteArray& secretKey)
{
    // The signed bytes include the LF that ends the body but no part of the signature line; verify
    // has to cut at the same place.
    const QByteArray body = serialiseBody(manifest);
    return body + kSignaturePrefix + Signing::toBase64(Signing::sign(body, secretKey)).toLatin1() + '\n';
}

Verified verify(const QByteArray& text, const QList<QByteArray>& publicKeys)
{
    Verified v;
    // The prefix counts only at the start of a line, and the last such line is taken. The LF found
    // belongs to the body, hence at + 1 in the cut below.
    const qsizetype at = text.lastIndexOf("\n" + kSignaturePrefix);
    if (at < 0) {
        v.error = QStringLiteral("the signature file holds no signature");
        return v;
    }
    const QByteArray body = text.left(at + 1);
    QByteArray line = text.mid(at + 1 + kSignaturePrefix.size());
    // One closing LF may be there or not. Any further line end is refused, so nothing can follow
    // the signature line, and a line ended by CRLF fails too.
    if (line.endsWith('\n'))
        line.chop(1);
    const std::optional<QByteArray> signature = line.contains('\n') || line.contains('\r')
                                                    ? std::nullopt
                                                    : Signing::fromBase64(QString::fromLatin1(line));
    if (!signature || signature->size() != Signing::SignatureBytes) {
        v.error = QStringLiteral("the signature line is damaged");
        return v;
    }
    for (const QByteArray& key : publicKeys) {
        if (Signing::verify(body, *signature, key)) {
            v.publicKey = key;
            break;
        }
    }
    // An empty publicKey means that no key in the loop fitted.
    if (v.publicKey.isEmpty()) {
        v.error = QStringLiteral("the signature does not verify with any release key");
        return v;
    }
    // The text is parsed only after its signature held. If parsing fails, ok stays false although
    // publicKey is already set, so callers have to go by ok.
    std::optional<Manifest> m = parseBody(body, v.error);
    if (!m)
        return v;
    v.manifest = *m;
    v.ok = true;
    return v;
}

Manifest buildManifest(const QString& archivePath, quint64 sequence, const QDateTime& signedAt)
{
    auto refuse = [&archivePath](const QString& why) {
        return AppError(AppError::BadInput, QStringLiteral("%1 refused: %2").arg(archivePath, why));
    };
    Manifest m;
    m.archive = QFileInfo(archivePath).fileName();
    if (!isPlainName(m.archive))
        throw refuse(QStringLiteral("the archive's name cannot be carried in a manifest"));
    m.sequence = sequence;
    // Cut to whole seconds in UTC, which is all the manifest text can carry.
    m.signedAt = QDateTime::fromSecsSinceEpoch(signedAt.toSecsSinceEpoch(), Qt::UTC);

    const QList<ZipContents::Entry> entries = ZipContents::read(archivePath);
    QStringList tops;
    CaseClashes clashes;
    QList<const ZipContents::Entry*> files;
    for (const ZipContents::Entry& e : entries) {
        if (!e.refusal.isEmpty())
            throw refuse(QStringLiteral("%1: %2").arg(e.name, e.refusal));
        if (e.encrypted)
            throw refuse(QStringLiteral("%1 is encrypted").arg(e.name));
        // Skipped after the two refusals above, so a refused or encrypted entry still stops the
        // build even when its path is empty.
        if (e.path.isEmpty())
            continue;
        if (!isRelativePath(e.path))
            throw refuse(QStringLiteral("the name %1 cannot be carried in a manifest").arg(e.name));
        const QString top = e.path.section(u'/', 0, 0);
        if (!tops.contains(top))
            tops << top;
        // Must run for folder entries too: they add no File line, but a folder can still clash
        // with a file or with another spelling. Top folders "App" and "app" are reported here as a
        // clash, before the count of top folders.
        const QString clash = e.isFolder ? clashes.addFolder(e.path) : clashes.addFile(e.path);
        if (!clash.isEmpty())
            throw refuse(clash);
        if (!e.isFolder) {
            // Without this test, an archive holding a single file and no folder would pass the
            // count below, with the file name taken as the top folder.
            if (!e.path.contains(u'/'))
                throw refuse(QStringLiteral("%1 lies beside the top folder, not in it").arg(e.path));
            // The pointers lead into entries, which stays unchanged until the manifest is filled.
            files << &e;
        }
    }
    if (tops.size() != 1)
        throw refuse(tops.isEmpty() ? QStringLiteral("it holds no top folder")
                                    : QStringLiteral("it has %1 top folders (%2), not one")
                                          .arg(tops.size())
                                          .arg(tops.join(QStringLiteral(", "))));
    m.top = tops.first();
    // The top folder and its slash are cut off: with top "App", "App/bin/x.exe" is carried as
    // "bin/x.exe".
    for (const ZipContents::Entry* e : files)
        m.files << ManifestFile{e->sha256, e->size, e->path.mid(m.top.size() + 1)};
    std::stable_sort(m.files.begin(), m.files.end(), byPath);

    // This hash covers the archive file as a whole and is what checkArchive compares; the hashes
    // of the entries serve checkReleaseFolder.
    const Digest::FileDigest d = Digest::digestFile(archivePath);
    m.size = d.size;
    m.sha256 = d.sha256;
    return m;
}

std::optional<QByteArray> parsePublicKey(const QString& text)
{
    std::optional<QByteArray> key = Signing::fromBase64(text.trimmed());
    // Text can be sound base64 and still decode to the wrong length, so the size is checked as
    // well.
    if (!key || key->size() != Signing::PublicKeyBytes)
        return std::nullopt;
    return key;
}

TrustedKeys parseTrustedKeys(const QString& setting)
{
    TrustedKeys t;
    // Empty pieces are passed over and repeats are dropped by their decoded bytes. For keys K1 and
    // K2, "K1, ,junk,K2,K1" gives the keys K1 and K2 and one invalid entry, "junk". Invalid
    // entries are kept because isSet() counts them.
    for (const QString& part : setting.split(u',')) {
        const QString entry = part.trimmed();
        if (entry.isEmpty())
            continue;
        if (std::optional<QByteArray> key = parsePublicKey(entry)) {
            if (!t.keys.contains(*key))
                t.keys << *key;
        } else {
            t.invalid << entry;
        }
    }
    return t;
}

TrustedKeys readTrustedKeys()
{
    return parseTrustedKeys(readReleaseKeys());
}

QByteArray secretKeyFileText(const QByteArray& secretKey)
{
    // readSecretKeyFile accepts just this layout, including the final LF.
    return kSecretKeyFirstLine + '\n' + Signing::toBase64(secretKey).toLatin1() + '\n';
}

QByteArray readSecretKeyFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw AppError(
            AppError::FileOpen,
            QStringLiteral("The secret key file %1 cannot be read: %2").arg(path, f.errorString()));
    // A key file is far shorter than this: 23 characters and LF, then 88 characters of padded
    // base64 for 64 bytes and LF, 113 bytes in all. The limit keeps a wrong file from being read
    // whole.
    QByteArray text = f.read(1024);
    QList<QByteArray> lines = text.split('\n');
    std::optional<QByteArray> key;
    // Two lines ended by LF split into three pieces, the last one empty; a missing final LF or an
    // extra line fails.
    if (lines.size() == 3 && lines[0] == kSecretKeyFirstLine && lines[2].isEmpty())
        key = Signing::fromBase64(QString::fromLatin1(lines[1]));
    // split made copies of the key text, so the pieces and the buffer are wiped separately. This
    // comes before the check below, which may throw.
    for (QByteArray& line : lines)
        Signing::wipe(line);
    Signing::wipe(text);
    if (!key || !Signing::isSecretKey(*key)) {
        if (key)
            Signing::wipe(*key);
        throw AppError(AppError::BadInput, QStringLiteral("%1 is not a release secret key file").arg(path));
    }
    return *key;
}

QString notSignedLine(const QString& archiveName)
{
    return QStringLiteral("Not signed [%1]").arg(archiveName);
}

QString signatureFailedLine(const QString& archiveName)
{
    return QStringLiteral("Signature check failed [%1]").arg(archiveName);
}

QString olderReleaseLine(const QString& archiveName, quint64 sequence, quint64 installed)
{
    return QStringLiteral("Older release refused [%1] (sequence %2, installed %3)")
        .arg(archiveName)
        .arg(sequence)
        .arg(installed);
}

QString logLine(const CheckResult& result, const QString& archiveName)
{
    switch (result.status) {
    case Status::Ok:
        return {};
    case Status::NotSigned:
        return notSignedLine(archiveName);
    case Status::OlderRelease:
        return olderReleaseLine(archiveName, result.sequence, result.installed);
    case Status::SignatureFailed:
        return signatureFailedLine(archiveName);
    // The folder statuses have no fixed line, so their own message is logged.
    default:
        return result.message;
    }
}

QString noReleaseKeyLine()
{
    return QStringLiteral("Releases are not checked: no release key is set.");
}

QString terminalNotCheckedLine()
{
    return QStringLiteral("Terminal files not checked.");
}

QString unsignedReleaseQuestion()
{
    return QStringLiteral("This release is not signed. Apply it anyway ?");
}

CheckResult checkArchive(const Digest::FileDigest& received, const std::optional<QByteArray>& signature,
                         const TrustedKeys& keys, quint64 acceptedSequence)
{
    // A missing signature is told apart from a bad one before the keys are looked at, so NotSigned
    // is returned even when no valid key is set.
    if (!signature)
        return refused(Status::NotSigned, QStringLiteral("No signature file came with the archive"));
    if (signature->size() > kMaxManifestBytes)
        return refused(Status::SignatureFailed,
                       QStringLiteral("The signature file is too large to be a manifest"));
    // A setting with only invalid entries ends here as a refusal instead of letting the archive
    // through unchecked.
    if (keys.keys.isEmpty())
        return refused(Status::SignatureFailed, QStringLiteral("No valid release key is set"));
    const Verified v = verify(*signature, keys.keys);
    if (!v.ok)
        return refused(Status::SignatureFailed,
                       QStringLiteral("The signature file was refused: %1").arg(v.error));
    // Filled before the comparisons, so a refusal below still carries the manifest and both
    // sequences. The status starts as Ok and is changed only by a failed comparison.
    CheckResult r;
    r.manifest = v.manifest;
    r.sequence = v.manifest.sequence;
    r.installed = acceptedSequence;
    // The size is compared first because a cut-off download then gets a message with both byte
    // counts, not just a differing hash.
    if (received.size != v.manifest.size) {
        r.status = Status::SignatureFailed;
        r.message = QStringLiteral("The archive received has %1 bytes, the signed one %2")
                        .arg(received.size)
                        .arg(v.manifest.size);
    } else if (received.sha256 != v.manifest.sha256) {
        r.status = Status::SignatureFailed;
        // Only a lower sequence is refused, so the same release can be applied again: with 7
        // accepted, 7 and 8 pass and 6 does not.
        r.message = QStringLiteral("The archive received is not the one that was signed (SHA-256 differs)");
    } else if (v.manifest.sequence < acceptedSequence) {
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

CheckResult checkArchive(const QString& archivePath, const std::optional<QByteArray>& signature,
                         const TrustedKeys& keys, quint64 acceptedSequence)
{
    Digest::FileDigest d;
    try {
        // The archive is hashed before the signature is looked at, so an unreadable file gives
        // SignatureFailed even when no signature came.
        d = Digest::digestFile(archivePath);
    } catch (const AppError& e) {
        return refused(Status::SignatureFailed, e.message());
    }
    return checkArchive(d, signature, keys, acceptedSequence);
}

CheckResult checkReleaseFolder(const QString& folder, const QStringList& files, const TrustedKeys& keys,
                               const std::function<bool(const QString& path)>& runUses)
{
    const QString sigName = FileOps::findEntry(folder, QLatin1String(kReleaseManifestName));
    if (sigName.isEmpty() || !QFileInfo(folder + u'/' + sigName).isFile())
        return refused(Status::NotSigned,
                       QStringLiteral("The release folder holds no %1").arg(kReleaseManifestName));
    QFile f(folder + u'/' + sigName);
    if (!f.open(QIODevice::ReadOnly))
        return refused(Status::SignatureFailed,
                       QStringLiteral("%1 cannot be read: %2").arg(f.fileName(), f.errorString()));
    // Reading one byte past the limit tells a file of just the allowed size from a longer one
    // without reading the rest.
    const QByteArray text = f.read(kMaxManifestBytes + 1);
    if (text.size() > kMaxManifestBytes)
        return refused(Status::SignatureFailed,
                       QStringLiteral("%1 is too large to be a manifest").arg(sigName));
    if (keys.keys.isEmpty())
        return refused(Status::SignatureFailed, QStringLiteral("No valid release key is set"));
    const Verified v = verify(text, keys.keys);
    if (!v.ok)
        return refused(Status::SignatureFailed, QStringLiteral("%1 was refused: %2").arg(sigName, v.error));

    CheckResult r;
    r.manifest = v.manifest;
    r.sequence = v.manifest.sequence;
    QHash<QString, const ManifestFile*> byFolded;
    // The pointers lead into v, which outlives the map. parseBody has refused paths equal without
    // regard to case, so no entry replaces another.
    for (const ManifestFile& m : v.manifest.files)
        byFolded.insert(fold(m.path), &m);
    // Sets the fault on r and returns a copy, so each early return also carries the manifest and
    // sequence.
    auto fault = [&r](Status status, const QString& file, const QString& message) {
        r.status = status;
        r.file = file;
        r.message = message;
        return r;
    };

    const QDir dir(QFileInfo(folder).absoluteFilePath());
    QHash<QString, QString> checked; // folded path -> the path given
    for (const QString& given : files) {
        // Cleaned before it is compared, so "sub/../a.exe" is looked up as "a.exe" and a path that
        // climbs out of the folder shows its ".." at the front.
        const QString full = QDir::cleanPath(QDir::isAbsolutePath(given) ? QFileInfo(given).absoluteFilePath()
                                                                         : dir.filePath(given));
        const QString rel = dir.relativeFilePath(full);
        // The result stays absolute when no relative path exists, as between two Windows drives.
        // The slash in "../" lets a file named "..x" inside the folder pass.
        if (rel.startsWith(QLatin1String("../")) || rel == QLatin1String("..") || QDir::isAbsolutePath(rel))
            return fault(Status::NotInManifest, full,
                         QStringLiteral("%1 lies outside the signed release folder").arg(full));
        const ManifestFile* m = byFolded.value(fold(rel));
        if (!m)
            return fault(Status::NotInManifest, rel,
                         QStringLiteral("%1 is not part of the signed release").arg(rel));
        // A copy under a name differing only in case would be run or copied a second time.
        auto seen = checked.constFind(fold(rel));
        // The same file given twice in one spelling is allowed and simply hashed again; a second
        // spelling is refused even though the manifest lookup found it.
        if (seen != checked.cend() && *seen != rel)
            return fault(Status::NotInManifest, rel,
                         QStringLiteral("%1 is not part of the signed release (it has %2)").arg(rel, *seen));
        checked.insert(fold(rel), rel);
        if (!QFileInfo(full).isFile())
            return fault(
                Status::MissingFromFolder, rel,
                QStringLiteral("%1 of the signed release is missing from the release folder").arg(rel));
        Digest::FileDigest d;
        try {
            d = Digest::digestFile(full);
        } catch (const AppError& e) {
            // A file that exists but cannot be read counts as differing, with the read error as
            // the message.
            return fault(Status::FileDiffers, rel, e.message());
        }
        if (d.size != m->size || d.sha256 != m->sha256)
            return fault(Status::FileDiffers, rel,
                         QStringLiteral("%1 differs from the signed release").arg(rel));
    }
    // The second pass looks for files the run needs but the caller did not list, perhaps because
    // they are gone from the folder. It tests presence only; size and hash are compared in the
    // loop above.
    if (runUses) {
        for (const ManifestFile& m : v.manifest.files) {
            // checked is tested first, so runUses is asked only about files not yet compared.
            if (checked.contains(fold(m.path)) || !runUses(m.path))
                continue;
            if (findInFolder(folder, m.path).isEmpty())
                return fault(Status::MissingFromFolder, m.path,
                             QStringLiteral("%1 of the signed release is missing from the release folder")
                                 .arg(m.path));
        }
    }
    // Reached with the status still Ok. The message speaks of the files checked, since manifest
    // files that were neither given nor claimed by runUses were not looked at.
    r.message = QStringLiteral("Every file checked matches the signed release %1").arg(v.manifest.top);
    return r;
}

} // namespace ReleaseSignature
