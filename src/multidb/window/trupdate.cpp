#include "multidb/window/trupdate.h"
#include "core/common/jobreport.h"

#include "core/common/appvalues.h"
#include "core/db/connectionstring.h"
#include "core/db/patchhistory.h"
#include "core/db/scriptrunner.h"
#include "core/db/sharedconnection.h"
#include "core/db/statementimport.h"
#include "multidb/scriptpass.h"
#include "multidb/window/trgrid.h"
#include "platform/apperror.h"
#include "platform/fileops.h"
#include "platform/settingsstore.h"
#include "shell/window/drivelist.h"
#include "shell/window/filelist.h"
#include "shell/window/folderlist.h"
#include "shell/window/form.h"
#include "shell/window/prompt.h"
#include "shell/window/trerr.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

namespace {

const QString kWindow = QStringLiteral("TRUPDATE");

using Form::named;
using Form::place;

QFont tahoma(qreal points, bool bold)
{
    QFont font(QStringLiteral("Tahoma"));
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

TRUPDATE* g_instance = nullptr;

} // namespace

TRUPDATE::TRUPDATE(QWidget* parent) : QDialog(parent)
{
    g_instance = this;
    createControls();
    placeControls();
    connectControls();
    Form_Load();
}

TRUPDATE::~TRUPDATE()
{
    // DataConn, if still open, closes with its release.
    if (g_instance == this)
        g_instance = nullptr;
}

TRUPDATE* TRUPDATE::instance()
{
    return g_instance;
}

void TRUPDATE::createControls()
{
    setObjectName(kWindow);
    setWindowTitle(QStringLiteral("Script Update"));
    setFont(tahoma(9.75, true));
    const QFont regular = tahoma(9.75, false);

    Frame1 = named(new QGroupBox(QStringLiteral("SQL Server "), this), "Frame1");
    const char* captions[3] = {"ServerName", "Login", "Password"};
    for (int i = 0; i < 3; ++i) {
        Label1[i] = named(new QLabel(QLatin1String(captions[i]), Frame1), "Label1");
        Label1[i]->setProperty("Index", i);
    }
    CServer = named(new QLineEdit(Frame1), "CServer");
    CLogin = named(new QLineEdit(Frame1), "CLogin");
    CPassword = named(new QLineEdit(Frame1), "CPassword");
    Form::maskPassword(CPassword);
    for (QLineEdit* field : {CServer, CLogin, CPassword})
        field->setFont(regular);
    CCONNECT = named(new QPushButton(QStringLiteral("&Connect"), Frame1), "CCONNECT");

    List1 = named(new QListWidget(this), "List1");
    List1->setFont(tahoma(12, false));

    Frame2 = named(new QGroupBox(this), "Frame2");
    Label2 = named(new QLabel(QStringLiteral("Script File Location"), Frame2), "Label2");
    Drive1 = named(new DriveList(Frame2), "Drive1");
    Dir1 = named(new FolderList(Frame2), "Dir1");
    Dir1->setFont(regular);
    File1 = named(new FileList(Frame2), "File1");
    File1->setFont(regular);
    File1->setPattern(QStringLiteral("*.sql;*.ts"));
    File1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    CRUN = named(new QPushButton(QStringLiteral("Run Script"), Frame2), "CRUN");
    Command1 = named(new QPushButton(QStringLiteral("&Exit"), Frame2), "Command1");

    Frame3 = named(new QGroupBox(QStringLiteral("Frame3"), this), "Frame3");
    Frame3->hide();
    ListDataFile = named(new QListWidget(Frame3), "ListDataFile");

    ListLog = named(new QListWidget(this), "ListLog");
    ListLog->setFont(regular);
    ListLog->hide();
    // One line an item: the list then lays out only what it shows, however long the run.
    ListLog->setUniformItemSizes(true);

    // No default and no cancel button: Enter and Escape do nothing by themselves.
    for (QPushButton* button : {CCONNECT, CRUN, Command1}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }

    // The lists start on the process's current drive and folder.
    const QString here = QDir::currentPath();
    Drive1->setDrive(here);
    Dir1->setPath(here);
    File1->setPath(Dir1->path());
}

void TRUPDATE::placeControls()
{
    setFixedSize(Form::TwipsSize(11130, 9285).size);

    place(Frame1, {120, 120, 4455, 2415});
    place(Label1[0], {240, 360, 1335, 255});
    place(Label1[1], {240, 720, 1335, 255});
    place(Label1[2], {240, 1080, 1335, 255});
    place(CServer, {1800, 360, 2535, 360});
    place(CLogin, {1800, 720, 2535, 360});
    place(CPassword, {1800, 1080, 2535, 360});
    place(CCONNECT, {3120, 1680, 1215, 495});
    place(List1, {120, 2640, 4455, 6330});
    place(Frame2, {4680, 120, 6375, 9015});
    place(Label2, {120, 240, 2055, 255});
    place(Drive1, {120, 480, 6135, 360});
    place(Dir1, {120, 960, 6135, 2520});
    place(File1, {120, 3600, 4575, 5130});
    place(CRUN, {4800, 7320, 1455, 615});
    place(Command1, {4800, 8040, 1455, 615});
    place(Frame3, {240, 4680, 4815, 4215});
    place(ListDataFile, {240, 960, 1455, 2460});
    place(ListLog, {4560, 120, 1095, 540});

    // Focus order 0 upward; frames and labels take no focus.
    QWidget* order[] = {CServer, CLogin, CPassword, List1,        CCONNECT, Dir1,
                        File1,   Drive1, CRUN,      ListDataFile, ListLog,  Command1};
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);
    CServer->setFocus();
}

