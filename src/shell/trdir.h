#pragma once

#include <QDialog>

class DriveList;
class FolderList;
class QPushButton;

// The directory lookup dialog: the chosen folder (app().chosenFolder) is the
// picked folder after "&Select", empty after any other way of closing.
class TRDIR : public QDialog
{
    Q_OBJECT

public:
    explicit TRDIR(QWidget* parent = nullptr);

    DriveList* Drive1;
    FolderList* Dir1;
    QPushButton* Command2; // &Select
    QPushButton* Command1; // &Close

    void Drive1_Change();
    void Command2_Click();
    void Command1_Click();

protected:
    void reject() override;

private:
    void Form_Load();
};
