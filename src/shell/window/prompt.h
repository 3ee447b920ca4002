#pragma once

#include <QList>
#include <QString>

class QDialog;
class QWidget;

// Every message box, input box and modal window of the product goes through
// here, so tests can answer in advance and see what was shown.
namespace Prompt {

enum class Icon
{
    None,
    Critical,
    Question,
    Exclamation,
    Information
};
enum class Buttons
{
    Ok,
    YesNo,
    YesNoCancel,
    YesNoDefaultNo // Yes and No, No the default button, for a question where Yes takes a risk
};

// Answer codes of the classic message box.
enum Answer
{
    Ok = 1,
    Cancel = 2,
    Yes = 6,
    No = 7
};

// Shows a message box; returns the answer code.
int message(QWidget* parent, const QString& text, const QString& caption, Icon icon,
            Buttons buttons = Buttons::Ok);

// Caption and Yes/No with the question icon; stores the answer as the
// message-box answer before returning it.
int question(QWidget* parent, const QString& text, const QString& caption = QStringLiteral("Question"));

// An input box; empty when cancelled. password hides what is typed.
QString input(QWidget* parent, const QString& prompt, const QString& title, const QString& defaultText = {},
              bool password = false);

// Shows the dialog modally and returns its result.
int execModal(QDialog* dialog);

// ---- for tests ----
struct Shown
{
    QString kind; // "message", "question", "input"
    QString text;
    QString caption;
    Icon icon = Icon::None;
    Buttons buttons = Buttons::Ok;
};

// In test mode no box is shown: answers come from the queue (a question with
// an empty queue is answered No, a message Ok, an input box empty) and every
// box is recorded. Modal windows still run their real loop.
void setTesting(bool on);
bool testing();
void queueAnswer(int answer);
void queueInput(const QString& text);
QList<Shown>& shown();
// Texts of everything shown so far, in order.
QStringList shownTexts();
// Empties the answer and input queues and the list of what was shown, so one
// test's answers never reach the next; test mode stays as it is.
void resetForTests();

} // namespace Prompt