void TRUPDATE::connectControls()
{
    connect(CCONNECT, &QPushButton::clicked, this, &TRUPDATE::CCONNECT_Click);
    connect(CRUN, &QPushButton::clicked, this, &TRUPDATE::CRUN_Click);
    connect(Command1, &QPushButton::clicked, this, &TRUPDATE::Command1_Click);
    connect(Drive1, &DriveList::driveChanged, this, &TRUPDATE::Drive1_Change);
    connect(Dir1, &FolderList::pathChanged, this, &TRUPDATE::Dir1_Change);
}

void TRUPDATE::Form_Load()
{
    // The log lies exactly over Frame2, hidden until a run.
    ListLog->setGeometry(Frame2->geometry());
    ListLog->raise();

    try {
        CServer->setText(SettingsStore::read(QStringLiteral("cserver")));
        CLogin->setText(SettingsStore::read(QStringLiteral("clogin")));
        CPassword->setText(SettingsStore::readPassword(QStringLiteral("cpassword")));
    } catch (const AppError& error) {
        reportError(this, error, kWindow, QStringLiteral("Form_Load"));
    }
}

void TRUPDATE::CCONNECT_Click()
{
    if (OpenDSN(CServer->text())) {
        ListDatabases();
        CRUN->setEnabled(true);
    } else {
        Prompt::message(this, QStringLiteral("Connection Fail !!!"), QStringLiteral("Message"),
                        Prompt::Icon::Critical);
        CRUN->setEnabled(false);
    }
}

bool TRUPDATE::OpenDSN(const QString& cStrName)
{
    try {
        openSharedConnection(ConnectionString::loginString(CPassword->text(), CLogin->text(), cStrName));
        SettingsStore::write(QStringLiteral("cServer"), CServer->text());
        SettingsStore::write(QStringLiteral("cLogin"), CLogin->text());
        SettingsStore::writePassword(QStringLiteral("cPassword"), CPassword->text());
        return true;
    } catch (const AppError&) {
        // The Connect handler says so; the stored settings stay those of the last good login.
        CRUN->setEnabled(false);
        return false;
    }
}

