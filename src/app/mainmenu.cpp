#include "app/mainmenu.h"

#include "download/mmain.h"
#include "download/trrcopy.h"
#include "multidb/trupdate.h"
#include "patch/trsql.h"
#include "shell/appvalues.h"
#include "shell/prompt.h"
#include "shell/trhelp.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QMdiArea>
#include <QMenuBar>
#include <QPointer>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>

namespace {

const QString kServerQuestion = QStringLiteral(
    "Warning !!! Execute this option will Update New patch file into current system !! Are you sure to continue ?");
const QString kTerminalQuestion = QStringLiteral(
    "Warning !!! Execute this option will overwrite all system files from Server to Terminal !! Are you sure to "
    "continue ?");

} // namespace

MAINMENU::MAINMENU(QWidget* parent)
    : QMainWindow(parent)
    , workArea(new QMdiArea)
{
    setObjectName(QStringLiteral("MAINMENU"));
    setWindowTitle(QStringLiteral("Patch Release Update"));
    workArea->setObjectName(QStringLiteral("workArea"));
    setCentralWidget(workArea);
    createToolBar();
    createMenus();
    createStatusBar();
    resize(800, 560);
}

void MAINMENU::createToolBar()
{
    Toolbar1 = addToolBar(QStringLiteral("Toolbar1"));
    Toolbar1->setObjectName(QStringLiteral("Toolbar1"));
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
    for (const Button& b : buttons) {
        QAction* action = Toolbar1->addAction(style()->standardIcon(b.icon), QString::fromLatin1(b.caption));
        action->setObjectName(QStringLiteral("Toolbar1_Button%1").arg(position));
        connect(action, &QAction::triggered, this, [this, position] { Toolbar1_ButtonClick(position); });
        m_buttons.append(action);
        ++position;
    }
}

void MAINMENU::createMenus()
{
    MUSETUP = menuBar()->addMenu(QStringLiteral("Setup"));
    MUSETUP->setObjectName(QStringLiteral("MUSETUP"));
    MUFTP = MUSETUP->addAction(QStringLiteral("FTP Maintenance"), this, &MAINMENU::MUFTP_Click);
    MUFTP->setObjectName(QStringLiteral("MUFTP"));
    MUUPDATE = MUSETUP->addAction(QStringLiteral("Update Script for Multi Databases"), this, &MAINMENU::MUUPDATE_Click);
    MUUPDATE->setObjectName(QStringLiteral("MUUPDATE"));
    MUHELP = menuBar()->addAction(QStringLiteral("Help"), this, &MAINMENU::MUHELP_Click);
    MUHELP->setObjectName(QStringLiteral("MUHELP"));
    FM_Exit = menuBar()->addAction(QStringLiteral("&Exit"), this, &MAINMENU::FM_Exit_Click);
    FM_Exit->setObjectName(QStringLiteral("FM_Exit"));
}

void MAINMENU::createStatusBar()
{
    StatusBar1 = statusBar();
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    statusPanel = new QLabel(QStringLiteral("Ver. 7.0 (20091207)"));
    statusPanel->setObjectName(QStringLiteral("statusPanel"));
    StatusBar1->addWidget(statusPanel);
}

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

void MAINMENU::MUHELP_Click()
{
    openModal(new TRHELP(this));
}

void MAINMENU::FM_Exit_Click()
{
    close();
}

void MAINMENU::closeEvent(QCloseEvent* event)
{
    if (Prompt::question(this, QStringLiteral("Confirm To Exit ?"), QStringLiteral("Exit")) != Prompt::Yes) {
        event->ignore();
        return;
    }
    if (m_child && m_child->objectName() == QStringLiteral("TRUPDATE"))
        m_child->close();
    event->accept();
}
