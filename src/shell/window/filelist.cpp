/*
 * Shows what FileOps::listFiles returns for a folder and pattern; both setters rebuild the whole
 * list through refresh(), which drops any selection.
 */
#include "shell/window/filelist.h"

#include "platform/fileops.h"

FileList::FileList(QWidget* parent) : QListWidget(parent) {}

void FileList::setPath(const QString& path)
{
    m_path = path;
    refresh();
}

void FileList::setPattern(const QString& pattern)
{
    m_pattern = pattern;
    refresh();
}

void FileList::refresh()
{
    clear();
    // Without a folder the list stays empty, so the pattern may be set first.
    if (!m_path.isEmpty())
        addItems(FileOps::listFiles(m_path, m_pattern));
}

QStringList FileList::fileNames() const
{
    QStringList names;
    for (int i = 0; i < count(); ++i)
        names.append(item(i)->text());
    return names;
}

QStringList FileList::selectedFileNames() const
{
    // Names come in row order, not in the order of selection.
    QStringList names;
    for (int i = 0; i < count(); ++i) {
        if (item(i)->isSelected())
            names.append(item(i)->text());
    }
    return names;
}
