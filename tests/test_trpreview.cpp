// The release preview on its own: what it lists, the choices it offers and what it hands back.
#include "patch/window/trpreview.h"

#include "support/windowtest.h"

#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

namespace {

using Choice = DatabaseScripts::Choice;
using State = PatchHistory::State;

// Makes a plan entry as the preview receives it. The time is fixed so that texts such as "already
// applied on 2026-03-04 05:06" can be compared whole. A new script has no release but still gets
// the time, which its state text must not show.
DatabaseScripts::PlannedScript planned(const QString& name, State state, const QString& kind = "SQL")
{
    DatabaseScripts::PlannedScript s;
    s.path = "/rel/ScriptUpdate/" + name;
    s.kind = kind;
    s.state.state = state;
    s.state.when = QDateTime(QDate(2026, 3, 4), QTime(5, 6));
    s.state.release = state == State::New ? QString() : "Release 7";
    // Taken from DatabaseScripts rather than set here, so the window is tested with the defaults a
    // real plan has.
    s.choice = DatabaseScripts::defaultChoice(state);
    return s;
}

// A cell without an item is read as an empty text, so a gap shows up as a difference between the
// lists and not as a null pointer.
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
    // One file per state. All three are listed, but only the changed and the new one count as
    // files to write.
    const QList<Copy> copies{
        {"/rel/SystemFile/TILO.INI", "/app/TILO.INI", "TILO.INI", Copy::State::Changed},
        {"/rel/Report/Day.rpt", "/app/Report/Day.rpt", "Report/Day.rpt", Copy::State::New},
        {"/rel/SystemFile/A.DLL", "/app/A.DLL", "A.DLL", Copy::State::Same}};
    // One script per state, plus a TXT file that must be left out of the grid, the counts and the
    // choices. The interrupted one matters most: it has to start at Skip, though it did not
    // finish.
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
    // choiceBox() goes by the row in the grid, which holds four rows for the five entries passed
    // in.
    for (int row = 0; row < 4; ++row)
        shown << w.choiceBox(row)->currentText();
    // New and changed scripts start at Run, applied and interrupted ones at Skip.
    EXPECT_EQ(shown, (QStringList{"Run", "Skip", "Skip", "Run"}));
    EXPECT_EQ(w.choiceBox(0)->count(), 3);
    EXPECT_EQ(w.choiceBox(0)->itemText(2), "Record as applied");
    EXPECT_EQ(w.Label3->text(), "2 file(s) to write; 2 script(s) to run, 2 to skip, 0 to record");

    // The operator's choices are what the window hands back.
    w.choiceBox(0)->setCurrentIndex(2);
    // Index 0 is Run, 1 is Skip and 2 is "Record as applied". So the new script goes from Run to
    // being recorded, and the interrupted one from Skip to Run.
    w.choiceBox(2)->setCurrentIndex(0);
    const QHash<QString, Choice> choices = w.choices();
    // Keyed by the script's path, with an entry for each listed script, including those left at
    // their default.
    EXPECT_EQ(choices.size(), 4);
    EXPECT_EQ(choices.value(scripts[0].path), Choice::RecordApplied);
    EXPECT_EQ(choices.value(scripts[1].path), Choice::Skip);
    EXPECT_EQ(choices.value(scripts[2].path), Choice::Run);
    EXPECT_EQ(choices.value(scripts[3].path), Choice::Run);
    // The label follows the boxes: one script left Run and another joined it, so 2 remain; Skip
    // falls from 2 to 1 and one is recorded.
    EXPECT_EQ(w.Label3->text(), "2 file(s) to write; 2 script(s) to run, 1 to skip, 1 to record");
}