void TRUPDATE::ListDatabases()
{
    try {
        DbRecordset rs;
        rs.open(ScriptPass::userDatabasesQuery(), *sharedConnection());
        List1->clear();
        for (; !rs.eof(); rs.moveNext()) {
            auto* item = new QListWidgetItem(rs.fieldValue(QStringLiteral("name")), List1);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(Qt::Unchecked);
        }
        rs.close();
    } catch (const AppError& error) {
        reportError(this, error, kWindow, QStringLiteral("ListDatabases"));
    }
}

bool TRUPDATE::OpenData(const QString& cStrName)
{
    try {
        openConnection(DataConn, ConnectionString::databaseString(CPassword->text(), CLogin->text(), cStrName,
                                                                  CServer->text()));
        return true;
    } catch (const AppError&) {
        // The run logs the database it could not open.
        return false;
    }
}

void TRUPDATE::closeDataConn()
{
    // Taken out first, so a close that fails is not tried a second time.
    if (std::unique_ptr<Connection> conn = std::move(DataConn))
        conn->close();
}

void TRUPDATE::Drive1_Change()
{
    const QString folder = Drive1->currentFolder();
    if (!Dir1->setPath(folder)) {
        reportError(
            this,
            AppError(AppError::FileOpen, QStringLiteral("The folder cannot be read: ") + folder, kWindow),
            kWindow, QStringLiteral("Drive1_Change"));
        // Back to the drive of the folder still shown.
        const QSignalBlocker block(Drive1);
        Drive1->setDrive(Dir1->path());
    }
}

void TRUPDATE::Dir1_Change()
{
    File1->setPath(Dir1->path());
}

void TRUPDATE::Command1_Click()
{
    close();
}

void TRUPDATE::reject()
{
    // The close box is refused while a run lasts.
    if (m_running)
        return;
    QDialog::reject();
}

