/*
 * Brings a caught error to the operator and into the error log. reportError() fills
 * app().errorReport, and the dialog it then builds reads that shared report back while it is being
 * constructed, so the report has to be complete by then. Closing the dialog empties the report
 * again. Under test the window is built and closed without its modal loop, and its values are kept
 * in reportedErrors().
 */
#include "shell/window/trerr.h"

#include "core/common/appvalues.h"
#include "core/common/errorlog.h"
#include "platform/apperror.h"
#include "shell/window/form.h"
#include "shell/window/prompt.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

using Form::named;

TRERR::TRERR(QWidget* parent) : QDialog(parent)
{
    createControls();
    placeControls();
    connect(CCLOSE, &QPushButton::clicked, this, &TRERR::CCLOSE_Click);
    Form_Load();
}

void TRERR::createControls()
{
    named(this, "TRERR");
    setWindowTitle(QStringLiteral("Error Message"));

    Label3 = named(
        new QLabel(QStringLiteral("Sorry for the inconvenience,The program has encountered an error while "
                                  "executing certain task,"),
                   this),
        "Label3");
    Label3->setWordWrap(true);
    Label4 =
        named(new QLabel(QStringLiteral("Note down the below error code and message and contact your system "
                                        "support."),
                         this),
              "Label4");
    Label4->setWordWrap(true);
    Label1 = named(new QLabel(QStringLiteral("Error Code"), this), "Label1");
    ErrCode = named(new QLabel(this), "ErrCode");
    Label6 = named(new QLabel(QStringLiteral("Form"), this), "Label6");
    ErrForm = named(new QLabel(this), "ErrForm");
    Label5 = named(new QLabel(QStringLiteral("Sub"), this), "Label5");
    ErrSub = named(new QLabel(this), "ErrSub");
    for (QLabel* value : {ErrCode, ErrForm, ErrSub})
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Label2 = named(new QLabel(QStringLiteral("Message"), this), "Label2");
    ErrTxt = named(new QPlainTextEdit(this), "ErrTxt");
    ErrTxt->setReadOnly(true);
    CCLOSE = named(new QPushButton(QStringLiteral("&Close"), this), "CCLOSE");
}

void TRERR::placeControls()
{
    auto* rows = new QGridLayout;
    rows->addWidget(Label1, 0, 0);
    rows->addWidget(ErrCode, 0, 1);
    rows->addWidget(Label6, 1, 0);
    rows->addWidget(ErrForm, 1, 1);
    rows->addWidget(Label5, 2, 0);
    rows->addWidget(ErrSub, 2, 1);
    rows->setColumnStretch(1, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(CCLOSE);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Label3);
    layout->addWidget(Label4);
    layout->addLayout(rows);
    layout->addWidget(Label2);
    layout->addWidget(ErrTxt, 1);
    layout->addLayout(buttons);
    resize(520, 380);
}

void TRERR::Form_Load()
{
    const ErrorReport& r = app().errorReport;
    ErrCode->setText(QString::number(r.code));
    ErrForm->setText(r.window);
    ErrSub->setText(r.routine);
    ErrTxt->setPlainText(r.message);
    // The values are shown either way, but only a pending report is written to the log.
    if (!r.pending)
        return;
    try {
        // This runs inside the constructor: an AppError let out here would stop the window from
        // being built, and the operator would never see the first error.
        ErrorLog::append(ErrForm->text(), ErrSub->text(), ErrCode->text(), ErrTxt->toPlainText());
    } catch (const AppError& e) {
        // The report itself still shows; say that it is not in the log.
        ErrTxt->appendPlainText(QStringLiteral("\n(%1)").arg(e.message()));
    }
}

void TRERR::CCLOSE_Click()
{
    // QDialog::reject() calls done(), where the report is emptied.
    reject();
}

void TRERR::done(int result)
{
    // Every way of closing (button, close box, Escape) ends here.
    app().errorReport.clear();
    QDialog::done(result);
}

QList<ReportedError>& reportedErrors()
{
    // Created at the first call and kept until the program ends, so entries add up until a caller
    // clears the list through the reference.
    static QList<ReportedError> list;
    return list;
}

void reportJobFailure(QWidget* parent, const AppError& error, const QString& window, const QString& routine)
{
    // This branch neither fills app().errorReport nor builds a TRERR, so a busy folder gets no log
    // entry from here.
    if (error.number() == AppError::UpdateBusy)
        Prompt::message(parent, error.message(), QStringLiteral("Message"), Prompt::Icon::Critical);
    else
        reportError(parent, error, window, routine);
}

void reportError(QWidget* parent, const AppError& error, const QString& window, const QString& routine)
{
    ErrorReport& r = app().errorReport;
    r.code = error.number();
    r.message = error.message();
    r.window = window;
    r.routine = routine;
    // Must be set before the dialog is built, since Form_Load() skips the log without it.
    r.pending = true;

    TRERR dialog(parent);
    if (Prompt::testing()) {
        // Read back from the controls, so a test checks what the window really holds: code 57 is
        // shown as "57" and toInt() makes it 57 again. If the log could not be written, the
        // message includes the note added by Form_Load().
        reportedErrors().append({dialog.ErrCode->text().toInt(), dialog.ErrTxt->toPlainText(),
                                 dialog.ErrForm->text(), dialog.ErrSub->text()});
        dialog.CCLOSE_Click();
        return;
    }
    Prompt::execModal(&dialog);
}
