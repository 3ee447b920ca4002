/*
 * Lists a zip archive through libzip and hashes the content of its plain files. For each index,
 * read() joins the entry's stat data, its Unix mode and the verdict of outputPath() into one
 * Entry, and unpacks the content only when nothing speaks against it. A refused name is recorded
 * in the entry and the listing goes on, while an entry that cannot be read ends it with an
 * AppError. The two guard structs release the libzip handles on both ways out.
 */
#include "platform/zipcontents.h"

#include "platform/apperror.h"
#include "platform/digest.h"

#include <QFile>

#include <zip.h>

#include <sys/stat.h>

namespace ZipContents {

namespace {

// libzip gives no numbers of ours: a damaged archive is reported as a file that cannot be read.
constexpr int32_t kBadArchive = AppError::FileOpen;

// Ends the archive when read() returns or throws; zip_discard closes it without writing anything
// back.
struct Archive
{
    zip_t* za = nullptr;
    ~Archive()
    {
        if (za)
            zip_discard(za);
    }
};

// Lives inside the loop body, so each entry is closed before the next opens and before the archive
// itself goes.
struct EntryFile
{
    zip_file_t* f = nullptr;
    ~EntryFile()
    {
        if (f)
            zip_fclose(f);
    }
};

// The path the extraction writes, or a refusal.
QString outputPath(QString n, QString& refusal)
{
    // Done first, so that "..\x" is split and refused just like "../x".
    n.replace(u'\\', u'/');
    if (n.isEmpty()) {
        refusal = QStringLiteral("empty name");
        return {};
    }
    // The second test catches drive letters: "C:/x" and "C:x" are both refused, "1:x" is not.
    if (n.front() == u'/' || (n.size() >= 2 && n[1] == u':' && n[0].isLetter() && n[0].unicode() < 0x80)) {
        refusal = QStringLiteral("absolute path");
        return {};
    }
    QStringList parts;
    for (const QString& part : n.split(u'/')) {
        // Refused wherever it stands, even in "a/../b", which would stay inside the folder.
        if (part == QLatin1String("..")) {
            refusal = QStringLiteral("path leads outside the extraction folder");
            return {};
        }
        // "a//./b/" becomes "a/b"; "./" leaves an empty path with no refusal.
        if (!part.isEmpty() && part != QLatin1String("."))
            parts << part;
    }
    return parts.join(u'/');
}

} // namespace

QList<Entry> read(const QString& zipPath)
{
    int zerr = 0;
    Archive a;
    a.za = zip_open(QFile::encodeName(zipPath).constData(), ZIP_RDONLY, &zerr);
    if (!a.za) {
        zip_error_t e;
        zip_error_init_with_code(&e, zerr);
        const QString why = QString::fromUtf8(zip_error_strerror(&e));
        zip_error_fini(&e);
        throw AppError(kBadArchive, QStringLiteral("The archive %1 cannot be opened: %2").arg(zipPath, why));
    }
    QList<Entry> out;
    const zip_int64_t count = zip_get_num_entries(a.za, 0);
    // One 64 KiB buffer serves all entries; it needs no clearing because only the n bytes just
    // read are hashed.
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(a.za, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            throw AppError(kBadArchive, QStringLiteral("Entry %1 of %2 cannot be read: %3")
                                            .arg(i)
                                            .arg(zipPath, QString::fromUtf8(zip_strerror(a.za))));
        Entry e;
        e.name = QString::fromUtf8(st.name);
        e.isFolder = e.name.endsWith(u'/') || e.name.endsWith(u'\\');
        zip_uint8_t opsys = 0;
        zip_uint32_t attr = 0;
        if (zip_file_get_external_attributes(a.za, zip_uint64_t(i), 0, &opsys, &attr) == 0 &&
            opsys == ZIP_OPSYS_UNIX) {
            // The Unix mode sits in the upper 16 bits: 0xA1FF0000 gives 0xA1FF, whose type bits
            // 0xA000 mean a symbolic link.
            const mode_t type = (attr >> 16) & S_IFMT;
            e.isSymlink = type == S_IFLNK;
            e.isFolder = e.isFolder || type == S_IFDIR;
        }
        if (e.isSymlink)
            e.refusal = QStringLiteral("symbolic link");
        // A bad name replaces the "symbolic link" refusal; a good one leaves it standing but still
        // returns a path, which is why the path is cleared below.
        e.path = outputPath(e.name, e.refusal);
        if (!e.refusal.isEmpty())
            e.path.clear();
        e.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
        // An unknown size counts as 0, so any content then fails the size comparison after the
        // read loop.
        e.size = (st.valid & ZIP_STAT_SIZE) ? quint64(st.size) : 0;
        if (!e.isFolder && !e.isSymlink && !e.encrypted && e.refusal.isEmpty()) {
            EntryFile f;
            f.f = zip_fopen_index(a.za, zip_uint64_t(i), 0);
            if (!f.f)
                throw AppError(kBadArchive, QStringLiteral("%1 in %2 cannot be read: %3")
                                                .arg(e.name, zipPath, QString::fromUtf8(zip_strerror(a.za))));
            Digest::Sha256 h;
            quint64 total = 0;
            for (;;) {
                const zip_int64_t n = zip_fread(f.f, buffer.data(), zip_uint64_t(buffer.size()));
                if (n < 0)
                    throw AppError(kBadArchive,
                                   QStringLiteral("%1 in %2 cannot be read: %3")
                                       .arg(e.name, zipPath, QString::fromUtf8(zip_file_strerror(f.f))));
                // Reading on until 0 is returned matters: libzip checks the CRC when it reaches
                // the end of the data.
                if (n == 0)
                    break;
                h.add(buffer.constData(), size_t(n));
                total += quint64(n);
            }
            if (total != e.size)
                throw AppError(
                    kBadArchive,
                    QStringLiteral("%1 in %2 does not have the size the archive gives").arg(e.name, zipPath));
            e.sha256 = h.finish();
        }
        out << e;
    }
    return out;
}

} // namespace ZipContents
