/*
 * Shows the stored FTP settings in four fields and writes them back on Save. The constructor
 * builds the widgets, puts an event filter on each field and then loads the settings. The filter
 * turns Enter and Up into moves between the controls and selects a field's text when it gains the
 * focus. Save refuses an empty field and closes the dialog only once the write has returned
 * without an error; Close leaves the stored settings as they were.
 */
#include "download/window/mmain.h"

#include "download/ftpsettings.h"
#include "download/window/ftpfields.h"
#include "platform/apperror.h"
#include "shell/window/form.h"
#include "shell/window/prompt.h"
#include "shell/window/trerr.h"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

using Form::named;

MMAIN::MMAIN(QWidget* parent) : QDialog(parent)
{
    createControls();
    placeControls();
    // Needs the array that createControls took from the fields widget; the events then pass
    // through eventFilter below.
    for (int i = 2; i <= 5; ++i)
        TxtField[i]->installEventFilter(this);
    connect(CSAVE, &QPushButton::clicked, this, &MMAIN::CSAVE_Click);
    connect(CCLOSE, &QPushButton::clicked, this, &MMAIN::CCLOSE_Click);
    Form_Load();
}

void MMAIN::createControls()
{
    named(this, "MMAIN");
    setWindowTitle(QStringLiteral("Maintenance"));

    banner = named(new QFrame(this), "banner");
    banner->setAutoFillBackground(true);
    banner->setBackgroundRole(QPalette::Base);
    title = named(new QLabel(QStringLiteral("Maintenance"), banner), "title");
    QFont bold = title->font();
    bold.setBold(true);
    // Scaled from the label's own font, so 10 points become 14.
    bold.setPointSizeF(bold.pointSizeF() * 1.4);
    title->setFont(bold);
    hint = named(new QLabel(QStringLiteral("Key in the maintenance details."), banner), "hint");
    picture = named(new QLabel(banner), "picture");
    picture->setPixmap(style()->standardIcon(QStyle::SP_DriveNetIcon).pixmap(32, 32));

    fields = named(new FtpFields(this), "Frame1");
    // Points into the array of the fields widget and is no copy; it holds as long as that child
    // widget lives.
    TxtField = fields->TxtField;
    CSAVE = named(new QPushButton(QStringLiteral("&Save"), this), "CSAVE");
    CCLOSE = named(new QPushButton(QStringLiteral("&Close"), this), "CCLOSE");
    // Enter moves from field to field here, so it must not press a button as well.
    CSAVE->setAutoDefault(false);
    CCLOSE->setAutoDefault(false);
}

void MMAIN::placeControls()
{
    auto* bannerText = new QVBoxLayout;
    bannerText->addWidget(title);
    bannerText->addWidget(hint);
    auto* bannerLayout = new QHBoxLayout(banner);
    bannerLayout->addLayout(bannerText, 1);
    bannerLayout->addWidget(picture);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(CSAVE);
    buttons->addWidget(CCLOSE);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(banner);
    layout->addWidget(fields);
    layout->addLayout(buttons);
    setFixedSize(420, 260);

    // This chain also decides where Enter and Up lead, as both move the focus along it.
    setTabOrder(TxtField[2], TxtField[3]);
    setTabOrder(TxtField[3], TxtField[4]);
    setTabOrder(TxtField[4], TxtField[5]);
    setTabOrder(TxtField[5], CSAVE);
    setTabOrder(CSAVE, CCLOSE);
}

void MMAIN::Form_Load()
{
    ReadIniSettings();
    TxtField[2]->setFocus();
}

void MMAIN::ReadIniSettings()
{
    // The fields are filled before a password error is reported, so the operator still gets the
    // settings that could be read.
    const FtpSettings settings = readFtpSettings();
    fields->fill(settings);
    if (settings.passwordError)
        reportError(this, *settings.passwordError, QStringLiteral("MMAIN"),
                    QStringLiteral("ReadIniSettings"));
}

void MMAIN::WriteIniSettings()
{
    writeFtpSettings(fields->values());
}

void MMAIN::TxtField_GotFocus(int index)
{
    QLineEdit* field = TxtField[index];
    // With the whole text selected, typing replaces the old value.
    field->setSelection(0, int(field->text().size()));
}

// Enter in the password field moves on to Save without pressing it. Other keys, Down among them,
// give false and go on to the line edit.
bool MMAIN::TxtField_KeyDown(int, int keyCode, Qt::KeyboardModifiers)
{
    if (keyCode == Qt::Key_Return || keyCode == Qt::Key_Enter) {
        focusNextChild();
        return true;
    }
    if (keyCode == Qt::Key_Up) {
        focusPreviousChild();
        return true;
    }
    return false;
}

// Sees each event before the field does. A key that was handled ends here, while a focus event is
// passed on and only the selection is put off. The timer is tied to the field, so the call is
// dropped if the field is deleted first.
bool MMAIN::eventFilter(QObject* watched, QEvent* event)
{
    auto* field = qobject_cast<QLineEdit*>(watched);
    if (field) {
        const int index = field->property("Index").toInt();
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (TxtField_KeyDown(index, key->key(), key->modifiers()))
                return true;
        } else if (event->type() == QEvent::FocusIn) {
            // After the line edit's own focus handling, which may move the selection.
            QTimer::singleShot(0, field, [this, index] { TxtField_GotFocus(index); });
        }
    }
    return QDialog::eventFilter(watched, event);
}

void MMAIN::CSAVE_Click()
{
    try {
        const FtpSettings typed = fields->values();
        // One empty field refuses all four, with nothing written. The texts are not trimmed for
        // the test.
        for (const QString& value : {typed.hostName, typed.remoteFolder, typed.userName, typed.password}) {
            if (value.isEmpty()) {
                Prompt::message(this, QStringLiteral("Invalid Input !!!"), QStringLiteral("Message"),
                                Prompt::Icon::Critical);
                return;
            }
        }
        // An AppError from here skips accept(), so the dialog stays open with what was typed.
        WriteIniSettings();
        accept();
    } catch (const AppError& e) {
        reportError(this, e, QStringLiteral("MMAIN"), QStringLiteral("CSave_Click"));
    }
}

void MMAIN::CCLOSE_Click()
{
    reject();
}
