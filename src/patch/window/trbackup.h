#pragma once

#include <QDialog>

class QLabel;
class QPushButton;
class QTreeWidget;

// "Roll Back Last Update": the backups the updates kept of the application
// folder's files, newest first. Restoring one puts back the files of it and of
// every newer one, newest first, after one question naming them. Database
// scripts are not undone, and the window says so.
class TRBACKUP : public QDialog
{
    Q_OBJECT

public:
    explicit TRBACKUP(QWidget* parent = nullptr);

    QLabel* Label1 = nullptr;          // what a restore does and does not undo
    QTreeWidget* ListBackup = nullptr; // name, made, files replaced, files added
    QPushButton* CRESTORE = nullptr;   // &Restore
    QPushButton* Command1 = nullptr;   // &Exit

    void CRESTORE_Click();
    void Command1_Click();
    void ListBackup_ItemSelectionChanged();

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void createControls();
    void placeControls();
    void Form_Load();

    bool m_restoring = false;
};
