/*
 * Shows a database-by-script grid in a modal dialog, either to choose what a coming run does or to
 * look over what a run did. The constructor copies the grid it is given, and from then on the
 * table, the choices and the CSV all come from that copy. Choice buttons change the copy and
 * refill the table, so the caller must read grid() afterwards to get the choices. The mode decides
 * which buttons show, and the way the window is left becomes its exec() result.
 */
#include "multidb/window/trgrid.h"

#include "core/common/appvalues.h"
#include "shell/window/form.h"
#include "shell/window/prompt.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QSignalBlocker>
#include <QTableWidget>

namespace {

using Form::named;
using Form::place;

QFont tahoma(qreal points, bool bold)
{
    QFont font(QStringLiteral("Tahoma"));
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

// Failed and unopened cells stand out; the others keep the list's colours.
QColor cellColour(ScriptPass::CellResult result)
{
    switch (result) {
    case ScriptPass::CellResult::Failed:
    case ScriptPass::CellResult::CouldNotOpen:
    case ScriptPass::CellResult::Locked:
    case ScriptPass::CellResult::Lost:
    case ScriptPass::CellResult::Interrupted:
        return QColor(0xF4, 0xC7, 0xC3);
    case ScriptPass::CellResult::Ok:
    case ScriptPass::CellResult::Recorded:
        return QColor(0xD9, 0xEA, 0xD3);
    case ScriptPass::CellResult::Skipped:
    case ScriptPass::CellResult::None:
        break;
    }
    // Skipped and None end here with an invalid QColor, which fillGrid() takes as "leave the
    // background alone".
    return {};
}

} // namespace

// The order matters: placing and connecting use the widgets that createControls() makes, and
// fillGrid() needs Grid1. The grid and mode are set before all of them, because the caption and
// the button states depend on both.
TRGRID::TRGRID(const ScriptPass::Grid& grid, Mode mode, QWidget* parent)
    : QDialog(parent), m_grid(grid), m_mode(mode)
{
    createControls();
    placeControls();
    connectControls();
    fillGrid();
}

void TRGRID::createControls()
{
    setObjectName(QStringLiteral("TRGRID"));
    setWindowTitle(QStringLiteral("Script Grid"));
    setFont(tahoma(9.75, true));
    const bool preview = m_mode == Mode::Preview;

    QString caption = QStringLiteral("What the run did with each script in each database.");
    if (preview)
        caption = m_grid.historyKept
                      ? QStringLiteral("What each database's history says of each script. Applied "
                                       "and interrupted scripts are not run again.")
                      : QStringLiteral("No history is kept (KeepHistory is 0): every script runs.");
    Label1 = named(new QLabel(caption, this), "Label1");
    Label1->setWordWrap(true);
    Grid1 = named(new QTableWidget(this), "Grid1");
    Grid1->setFont(tahoma(9.75, false));
    Grid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Grid1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Access keys are distinct among buttons visible together: S, R, K, A and O in the preview, S,
    // F and C in the results. A new caption has to keep that up within its mode.
    CSAVE = named(new QPushButton(QStringLiteral("&Save as CSV..."), this), "CSAVE");
    CRUNCELL = named(new QPushButton(QStringLiteral("&Run"), this), "CRUNCELL");
    CSKIPCELL = named(new QPushButton(QStringLiteral("S&kip"), this), "CSKIPCELL");
    CRECORDCELL = named(new QPushButton(QStringLiteral("Record as &applied"), this), "CRECORDCELL");
    CRERUN = named(new QPushButton(QStringLiteral("Run &failed again"), this), "CRERUN");
    CCONTINUE = named(new QPushButton(QStringLiteral("C&ontinue"), this), "CCONTINUE");
    CCANCEL = named(new QPushButton(QStringLiteral("Cancel"), this), "CCANCEL");
    CCLOSE = named(new QPushButton(QStringLiteral("&Close"), this), "CCLOSE");

    CCONTINUE->setVisible(preview);
    CCANCEL->setVisible(preview);
    // Without a history there is nothing to skip or record: every script runs.
    for (QPushButton* button : {CRUNCELL, CSKIPCELL, CRECORDCELL}) {
        button->setVisible(preview);
        button->setEnabled(m_grid.historyKept);
    }
    CRERUN->setVisible(!preview);
    CCLOSE->setVisible(!preview);
    // The grid's results do not change while the window is open, so deciding this once is enough.
    CRERUN->setEnabled(!ScriptPass::failedCells(m_grid).isEmpty());
    for (QPushButton* button :
         {CSAVE, CRUNCELL, CSKIPCELL, CRECORDCELL, CRERUN, CCONTINUE, CCANCEL, CCLOSE}) {
        // Push buttons in a QDialog are auto-default unless told otherwise, so without this Enter
        // could press one, such as Continue, while the operator is in the table.
        button->setAutoDefault(false);
        button->setDefault(false);
    }
}

void TRGRID::placeControls()
{
    setFixedSize(Form::TwipsSize(10500, 6420).size);
    place(Label1, {120, 120, 10260, 495});
    place(Grid1, {120, 720, 10260, 4830});
    place(CSAVE, {120, 5760, 2055, 495});
    place(CRUNCELL, {2280, 5760, 1095, 495});
    place(CSKIPCELL, {3480, 5760, 1095, 495});
    place(CRECORDCELL, {4680, 5760, 2055, 495});
    // This overlaps CRECORDCELL, which spans 4680 to 6735, and CCLOSE has the very place of
    // CCANCEL. It works because the buttons of each pair belong to different modes and are never
    // visible together.
    place(CRERUN, {5280, 5760, 2055, 495});
    place(CCONTINUE, {7440, 5760, 1455, 495});
    place(CCANCEL, {8925, 5760, 1455, 495});
    place(CCLOSE, {8925, 5760, 1455, 495});
    // One chain serves both modes, since hidden buttons are skipped: the results window goes from
    // Grid1 to CRERUN, CCLOSE and CSAVE.
    setTabOrder(Grid1, CRUNCELL);
    setTabOrder(CRUNCELL, CSKIPCELL);
    setTabOrder(CSKIPCELL, CRECORDCELL);
    setTabOrder(CRECORDCELL, CCONTINUE);
    setTabOrder(CCONTINUE, CCANCEL);
    setTabOrder(CCANCEL, CRERUN);
    setTabOrder(CRERUN, CCLOSE);
    setTabOrder(CCLOSE, CSAVE);
}

void TRGRID::connectControls()
{
    connect(CSAVE, &QPushButton::clicked, this, &TRGRID::CSAVE_Click);
    connect(CRUNCELL, &QPushButton::clicked, this, &TRGRID::CRUNCELL_Click);
    connect(CSKIPCELL, &QPushButton::clicked, this, &TRGRID::CSKIPCELL_Click);
    connect(CRECORDCELL, &QPushButton::clicked, this, &TRGRID::CRECORDCELL_Click);
    connect(CRERUN, &QPushButton::clicked, this, &TRGRID::CRERUN_Click);
    connect(CCONTINUE, &QPushButton::clicked, this, &TRGRID::CCONTINUE_Click);
    connect(CCANCEL, &QPushButton::clicked, this, &TRGRID::CCANCEL_Click);
    connect(CCLOSE, &QPushButton::clicked, this, &TRGRID::CCLOSE_Click);
}

void TRGRID::fillGrid()
{
    const QSignalBlocker block(Grid1);
    Grid1->setRowCount(int(m_grid.databases.size()));
    Grid1->setColumnCount(int(m_grid.scripts.size()));
    Grid1->setVerticalHeaderLabels(m_grid.databases);
    Grid1->setHorizontalHeaderLabels(m_grid.scripts);
    for (qsizetype row = 0; row < m_grid.databases.size(); ++row) {
        for (qsizetype column = 0; column < m_grid.scripts.size(); ++column) {
            // On a refill the existing items are reused, so the selection survives and a second
            // choice can be made for the same cells.
            QTableWidgetItem* item = Grid1->item(int(row), int(column));
            if (!item) {
                item = new QTableWidgetItem;
                Grid1->setItem(int(row), int(column), item);
            }
            item->setText(ScriptPass::cellText(m_grid, row, column));
            item->setToolTip(ScriptPass::cellDetail(m_grid, row, column));
            const QColor colour = cellColour(m_grid.at(row, column).result);
            // A refill does not reset an earlier colour. None goes stale, because
            // chooseForSelection() changes a cell's choice and not its result, and the colour
            // depends on the result alone.
            if (colour.isValid())
                item->setBackground(colour);
        }
    }
    Grid1->resizeColumnsToContents();
}

void TRGRID::CSAVE_Click()
{
    // The time is written with hyphens because Windows does not allow colons in file names.
    const QString suggested =
        QDir(app().appFolder)
            .filePath(QStringLiteral("Script Grid ") +
                      QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh-mm-ss")) +
                      QStringLiteral(".csv"));
    const QString answer = Prompt::input(this, QStringLiteral("Save the grid as a CSV file:"),
                                         QStringLiteral("Save as CSV"), suggested)
                               .trimmed();
    if (answer.isEmpty())
        return;
    // A name without a folder goes into the application folder.
    const QString path = QDir(app().appFolder).absoluteFilePath(answer);
    // An answer such as "." resolves to the application folder itself and is stopped here.
    if (QFileInfo(path).isDir()) {
        Prompt::message(this, QStringLiteral("Not a file name: ") + QDir::toNativeSeparators(path),
                        QStringLiteral("Message"), Prompt::Icon::Critical);
        return;
    }
    // QSaveFile replaces an existing file without asking, so the question has to come first.
    if (QFileInfo::exists(path) &&
        Prompt::question(this, QStringLiteral("Replace %1 ?").arg(QDir::toNativeSeparators(path))) !=
            Prompt::Yes)
        return;
    // Only success is announced here; saveCsv() has already shown its own message on failure.
    if (saveCsv(path))
        Prompt::message(this, QStringLiteral("Grid saved to ") + QDir::toNativeSeparators(path),
                        QStringLiteral("Message"), Prompt::Icon::Exclamation);
}

bool TRGRID::saveCsv(const QString& path)
{
    // Written aside and renamed: an old file is replaced whole or not at all.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        const QByteArray bytes = ScriptPass::gridCsv(m_grid).toUtf8();
        // The count is in UTF-8 bytes, not characters: "é" is one character but two bytes. After a
        // short write commit() is not reached, and the QSaveFile drops its temporary file, leaving
        // the old one untouched.
        if (file.write(bytes) == bytes.size() && file.commit())
            return true;
    }
    Prompt::message(this,
                    QStringLiteral("The grid could not be saved to %1: %2")
                        .arg(QDir::toNativeSeparators(path), file.errorString()),
                    QStringLiteral("Message"), Prompt::Icon::Critical);
    return false;
}