TEST_F(Trpreview, ContinueAcceptsAndCancelRejects)
{
    for (const char* button : {"CContinue", "CCancel"}) {
        TRPREVIEW w({}, {planned("01_new.sql", State::New)});
        // Neither Accepted (1) nor Rejected (0), so a value that was not set cannot pass.
        int result = -1;
        // Set up before exec(), which does not return until a button has closed the window.
        whenModalOpens<TRPREVIEW>([button](TRPREVIEW* p) { click(p, button); });
        result = w.exec();
        EXPECT_EQ(result, qstrcmp(button, "CContinue") == 0 ? QDialog::Accepted : QDialog::Rejected)
            << button;
        // An empty plan shows a line saying so instead of an empty grid.
        EXPECT_EQ(column(w.GridFiles, 0), QStringList{"(no files to copy)"});
    }
    // Enter alone never goes on.
    TRPREVIEW w({}, {});
    // A push button in a QDialog is an auto-default button unless told otherwise, and Enter would
    // then press it. Both properties have to be off.
    EXPECT_FALSE(w.CContinue->autoDefault() || w.CContinue->isDefault());
}

// A screen reader reads each script's choice as its cell's text and sets it there; a text that
// names no choice changes nothing.
TEST_F(Trpreview, ChoicesReadAndSetThroughTheAccessibilityInterface)
{
    const QList<DatabaseScripts::PlannedScript> scripts{planned("01_new.sql", State::New),
                                                        planned("02_done.ts", State::Applied, ".TS")};
    TRPREVIEW w({}, scripts);
    w.show();
    // Qt owns the interface and keeps it in its cache, so the test must not delete it.
    QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(w.GridScripts);
    ASSERT_NE(grid, nullptr);
    QAccessibleTableInterface* table = grid->tableInterface();
    ASSERT_NE(table, nullptr);
    // Fetches the cell again for each check, so the text read is the current one. EXPECT is used
    // because ASSERT cannot return from a function that has a result.
    const auto choiceCell = [&](int row) {
        QAccessibleInterface* cell = table->cellAt(row, 2);
        EXPECT_NE(cell, nullptr) << "row " << row;
        return cell;
    };
    EXPECT_EQ(table->columnDescription(2), "Choice");
    EXPECT_EQ(choiceCell(0)->text(QAccessible::Name), "Run");
    EXPECT_EQ(choiceCell(1)->text(QAccessible::Name), "Skip");
    EXPECT_FALSE(choiceCell(0)->state().readOnly);

    choiceCell(0)->setText(QAccessible::Value, "Record as applied");
    // Written in lower case on purpose: a choice is found without regard to case, and the cell
    // then shows its proper spelling "Run".
    choiceCell(1)->setText(QAccessible::Value, "run");
    EXPECT_EQ(choiceCell(0)->text(QAccessible::Name), "Record as applied");
    EXPECT_EQ(choiceCell(1)->text(QAccessible::Name), "Run");
    EXPECT_EQ(w.choices().value(scripts[0].path), Choice::RecordApplied);
    EXPECT_EQ(w.choices().value(scripts[1].path), Choice::Run);
    // The cell, the box and choices() have to agree whichever of them was changed.
    EXPECT_EQ(w.choiceBox(0)->currentText(), "Record as applied");
    EXPECT_EQ(w.choiceBox(1)->currentText(), "Run");
    // With no copies in the plan the count is 0; the placeholder line in the files grid is not
    // counted.
    EXPECT_EQ(w.Label3->text(), "0 file(s) to write; 1 script(s) to run, 0 to skip, 1 to record");

    choiceCell(1)->setText(QAccessible::Value, "Drop the table");
    EXPECT_EQ(choiceCell(1)->text(QAccessible::Name), "Run");
    EXPECT_EQ(w.choices().value(scripts[1].path), Choice::Run);

    // The box still works for the keyboard and the mouse, and its pick is the cell's text.
    w.choiceBox(1)->setCurrentIndex(1);
    EXPECT_EQ(choiceCell(1)->text(QAccessible::Name), "Skip");
    EXPECT_EQ(w.choices().value(scripts[1].path), Choice::Skip);
}

// At its opening size the buttons keep the left margin on the right and every column shows its heading.
TEST_F(Trpreview, NothingIsCutAtItsOpeningSize)
{
    TRPREVIEW w({}, {planned("01_new.sql", State::New)});
    w.show();
    // Asked after show(), when the layout has given the widgets their sizes. Each entry names
    // something cut off, and all of them are joined into the failure message.
    const QStringList cut = cutAtOpeningSize(&w);
    EXPECT_TRUE(cut.isEmpty()) << qPrintable(cut.join("; "));
}