void TRUPDATE::keyPressEvent(QKeyEvent* event)
{
    // The window has no cancel button, so Escape does not close it.
    if (event->key() == Qt::Key_Escape) {
        event->ignore();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TRUPDATE::CRUN_Click()
{
    if (m_running)
        return;
    m_databases.clear();
    for (int i = 0; i < List1->count(); ++i) {
        QListWidgetItem* item = List1->item(i);
        if (item->checkState() == Qt::Checked)
            m_databases.append(item->text());
    }
    ListDataFile->clear();
    ListDataFile->addItems(m_databases);
    if (m_databases.isEmpty()) {
        Prompt::message(this, QStringLiteral("No Database Selected !!!"), QStringLiteral("Message"),
                        Prompt::Icon::Critical);
        return;
    }
    if (File1->selectedItems().isEmpty()) {
        Prompt::message(this, QStringLiteral("No Script Files Selected !!!"), QStringLiteral("Message"),
                        Prompt::Icon::Critical);
        return;
    }
    RunScripts();
}

// The steps of a pass, taken on this window.
class TrupdateSteps : public ScriptPass::Steps
{
public:
    explicit TrupdateSteps(TRUPDATE* window) : w(window) {}

    bool openData(const QString& database) override { return w->OpenData(database); }
    DbConnection* data() override { return w->DataConn.get(); }
    void closeData() override { w->closeDataConn(); }
    QStringList selectedScripts() override { return w->File1->selectedFileNames(); }
    QString scriptFolder() override { return w->Dir1->path(); }
    int runSql(const QString& database, const QString& path, const QString& readPath,
               const ScriptTransaction& transaction) override
    {
        // The login fields as they stand now.
        ScriptRunner::RunOptions options;
        options.runPath = readPath;
        options.waiting = [] { QCoreApplication::processEvents(); };
        options.transaction = transaction;
        return RunBatchCommand(w->CLogin->text(), w->CPassword->text(), w->CServer->text(), database, path,
                               options);
    }
    StatementImport::Outcome importFile(const QString& path, const QString& readPath,
                                        const ScriptTransaction& transaction) override
    {
        return w->EzInsertFile(path, readPath, transaction);
    }
    void progress(const QString& line) override
    {
        w->ListLog->addItem(line);
        w->ListLog->scrollToBottom();
        w->ListLog->repaint();
    }

private:
    TRUPDATE* w;
};

void TRUPDATE::RunScripts()
{
    // The grid's scripts are the selection as it stands now; the folder cannot change while
    // the grid or a run is shown.
    const QString folder = Dir1->path();
    ScriptPass::Grid grid(m_databases, File1->selectedFileNames());
    ScriptPass::Options options;
    options.keepHistory = PatchHistory::keepHistorySetting();
    options.scriptTransaction = ScriptTransaction::setting();
    options.release = ScriptPass::releaseName(folder);
    grid.historyKept = options.keepHistory;
    if (options.keepHistory) {
        TrupdateSteps steps(this);
        // One login per database: a wait cursor while the histories are read.
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        try {
            ScriptPass::preview(grid, steps, folder);
            QGuiApplication::restoreOverrideCursor();
        } catch (const AppError& error) {
            QGuiApplication::restoreOverrideCursor();
            try {
                closeDataConn();
            } catch (const AppError&) {
                // The failure that ended the look is the one reported.
            }
            reportError(this, error, kWindow, Routine::RunScripts);
            return;
        }
    }
    {
        TRGRID preview(grid, TRGRID::Mode::Preview, this);
        if (Prompt::execModal(&preview) != TRGRID::Continued)
            return;
        grid = preview.grid();
        options.choices = ScriptPass::choicesOf(grid);
    }

    QStringList databases = m_databases;
    while (runPass(databases, options, grid)) {
        TRGRID results(grid, TRGRID::Mode::Results, this);
        if (Prompt::execModal(&results) != TRGRID::RunFailedAgain)
            break;
        // Only the failed cells: those databases, each with only its failed scripts.
        options.only = ScriptPass::failedCells(grid);
        options.choices.clear(); // a failed script reads as new: it runs
        databases = ScriptPass::failedDatabases(grid);
    }
}

bool TRUPDATE::runPass(const QStringList& databases, const ScriptPass::Options& options,
                       ScriptPass::Grid& grid)
{
    if (Prompt::question(this, QStringLiteral("Start Execute Script ?")) != Prompt::Yes)
        return false;

    m_running = true;
    // The log covers Frame2; disabled, its controls cannot be reached by keyboard either.
    Frame2->setEnabled(false);
    ListLog->clear();
    ListLog->show();
    ListLog->raise();

    TrupdateSteps steps(this);
    ScriptPass::Pass pass;
    bool finished = true;
    try {
        ScriptPass::run(databases, steps, pass, options);
        ScriptPass::record(grid, pass);
        Prompt::message(this, ScriptPass::completionMessage(pass.tally), QStringLiteral("Message"),
                        Prompt::Icon::Exclamation);
    } catch (const AppError& error) {
        ScriptPass::record(grid, pass);
        try {
            closeDataConn();
        } catch (const AppError&) {
            // The failure that ended the run is the one reported.
        }
        reportJobFailure(this, error, kWindow, Routine::RunScripts);
        finished = false;
    }

    ListLog->hide();
    // One line an item: the list then lays out only what it shows, however long the run.
    ListLog->setUniformItemSizes(true);
    Frame2->setEnabled(true);
    m_running = false;
    return finished;
}

StatementImport::Outcome TRUPDATE::EzInsertFile(const QString& path, const QString& readPath,
                                                const ScriptTransaction& transaction)
{
    // No captions: the log line written before the import is its only trace. A long
    // import keeps the window repainting; the run's own controls are covered and disabled.
    const StatementImport::Outcome outcome = StatementImport::run(
        readPath.isEmpty() ? path : readPath, DataConn.get(),
        [](const QString&) { QCoreApplication::processEvents(); }, path, transaction);
    if (outcome.error)
        reportError(this, *outcome.error, kWindow, Routine::EzInsertFile);
    return outcome;
}
