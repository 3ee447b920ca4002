/*
 * Builds, signs, verifies and searches the text manifest that lists a release's files with their
 * sizes and SHA-256 digests, either for one archive or for a folder. buildManifest and
 * buildFolderManifest collect the files and refuse names the line format cannot carry; sign turns
 * the result into text and appends a signature line over it. verify goes the other way: it splits
 * off the signature, tries the keys, and only then lets ManifestReader parse the body. Writer and
 * reader share serialisedHead, the byte order of paths and the name rules, so a change to one of
 * these must suit both sides. The reader hands back either a list of files or a ManifestIndex,
 * which keeps positions in the caller's text instead of copies.
 */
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
#include <limits>

namespace ReleaseSignature {

namespace {

const QByteArray kSignaturePrefix = QByteArrayLiteral("Signature: ");
const QString kTimeFormat = QStringLiteral("yyyy-MM-ddTHH:mm:ss");

QByteArray hex(const QByteArray& digest)
{
    return digest.toHex();
}

// Whole seconds in UTC with a closing Z. The reader compares its input with this text, so the
// format is part of what it accepts.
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

// One path component: a separator of either kind, "." and ".." are refused, so a name cannot lead
// out of its folder.
bool isPlainName(const QString& name)
{
    return printable(name) && !name.contains(u'/') && !name.contains(u'\\') && name != QLatin1String(".") &&
           name != QLatin1String("..");
}

// Splitting keeps empty parts and isPlainName refuses them, so "/a", "a//b" and "a/" all fail, as
// do "a/../b" and a path with a backslash.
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
    // Enters each folder above the file, then the file: "a/b/c" enters "a" and "a/b" as folders
    // and "a/b/c" as a file. Callers stop at the first clash, so a remembered folder has been
    // entered in full.
    QString addFile(const QString& path)
    {
        // Files come in order: the folders of one are mostly the last one's, added already.
        const qsizetype slash = path.lastIndexOf(u'/');
        // The lengths must match as well as the text; otherwise a last folder "a/b" would pass for
        // the folder of "a/bc/x".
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
    // Unlike addFile, the loop runs up to the whole path, since the path is itself a folder.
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
    // Compares with the first spelling seen for the folded key. A folder met again in the same
    // spelling is no clash, because every file below it enters it anew; a file met again is one.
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
    // Folded path to the spelling first seen and whether that was a file.
    QHash<QString, std::pair<QString, bool>> m_seen;
    QString m_lastFolder;
};

// Compares UTF-8 bytes, as the reader does. QString's own order goes by UTF-16 units and differs
// beyond the basic plane: U+1F600 sorts before U+FF5E there, but after it in UTF-8.
bool byPath(const ManifestFile& a, const ManifestFile& b)
{
    return a.path.toUtf8() < b.path.toUtf8();
}

// Accepts one spelling per value: digits only, no sign and no leading zero, though "0" itself is
// fine. Twenty digits are the most a quint64 needs.
std::optional<quint64> number(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 20 || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    quint64 n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const quint64 digit = quint64(c - '0');
        // Tests before multiplying, so n never wraps. For 18446744073709551616 the last digit is
        // 6, the limit is 1844674407370955160 and n is 1844674407370955161, so it is refused; with
        // a last digit of 5 the limit equals n and it passes.
        if (n > (std::numeric_limits<quint64>::max() - digit) / 10)
            return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

std::optional<quint64> number(const QString& text)
{
    // A character beyond Latin-1 becomes '?', which is no digit.
    return text.size() > 20 ? std::nullopt : number(QByteArrayView(text.toLatin1()));
}

// Lower case only, as toHex writes it: 64 digits for the 32 bytes of a SHA-256. An upper-case
// digest would be a second spelling of the same value.
bool isHexDigest(QByteArrayView text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::optional<QByteArray> digest(QStringView text)
{
    const QByteArray latin = text.toLatin1();
    if (text.size() != 64 || !isHexDigest(latin))
        return std::nullopt;
    return QByteArray::fromHex(latin);
}

// A path's UTF-8 bytes case-folded as QString folds them; ASCII without the detour through UTF-16.
QByteArray foldedUtf8(QByteArrayView utf8)
{
    QByteArray out(utf8.size(), Qt::Uninitialized);
    char* to = out.data();
    for (const char c : utf8) {
        // One non-ASCII byte discards what was folded so far and sends the whole path through
        // QString.
        if (uchar(c) >= 0x80)
            return QString::fromUtf8(utf8).toCaseFolded().toUtf8();
        *to++ = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    }
    return out;
}

quint64 fnv1a(QByteArrayView bytes)
{
    quint64 h = 14695981039346656037ULL;
    for (const char c : bytes)
        h = (h ^ uchar(c)) * 1099511628211ULL;
    return h;
}

// The hash of the case-folded path, with no allocation for an ASCII one.
quint64 foldedHash(QByteArrayView utf8)
{
    // Must give the same value as fnv1a over foldedUtf8. An ASCII name and a non-ASCII one can
    // fold alike: the Kelvin sign U+212A folds to "k", and the two meet in one hash group only if
    // both ways agree.
    quint64 h = 14695981039346656037ULL;
    for (const char c : utf8) {
        if (uchar(c) >= 0x80)
            return fnv1a(foldedUtf8(utf8));
        h = (h ^ uchar(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c)) * 1099511628211ULL;
    }
    return h;
}

// Equal hashes only suggest equal names; this decides. Identical bytes are settled without
// folding.
bool equalFolded(QByteArrayView a, QByteArrayView b)
{
    return a == b || foldedUtf8(a) == foldedUtf8(b);
}

// The head lines in their fixed order: four for a folder, seven for an archive, where Top comes
// last. The reader counts on these numbers and compares its input with this output byte for byte.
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

// The path comes last, so it may hold spaces: the reader cuts at the first two only.
QByteArray fileLine(const ManifestFile& f)
{
    return "File: " + hex(f.sha256) + ' ' + QByteArray::number(f.size) + ' ' + f.path.toUtf8() + '\n';
}

// A file's path, or one of the folders above it, as the case-clash check sees it.
struct ManifestName
{
    quint64 hash = 0;  // of its case-folded bytes
    quint32 order = 0; // in the order of the text: a file's folders before the file
    // Index into the files of the ManifestIndex. A folder has no text of its own and borrows the
    // start of this file's path.
    quint32 file = 0;
    quint32 length = 0; // of the file's path, or of the folder's part of it
    bool isFile = false;
};

} // namespace

// Reads the body of a manifest whose signature held, in its one exact form. The files are kept as
// places in the text and their case clashes found over sorted hashes: a manifest of many thousand
// files is held once, not decoded, split and copied besides.
class ManifestReader
{
public:
    // With an index the files go there and Manifest::files is not filled; without one they are
    // decoded into the Manifest. On failure nothing is returned, error says why and the index is
    // left untouched.
    static std::optional<Manifest> read(const QByteArray& body, QString& error, ManifestIndex* index);

private:
    static QByteArrayView nameText(const ManifestIndex& files, const ManifestName& n)
    {
        return files.m_text.sliced(files.m_files[n.file].path, n.length);
    }
    static QString firstClash(const ManifestIndex& files, std::vector<ManifestName>& names);
};

// Leaves names sorted by hash, which read relies on afterwards to fill the lookup table. For
// "Bin/a" and "bin/b" the names are Bin 0, Bin/a 1, bin 2 and bin/b 3; Bin and bin share a hash
// group, and the clash is reported at order 2.
QString ManifestReader::firstClash(const ManifestIndex& files, std::vector<ManifestName>& names)
{
    std::sort(names.begin(), names.end(), [](const ManifestName& a, const ManifestName& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.order < b.order;
    });
    // Each name is compared with the first of its folded spelling, as a walk through the text
    // would; of the clashes, the one met first in the text is named.
    std::optional<quint32> at;
    QString found;
    // One entry for each distinct folded spelling in the current hash group, usually a single one;
    // more only when different names collide in the hash. The pointers hold because names is not
    // changed after the sort.
    std::vector<const ManifestName*> firsts;
    for (size_t from = 0; from < names.size();) {
        size_t to = from + 1;
        while (to < names.size() && names[to].hash == names[from].hash)
            ++to;
        firsts.clear();
        for (size_t i = from; i < to; ++i) {
            const ManifestName& n = names[i];
            const QByteArrayView text = nameText(files, n);
            const auto same = std::find_if(firsts.begin(), firsts.end(), [&](const ManifestName* f) {
                return equalFolded(nameText(files, *f), text);
            });
            if (same == firsts.end()) {
                firsts.push_back(&n);
                continue;
            }
            const QByteArrayView first = nameText(files, **same);
            // The same folder named again by another file is expected and no clash.
            if (first == text && n.isFile == (*same)->isFile && !n.isFile)
                continue;
            // Groups come in hash order, not text order, so an earlier find is replaced only by a
            // clash that stands earlier in the text.
            if (at && *at < n.order)
                continue;
            at = n.order;
            const QString path = QString::fromUtf8(text);
            if (first != text)
                found = QStringLiteral("%1 and %2 are equal without regard to case")
                            .arg(QString::fromUtf8(first), path);
            else if (n.isFile != (*same)->isFile)
                found = QStringLiteral("%1 is both a file and a folder").arg(path);
            else
                found = QStringLiteral("%1 is in the archive twice").arg(path);
        }
        from = to;
    }
    return found;
}

std::optional<Manifest> ManifestReader::read(const QByteArray& body, QString& error, ManifestIndex* index)
{
    // Decoding would put replacement characters in place of broken bytes, and the messages and
    // checks below would then work on text that is not in the manifest.
    if (!QByteArrayView(body).isValidUtf8()) {
        error = QStringLiteral("the manifest is not UTF-8 text");
        return std::nullopt;
    }
    QList<QByteArrayView> lines;
    // A body that ends in a newline yields one empty piece after it, which the completeness check
    // below asks for and then drops.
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
    // The one extra line is that empty last piece. It proves that the last real line was ended and
    // not cut short.
    if (lines.size() < head + 1 || !lines.last().isEmpty()) {
        error = QStringLiteral("the manifest is incomplete");
        return std::nullopt;
    }
    lines.removeLast();
    int at = 0;
    QString value;
    // Moves on to the next line and reads it, when it is "name: value".
    auto field = [&lines, &at, &value](const char* name) {
        // The position moves on even when the match fails, so badLine names the line where the
        // field was expected.
        const QByteArray prefix = QByteArray(name) + ": ";
        if (++at >= lines.size() || !lines[at].startsWith(prefix))
            return false;
        value = QString::fromUtf8(lines[at].sliced(prefix.size()));
        return true;
    };
    // at counts from zero, the message from one.
    auto badLine = [&at] {
        return QStringLiteral("line %1 of the manifest is not in the expected form").arg(at + 1);
    };
    auto bad = [&error, &badLine] {
        error = badLine();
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
    // A time such as 25:00:00 fits the pattern but does not exist. QDateTime takes midnight in its
    // place, so the text written back differs and the line is refused.
    if (!m.signedAt.isValid() || timeText(m.signedAt) != value)
        return bad();
    if (m.form == Manifest::Form::Archive && (!field("Top") || !isPlainName(m.top = value)))
        return bad();
    // The head in its one form: each value written back as it was read.
    const qsizetype headEnd = lines[at].data() + lines[at].size() + 1 - body.constData();
    // Also catches what decoding hides: fromUtf8 drops a byte order mark at the start of a value,
    // so the rewritten head would be shorter than the one read.
    if (QByteArrayView(body).first(headEnd) != QByteArrayView(serialisedHead(m))) {
        error = QStringLiteral("the manifest is not in the expected form");
        return std::nullopt;
    }

    // Every File: line is "File: " + digest + ' ' + size + ' ' + path; each part checked in its
    // one form, so the line is what writing the file back would give.
    static constexpr qsizetype kFilePrefix = sizeof("File: ") - 1;
    ManifestIndex files;
    files.m_text = QByteArrayView(body);
    files.m_files.reserve(size_t(lines.size() - at - 1));
    std::vector<ManifestName> names;
    // Room for one folder name to every four files; more folders only make the vector grow.
    names.reserve(size_t(lines.size() - at - 1) * 5 / 4);
    QString lineError;
    QByteArrayView lastPath; // the bytes of the last file's path, to keep the order by
    QByteArrayView lastFolder;
    // Runs over folders and files together, so that firstClash can tell which name stands first in
    // the text.
    quint32 order = 0;
    while (at + 1 < lines.size()) {
        const QByteArrayView line = lines[++at];
        if (!line.startsWith("File: ")) {
            lineError = badLine();
            break;
        }
        const QByteArrayView fields = line.sliced(kFilePrefix);
        // The first two spaces part digest, size and path; spaces after them belong to the path.
        // Without a second space s2 is -1 and the line is refused.
        const qsizetype s1 = fields.indexOf(' ');
        const qsizetype s2 = s1 < 0 ? -1 : fields.indexOf(' ', s1 + 1);
        if (s2 < 0 || !isHexDigest(fields.first(s1)) || !(n = number(fields.sliced(s1 + 1, s2 - s1 - 1)))) {
            lineError = badLine();
            break;
        }
        const QByteArrayView pathBytes = fields.sliced(s2 + 1);
        const QString path = QString::fromUtf8(pathBytes);
        // The comparison with the original bytes refuses a path whose decoded form is not the same
        // text, such as one that starts with a byte order mark.
        if (!isRelativePath(path) || path.toUtf8() != pathBytes) {
            lineError = badLine();
            break;
        }
        // Strictly rising, so a path repeated exactly is refused here too.
        if (!files.m_files.empty() && !(lastPath < pathBytes)) {
            lineError = QStringLiteral("line %1 of the manifest is out of order").arg(at + 1);
            break;
        }
        lastPath = pathBytes;
        const quint32 file = quint32(files.m_files.size());
        // Offsets from the start of the body: digest, path, path length, then the size already
        // read as a number.
        files.m_files.push_back({quint32(fields.data() - body.constData()),
                                 quint32(pathBytes.data() - body.constData()), quint32(pathBytes.size()),
                                 *n});
        // Files come in order: the folders of one are mostly the last one's, named already.
        const qsizetype slash = pathBytes.lastIndexOf('/');
        const QByteArrayView folder = pathBytes.first(qMax<qsizetype>(slash, 0));
        // The first file always enters, though an empty folder adds no names. For "a/b/c.txt" the
        // last slash is at 3, and the loop adds "a" (length 1) and "a/b" (length 3). A parent
        // shared with earlier files is added again, which firstClash passes over.
        if (folder != lastFolder || file == 0) {
            for (qsizetype i = pathBytes.indexOf('/'); i > 0 && i <= slash; i = pathBytes.indexOf('/', i + 1))
                names.push_back({foldedHash(pathBytes.first(i)), order++, file, quint32(i), false});
            lastFolder = folder;
        }
        names.push_back({foldedHash(pathBytes), order++, file, quint32(pathBytes.size()), true});
    }
    // A clash on an earlier line is named before the fault of a later one.
    const QString clash = firstClash(files, names);
    if (!clash.isEmpty()) {
        error = QStringLiteral("the manifest is not valid: %1").arg(clash);
        return std::nullopt;
    }
    if (!lineError.isEmpty()) {
        error = lineError;
        return std::nullopt;
    }
    // The index refers to the body's bytes and does not own them, so the text given to verify must
    // stay alive and unchanged as long as the index is used.
    if (index) {
        // Sorted by hash already: the files among them keep that order.
        files.m_byFolded.reserve(files.m_files.size());
        for (const ManifestName& name : names)
            if (name.isFile)
                files.m_byFolded.emplace_back(name.hash, name.file);
        *index = std::move(files);
    } else {
        m.files.reserve(files.size());
        for (qsizetype i = 0; i < files.size(); ++i)
            m.files.append(ManifestFile{files.sha256(i), files.fileSize(i), files.pathText(i)});
    }
    return m;
}

// i is not checked and must lie within the files. The view is valid only while the manifest's text
// is.
QByteArrayView ManifestIndex::path(qsizetype i) const
{
    const File& f = m_files[size_t(i)];
    return m_text.sliced(f.path, f.pathLength);
}

// Decoded from its 64 hex digits on each call.
QByteArray ManifestIndex::sha256(qsizetype i) const
{
    return QByteArray::fromHex(m_text.sliced(m_files[size_t(i)].digest, 64).toByteArray());
}

// Finds a path without regard to case and returns its position in file order, or -1. The search
// lands on the first entry with the hash, and the loop passes over other names that collide in it.
// At most one can match, since read refuses paths that fold alike.
qsizetype ManifestIndex::find(const QString& path) const
{
    const QByteArray utf8 = path.toUtf8();
    const quint64 h = foldedHash(utf8);
    auto it =
        std::lower_bound(m_byFolded.begin(), m_byFolded.end(), h,
                         [](const std::pair<quint64, quint32>& e, quint64 key) { return e.first < key; });
    for (; it != m_byFolded.end() && it->first == h; ++it)
        if (equalFolded(this->path(it->second), utf8))
            return it->second;
    return -1;
}

QByteArray serialiseBody(const Manifest& m)
{
    // A manifest read back is in order already: sorted again only when it is not, so its files are
    // not copied for nothing.
    QList<ManifestFile> sorted;
    if (!std::is_sorted(m.files.cbegin(), m.files.cend(), byPath)) {
        sorted = m.files;
        std::stable_sort(sorted.begin(), sorted.end(), byPath);
    }
    // An empty copy means the files were in order already: a list that needed sorting holds at
    // least two.
    const QList<ManifestFile>& files = sorted.isEmpty() ? m.files : sorted;
    QByteArray out = serialisedHead(m);
    // About a line's worth for each file: the text grows without copying itself over and over.
    qsizetype estimate = out.size();
    // The fixed parts of a line take 73 bytes: "File: ", 64 digest digits, two spaces and the
    // newline. That leaves 17 for the size's digits. A non-ASCII path takes more bytes than its
    // size() says, which costs at most another allocation.
    for (const ManifestFile& f : files)
        estimate += 90 + f.path.size();
    out.reserve(estimate);
    for (const ManifestFile& f : files)
        out += fileLine(f);
    return out;
}

// The signature covers the body up to and including its last newline, but not the signature line.
// verify has to cut at the same place.
QByteArray sign(const Manifest& manifest, const QByteArray& secretKey)
{
    const QByteArray body = serialiseBody(manifest);
    return body + kSignaturePrefix + Signing::toBase64(Signing::sign(body, secretKey)).toLatin1() + '\n';
}

// On failure error holds the reason and ok is not set. publicKey can be filled even then, when the
// signature held but the body was refused.
Verified verify(const QByteArray& text, const QList<QByteArray>& publicKeys, ManifestIndex* index)
{
    Verified v;
    // The newline in the search ties the prefix to the start of a line, and the last match is
    // taken. That newline belongs to the signed body, hence at + 1 bytes below.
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
    // One closing newline was removed above; any other line break means text after the signature,
    // which nothing signed would cover.
    const std::optional<QByteArray> signature = line.contains('\n') || line.contains('\r')
                                                    ? std::nullopt
                                                    : Signing::fromBase64(QString::fromLatin1(line));
    if (!signature || signature->size() != Signing::SignatureBytes) {
        v.error = QStringLiteral("the signature line is damaged");
        return v;
    }
    // Keys are tried in the given order and the first that fits is kept. An empty list ends in the
    // same error as a list where none fits.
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
    // Parsed only after a key has matched, so unsigned text never reaches the reader.
    std::optional<Manifest> m = ManifestReader::read(body, v.error, index);
    if (!m)
        return v;
    v.manifest = *m;
    v.ok = true;
    return v;
}

// Throws on anything the manifest could not express: a refused or encrypted entry, an unfit name,
// a case clash, or files that do not all lie in one top folder.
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
    // Cut to whole seconds, the precision of the Signed line, so the manifest equals the one read
    // back.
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
        // Skipped before the name check, which would refuse an empty path.
        if (e.path.isEmpty())
            continue;
        if (!isRelativePath(e.path))
            throw refuse(QStringLiteral("the name %1 cannot be carried in a manifest").arg(e.name));
        const QString top = e.path.section(u'/', 0, 0);
        if (!tops.contains(top))
            tops << top;
        // Checked with the top folder still in front, so tops that differ only in case are
        // reported as a clash rather than as two folders.
        const QString clash = e.isFolder ? clashes.addFolder(e.path) : clashes.addFile(e.path);
        if (!clash.isEmpty())
            throw refuse(clash);
        if (!e.isFolder) {
            if (!e.path.contains(u'/'))
                throw refuse(QStringLiteral("%1 lies beside the top folder, not in it").arg(e.path));
            // Pointers into entries, which is const and outlives them.
            files << &e;
        }
    }
    if (tops.size() != 1)
        throw refuse(tops.isEmpty() ? QStringLiteral("it holds no top folder")
                                    : QStringLiteral("it has %1 top folders (%2), not one")
                                          .arg(tops.size())
                                          .arg(tops.join(QStringLiteral(", "))));
    m.top = tops.first();
    // Paths are stored below the top folder: with the top "app", "app/bin/x" loses four characters
    // and becomes "bin/x".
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
    // Made absolute and cleaned so that the last part is a real name: "rel/" or "." would
    // otherwise give no usable folder name.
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
        // below is relative to root and empty for root itself; it also becomes the front part of
        // the paths in the manifest.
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
            // symlink_status looks at the entry itself; following it would make a link look like
            // its target and hide it from the check below.
            entries.append({path, it->symlink_status(ec).type()});
        }
        // Covers both a folder that cannot be opened and a listing that breaks off, so a partly
        // read folder is not signed as if it were complete.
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
            // The manifest's own file, in whatever case, is left out at the root because it cannot
            // hold its own digest. A file of that name further down is listed like others.
            if (isFolder)
                walk(path);
            else if (!(below.isEmpty() && fold(path) == fold(QLatin1String(kReleaseManifestName))))
                files << path;
        }
    };
    walk({});
    // Empty folders leave no trace in the manifest, so a tree made only of folders ends here.
    if (files.isEmpty())
        throw refuse(QStringLiteral("it holds no file to sign"));
    // Digests are taken after the whole walk, so a bad name or a link is reported before any
    // file's content is read.
    for (const QString& path : files) {
        const Digest::FileDigest d = Digest::digestFile(root + u'/' + path);
        m.files << ManifestFile{d.sha256, d.size, path};
    }
    // The walk's order is not the manifest's: it visits folder "a" before "a.txt" and so lists
    // "a/x" first, while in bytes "." (0x2e) sorts before "/" (0x2f) and "a.txt" comes first.
    std::stable_sort(m.files.begin(), m.files.end(), byPath);
    return m;
}

} // namespace ReleaseSignature
