#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// What a zip archive holds, entry by entry, with each file's size and SHA-256,
// for the manifest of a signed release. Names are read as the extraction
// reads them, and a path is the one the extraction would write.
namespace ZipContents {

struct Entry
{
    QString name;    // as stored in the archive (UTF-8)
    QString path;    // '\' read as '/', empty and "." parts dropped, no trailing '/'
    QString refusal; // why the extraction would not write it ("absolute path"...), else empty
    bool isFolder = false;
    bool isSymlink = false;
    bool encrypted = false;
    quint64 size = 0;
    QByteArray sha256; // of the content; empty for folders, links, encrypted and refused entries
};

// Every entry in the archive's order. Throws AppError when the archive cannot
// be opened or an entry's content cannot be read whole (damaged data, wrong CRC).
QList<Entry> read(const QString& zipPath);

} // namespace ZipContents
