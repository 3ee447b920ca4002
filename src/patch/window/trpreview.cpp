/*
 * Shows what a release is about to do and collects one choice per database script. The constructor
 * keeps the scripts that run on the database, builds the controls and fills both grids; after that
 * each edit of a choice cell reaches GridScripts_ItemChanged, which brings text and stored choice
 * into step and recounts the summary line. The choice stored under kChoiceRole is what choices()
 * reads, so a caller asks for it once the dialog has been accepted. No file is copied and no
 * script is run from here.
 */
#include "patch/window/trpreview.h"

#include "shell/window/form.h"

#include <QComboBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>

#include <optional>

namespace {

using Choice = DatabaseScripts::Choice;
using Form::named;

// The order here is the order of the combo box entries, and choiceNamed recognises no other names.
const QList<Choice> kChoices{Choice::Run, Choice::Skip, Choice::RecordApplied};

QTableWidget* grid(const char* name, const QStringList& headers, QWidget* parent)
{
    auto* g = named(new QTableWidget(0, int(headers.size()), parent), name);
    g->setHorizontalHeaderLabels(headers);
    g->verticalHeader()->hide();
    // Clicks and keys open no editor; the Choice column can still be edited because fill() opens
    // its editors for good.
    g->setEditTriggers(QAbstractItemView::NoEditTriggers);
    g->setSelectionBehavior(QAbstractItemView::SelectRows);
    g->setSelectionMode(QAbstractItemView::SingleSelection);
    g->horizontalHeader()->setStretchLastSection(true);
    return g;
}

// Without a tip of its own a cell shows its full text as one, so a text cut off by a narrow column
// can still be read.
QTableWidgetItem* cell(const QString& text, const QString& tip = {})
{
    auto* item = new QTableWidgetItem(text);
    item->setToolTip(tip.isEmpty() ? text : tip);
    return item;
}

// The match is exact, dot and capitals included: ".TS" passes, "TS" or ".ts" does not.
bool runsOnDatabase(const DatabaseScripts::PlannedScript& s)
{
    return s.kind == QLatin1String("SQL") || s.kind == QLatin1String(".TS");
}

constexpr int kChoiceColumn = 2;
constexpr int kChoiceRole = Qt::UserRole; // the choice the cell's text last named

// Blanks around the text and its letter case do not matter; an empty or unknown text gives
// nullopt, and the callers then keep what they had.
std::optional<Choice> choiceNamed(const QString& text)
{
    for (Choice c : kChoices)
        if (DatabaseScripts::choiceText(c).compare(text.trimmed(), Qt::CaseInsensitive) == 0)
            return c;
    return std::nullopt;
}

// The choice is the cell's own text, so assistive technology reads and sets it like any cell;
// the combo box on top is the cell's editor, open all the time, and writes its pick back at once.
class ChoiceDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&,
                          const QModelIndex& index) const override
    {
        auto* box = named(new QComboBox(parent), "CboChoice", index.row());
        for (Choice c : kChoices)
            box->addItem(DatabaseScripts::choiceText(c), int(c));
        // Connected after the entries are added, because the first addItem moves the index from -1
        // to 0 and would commit a pick nobody made. The cast is needed as createEditor is const
        // and the signal is not.
        connect(box, &QComboBox::currentIndexChanged, this,
                [this, box] { emit const_cast<ChoiceDelegate*>(this)->commitData(box); });
        return box;
    }
    void setEditorData(QWidget* editor, const QModelIndex& index) const override
    {
        auto* box = static_cast<QComboBox*>(editor);
        const std::optional<Choice> choice = choiceNamed(index.data().toString());
        // A text that names no choice gives -1, and the box then keeps its present entry until the
        // cell's text is put right.
        const int at = choice ? box->findData(int(*choice)) : -1;
        if (at >= 0 && at != box->currentIndex()) {
            // Unblocked, setCurrentIndex would fire currentIndexChanged and commit the value back
            // to the cell it was just read from.
            const QSignalBlocker quiet(box);
            box->setCurrentIndex(at);
        }
    }
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override
    {
        // Writes the text alone; the itemChanged this causes lets GridScripts_ItemChanged update
        // the stored choice.
        model->setData(index, static_cast<QComboBox*>(editor)->currentText(), Qt::EditRole);
    }
};

} // namespace

