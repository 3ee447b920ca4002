// The release preview on its own: what it lists, the choices it offers and what it hands back.
#include "patch/window/trpreview.h"

#include "support/windowtest.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

namespace {

using Choice = DatabaseScripts::Choice;
using State = PatchHistory::State;

DatabaseScripts::PlannedScript planned(const QString& name, State state, const QString& kind = "SQL")
{
    DatabaseScripts::PlannedScript s;
    s.path = "/rel/ScriptUpdate/" + name;
    s.kind = kind;
    s.state.state = state;
    s.state.when = QDateTime(QDate(2026, 3, 4), QTime(5, 6));
    s.state.release = state == State::New ? QString() : "Release 7";
    s.choice = DatabaseScripts::defaultChoice(state);
    return s;
}

QStringList column(const QTableWidget* grid, int col)
{
    QStringList out;
    for (int row = 0; row < grid->rowCount(); ++row)
        out << (grid->item(row, col) ? grid->item(row, col)->text() : QString());
    return out;
}

class Trpreview : public WindowTest
{
};

} // namespace

TEST_F(Trpreview, ListsFilesAndScriptsWithTheirDefaultChoices)
{
    using Copy = ReleaseUpdate::PlannedCopy;
    const QList<Copy> copies{
        {"/rel/SystemFile/TILO.INI", "/app/TILO.INI", "TILO.INI", Copy::State::Changed},
        {"/rel/Report/Day.rpt", "/app/Report/Day.rpt", "Report/Day.rpt", Copy::State::New},
        {"/rel/SystemFile/A.DLL", "/app/A.DLL", "A.DLL", Copy::State::Same}};
    const QList<DatabaseScripts::PlannedScript> scripts{
        planned("01_new.sql", State::New), planned("02_done.ts", State::Applied, ".TS"),
        planned("03_cut.ts", State::Interrupted, ".TS"), planned("04_edited.sql", State::Changed),
        planned("05_notes.txt", State::New, "TXT")};
    TRPREVIEW w(copies, scripts);
    w.show();

    EXPECT_EQ(column(w.GridFiles, 0), (QStringList{"TILO.INI", "Report/Day.rpt", "A.DLL"}));
    EXPECT_EQ(column(w.GridFiles, 1), (QStringList{"changed", "new", "same"}));
    // In run order; a file that is neither kind runs nowhere and is not listed.
    EXPECT_EQ(column(w.GridScripts, 0),
              (QStringList{"01_new.sql", "02_done.ts", "03_cut.ts", "04_edited.sql"}));
    EXPECT_EQ(column(w.GridScripts, 1),
              (QStringList{"new", "already applied on 2026-03-04 05:06", "interrupted on 2026-03-04 05:06",
                           "changed since applied on 2026-03-04 05:06"}));
    QStringList shown;
    for (int row = 0; row < 4; ++row)
        shown << w.choiceBox(row)->currentText();
    EXPECT_EQ(shown, (QStringList{"Run", "Skip", "Skip", "Run"}));
    EXPECT_EQ(w.choiceBox(0)->count(), 3);
    EXPECT_EQ(w.choiceBox(0)->itemText(2), "Record as applied");
    EXPECT_EQ(w.Label3->text(), "2 file(s) to write; 2 script(s) to run, 2 to skip, 0 to record");

    // The operator's choices are what the window hands back.
    w.choiceBox(0)->setCurrentIndex(2);
    w.choiceBox(2)->setCurrentIndex(0);
    const QHash<QString, Choice> choices = w.choices();
    EXPECT_EQ(choices.size(), 4);
    EXPECT_EQ(choices.value(scripts[0].path), Choice::RecordApplied);
    EXPECT_EQ(choices.value(scripts[1].path), Choice::Skip);
    EXPECT_EQ(choices.value(scripts[2].path), Choice::Run);
    EXPECT_EQ(choices.value(scripts[3].path), Choice::Run);
    EXPECT_EQ(w.Label3->text(), "2 file(s) to write; 2 script(s) to run, 1 to skip, 1 to record");
}

TEST_F(Trpreview, ContinueAcceptsAndCancelRejects)
{
    for (const char* button : {"CContinue", "CCancel"}) {
        TRPREVIEW w({}, {planned("01_new.sql", State::New)});
        int result = -1;
        whenModalOpens<TRPREVIEW>([button](TRPREVIEW* p) { click(p, button); });
        result = w.exec();
        EXPECT_EQ(result, qstrcmp(button, "CContinue") == 0 ? QDialog::Accepted : QDialog::Rejected)
            << button;
        EXPECT_EQ(column(w.GridFiles, 0), QStringList{"(no files to copy)"});
    }
    // Enter alone never goes on.
    TRPREVIEW w({}, {});
    EXPECT_FALSE(w.CContinue->autoDefault() || w.CContinue->isDefault());
}
