#pragma once

#include <QListWidget>

// A folder list: the open folder's ancestors, the open folder and its
// sub-folders, indented as a tree. A single click highlights an entry, a
// double click (or Enter) opens it.
class FolderList : public QListWidget
{
    Q_OBJECT

public:
    explicit FolderList(QWidget* parent = nullptr);

    // The open folder.
    QString path() const { return m_path; }
    // Opens the folder (ignored when it cannot be read).
    bool setPath(const QString& path);
    // Full path of the highlighted entry, or empty when none is highlighted.
    QString highlightedPath() const;

signals:
    void pathChanged(const QString& path);

private:
    void fill();

    QString m_path;
};