TRPREVIEW::TRPREVIEW(const QList<ReleaseUpdate::PlannedCopy>& copies,
                     const QList<DatabaseScripts::PlannedScript>& scripts, QWidget* parent)
    : QDialog(parent), m_copies(copies)
{
    // Filtered before fill(), since a row number of GridScripts is also the index into m_scripts.
    // A script left out here gets no row and no entry in choices().
    for (const DatabaseScripts::PlannedScript& s : scripts)
        if (runsOnDatabase(s))
            m_scripts.append(s);
    createControls();
    placeControls();
    fill();
    connect(CContinue, &QPushButton::clicked, this, &TRPREVIEW::CContinue_Click);
    connect(CCancel, &QPushButton::clicked, this, &TRPREVIEW::CCancel_Click);
}

void TRPREVIEW::createControls()
{
    setObjectName(QStringLiteral("TRPREVIEW"));
    setWindowTitle(QStringLiteral("Patch Release Preview"));
    QFont font(QStringLiteral("Verdana"));
    font.setPointSizeF(8.25);
    setFont(font);

    Label1 = named(new QLabel(QStringLiteral("Files the release copies"), this), "Label1");
    GridFiles = grid("GridFiles", {QStringLiteral("File"), QStringLiteral("Installed file")}, this);
    Label2 = named(new QLabel(QStringLiteral("Scripts, in the order they run"), this), "Label2");
    GridScripts = grid("GridScripts",
                       {QStringLiteral("Script"), QStringLiteral("History"), QStringLiteral("Choice")}, this);
    // The view does not take ownership of a delegate, so the grid is made its parent and deletes
    // it.
    GridScripts->setItemDelegateForColumn(kChoiceColumn, new ChoiceDelegate(GridScripts));
    Label3 = named(new QLabel(this), "Label3");
    CContinue = named(new QPushButton(QStringLiteral("&Continue"), this), "CContinue");
    CCancel = named(new QPushButton(QStringLiteral("Cancel"), this), "CCancel");
    // Enter never runs a release: only a click on "&Continue" goes on.
    CContinue->setAutoDefault(false);
    CCancel->setAutoDefault(false);
}

void TRPREVIEW::placeControls()
{
    setFixedSize(Form::TwipsSize(9390, 7260).size);
    Form::place(Label1, {120, 120, 9135, 255});
    Form::place(GridFiles, {120, 420, 9135, 2400});
    Form::place(Label2, {120, 2940, 9135, 255});
    Form::place(GridScripts, {120, 3240, 9135, 3300});
    // The buttons keep the left margin on the right too.
    Form::place(Label3, {120, 6720, 6270, 375});
    // Cancel ends at 7935 + 1335 = 9270, which leaves 120 of the 9390 width; the gap between the
    // buttons is 7935 - 7830 = 105.
    Form::place(CContinue, {6495, 6720, 1335, 495});
    Form::place(CCancel, {7935, 6720, 1335, 495});
    // The last column of each grid has no width here because it stretches over what is left.
    GridFiles->setColumnWidth(0, Form::twips(6600));
    GridScripts->setColumnWidth(0, Form::twips(2880));
    GridScripts->setColumnWidth(1, Form::twips(4020));
}