void TRGRID::chooseForSelection(DatabaseScripts::Choice choice)
{
    if (m_mode != Mode::Preview || !m_grid.historyKept)
        return;
    // Table rows and columns are the grid's own indexes, as fillGrid() lays them out, so no
    // mapping is needed.
    for (const QModelIndex& index : Grid1->selectionModel()->selectedIndexes()) {
        // With rows 0 to 2 selected and row 1 unopened, rows 0 and 2 take the choice and row 1
        // keeps what it had.
        if (m_grid.unopened.value(index.row()))
            continue;
        m_grid.at(index.row(), index.column()).choice = choice;
    }
    fillGrid();
}

void TRGRID::CRUNCELL_Click()
{
    chooseForSelection(DatabaseScripts::Choice::Run);
}

void TRGRID::CSKIPCELL_Click()
{
    chooseForSelection(DatabaseScripts::Choice::Skip);
}

void TRGRID::CRECORDCELL_Click()
{
    chooseForSelection(DatabaseScripts::Choice::RecordApplied);
}

void TRGRID::CRERUN_Click()
{
    // The caller builds its next pass from the failed cells, so this answer is given only when
    // there are some.
    if (!ScriptPass::failedCells(m_grid).isEmpty())
        done(RunFailedAgain);
}

void TRGRID::CCONTINUE_Click()
{
    // The caller takes the choices from grid() only after this answer; any other one ends the
    // preview without a run.
    done(Continued);
}

void TRGRID::CCANCEL_Click()
{
    done(Cancelled);
}

void TRGRID::CCLOSE_Click()
{
    done(Closed);
}

// QDialog's own reject() would finish with 0, which is Cancelled, even in the results window.
void TRGRID::reject()
{
    // Escape and the close box: Cancel before a run, Close after it.
    done(m_mode == Mode::Preview ? Cancelled : Closed);
}
