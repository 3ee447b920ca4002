#pragma once

#include <QComboBox>

// The drives of the machine: its mounted volumes, the root volume first.
class DriveList : public QComboBox
{
    Q_OBJECT

public:
    explicit DriveList(QWidget* parent = nullptr);

    // Root path of the selected volume.
    QString drive() const;
    // Selects the volume that holds path (adds it if it is not listed).
    void setDrive(const QString& path);
    // The process's current folder when it lies on the selected volume, else the volume's root.
    QString currentFolder() const;

    // Root path of the mounted volume that holds path.
    static QString volumeOf(const QString& path);

signals:
    void driveChanged(const QString& root);
};
