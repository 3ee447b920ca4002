/*
 * Shows the backups kept of the application folder and restores the selected one together with
 * those newer than it. The constructor builds the controls and fills the list through Form_Load,
 * which runs again after a restore so that the rows match the disk. CRESTORE_Click runs the
 * restore on the window's own thread, with RestoreReport keeping events flowing and holding a
 * failure until the work ends. While it runs, m_restoring blocks closing and the disabled controls
 * block everything else.
 */
#include "patch/window/trbackup.h"
#include "core/common/jobreport.h"

#include "core/common/appvalues.h"
#include "core/common/errorlog.h"
#include "patch/releasebackup.h"
#include "platform/apperror.h"
#include "shell/window/form.h"
#include "shell/window/prompt.h"
#include "shell/window/trerr.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include <optional>

using Form::named;
using Form::place;

namespace {

const QString kWindow = QStringLiteral("TRBACKUP");

// The restore's report: the window repaints on its ticks and shows its failure afterwards.
class RestoreReport : public JobReport
{
public:
    void progress(const QString&) override {}
    // This also delivers clicks and key presses in the middle of a restore, which is why
    // CRESTORE_Click disables the controls and sets m_restoring first.
    void tick() override { QApplication::processEvents(); }
    void error(const QString& routine, const AppError& error) override
    {
        // Kept, not shown, so no message box opens while the restore is still on the stack. A
        // later error would replace an earlier one.
        failure = error;
        failedRoutine = routine;
    }
    void refused(const QString& message) override
    {
        // A refusal is turned into an AppError so that the click handler has a single failure to
        // test, whether the restore failed or never began.
        failure = AppError(AppError::UpdateBusy, message);
        failedRoutine = Routine::RestoreBackup;
    }
    std::optional<AppError> failure;
    QString failedRoutine;
};

QFont tahoma()
{
    QFont font(QStringLiteral("Tahoma"));
    font.setPointSizeF(8.25);
    return font;
}

} // namespace

// The controls must exist before they are placed or connected, and Form_Load comes last because it
// fills the list and sets the state of the Restore button.
TRBACKUP::TRBACKUP(QWidget* parent) : QDialog(parent)
{
    createControls();
    placeControls();
    connect(CRESTORE, &QPushButton::clicked, this, &TRBACKUP::CRESTORE_Click);
    connect(Command1, &QPushButton::clicked, this, &TRBACKUP::Command1_Click);
    connect(ListBackup, &QTreeWidget::itemSelectionChanged, this, &TRBACKUP::ListBackup_ItemSelectionChanged);
    Form_Load();
}

void TRBACKUP::createControls()
{
    named(this, "TRBACKUP");
    setWindowTitle(QStringLiteral("Roll Back Last Update"));
    setFont(tahoma());
    Label1 = named(new QLabel(QStringLiteral("Restoring a backup puts back the files an update replaced and "
                                             "removes the files it added, for it and every newer backup. "
                                             "Database scripts are not undone: the script history shows "
                                             "which ran."),
                              this),
                   "Label1");
    Label1->setWordWrap(true);
    ListBackup = named(new QTreeWidget(this), "ListBackup");
    ListBackup->setHeaderLabels({QStringLiteral("Backup"), QStringLiteral("Made"), QStringLiteral("Replaced"),
                                 QStringLiteral("Added")});
    ListBackup->setRootIsDecorated(false);
    ListBackup->setSelectionMode(QAbstractItemView::SingleSelection);
    ListBackup->setUniformRowHeights(true);
    CRESTORE = named(new QPushButton(QStringLiteral("&Restore"), this), "CRESTORE");
    Command1 = named(new QPushButton(QStringLiteral("&Exit"), this), "Command1");
    // Push buttons in a QDialog are auto-default unless told otherwise, so without this Enter
    // could press Restore.
    for (QPushButton* button : {CRESTORE, Command1}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
}

void TRBACKUP::placeControls()
{
    setFixedSize(Form::TwipsSize(9000, 5160).size);
    // The numbers are left, top, width and height. The list ends at 120 + 8760 = 8880, as does the
    // Exit button at 7320 + 1560, leaving a margin of 120 in the width of 9000.
    place(Label1, {120, 120, 8760, 630});
    place(ListBackup, {120, 840, 8760, 3600});
    place(CRESTORE, {5640, 4620, 1560, 375});
    place(Command1, {7320, 4620, 1560, 375});
    // The date and the counts take what their texts need; the name has the rest, so every column
    // lies inside the list whatever the faces.
    QHeaderView* header = ListBackup->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < ListBackup->columnCount(); ++column)
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
}

