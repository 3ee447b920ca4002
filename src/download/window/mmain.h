#pragma once

#include <QDialog>

class FtpFields;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

// FTP Maintenance: shows, checks and saves the FTP settings of "\PatchSetup.ini".
class MMAIN : public QDialog
{
    Q_OBJECT

public:
    explicit MMAIN(QWidget* parent = nullptr);

    QFrame* banner = nullptr;
    QLabel* title = nullptr;
    QLabel* hint = nullptr;
    QLabel* picture = nullptr;
    FtpFields* fields = nullptr;
    QLineEdit** TxtField = nullptr; // indices 2 to 5
    QPushButton* CSAVE = nullptr;
    QPushButton* CCLOSE = nullptr;

    void ReadIniSettings();
    void TxtField_GotFocus(int index);
    // True when the key was handled (Enter or Up arrow).
    bool TxtField_KeyDown(int index, int keyCode, Qt::KeyboardModifiers shift);
    void CSAVE_Click();
    void CCLOSE_Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createControls();
    void placeControls();
    void Form_Load();
    void WriteIniSettings();
};
