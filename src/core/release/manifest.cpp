#include "core/release/manifest.h"

#include "platform/apperror.h"
#include "platform/digest.h"
#include "platform/signing.h"
#include "platform/zipcontents.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace ReleaseSignature {

namespace {

const QByteArray kSignaturePrefix = QByteArrayLiteral("Signature: ");
const QString kTimeFormat = QStringLiteral("yyyy-MM-ddTHH:mm:ss");

QByteArray hex(const QByteArray& digest)
{
    return digest.toHex();
}

QString timeText(const QDateTime& t)
{
    return t.toUTC().toString(kTimeFormat) + u'Z';
}

// A name the line format can carry: not empty, no control characters.
bool printable(const QString& text)
{
    if (text.isEmpty())
        return false;
    return std::none_of(text.begin(), text.end(),
                        [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

bool isPlainName(const QString& name)
{
    return printable(name) && !name.contains(u'/') && !name.contains(u'\\') && name != QLatin1String(".") &&
           name != QLatin1String("..");
}

bool isRelativePath(const QString& path)
{
    if (!printable(path))
        return false;
    const QStringList parts = path.split(u'/');
    return std::all_of(parts.begin(), parts.end(), isPlainName);
}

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
        // Files come in order: the folders of one are mostly the last one's, added already.
        const qsizetype slash = path.lastIndexOf(u'/');
        if (slash > 0 && slash == m_lastFolder.size() && path.startsWith(m_lastFolder))
            return add(path, true);
        m_lastFolder = slash > 0 ? path.left(slash) : QString();
        const QStringList parts = path.split(u'/');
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
        if (it->first != path)
            return QStringLiteral("%1 and %2 are equal without regard to case").arg(it->first, path);
        if (isFile != it->second)
            return QStringLiteral("%1 is both a file and a folder").arg(path);
        if (isFile)
            return QStringLiteral("%1 is in the archive twice").arg(path);
        return {};
    }
    QHash<QString, std::pair<QString, bool>> m_seen;
    QString m_lastFolder;
};

bool byPath(const ManifestFile& a, const ManifestFile& b)
{
    return a.path.toUtf8() < b.path.toUtf8();
}

std::optional<quint64> number(const QString& text)
{
    if (text.isEmpty() || text.size() > 20 || (text.size() > 1 && text.front() == u'0'))
        return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    bool ok = false;
    const quint64 n = text.toULongLong(&ok);
    return ok ? std::optional<quint64>(n) : std::nullopt;
}

std::optional<QByteArray> digest(QStringView text)
{
    if (text.size() != 64 || !std::all_of(text.begin(), text.end(), [](QChar c) {
            return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
        }))
        return std::nullopt;
    return QByteArray::fromHex(text.toLatin1());
}

QByteArray serialisedHead(const Manifest& m)
{
    QByteArray out;
    if (m.form == Manifest::Form::Folder) {
        out += kFolderFirstLine;
        out += '\n';
        out += "Folder: " + m.top.toUtf8() + '\n';
    } else {
        out += kFirstLine;
        out += '\n';
        out += "Archive: " + m.archive.toUtf8() + '\n';
        out += "Size: " + QByteArray::number(m.size) + '\n';
        out += "SHA256: " + hex(m.sha256) + '\n';
    }
    out += "Sequence: " + QByteArray::number(m.sequence) + '\n';
    out += "Signed: " + timeText(m.signedAt).toUtf8() + '\n';
    if (m.form == Manifest::Form::Archive)
        out += "Top: " + m.top.toUtf8() + '\n';
    return out;
}

QByteArray fileLine(const ManifestFile& f)
{
    return "File: " + hex(f.sha256) + ' ' + QByteArray::number(f.size) + ' ' + f.path.toUtf8() + '\n';
}

// Whether m, its files in order, serialises to body exactly; compared line by line, so a
// manifest of many thousand files is not written out a second time.
bool serialisesTo(const Manifest& m, const QByteArray& body)
{
    const QByteArrayView rest(body);
    qsizetype at = 0;
    auto next = [&rest, &at](const QByteArray& piece) {
        if (!rest.sliced(at).startsWith(piece))
            return false;
        at += piece.size();
        return true;
    };
    if (!next(serialisedHead(m)))
        return false;
    for (const ManifestFile& f : m.files)
        if (!next(fileLine(f)))
            return false;
    return at == body.size();
}

// The body of a manifest whose signature held, in its one exact form.
std::optional<Manifest> parseBody(const QByteArray& body, QString& error)
{
    // Checked whole, then read line by line as views of the bytes, each value decoded alone: a
    // manifest of many thousand files is held once, not decoded, split and copied besides.
    if (!QByteArrayView(body).isValidUtf8()) {
        error = QStringLiteral("the manifest is not UTF-8 text");
        return std::nullopt;
    }
    QList<QByteArrayView> lines;
    for (qsizetype from = 0;;) {
        const qsizetype end = body.indexOf('\n', from);
        if (end < 0) {
            lines.append(QByteArrayView(body).sliced(from));
            break;
        }
        lines.append(QByteArrayView(body).sliced(from, end - from));
        from = end + 1;
    }
    Manifest m;
    if (lines.first() == QByteArrayView(kFolderFirstLine))
        m.form = Manifest::Form::Folder;
    // The lines before the first File: line.
    const int head = m.form == Manifest::Form::Folder ? 4 : 7;
    if (lines.size() < head + 1 || !lines.last().isEmpty()) {
        error = QStringLiteral("the manifest is incomplete");
        return std::nullopt;
    }
    lines.removeLast();
    int at = 0;
    QString value;
    // Moves on to the next line and reads it, when it is "name: value".
    auto field = [&lines, &at, &value](const char* name) {
        const QByteArray prefix = QByteArray(name) + ": ";
        if (++at >= lines.size() || !lines[at].startsWith(prefix))
            return false;
        value = QString::fromUtf8(lines[at].sliced(prefix.size()));
        return true;
    };
    auto bad = [&error, &at] {
        error = QStringLiteral("line %1 of the manifest is not in the expected form").arg(at + 1);
        return std::nullopt;
    };
    if (lines[0] != QByteArrayView(m.form == Manifest::Form::Folder ? kFolderFirstLine : kFirstLine))
        return bad();
    std::optional<quint64> n;
    std::optional<QByteArray> d;
    if (m.form == Manifest::Form::Folder) {
        if (!field("Folder") || !isPlainName(m.top = value))
            return bad();
    } else {
        if (!field("Archive") || !isPlainName(m.archive = value))
            return bad();
        if (!field("Size") || !(n = number(value)))
            return bad();
        m.size = *n;
        if (!field("SHA256") || !(d = digest(value)))
            return bad();
        m.sha256 = *d;
    }
    if (!field("Sequence") || !(n = number(value)))
        return bad();
    m.sequence = *n;
    static const QRegularExpression timeForm(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$"));
    if (!field("Signed") || !timeForm.match(value).hasMatch())
        return bad();
    // Date and time read apart: a local-time reading would fail in a DST gap.
    m.signedAt = QDateTime(QDate::fromString(value.left(10), QStringLiteral("yyyy-MM-dd")),
                           QTime::fromString(value.mid(11, 8), QStringLiteral("HH:mm:ss")), Qt::UTC);
    if (!m.signedAt.isValid() || timeText(m.signedAt) != value)
        return bad();
    if (m.form == Manifest::Form::Archive && (!field("Top") || !isPlainName(m.top = value)))
        return bad();
    CaseClashes clashes;
    QByteArrayView lastPath; // the bytes of the last file's path, to keep the order by
    while (at + 1 < lines.size()) {
        if (!field("File"))
            return bad();
        const qsizetype s1 = value.indexOf(u' ');
        const qsizetype s2 = s1 < 0 ? -1 : value.indexOf(u' ', s1 + 1);
        if (s2 < 0)
            return bad();
        ManifestFile f;
        if (!(d = digest(QStringView(value).left(s1))) || !(n = number(value.mid(s1 + 1, s2 - s1 - 1))))
            return bad();
        f.sha256 = *d;
        f.size = *n;
        f.path = value.mid(s2 + 1);
        if (!isRelativePath(f.path))
            return bad();
        // The path's bytes as they stand in the line, after its ASCII fields: the order of their
        // UTF-8 text.
        const QByteArrayView pathBytes = lines[at].sliced(qsizetype(sizeof("File: ") - 1) + s2 + 1);
        if (!m.files.isEmpty() && !(lastPath < pathBytes)) {
            error = QStringLiteral("line %1 of the manifest is out of order").arg(at + 1);
            return std::nullopt;
        }
        lastPath = pathBytes;
        const QString clash = clashes.addFile(f.path);
        if (!clash.isEmpty()) {
            error = QStringLiteral("the manifest is not valid: %1").arg(clash);
            return std::nullopt;
        }
        m.files << f;
    }
    if (!serialisesTo(m, body)) {
        error = QStringLiteral("the manifest is not in the expected form");
        return std::nullopt;
    }
    return m;
}
} // namespace

QByteArray serialiseBody(const Manifest& m)
{
    // A manifest read back is in order already: sorted again only when it is not, so its files are
    // not copied for nothing.
    QList<ManifestFile> sorted;
    if (!std::is_sorted(m.files.cbegin(), m.files.cend(), byPath)) {
        sorted = m.files;
        std::stable_sort(sorted.begin(), sorted.end(), byPath);
    }
    const QList<ManifestFile>& files = sorted.isEmpty() ? m.files : sorted;
    QByteArray out = serialisedHead(m);
    // About a line's worth for each file: the text grows without copying itself over and over.
    qsizetype estimate = out.size();
    for (const ManifestFile& f : files)
        estimate += 90 + f.path.size();
    out.reserve(estimate);
    for (const ManifestFile& f : files)
        out += fileLine(f);
    return out;
}

QByteArray sign(const Manifest& manifest, const QByteArray& secretKey)
{
    const QByteArray body = serialiseBody(manifest);
    return body + kSignaturePrefix + Signing::toBase64(Signing::sign(body, secretKey)).toLatin1() + '\n';
}

Verified verify(const QByteArray& text, const QList<QByteArray>& publicKeys)
{
    Verified v;
    const qsizetype at = text.lastIndexOf("\n" + kSignaturePrefix);
    if (at < 0) {
        v.error = QStringLiteral("the signature file holds no signature");
        return v;
    }
    // The body without a copy: it lives as long as text, which outlives this call.
    const QByteArray body = QByteArray::fromRawData(text.constData(), at + 1);
    QByteArray line = text.mid(at + 1 + kSignaturePrefix.size());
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
    if (v.publicKey.isEmpty()) {
        v.error = QStringLiteral("the signature does not verify with any release key");
        return v;
    }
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
        if (e.path.isEmpty())
            continue;
        if (!isRelativePath(e.path))
            throw refuse(QStringLiteral("the name %1 cannot be carried in a manifest").arg(e.name));
        const QString top = e.path.section(u'/', 0, 0);
        if (!tops.contains(top))
            tops << top;
        const QString clash = e.isFolder ? clashes.addFolder(e.path) : clashes.addFile(e.path);
        if (!clash.isEmpty())
            throw refuse(clash);
        if (!e.isFolder) {
            if (!e.path.contains(u'/'))
                throw refuse(QStringLiteral("%1 lies beside the top folder, not in it").arg(e.path));
            files << &e;
        }
    }
    if (tops.size() != 1)
        throw refuse(tops.isEmpty() ? QStringLiteral("it holds no top folder")
                                    : QStringLiteral("it has %1 top folders (%2), not one")
                                          .arg(tops.size())
                                          .arg(tops.join(QStringLiteral(", "))));
    m.top = tops.first();
    for (const ZipContents::Entry* e : files)
        m.files << ManifestFile{e->sha256, e->size, e->path.mid(m.top.size() + 1)};
    std::stable_sort(m.files.begin(), m.files.end(), byPath);

    const Digest::FileDigest d = Digest::digestFile(archivePath);
    m.size = d.size;
    m.sha256 = d.sha256;
    return m;
}

Manifest buildFolderManifest(const QString& folder, quint64 sequence, const QDateTime& signedAt)
{
    auto refuse = [&folder](const QString& why) {
        return AppError(AppError::BadInput, QStringLiteral("%1 refused: %2").arg(folder, why));
    };
    const QString root = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    if (!QFileInfo(root).isDir())
        throw refuse(QStringLiteral("it is not a folder"));
    Manifest m;
    m.form = Manifest::Form::Folder;
    m.top = QFileInfo(root).fileName();
    if (!isPlainName(m.top))
        throw refuse(QStringLiteral("the folder's name cannot be carried in a manifest"));
    m.sequence = sequence;
    m.signedAt = QDateTime::fromSecsSinceEpoch(signedAt.toSecsSinceEpoch(), Qt::UTC);

    CaseClashes clashes;
    QStringList files;
    // Listed by the standard library, which hands over each name's bytes: a name
    // that is not UTF-8 is refused rather than left out unseen.
    std::function<void(const QString&)> walk = [&](const QString& below) {
        const QString at = below.isEmpty() ? root : root + u'/' + below;
        std::error_code ec;
        std::filesystem::directory_iterator it(std::filesystem::path(QFile::encodeName(at).toStdString()),
                                               ec);
        QList<std::pair<QString, std::filesystem::file_type>> entries;
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const std::string raw = it->path().filename().native();
            const QByteArray bytes(raw.data(), qsizetype(raw.size()));
            const QString name = QString::fromUtf8(bytes);
            const QString path = below.isEmpty() ? name : below + u'/' + name;
            if (name.toUtf8() != bytes || !isRelativePath(path))
                throw refuse(QStringLiteral("the name %1 cannot be carried in a manifest").arg(path));
            entries.append({path, it->symlink_status(ec).type()});
        }
        if (ec)
            throw AppError(AppError::FileOpen, QStringLiteral("The folder %1 cannot be read: %2")
                                                   .arg(at, QString::fromStdString(ec.message())));
        // In one order whatever the file system's, so the same fault is named each time.
        std::sort(entries.begin(), entries.end());
        for (const auto& [path, type] : entries) {
            if (type == std::filesystem::file_type::symlink)
                throw refuse(QStringLiteral("%1 is a link").arg(path));
            const bool isFolder = type == std::filesystem::file_type::directory;
            if (!isFolder && type != std::filesystem::file_type::regular)
                throw refuse(QStringLiteral("%1 is not a regular file").arg(path));
            const QString clash = isFolder ? clashes.addFolder(path) : clashes.addFile(path);
            if (!clash.isEmpty())
                throw refuse(clash);
            if (isFolder)
                walk(path);
            else if (!(below.isEmpty() && fold(path) == fold(QLatin1String(kReleaseManifestName))))
                files << path;
        }
    };
    walk({});
    if (files.isEmpty())
        throw refuse(QStringLiteral("it holds no file to sign"));
    for (const QString& path : files) {
        const Digest::FileDigest d = Digest::digestFile(root + u'/' + path);
        m.files << ManifestFile{d.sha256, d.size, path};
    }
    std::stable_sort(m.files.begin(), m.files.end(), byPath);
    return m;
}

} // namespace ReleaseSignature
