#pragma once

#include <QDialog>

class AppError;
class QLabel;
class QPlainTextEdit;
class QPushButton;

// The error window: shows the pending error report, writes it to the day's
// error log when it loads, and empties the report however it is closed.
class TRERR : public QDialog
{
    Q_OBJECT

public:
    explicit TRERR(QWidget* parent = nullptr);

    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* ErrCode = nullptr;
    QLabel* Label6 = nullptr;
    QLabel* ErrForm = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* ErrSub = nullptr;
    QLabel* Label2 = nullptr;
    QPlainTextEdit* ErrTxt = nullptr;
    QPushButton* CCLOSE = nullptr;

    void CCLOSE_Click();

protected:
    void done(int result) override;

private:
    void createControls();
    void placeControls();
    void Form_Load();
};

// The reporting convention: fills the error report, opens the error window
// modally and returns once the operator has closed it.
void reportError(QWidget* parent, const AppError& error, const QString& window, const QString& routine);

// A job's failure: another update holding the folder (AppError UpdateBusy) is
// a refusal the operator reads in a message box, as Start shows it; anything
// else goes to the error window.
void reportJobFailure(QWidget* parent, const AppError& error, const QString& window, const QString& routine);

// Tests: every report shown (filled values as the window loaded them).
struct ReportedError
{
    int32_t code;
    QString message;
    QString window;
    QString routine;
};
QList<ReportedError>& reportedErrors();