void TRBACKUP::Form_Load()
{
    ListBackup->clear();
    QStringList damaged;
    const QList<ReleaseBackup::Entry> entries = ReleaseBackup::list(app().appFolder, &damaged);
    // A damaged backup is not listed; the error log names it, and the others are listed.
    for (const QString& why : damaged)
        ErrorLog::append(kWindow, QStringLiteral("Form_Load"), QString::number(AppError::BadInput), why);
    for (const ReleaseBackup::Entry& e : entries) {
        auto* item = new QTreeWidgetItem(
            ListBackup, {e.name, e.created.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                         QString::number(e.replaced.size()), QString::number(e.added.size())});
        // The click handler takes the name from this role, so the shown text can change without
        // affecting which backup is restored.
        item->setData(0, Qt::UserRole, e.name);
        item->setToolTip(0, e.name);
        item->setTextAlignment(2, Qt::AlignRight);
        item->setTextAlignment(3, Qt::AlignRight);
    }
    if (ListBackup->topLevelItemCount() > 0)
        ListBackup->setCurrentItem(ListBackup->topLevelItem(0));
    // Called directly because an empty list selects nothing and may send no signal. It is also
    // what enables Restore again after a restore, as CRESTORE_Click does not.
    ListBackup_ItemSelectionChanged();
}

void TRBACKUP::ListBackup_ItemSelectionChanged()
{
    CRESTORE->setEnabled(!ListBackup->selectedItems().isEmpty());
}

void TRBACKUP::CRESTORE_Click()
{
    const QList<QTreeWidgetItem*> selected = ListBackup->selectedItems();
    if (selected.isEmpty())
        return;
    const QString name = selected.first()->data(0, Qt::UserRole).toString();
    // Read from the disk at the click, since the list may be out of date by then. An empty order
    // means the backup has gone, and the list is reloaded.
    const QStringList order = ReleaseBackup::restoreOrder(app().appFolder, name);
    if (order.isEmpty()) {
        Prompt::message(this, QStringLiteral("The backup %1 is no longer there.").arg(name),
                        QStringLiteral("Message"), Prompt::Icon::Exclamation);
        Form_Load();
        return;
    }
    if (Prompt::question(this, ReleaseBackup::restoreQuestion(order)) != Prompt::Yes)
        return;
    // Thousands of files: the window repaints meanwhile, and nothing in it can be pressed or closed.
    QStringList restored;
    // Set before the restore can process events. Disabling the controls does not stop the title
    // bar's close button or Escape; closeEvent() and reject() test this flag for those.
    m_restoring = true;
    for (QWidget* control : std::initializer_list<QWidget*>{ListBackup, CRESTORE, Command1})
        control->setEnabled(false);
    // Override cursors stack, so this one needs exactly one matching restoreOverrideCursor().
    QApplication::setOverrideCursor(Qt::WaitCursor);
    RestoreReport report;
    restored = ReleaseBackup::restore(app().appFolder, name, report).restored;
    QApplication::restoreOverrideCursor();
    m_restoring = false;
    ListBackup->setEnabled(true);
    Command1->setEnabled(true);
    // Tested before the success message, which must not appear after a partial restore. The list
    // is reloaded on this path too, since the restore may have changed the backups before it
    // failed.
    if (report.failure) {
        reportJobFailure(this, *report.failure, kWindow, report.failedRoutine);
        Form_Load();
        return;
    }
    Prompt::message(this, QStringLiteral("Restore completed.\n\n%1").arg(restored.join(u'\n')),
                    QStringLiteral("Message"), Prompt::Icon::Information);
    Form_Load();
}

void TRBACKUP::Command1_Click()
{
    // accept() does not go through reject(), so the flag is not tested here; during a restore the
    // disabled button is what keeps a click away.
    accept();
}

void TRBACKUP::closeEvent(QCloseEvent* event)
{
    if (m_restoring) {
        // An ignored close event leaves the window open, so CRESTORE_Click still has its controls
        // when the restore returns.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void TRBACKUP::reject()
{
    // Escape during a restore does nothing.
    if (!m_restoring)
        QDialog::reject();
}
