/*
 * Shows the way from the root to the open folder and the sub-folders below it as an indented flat
 * list. Activating an entry calls setPath(), which rebuilds everything through fill() and then
 * emits pathChanged.
 */
#include "shell/window/folderlist.h"

#include "platform/fileops.h"

#include <QDir>
#include <QFileInfo>
#include <QStyle>

namespace {
// The full path is stored apart from the text, which holds only an indented name.
constexpr int kPathRole = Qt::UserRole + 1;
}

FolderList::FolderList(QWidget* parent) : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    // The path is copied out of the item first, because fill() deletes the item.
    connect(this, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { setPath(item->data(kPathRole).toString()); });
}

bool FolderList::setPath(const QString& path)
{
    QFileInfo info(path);
    // Tested before anything changes: on false the old folder and list stay and no signal is
    // emitted.
    if (!info.isDir() || !info.isReadable())
        return false;
    const QString clean = QDir::cleanPath(info.absoluteFilePath());
    m_path = clean;
    fill();
    emit pathChanged(m_path);
    return true;
}

QString FolderList::highlightedPath() const
{
    const QList<QListWidgetItem*> items = selectedItems();
    return items.isEmpty() ? QString() : items.first()->data(kPathRole).toString();
}

void FolderList::fill()
{
    clear();
    const QIcon closedIcon = style()->standardIcon(QStyle::SP_DirClosedIcon);
    const QIcon openIcon = style()->standardIcon(QStyle::SP_DirOpenIcon);

    QStringList chain; // root first, open folder last
    // Climbs from the open folder upwards, prepending: /usr/share gives "/", "/usr", "/usr/share".
    for (QDir d(m_path);;) {
        chain.prepend(d.absolutePath());
        if (d.isRoot() || !d.cdUp())
            break;
    }
    const QString indentUnit = QStringLiteral("    ");
    int depth = 0;
    for (const QString& p : chain) {
        // fileName() is empty for the root, so its path is shown instead.
        QString name = p == QStringLiteral("/") ? p : QFileInfo(p).fileName();
        auto* item = new QListWidgetItem(openIcon, indentUnit.repeated(depth) + name, this);
        item->setData(kPathRole, p);
        ++depth;
    }
    // Avoids a double slash: "/" stays "/", while "/usr" becomes "/usr/".
    const QString base = m_path.endsWith(u'/') ? m_path : m_path + u'/';
    for (const QString& sub : FileOps::listFolders(m_path)) {
        auto* item = new QListWidgetItem(closedIcon, indentUnit.repeated(depth) + sub, this);
        item->setData(kPathRole, base + sub);
    }
    // The open folder is shown as current but not highlighted.
    setCurrentRow(int(chain.size()) - 1, QItemSelectionModel::NoUpdate);
    // highlightedPath() is therefore empty until the user picks an entry.
    clearSelection();
}
