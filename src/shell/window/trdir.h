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

    DriveList* Drive1 = nullptr;
    FolderList* Dir1 = nullptr;
    QPushButton* Command2 = nullptr; // &Select
    QPushButton* Command1 = nullptr; // &Close

    void Drive1_Change();
    void Command2_Click();
    void Command1_Click();

protected:
    void reject() override;

private:
    void createControls();
    void placeControls();
    void Form_Load();
};
