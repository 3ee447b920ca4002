#pragma once

#include <QDialog>

class QPushButton;
class QTextEdit;

// The read-me viewer: shows "\Readme.txt" of the application folder, as rich
// text when it is rich text and as plain text otherwise; read afresh at every opening.
class TRHELP : public QDialog
{
    Q_OBJECT

public:
    explicit TRHELP(QWidget* parent = nullptr);

    QTextEdit* RTF = nullptr;
    QPushButton* Command1 = nullptr; // &Exit

    void Command1_Click();

private:
    void createControls();
    void placeControls();
    void Form_Load();
};
