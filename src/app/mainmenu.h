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

    QToolBar* Toolbar1 = nullptr;
    QMdiArea* workArea = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    QLabel* statusPanel = nullptr;
    // Toolbar buttons by position 1 to 4.
    QAction* toolbarButton(int position) const { return m_buttons.value(position - 1); }

    QMenu* MUSETUP = nullptr;
    QAction* MUFTP = nullptr;
    QAction* MUUPDATE = nullptr;
    QAction* MUROLLBACK = nullptr;
    QAction* MUHELP = nullptr;
    QAction* FM_Exit = nullptr;

    void Toolbar1_ButtonClick(int position);
    void MUFTP_Click();
    void MUUPDATE_Click();
    void MUROLLBACK_Click();
    void MUHELP_Click();
    void FM_Exit_Click();

    // The child window that is open now, if any (tests use it to close it).
    QDialog* openChild() const { return m_child; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void createControls();
    void placeControls();
    void openModal(QDialog* dialog);

    QList<QAction*> m_buttons;
    QDialog* m_child = nullptr;
};
