#pragma once

#include "support/coretest.h"

#include <QApplication>
#include <QList>
#include <QListWidget>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>

// The base of every window test, and of any test that goes through the
// prompt, the error window or the extraction callbacks. On top of the core's
// values it resets the prompt (test mode on, no answer or input queued,
// nothing shown), the reported errors and the extraction state; once the test
// is over it closes and deletes every window the test left open and drops
// every answer a helper below still had pending. Afterwards the prompt is
// back out of test mode, as in a fresh program.
class WindowTest : public CoreTest
{
protected:
    WindowTest();
    ~WindowTest() override;
    void TearDown() override;

private:
    static void resetWindowState();

    QList<QPointer<QWidget>> m_windowsBefore;
};

// ---- helpers for driving the windows ----

// The context of everything the helpers below schedule: it goes at the end
// of each window test, so no answer meant for one test fires in the next.
QObject* testScope();

// The control called name inside window; a missing one fails the test, naming it.
template <typename T = QWidget> T* control(const QObject* window, const char* name)
{
    T* found = window ? window->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    EXPECT_NE(found, nullptr) << "no control " << name << " in "
                              << (window ? window->objectName().toStdString() : std::string("no window"));
    return found;
}

// A left click on the control (a missing one fails the test instead of crashing).
void click(QWidget* control);
void click(const QObject* window, const char* name);

// The texts of a list's lines, in order.
QStringList lines(const QListWidget* list);
QStringList lines(const QObject* window, const char* name);

// What is cut at the window's size, one line each: a control that comes nearer its right edge
// than the leftmost control to its left edge, and a column of a list or table whose heading
// is wider than the column or that ends beyond what the list shows.
QStringList cutAtOpeningSize(const QWidget* window);

// Answers the directory lookup the next step opens modally: "&Select" with
// folder open, or "&Close" when folder is empty.
void answerLookup(const QString& folder);

template <typename T> void whenModalOpensOver(std::function<void(T*)> act, QPointer<QWidget> under);

// Runs act on the next modal window once its loop runs. A modal window of
// another kind fails the test and is closed. The modal window open when this is
// called is waited past: a job on a thread of its own opens its next window a
// little later.
template <typename T> void whenModalOpens(std::function<void(T*)> act)
{
    whenModalOpensOver<T>(act, QApplication::activeModalWidget());
}

template <typename T> void whenModalOpensOver(std::function<void(T*)> act, QPointer<QWidget> under)
{
    QTimer::singleShot(0, testScope(), [act, under] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || (modal == under && !qobject_cast<T*>(modal)))
            return whenModalOpensOver<T>(act, under);
        auto* window = qobject_cast<T*>(modal);
        if (!window) {
            ADD_FAILURE() << "another window opened: " << modal->objectName().toStdString();
            modal->close();
            return;
        }
        act(window);
    });
}
