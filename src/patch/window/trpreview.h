#pragma once

#include "core/db/databasescripts.h"
#include "patch/releaseupdate.h"

#include <QDialog>
#include <QHash>
#include <QList>

class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;

// What a release run is about to do, shown after "&Start" and before "Confirm to Execute ?":
// each file the copy writes, against the installed one, and each script in run order with what
// the history says of it and a choice of Run, Skip or Record as applied. "Cancel" changes
// nothing; "Continue" accepts the choices.
class TRPREVIEW : public QDialog
{
    Q_OBJECT

public:
    TRPREVIEW(const QList<ReleaseUpdate::PlannedCopy>& copies,
              const QList<DatabaseScripts::PlannedScript>& scripts, QWidget* parent = nullptr);

    QLabel* Label1;
    QTableWidget* GridFiles; // file, new / changed / same
    QLabel* Label2;
    QTableWidget* GridScripts; // script, what the history says, the choice
    QLabel* Label3;            // a count of what will happen
    QPushButton* CContinue;
    QPushButton* CCancel;

    void CContinue_Click();
    void CCancel_Click();
    void GridScripts_Change();
    // A choice cell's text changed, from its box or through the accessibility interface.
    void GridScripts_ItemChanged(QTableWidgetItem* item);

    // The choice box of the script in that row of GridScripts: the editor of its Choice cell.
    QComboBox* choiceBox(int row) const;
    // The choices as they stand, by script path: what "Continue" hands to the run.
    QHash<QString, DatabaseScripts::Choice> choices() const;

private:
    void createControls();
    void placeControls();
    void fill();

    QList<ReleaseUpdate::PlannedCopy> m_copies;
    QList<DatabaseScripts::PlannedScript> m_scripts; // the scripts that run on the database, in run order
    bool m_settingChoice = false;
};