void TRPREVIEW::fill()
{
    GridFiles->setRowCount(int(m_copies.size()));
    for (int row = 0; row < m_copies.size(); ++row) {
        const ReleaseUpdate::PlannedCopy& c = m_copies[row];
        GridFiles->setItem(row, 0, cell(c.name, c.source));
        GridFiles->setItem(row, 1, cell(ReleaseUpdate::copyStateText(c.state)));
    }
    // The placeholder row exists in the grid alone: m_copies stays empty, so the summary still
    // counts 0 files.
    if (m_copies.isEmpty()) {
        GridFiles->setRowCount(1);
        GridFiles->setItem(0, 0, cell(QStringLiteral("(no files to copy)")));
    }

    GridScripts->setRowCount(int(m_scripts.size()));
    for (int row = 0; row < m_scripts.size(); ++row) {
        const DatabaseScripts::PlannedScript& s = m_scripts[row];
        GridScripts->setItem(row, 0, cell(QFileInfo(s.path).fileName(), s.path));
        const QString history = PatchHistory::describe(s.state);
        // The tip adds the release when the history has one: a state "X" of release 5 reads "X
        // (release 5)".
        GridScripts->setItem(
            row, 1,
            cell(history, s.state.release.isEmpty()
                              ? history
                              : history + QStringLiteral(" (release ") + s.state.release + u')'));
        auto* choice = new QTableWidgetItem(DatabaseScripts::choiceText(s.choice));
        choice->setData(kChoiceRole, int(s.choice));
        choice->setFlags(choice->flags() | Qt::ItemIsEditable);
        GridScripts->setItem(row, kChoiceColumn, choice);
        // The item must already be in the grid, as the view finds the cell to edit through it.
        GridScripts->openPersistentEditor(choice);
    }
    // Connected after the rows are filled, so filling them calls no handler; the first count is
    // made by the direct call below.
    connect(GridScripts, &QTableWidget::itemChanged, this, &TRPREVIEW::GridScripts_ItemChanged);
    GridScripts_Change();
}

// Null when the row does not exist or its cell holds no combo box.
QComboBox* TRPREVIEW::choiceBox(int row) const
{
    return qobject_cast<QComboBox*>(GridScripts->cellWidget(row, kChoiceColumn));
}

// Reads the stored choice, not the cell's text, which may be a typed word not yet checked. Should
// a path occur twice, the later row's choice stands.
QHash<QString, DatabaseScripts::Choice> TRPREVIEW::choices() const
{
    QHash<QString, Choice> out;
    for (int row = 0; row < m_scripts.size(); ++row)
        if (const QTableWidgetItem* item = GridScripts->item(row, kChoiceColumn))
            out.insert(m_scripts[row].path, Choice(item->data(kChoiceRole).toInt()));
    return out;
}

void TRPREVIEW::GridScripts_ItemChanged(QTableWidgetItem* item)
{
    // Both setters below raise itemChanged again; the flag makes those nested calls return at once
    // instead of recursing.
    if (item->column() != kChoiceColumn || m_settingChoice)
        return;
    // A text that names no choice (typed through assistive technology) puts the last one back.
    const Choice choice = choiceNamed(item->text()).value_or(Choice(item->data(kChoiceRole).toInt()));
    m_settingChoice = true;
    item->setData(kChoiceRole, int(choice));
    item->setText(DatabaseScripts::choiceText(choice));
    m_settingChoice = false;
    GridScripts_Change();
}

void TRPREVIEW::GridScripts_Change()
{
    int run = 0;
    int skip = 0;
    int record = 0;
    // Whatever is neither Run nor Skip counts as a script to record.
    for (Choice c : choices())
        (c == Choice::Run ? run : c == Choice::Skip ? skip : record)++;
    int changed = 0;
    // The comparison adds 0 or 1: three copies, one of them Same, give 2 files to write.
    for (const ReleaseUpdate::PlannedCopy& c : m_copies)
        changed += c.state != ReleaseUpdate::PlannedCopy::State::Same;
    Label3->setText(QStringLiteral("%1 file(s) to write; %2 script(s) to run, %3 to skip, %4 to record")
                        .arg(changed)
                        .arg(run)
                        .arg(skip)
                        .arg(record));
}

void TRPREVIEW::CContinue_Click()
{
    accept();
}

void TRPREVIEW::CCancel_Click()
{
    reject();
}
