/*
 * Builds the program's main window and turns its toolbar, menu and close actions into modal child
 * windows. The constructor creates the controls, then places them, then connects them; that order
 * matters because the later steps use pointers the first one fills. Child windows go through
 * openModal, which keeps m_child set while the dialog runs, and closeEvent reads it to close an
 * open TRUPDATE along with the main window. Both Exit actions merely call close(), so the question
 * whether to leave is asked in closeEvent alone.
 */
#include "app/mainmenu.h"

#include "core/common/appvalues.h"
#include "download/window/mmain.h"
#include "download/window/trrcopy.h"
#include "multidb/window/trupdate.h"
#include "patch/window/trbackup.h"
#include "patch/window/trsql.h"
#include "shell/window/form.h"
#include "shell/window/prompt.h"
#include "shell/window/trhelp.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QMdiArea>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>

using Form::named;

namespace {

const QString kServerQuestion = QStringLiteral("Warning !!! Execute this option will Update New patch file "
                                               "into current system !! Are you sure to continue ?");
const QString kTerminalQuestion = QStringLiteral("Warning !!! Execute this option will overwrite all system "
                                                 "files from Server to Terminal !! Are you sure to "
                                                 "continue ?");

} // namespace

MAINMENU::MAINMENU(QWidget* parent) : QMainWindow(parent)
{
    createControls();
    placeControls();
    // Positions count from 1, as the switch in Toolbar1_ButtonClick does. The lambda copies
    // position, because the loop variable is gone by the time a button is clicked.
    for (int position = 1; position <= int(m_buttons.size()); ++position)
        connect(toolbarButton(position), &QAction::triggered, this,
                [this, position] { Toolbar1_ButtonClick(position); });
    connect(MUFTP, &QAction::triggered, this, &MAINMENU::MUFTP_Click);
    connect(MUUPDATE, &QAction::triggered, this, &MAINMENU::MUUPDATE_Click);
    connect(MUROLLBACK, &QAction::triggered, this, &MAINMENU::MUROLLBACK_Click);
    connect(MUHELP, &QAction::triggered, this, &MAINMENU::MUHELP_Click);
    connect(FM_Exit, &QAction::triggered, this, &MAINMENU::FM_Exit_Click);
    // No load step: the main window shows no data and reads no settings.
}

void MAINMENU::createControls()
{
    named(this, "MAINMENU");
    setWindowTitle(QStringLiteral("Patch Release Update"));
    workArea = named(new QMdiArea(this), "workArea");

    Toolbar1 = named(new QToolBar(QStringLiteral("Toolbar1"), this), "Toolbar1");
    Toolbar1->setMovable(false);
    Toolbar1->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    Toolbar1->setIconSize(QSize(32, 32));
    struct Button
    {
        const char* caption;
        QStyle::StandardPixmap icon;
    };
    const Button buttons[] = {
        {"Update Server", QStyle::SP_ComputerIcon},
        {"Update Terminal", QStyle::SP_DesktopIcon},
        {"Remote Download", QStyle::SP_ArrowDown},
        {"Exit", QStyle::SP_DialogCloseButton},
    };
    int position = 1;
    const QSize iconSize = Toolbar1->iconSize();
    for (const Button& b : buttons) {
        // The style's icons come in different sizes; drawn at one size the captions line up.
        const QPixmap drawn = style()->standardIcon(b.icon).pixmap(iconSize);
        // KeepAspectRatio fits the picture inside 32 by 32 without distorting it: a 16 by 8 pixmap
        // becomes 32 by 16.
        const QIcon icon(drawn.size() == iconSize
                             ? drawn
                             : drawn.scaled(iconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        m_buttons.append(
            named(new QAction(icon, QString::fromLatin1(b.caption), this), "Toolbar1_Button", position));
        ++position;
    }

    MUSETUP = named(new QMenu(QStringLiteral("Setup"), this), "MUSETUP");
    MUFTP = named(new QAction(QStringLiteral("FTP Maintenance"), this), "MUFTP");
    MUUPDATE = named(new QAction(QStringLiteral("Update Script for Multi Databases"), this), "MUUPDATE");
    MUROLLBACK = named(new QAction(QStringLiteral("Roll Back Last Update"), this), "MUROLLBACK");
    MUHELP = named(new QAction(QStringLiteral("Help"), this), "MUHELP");
    FM_Exit = named(new QAction(QStringLiteral("&Exit"), this), "FM_Exit");

    StatusBar1 = named(new QStatusBar(this), "StatusBar1");
    statusPanel = named(new QLabel(QStringLiteral("Ver. 7.0 (20091207)"), this), "statusPanel");
}

void MAINMENU::placeControls()
{
    setCentralWidget(workArea);
    addToolBar(Toolbar1);
    Toolbar1->addActions(m_buttons);
    MUSETUP->addAction(MUFTP);
    MUSETUP->addAction(MUUPDATE);
    MUSETUP->addAction(MUROLLBACK);
    menuBar()->addMenu(MUSETUP);
    menuBar()->addAction(MUHELP);
    menuBar()->addAction(FM_Exit);
    setStatusBar(StatusBar1);
    StatusBar1->addWidget(statusPanel);
    resize(800, 560);
}

// Takes ownership of the dialog, so callers pass a new one and must not use it afterwards. The
// main window is its parent and could destroy it while its event loop still runs; the QPointer is
// then null and the delete does nothing, where a plain pointer would be deleted twice.
void MAINMENU::openModal(QDialog* dialog)
{
    // Created afresh for each opening and discarded when it closes.
    QPointer<QDialog> guard(dialog);
    m_child = dialog;
    Prompt::execModal(dialog);
    m_child = nullptr;
    delete guard.data();
}

void MAINMENU::Toolbar1_ButtonClick(int position)
{
    switch (position) {
    case 1:
    case 2:
        if (Prompt::question(this, position == 1 ? kServerQuestion : kTerminalQuestion) != Prompt::Yes)
            return;
        // Position 2 stores an empty string instead of leaving the value alone, or the "S" of an
        // earlier server run would carry over into a terminal run.
        app().runMode = position == 1 ? QStringLiteral("S") : QString();
        // The window reads the run mode when it loads.
        openModal(new TRSQL(this));
        break;
    case 3:
        openModal(new TRRCOPY(this));
        break;
    case 4:
        close();
        break;
    }
}

void MAINMENU::MUFTP_Click()
{
    openModal(new MMAIN(this));
}

void MAINMENU::MUUPDATE_Click()
{
    openModal(new TRUPDATE(this));
}

void MAINMENU::MUROLLBACK_Click()
{
    openModal(new TRBACKUP(this));
}

void MAINMENU::MUHELP_Click()
{
    openModal(new TRHELP(this));
}

void MAINMENU::FM_Exit_Click()
{
    close();
}

// Reached by close() and by the title bar's button alike. The exit() call that main makes for a
// stop signal does not pass here, so it asks nothing.
void MAINMENU::closeEvent(QCloseEvent* event)
{
    if (Prompt::question(this, QStringLiteral("Confirm To Exit ?"), QStringLiteral("Exit")) != Prompt::Yes) {
        // A close event starts out accepted, so returning without ignore() would let the window
        // close after a No.
        event->ignore();
        return;
    }
    // The match is on the object name: if TRUPDATE's object were named differently, this step
    // would be skipped without any message.
    if (m_child && m_child->objectName() == QStringLiteral("TRUPDATE"))
        m_child->close();
    event->accept();
}
