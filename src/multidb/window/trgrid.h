#pragma once

#include "multidb/scriptpass.h"

#include <QDialog>

class QLabel;
class QPushButton;
class QTableWidget;

// The grid "Script Grid": the databases of a multi-database run (rows) by its
// scripts (columns). Before the run each cell says what the database's history
// knows of the script; after it, what the run did.
class TRGRID : public QDialog
{
    Q_OBJECT

public:
    enum class Mode
    {
        Preview, // before "Start Execute Script ?": Continue or Cancel
        Results  // after a run: Run failed again or Close
    };
    // What the window was left with (its exec() result).
    enum Answer
    {
        Cancelled = 0,
        Continued = 1,
        RunFailedAgain = 2,
        Closed = 3
    };

    TRGRID(const ScriptPass::Grid& grid, Mode mode, QWidget* parent = nullptr);

    QLabel* Label1;
    QTableWidget* Grid1;
    QPushButton* CSAVE;
    QPushButton* CRUNCELL;
    QPushButton* CSKIPCELL;
    QPushButton* CRECORDCELL;
    QPushButton* CRERUN;
    QPushButton* CCONTINUE;
    QPushButton* CCANCEL;
    QPushButton* CCLOSE;

    void CSAVE_Click();
    // The choice for the selected cells of databases that opened: run, skip, record as applied.
    void CRUNCELL_Click();
    void CSKIPCELL_Click();
    void CRECORDCELL_Click();
    void CRERUN_Click();
    void CCONTINUE_Click();
    void CCANCEL_Click();
    void CCLOSE_Click();

    // Writes the grid as CSV to path, replacing the file whole; false, with a message, when it cannot.
    bool saveCsv(const QString& path);

    // The grid with the operator's choices.
    const ScriptPass::Grid& grid() const { return m_grid; }

public slots:
    void reject() override;

private:
    void createControls();
    void placeControls();
    void connectControls();
    void fillGrid();
    void chooseForSelection(DatabaseScripts::Choice choice);

    ScriptPass::Grid m_grid;
    Mode m_mode;
};
