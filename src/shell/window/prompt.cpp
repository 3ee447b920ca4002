/*
 * Shows message boxes, questions and text inputs, or stands in for them under test. With testing
 * on, message(), question() and input() open no window: they record the call in the shared state
 * and take the next queued reply, or a declining default (Ok for a plain Ok box). Replies are
 * therefore queued before the code under test runs, and the record is read afterwards. execModal()
 * does not look at the test state.
 */
#include "shell/window/prompt.h"

#include "core/common/appvalues.h"
#include "shell/window/form.h"

#include <QDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QQueue>

namespace Prompt {

namespace {

// Replies leave their queues in the order they were added; shown grows until resetForTests().
struct TestState
{
    bool on = false;
    QQueue<int> answers;
    QQueue<QString> inputs;
    QList<Shown> shown;
};

// Created on first use, so it is ready however early a caller needs it.
TestState& state()
{
    static TestState s;
    return s;
}

QMessageBox::Icon toQt(Icon icon)
{
    switch (icon) {
    case Icon::Critical:
        return QMessageBox::Critical;
    case Icon::Question:
        return QMessageBox::Question;
    case Icon::Exclamation:
        return QMessageBox::Warning;
    case Icon::Information:
        return QMessageBox::Information;
    case Icon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

const QString kTitle = QStringLiteral("Patch Release Update");

} // namespace

int message(QWidget* parent, const QString& text, const QString& caption, Icon icon, Buttons buttons)
{
    TestState& s = state();
    if (s.on) {
        s.shown.append({QStringLiteral("message"), text, caption, icon, buttons});
        if (!s.answers.isEmpty())
            return s.answers.dequeue();
        // With no reply queued, both Yes/No kinds give No and YesNoCancel gives Cancel, so a test
        // never agrees by accident.
        return buttons == Buttons::Ok ? Ok : (buttons == Buttons::YesNoCancel ? Cancel : No);
    }
    QMessageBox box(toQt(icon), caption, text, QMessageBox::NoButton, parent);
    switch (buttons) {
    case Buttons::Ok:
        box.setStandardButtons(QMessageBox::Ok);
        break;
    case Buttons::YesNo:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        break;
    case Buttons::YesNoCancel:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        break;
    case Buttons::YesNoDefaultNo:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        // Enter and Escape both lead to No here, so Yes takes a deliberate choice.
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        break;
    }
    switch (box.exec()) {
    case QMessageBox::Yes:
        return Yes;
    case QMessageBox::No:
        return No;
    case QMessageBox::Ok:
        return Ok;
    default:
        return Cancel;
    }
}

int question(QWidget* parent, const QString& text, const QString& caption)
{
    TestState& s = state();
    int answer;
    // Handled here and not through message(), so the call is recorded once and under its own kind.
    if (s.on) {
        s.shown.append({QStringLiteral("question"), text, caption, Icon::Question, Buttons::YesNo});
        answer = s.answers.isEmpty() ? No : s.answers.dequeue();
    } else {
        // Whatever is not Yes counts as No.
        answer = message(parent, text, caption, Icon::Question, Buttons::YesNo) == Yes ? Yes : No;
    }
    // Stored in test mode too, so code that reads the answer from app() works the same way there.
    app().messageBoxAnswer = answer;
    return answer;
}

QString input(QWidget* parent, const QString& prompt, const QString& title, const QString& defaultText,
              bool password)
{
    TestState& s = state();
    if (s.on) {
        s.shown.append({QStringLiteral("input"), prompt, title, Icon::None, Buttons::Ok});
        // An empty queue acts like a cancelled dialog.
        return s.inputs.isEmpty() ? QString() : s.inputs.dequeue();
    }
    QInputDialog dialog(parent);
    dialog.setWindowTitle(title.isEmpty() ? kTitle : title);
    dialog.setLabelText(prompt);
    dialog.setTextValue(defaultText);
    dialog.setTextEchoMode(password ? QLineEdit::Password : QLineEdit::Normal);
    if (password) {
        // QInputDialog offers no access to its line edit, so it is looked up among the children.
        if (auto* field = dialog.findChild<QLineEdit*>())
            Form::maskPassword(field);
    }
    // Cancel gives a null string; isEmpty() is also true for a blank field that was accepted, so
    // it cannot tell the two apart.
    return dialog.exec() == QDialog::Accepted ? dialog.textValue() : QString();
}

int execModal(QDialog* dialog)
{
    // Blocks all windows of the program, not only the dialog's parent.
    dialog->setWindowModality(Qt::ApplicationModal);
    return dialog->exec();
}

void setTesting(bool on)
{
    // Only the switch changes; queued replies and the record stay.
    state().on = on;
}

bool testing()
{
    return state().on;
}

void queueAnswer(int answer)
{
    state().answers.enqueue(answer);
}

void queueInput(const QString& text)
{
    state().inputs.enqueue(text);
}

// Gives the live list, so it keeps growing with later calls, and changes made by the caller stick.
QList<Shown>& shown()
{
    return state().shown;
}

void resetForTests()
{
    // Testing stays on or off as it was; only the replies and the record are dropped.
    TestState& s = state();
    s.answers.clear();
    s.inputs.clear();
    s.shown.clear();
}

QStringList shownTexts()
{
    QStringList out;
    for (const Shown& s : state().shown)
        out.append(s.text);
    return out;
}

} // namespace Prompt
