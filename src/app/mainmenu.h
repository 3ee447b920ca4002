#pragma once

#include <QMainWindow>

class QAction;
class QDialog;
class QLabel;
class QMdiArea;
class QMenu;
class QStatusBar;
class QToolBar;

// The main window: toolbar, menus and status bar; every other window opens
// modally from here, and every way of closing asks first.
class MAINMENU : public QMainWindow
{
    Q_OBJECT

public:
    explicit MAINMENU(QWidget* parent = nullptr);

    QToolBar* Toolbar1;
    QMdiArea* workArea;
    QStatusBar* StatusBar1;
    QLabel* statusPanel;
    // Toolbar buttons by position 1 to 4.
    QAction* toolbarButton(int position) const { return m_buttons.value(position - 1); }

    QMenu* MUSETUP;
    QAction* MUFTP;
    QAction* MUUPDATE;
    QAction* MUHELP;
    QAction* FM_Exit;

    void Toolbar1_ButtonClick(int position);
    void MUFTP_Click();
    void MUUPDATE_Click();
    void MUHELP_Click();
    void FM_Exit_Click();

    // The child window that is open now, if any (tests use it to close it).
    QDialog* openChild() const { return m_child; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void createToolBar();
    void createMenus();
    void createStatusBar();
    void openModal(QDialog* dialog);

    QList<QAction*> m_buttons;
    QDialog* m_child = nullptr;
};
