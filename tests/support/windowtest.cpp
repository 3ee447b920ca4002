/*
 * Keeps window tests apart from each other and drives their widgets. The constructor resets the
 * shared prompt, error and extraction state, notes the parentless windows that already exist and
 * creates a fresh scope object. Scheduled answers use that object as their timer context, so
 * deleting it in TearDown cancels them. The destructor then removes the windows that are new and
 * resets the shared state again. The helpers find controls by object name, click them, read list
 * texts, answer a modal lookup and measure what is cut off.
 */
#include "support/windowtest.h"

#include "download/codemodule.h"
#include "multidb/window/trupdate.h"
#include "shell/window/folderlist.h"
#include "shell/window/prompt.h"
#include "shell/window/trdir.h"
#include "shell/window/trerr.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHeaderView>
#include <QPushButton>
#include <QStyle>
#include <QTest>

#include <algorithm>

namespace {

// A QPointer, so that testScope() sees null once TearDown has deleted the object and falls back to
// the application.
QPointer<QObject> g_scope;

QList<QWidget*> parentlessWindows()
{
    QList<QWidget*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (!w->parentWidget())
            out.append(w);
    return out;
}

} // namespace

WindowTest::WindowTest()
{
    resetWindowState();
    Prompt::setTesting(true);
    for (QWidget* w : parentlessWindows())
        m_windowsBefore.append(w);
    delete g_scope;
    g_scope = new QObject;
}

void WindowTest::TearDown()
{
    // Answers still waiting for a window that never came die with the test.
    delete g_scope;
    CoreTest::TearDown();
}

WindowTest::~WindowTest()
{
    // Runs after the members of the test's own fixture are gone, so only what nothing owns is left.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QWidget* w : parentlessWindows()) {
        // The list holds QPointers: an entry whose window has died reads as null and cannot match
        // a new window at the same address.
        if (m_windowsBefore.contains(w))
            continue;
        w->hide();
        delete w;
    }
    // Deleting a window can queue further deleteLater() calls; they run before the checks below
    // look for survivors.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "a modal window outlived its test";
    EXPECT_EQ(TRUPDATE::instance(), nullptr) << "the script update window outlived its test";
    resetWindowState();
    Prompt::setTesting(false);
}

void WindowTest::resetWindowState()
{
    Prompt::resetForTests();
    reportedErrors().clear();
    CodeModule::resetForTests();
}

QObject* testScope()
{
    return g_scope ? g_scope.data() : static_cast<QObject*>(qApp);
}

void click(QWidget* control)
{
    if (!control) {
        ADD_FAILURE() << "click on a control that is not there";
        return;
    }
    QTest::mouseClick(control, Qt::LeftButton);
}

void click(const QObject* window, const char* name)
{
    click(control<QAbstractButton>(window, name));
}

QStringList lines(const QListWidget* list)
{
    QStringList out;
    if (!list)
        return out;
    for (int i = 0; i < list->count(); ++i)
        out.append(list->item(i)->text());
    return out;
}

QStringList lines(const QObject* window, const char* name)
{
    return lines(control<QListWidget>(window, name));
}

void answerLookup(const QString& folder)
{
    // The zero timer fires when an event loop runs next, which is the lookup's own modal loop if
    // the caller opens it right after. This must therefore be called before the step that opens
    // the lookup.
    QTimer::singleShot(0, testScope(), [folder] {
        auto* dlg = qobject_cast<TRDIR*>(QApplication::activeModalWidget());
        ASSERT_NE(dlg, nullptr) << "the directory lookup is not open";
        if (folder.isEmpty()) {
            dlg->Command1_Click();
            return;
        }
        if (!dlg->Dir1->setPath(folder)) {
            ADD_FAILURE() << "the lookup cannot open " << folder.toStdString();
            dlg->Command1_Click();
            return;
        }
        QTest::mouseClick(dlg->Command2, Qt::LeftButton);
    });
}

QStringList cutAtOpeningSize(const QWidget* window)
{
    QStringList cut;
    const QList<QWidget*> controls = window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    // The smallest x of a visible child is the margin to keep on the right as well. In a 400 px
    // window with left 12, a control at x 300 that is 92 px wide has right() 391, so 400 - 391 - 1
    // = 8 and it is reported.
    int left = window->width();
    for (const QWidget* c : controls)
        if (c->isVisibleTo(window))
            left = std::min(left, c->x());
    for (const QWidget* c : controls) {
        const int right = window->width() - c->geometry().right() - 1;
        if (c->isVisibleTo(window) && right < left)
            cut << QStringLiteral("%1 is %2 px from the right edge, the window's left margin %3 px")
                       .arg(c->objectName())
                       .arg(right)
                       .arg(left);
    }
    for (const QHeaderView* header : window->findChildren<QHeaderView*>()) {
        if (header->orientation() != Qt::Horizontal || !header->isVisibleTo(window))
            continue;
        const QFontMetrics metrics(header->font());
        const int margins = 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
        for (int i = 0; i < header->count(); ++i) {
            if (header->isSectionHidden(i))
                continue;
            const QString text = header->model()->headerData(i, Qt::Horizontal).toString();
            const int need = metrics.horizontalAdvance(text) + margins;
            const int end = header->sectionViewportPosition(i) + header->sectionSize(i);
            if (need > header->sectionSize(i) || end > header->viewport()->width())
                cut << QStringLiteral(
                           "%1 column \"%2\": %3 px wide, its heading needs %4, it ends at %5 of %6")
                           .arg(header->parentWidget()->objectName(), text)
                           .arg(header->sectionSize(i))
                           .arg(need)
                           .arg(end)
                           .arg(header->viewport()->width());
        }
    }
    return cut;
}
