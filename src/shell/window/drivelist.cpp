/*
 * A combo box with one entry per volume, its root path serving as both text and item data. Paths
 * are turned into volume roots by volumeOf() before they are looked up or compared.
 */
#include "shell/window/drivelist.h"

#include <QDir>
#include <QStorageInfo>

DriveList::DriveList(QWidget* parent) : QComboBox(parent)
{
    QStringList roots;
    for (const QStorageInfo& v : QStorageInfo::mountedVolumes()) {
        if (v.isValid() && v.isReady() && !roots.contains(v.rootPath()))
            roots.append(v.rootPath());
    }
    std::sort(roots.begin(), roots.end());
    // Puts "/" first and exactly once, whether or not it was among the volumes found.
    roots.removeAll(QStringLiteral("/"));
    roots.prepend(QStringLiteral("/"));
    for (const QString& r : roots)
        addItem(r, r);
    setDrive(QDir::currentPath());
    // Connected after the first selection, so construction emits no driveChanged.
    connect(this, &QComboBox::currentIndexChanged, this, [this](int) { emit driveChanged(drive()); });
}

QString DriveList::drive() const
{
    return currentData().toString();
}

QString DriveList::volumeOf(const QString& path)
{
    QStorageInfo info(path);
    return info.isValid() ? info.rootPath() : QStringLiteral("/");
}

void DriveList::setDrive(const QString& path)
{
    const QString root = volumeOf(path);
    int i = findData(root);
    if (i < 0) {
        // A volume not listed at construction goes to the end, outside the sorted order.
        addItem(root, root);
        i = count() - 1;
    }
    setCurrentIndex(i);
}

QString DriveList::currentFolder() const
{
    const QString root = drive();
    const QString cwd = QDir::currentPath();
    return volumeOf(cwd) == root ? cwd : root;
}
