#pragma once

#include <QListWidget>

// A file list: the files of one folder that match any of the ';'-separated
// patterns, without regard to case, sorted by name, hidden files left out.
class FileList : public QListWidget
{
    Q_OBJECT

public:
    explicit FileList(QWidget* parent = nullptr);

    QString path() const { return m_path; }
    void setPath(const QString& path);
    QString pattern() const { return m_pattern; }
    void setPattern(const QString& pattern);
    // Re-reads the folder.
    void refresh();

    QStringList fileNames() const;
    QStringList selectedFileNames() const;

private:
    QString m_path;
    QString m_pattern = QStringLiteral("*.*");
};
