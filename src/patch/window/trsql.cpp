/*
 * Runs a patch from one window, either on a server (release folder, database and scripts) or on a
 * terminal (files from a server path); the frame left visible tells which. A successful connect or
 * folder check enables Start, and CExecute_Click then checks the folder again, locks the window
 * with setRunning and hands the job to WindowThread::run. The job talks back through Steps, which
 * carries each call that touches a control over to the window's thread. m_connected holds the
 * login of the last connect, and m_running blocks closing until the job succeeds or the window is
 * unlocked.
 */
#include "patch/window/trsql.h"

#include "core/common/appvalues.h"
#include "core/db/connectionstring.h"
#include "core/db/scriptrunner.h"
#include "core/db/sharedconnection.h"
#include "core/release/checktexts.h"
#include "core/release/patchfiles.h"
#include "core/release/releasecheck.h"
#include "patch/releaseupdate.h"
#include "patch/terminalupdate.h"
#include "patch/window/trpreview.h"
#include "platform/apperror.h"
#include "platform/fileops.h"
#include "platform/settingsstore.h"
#include "platform/updatelock.h"
#include "shell/window/drivelist.h"
#include "shell/window/filelist.h"
#include "shell/window/folderlist.h"
#include "shell/window/form.h"
#include "shell/window/prompt.h"
#include "shell/window/trdir.h"
#include "shell/window/trerr.h"
#include "shell/window/windowthread.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

namespace {

const QString kWindow = QStringLiteral("TRSQL");

using Form::named;

QPushButton* button(const char* name, const QString& caption, QWidget* parent)
{
    auto* b = named(new QPushButton(caption, parent), name);
    // No button answers Enter on its own: "&Start" must never run by accident.
    b->setAutoDefault(false);
    return b;
}

// A store that cannot be read gives empty fields; the operator types them again,
// told why by the error window (a damaged key, an unreadable file).
QString settingOrEmpty(QWidget* window, const QString& key, bool password = false)
{
    try {
        return password ? SettingsStore::readPassword(key) : SettingsStore::read(key);
    } catch (const AppError& e) {
        // Reported per key, and loading goes on: one unreadable value costs its own field, not the
        // others.
        reportError(window, e, QStringLiteral("TRSQL"), QStringLiteral("Form_Load"));
        return {};
    }
}

void setTextColour(QLabel* label, const QColor& colour)
{
    // The label's palette can be read but not changed in place, so a copy is altered and set back;
    // its other colours stay as they were.
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, colour);
    label->setPalette(p);
}

} // namespace

// What the release and terminal jobs report, shown in this window. The jobs run on a thread of
// their own (Start) or on the window's (a routine called alone): each call is made on the window's.
class TRSQL::Steps : public ReleaseUpdate::Steps
{
public:
    // The plain pointer stays valid because the window owns this object and so outlives it.
    explicit Steps(TRSQL* window) : w(window) {}

    void progress(const QString& line) override
    {
        WindowThread::call([&] { w->appendProgress(line); });
    }
    void tick() override
    {
        // Off the window's thread the window paints on its own.
        if (WindowThread::onWindowThread())
            QCoreApplication::processEvents();
    }
    // The login of the last connect, so the scripts and the imports (and their history) reach one database.
    ScriptLogin scriptLogin() override
    {
        // The fields serve when no connect has succeeded, as for a routine called alone. The
        // fallback is built from the controls even when m_connected is set, so the whole
        // expression belongs on the window's thread.
        return WindowThread::call([&] {
            return w->m_connected.value_or(ScriptLogin{w->CLogin->text(), w->CPassword->text(),
                                                       w->CServer->text(), w->ConnTable->text()});
        });
    }
    // The imports run on the connection of the last connect; "&Start" is enabled only after one.
    DbConnection* importConnection() override { return sharedConnection(); }
    bool beginImport(const QString& path) override
    {
        return WindowThread::call([&] {
            // Refused only when the import's own folder holds no import or script file; the hidden lists
            // show it.
            const QString folder = QFileInfo(path).absolutePath();
            // File1 normally follows through Dir1_Change; when setPath returns false, it is given
            // the folder directly.
            if (!w->Dir1->setPath(folder))
                w->File1->setPath(folder);
            // The decision rests on the folder itself, not on what the hidden lists show.
            // Returning false tells the job that this import was refused.
            if (!ReleaseUpdate::holdsImportFiles(folder)) {
                Prompt::message(w, QStringLiteral("No Script Import."), QStringLiteral("Message"),
                                Prompt::Icon::Critical);
                return false;
            }
            w->LblBar->setText(QStringLiteral("Import %1...").arg(path));
            // Paints at once, without waiting for the event loop, which may not run again until
            // the import is over.
            w->LblBar->repaint();
            return true;
        });
    }
    void importTick(const QString& statement) override
    {
        WindowThread::call([&] {
            w->LblBar->setText(statement);
            w->LblBar->repaint();
        });
        // When the import runs on the window's own thread, this lets pending events through
        // between statements.
        tick();
    }
    void endImport(const QString&, const StatementImport::Outcome& outcome) override
    {
        // There are three endings: success clears the label, a failure with a known statement
        // shows it, and a failure without one leaves the last text standing.
        WindowThread::call([&] {
            if (outcome.ok()) {
                w->LblBar->clear();
                w->LblBar->repaint();
            } else if (!outcome.failedStatement.isEmpty()) {
                // The label keeps the statement that failed.
                w->LblBar->setText(outcome.failedStatement);
            }
        });
    }
    void error(const QString& routine, const AppError& error) override
    {
        WindowThread::call([&] { reportError(w, error, kWindow, routine); });
    }
    // The job asks once the release has passed its checks: the connection of the last Connect
    // must still be the one the fields name.
    bool connect() override
    {
        // Opens nothing: it compares the fields with the login of the last connect and, if they
        // differ, shows a message and returns false.
        return WindowThread::call([&] { return w->checkConnectionFields(); });
    }
    void refused(const QString& message) override
    {
        WindowThread::call(
            [&] { Prompt::message(w, message, QStringLiteral("Message"), Prompt::Icon::Critical); });
    }
    bool ask(Question question, const QString& text) override
    {
        return WindowThread::call([&] {
            // Confirm has its own prompt; the other questions use a box whose default is No, so a
            // stray Enter does not agree. Anything but Yes counts as no in both.
            if (question == Question::Confirm)
                return Prompt::question(w, text) == Prompt::Yes;
            return Prompt::message(w, text, QStringLiteral("Question"), Prompt::Icon::Question,
                                   Prompt::Buttons::YesNoDefaultNo) == Prompt::Yes;
        });
    }
    std::optional<QHash<QString, DatabaseScripts::Choice>>
    preview(const ReleasePlan::Plan& plan, const QList<DatabaseScripts::PlannedScript>& scripts) override
    {
        // The return type is spelled out because the lambda returns both nullopt and a hash, from
        // which it could not be deduced.
        return WindowThread::call([&]() -> std::optional<QHash<QString, DatabaseScripts::Choice>> {
            TRPREVIEW preview(plan.copies(), scripts, w);
            // nullopt means the operator cancelled; an empty hash means the plan was accepted as
            // it stood. The caller must keep the two apart.
            if (Prompt::execModal(&preview) != QDialog::Accepted)
                return std::nullopt;
            // Only the choices the operator changed: the others follow the history as the run finds it,
            // so a script another machine applied in the meantime is still passed over.
            QHash<QString, DatabaseScripts::Choice> changed;
            const QHash<QString, DatabaseScripts::Choice> chosen = preview.choices();
            // With three database scripts planned Run, Skip, Run and the second set to Run, the
            // hash holds that one path. The contains test is needed because the preview leaves
            // some scripts out, and value() would give those a default choice that could pass for
            // a change.
            for (const DatabaseScripts::PlannedScript& s : scripts)
                if (chosen.contains(s.path) && chosen.value(s.path) != s.choice)
                    changed.insert(s.path, chosen.value(s.path));
            return changed;
        });
    }

private:
    TRSQL* w;
};

// Steps merely stores the window's pointer, so it can be made before the controls exist. The
// signals are connected before Form_Load, so that the folder it sets on Dir1 also reaches File1.
TRSQL::TRSQL(QWidget* parent) : QDialog(parent), m_steps(std::make_unique<Steps>(this))
{
    createControls();
    placeControls();
    connectControls();
    Form_Load();
}

// Defined here, where Steps is a complete type, as the unique_ptr has to delete it.
TRSQL::~TRSQL() = default;

void TRSQL::connectControls()
{
    connect(CCONNECT, &QPushButton::clicked, this, &TRSQL::CCONNECT_Click);
    connect(Command1, &QPushButton::clicked, this, &TRSQL::Command1_Click);
    connect(Command2, &QPushButton::clicked, this, &TRSQL::Command2_Click);
    connect(Command3, &QPushButton::clicked, this, &TRSQL::Command3_Click);
    connect(CExecute, &QPushButton::clicked, this, &TRSQL::CExecute_Click);
    connect(CExit, &QPushButton::clicked, this, &TRSQL::CExit_Click);
    connect(Dir1, &FolderList::pathChanged, this, &TRSQL::Dir1_Change);
    connect(Drive1, &DriveList::driveChanged, this, &TRSQL::Drive1_Change);
}

void TRSQL::createControls()
{
    setObjectName(kWindow);
    setWindowTitle(QStringLiteral("TILO Patch Update"));
    QFont font(QStringLiteral("Verdana"));
    font.setPointSizeF(8.25);
    setFont(font);

    FrmServ = named(new QGroupBox(this), "FrmServ");
    Label7 = named(new QLabel(QStringLiteral("TILO Patch Release Folder"), FrmServ), "Label7");
    cFolder = named(new QLineEdit(FrmServ), "cFolder");
    Command1 = button("Command1", QStringLiteral("..."), FrmServ);
    Label1 = named(new QLabel(QStringLiteral("SQL Server Name"), FrmServ), "Label1");
    CServer = named(new QLineEdit(FrmServ), "CServer");
    Label5 = named(new QLabel(QStringLiteral("Database File Name"), FrmServ), "Label5");
    ConnTable = named(new QLineEdit(FrmServ), "ConnTable");
    Label2 = named(new QLabel(QStringLiteral("Login ID"), FrmServ), "Label2");
    CLogin = named(new QLineEdit(FrmServ), "CLogin");
    Label3 = named(new QLabel(QStringLiteral("Password"), FrmServ), "Label3");
    CPassword = named(new QLineEdit(FrmServ), "CPassword");
    Form::maskPassword(CPassword);
    CCONNECT = button("CCONNECT", QStringLiteral("&Connect"), FrmServ);

    FrmTerm = named(new QGroupBox(this), "FrmTerm");
    Label8 = named(new QLabel(QStringLiteral("TILO Server Path"), FrmTerm), "Label8");
    cServ = named(new QLineEdit(FrmTerm), "cServ");
    Command2 = button("Command2", QStringLiteral("..."), FrmTerm);
    Command3 = button("Command3", QStringLiteral("&Connect"), FrmTerm);

    List1 = named(new QListWidget(this), "List1");
    Label4 = named(new QLabel(this), "Label4");
    QFont status(QStringLiteral("Tahoma"));
    status.setPointSizeF(15.75);
    status.setBold(true);
    Label4->setFont(status);
    CExecute = button("CExecute", QStringLiteral("&Start"), this);
    // Stays off until a connect succeeds in server mode or a server path is found to be a folder
    // in terminal mode.
    CExecute->setEnabled(false);
    CExit = button("CExit", QStringLiteral("E&xit"), this);

    Frame3 = named(new QGroupBox(QStringLiteral("Frame3"), this), "Frame3");
    ListFile = named(new QListWidget(Frame3), "ListFile");
    // The controls in the hidden frames are still written to: they hold the script list, the
    // import folder and the statement being run.
    Listfile2 = named(new FileList(Frame3), "Listfile2");
    Listfile2->hide();
    Frame3->hide();

    Frame1 = named(new QGroupBox(QStringLiteral("Frame1"), this), "Frame1");
    Drive1 = named(new DriveList(Frame1), "Drive1");
    Dir1 = named(new FolderList(Frame1), "Dir1");
    File1 = named(new FileList(Frame1), "File1");
    File1->setPattern(QStringLiteral("*.ts;*.sql"));
    LblBar = named(new QLabel(Frame1), "LblBar");
    Frame1->setEnabled(false);
    Frame1->hide();
}

void TRSQL::placeControls()
{
    setFixedSize(Form::TwipsSize(9390, 7260).size);

    // The places of controls inside a frame count from that frame's corner, not from the window's.
    Form::place(FrmServ, {120, 120, 9135, 2175});
    Form::place(Label7, {120, 240, 3135, 255});
    Form::place(cFolder, {3360, 240, 5295, 330});
    Form::place(Command1, {8640, 240, 375, 375});
    Form::place(Label1, {120, 600, 2895, 255});
    Form::place(CServer, {3360, 600, 3495, 330});
    Form::place(Label5, {120, 960, 2535, 255});
    Form::place(ConnTable, {3360, 960, 3495, 330});
    Form::place(Label2, {120, 1320, 2175, 255});
    Form::place(CLogin, {3360, 1320, 3495, 330});
    Form::place(Label3, {120, 1680, 2415, 255});
    Form::place(CPassword, {3360, 1680, 3495, 330});
    Form::place(CCONNECT, {7320, 1560, 1695, 495});

    // A passing place: it would lie over List1, which spans 2280 to 6600, and Form_Load moves the
    // frame to where FrmServ is.
    Form::place(FrmTerm, {120, 2520, 9135, 2415});
    Form::place(Label8, {120, 240, 1935, 255});
    Form::place(cServ, {1800, 240, 6855, 330});
    Form::place(Command2, {8640, 240, 375, 375});
    Form::place(Command3, {7320, 840, 1695, 495});

    Form::place(List1, {120, 2280, 9135, 4320});
    Form::place(Label4, {120, 6720, 3495, 375});
    Form::place(CExecute, {6600, 6720, 1335, 495});
    Form::place(CExit, {8040, 6720, 1335, 495});

    // The hidden frames are never shown; their places only keep them apart.
    Form::place(Frame3, {0, 0, 3000, 1995});
    Form::place(ListFile, {60, 240, 2880, 1605});
    Form::place(Frame1, {0, 0, 3000, 1995});
    Form::place(Drive1, {60, 240, 2880, 315});
    Form::place(Dir1, {60, 600, 1395, 1200});
    Form::place(File1, {1500, 600, 1440, 1200});
    Form::place(LblBar, {60, 1800, 2880, 195});
}

// isHidden answers by the show() or hide() of Form_Load even before the window is on the screen,
// when isVisible would still be false for both frames.
bool TRSQL::serverMode() const
{
    return !FrmServ->isHidden();
}

void TRSQL::Form_Load()
{
    // Exactly "S" selects the server side; any other run mode, an empty one included, gives the
    // terminal side.
    if (app().runMode == QStringLiteral("S")) {
        FrmServ->show();
        FrmTerm->hide();
        Dir1->setPath(app().appFolder);
        CServer->setText(settingOrEmpty(this, QStringLiteral("cserver")));
        ConnTable->setText(settingOrEmpty(this, QStringLiteral("ConnTable")));
        CLogin->setText(settingOrEmpty(this, QStringLiteral("clogin")));
        CPassword->setText(settingOrEmpty(this, QStringLiteral("cpassword"), true));
        // Each call puts its second control right after its first, so the chain has to be built
        // from front to back.
        setTabOrder(ConnTable, CCONNECT);
        setTabOrder(CCONNECT, CServer);
        setTabOrder(CServer, CLogin);
        setTabOrder(CLogin, CPassword);
        setTabOrder(CPassword, List1);
        setTabOrder(List1, cFolder);
        setTabOrder(cFolder, Command1);
        setTabOrder(Command1, CExit);
        setTabOrder(CExit, CExecute);
        ConnTable->setFocus();
    } else {
        FrmServ->hide();
        FrmTerm->show();
        cServ->setText(settingOrEmpty(this, QStringLiteral("cserverpath")));
        setWindowTitle(QStringLiteral("Update Terminal System File"));
        setTabOrder(List1, CExit);
        setTabOrder(CExit, CExecute);
        setTabOrder(CExecute, Command2);
        setTabOrder(Command2, cServ);
        setTabOrder(cServ, Command3);
        List1->setFocus();
    }
    // Both frames share one place, as one of them is hidden in either mode.
    FrmTerm->setGeometry(FrmServ->geometry());
}

void TRSQL::Form_Unload()
{
    const QString batch = ScriptRunner::batchFilePath();
    // A missing batch file leaves nothing to do, and a read-only one is left alone. A delete that
    // fails is reported but does not keep the window from closing.
    if (!QFileInfo::exists(batch) || FileOps::isReadOnly(batch))
        return;
    if (!QFile::remove(batch))
        reportError(
            this, AppError(AppError::FileWrite, QStringLiteral("Cannot delete the batch file %1").arg(batch)),
            kWindow, QStringLiteral("Form_Unload"));
}

void TRSQL::done(int result)
{
    // accept() and reject() both end here, so this one test keeps the window open during a run.
    // Code that finishes a run must therefore clear m_running before it calls accept().
    if (m_running)
        return;
    // The flag limits the clean-up to one pass, however often the dialog is ended.
    if (!m_unloaded) {
        m_unloaded = true;
        Form_Unload();
    }
    QDialog::done(result);
}

void TRSQL::closeEvent(QCloseEvent* event)
{
    // The event is refused here because the base class would pass it to reject(), which done()
    // ignores while a job runs.
    if (m_running) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void TRSQL::setRunning(bool on)
{
    // Must be read before the button is disabled below, or a failed run would restore it as
    // disabled.
    if (on)
        m_startWasEnabled = CExecute->isEnabled();
    m_running = on;
    // The frames hold both "..." buttons, both "&Connect" buttons and the fields
    // the sequence reads, so nothing changes under a running sequence.
    FrmServ->setEnabled(!on);
    FrmTerm->setEnabled(!on);
    CExit->setEnabled(!on);
    // Restores the earlier state instead of simply enabling: a Start that was off before the run
    // is off after it.
    CExecute->setEnabled(on ? false : m_startWasEnabled);
}

void TRSQL::appendProgress(const QString& line)
{
    List1->addItem(line);
    List1->scrollToBottom();
    // Copies and imports run on this thread: let the list paint between steps.
    // Every control that could start or end a sequence is disabled meanwhile.
    QCoreApplication::processEvents();
}

// Label, hidden import frame and Start change together, so Start can be pressed only when the
// label says the connect succeeded, as far as this method sets them.
void TRSQL::setConnected(bool connected)
{
    Label4->setText(connected ? QStringLiteral("Connected") : QStringLiteral("Fail to Connect"));
    setTextColour(Label4, connected ? QColor(0, 0, 255) : QColor(255, 0, 0));
    Frame1->setEnabled(connected);
    CExecute->setEnabled(connected);
}

void TRSQL::CCONNECT_Click()
{
    // Only an empty field is refused: blanks may be part of a value.
    for (const QLineEdit* field : {cFolder, CServer, ConnTable, CPassword, CLogin}) {
        // The first empty field stops the check with a message. The release folder is among the
        // fields, though the connect itself does not use it.
        if (field->text().isEmpty()) {
            Prompt::message(this, QStringLiteral("Invalid Completed Entry !!!"), QStringLiteral("Message"),
                            Prompt::Icon::Critical);
            return;
        }
    }
    OpenDSN();
}

void TRSQL::OpenDSN()
{
    try {
        // Dropped before the attempt, so a connect that fails leaves no earlier login behind for
        // the scripts to use.
        m_connected.reset();
        openSharedConnection(ConnectionString::databaseString(CPassword->text(), CLogin->text(),
                                                              ConnTable->text(), CServer->text()));
        // Reached only if opening threw nothing. Mind the order: databaseString takes password,
        // login, database and server, while ScriptLogin takes login, password, server and
        // database.
        m_connected = ScriptLogin{CLogin->text(), CPassword->text(), CServer->text(), ConnTable->text()};
        setConnected(true);
        // Saved after the connection is open, so values that could not connect do not replace the
        // stored ones.
        SettingsStore::write(QStringLiteral("cServer"), CServer->text());
        SettingsStore::write(QStringLiteral("ConnTable"), ConnTable->text());
        SettingsStore::write(QStringLiteral("cLogin"), CLogin->text());
        SettingsStore::writePassword(QStringLiteral("cPassword"), CPassword->text());
    } catch (const AppError&) {
        Prompt::message(this, QStringLiteral("Error connection !!!"), QStringLiteral("Message"),
                        Prompt::Icon::Critical);
        setConnected(false);
    }
}

void TRSQL::listScripts(const QString& releaseFolder)
{
    // The script list always holds exactly the scripts of this release: none
    // when it has no "ScriptUpdate" folder or an empty one.
    m_scripts = ReleaseUpdate::releaseScripts(releaseFolder);
    Listfile2->setPath(PatchFiles::scriptFolder(releaseFolder));
    ListFile->clear();
    // A visible copy for the list control; RunReleaseScripts works from m_scripts.
    ListFile->addItems(m_scripts);
}

void TRSQL::Command1_Click()
{
    TRDIR lookup(this);
    Prompt::execModal(&lookup);
    // The lookup leaves its result in the application values and its dialog result is not looked
    // at: an empty folder means the field and the script list stay as they are.
    const QString chosen = app().chosenFolder;
    if (chosen.isEmpty())
        return;
    cFolder->setText(chosen);
    listScripts(chosen);
}

void TRSQL::Command2_Click()
{
    TRDIR lookup(this);
    Prompt::execModal(&lookup);
    const QString chosen = app().chosenFolder;
    if (chosen.isEmpty())
        return;
    cServ->setText(chosen);
    // The choice itself settles whether Start is enabled, so after a valid pick the operator need
    // not press Connect.
    if (QFileInfo(chosen).isDir()) {
        CExecute->setEnabled(true);
    } else {
        Prompt::message(this, QStringLiteral("Invalid Server Path !!!"), QStringLiteral("Message"),
                        Prompt::Icon::Critical);
        CExecute->setEnabled(false);
    }
}

void TRSQL::Command3_Click()
{
    // Cleared first, so a path that is no folder leaves the label empty instead of keeping an
    // earlier "Connected".
    Label4->clear();
    // No connection is opened on the terminal side: "Connected" means that the path names an
    // existing folder.
    if (QFileInfo(cServ->text()).isDir()) {
        Label4->setText(QStringLiteral("Connected"));
        CExecute->setEnabled(true);
    } else {
        CExecute->setEnabled(false);
    }
}

void TRSQL::CExecute_Click()
{
    if (m_running)
        return;
    const bool server = serverMode();
    // A folder that is not there would "complete" with nothing applied.
    if (server && !QFileInfo(cFolder->text()).isDir()) {
        Prompt::message(this, QStringLiteral("Patch Release Folder not found !!!\n%1").arg(cFolder->text()),
                        QStringLiteral("Message"), Prompt::Icon::Critical);
        return;
    }
    // The folder may have gone, or the field may have been retyped, since Start was enabled. Start
    // is switched off here until the path passes again; on the server side it stays on, as there
    // it depends on the database.
    if (!server && !QFileInfo(cServ->text()).isDir()) {
        Prompt::message(this, QStringLiteral("Invalid Server Path !!!"), QStringLiteral("Message"),
                        Prompt::Icon::Critical);
        CExecute->setEnabled(false);
        return;
    }

    // Locked before anything is listed or copied, because events are handled during the run and
    // could otherwise start a second one or change the fields.
    setRunning(true);
    if (server) {
        // A folder typed after the lookup gets its own scripts, never another release's.
        listScripts(cFolder->text());
        List1->clear();
        ReleaseUpdate update(cFolder->text(), app().appFolder, *m_steps);
        bool done = false;
        // The job and its result live on this stack, and done is read right after, so both must
        // last until the job has ended.
        WindowThread::run([&] { done = update.apply(); });
        if (done)
            showCompletion(update.result());
    } else {
        UpdateTerminalFiles();
    }
    // Success clears m_running itself before closing the window, so a flag still set here means
    // that the run stopped early or was refused.
    if (m_running)
        setRunning(false); // a step failed: the window stays open and usable
}

void TRSQL::showCompletion(const ReleaseUpdate::Result& result)
{
    // Failed imports have had their error window and count among the failures.
    Prompt::message(this, ReleaseUpdate::completionMessage(result.scripts), QStringLiteral("Message"),
                    Prompt::Icon::Exclamation);
    // Cleared first, since done() ignores accept() while a run is marked as going on.
    m_running = false;
    accept();
}

bool TRSQL::connectionFieldsChanged() const
{
    // "&Start" is enabled only by a successful connect, so without one there is nothing to compare.
    if (!m_connected)
        return false;
    // Compared character by character, case and blanks included: "SRV1" retyped as "srv1" counts
    // as changed and asks for a new connect.
    return m_connected->instance != CServer->text() || m_connected->database != ConnTable->text() ||
           m_connected->login != CLogin->text() || m_connected->password != CPassword->text();
}

bool TRSQL::checkConnectionFields()
{
    if (!connectionFieldsChanged())
        return true;
    Prompt::message(this,
                    QStringLiteral("Connect again: the connection fields changed since the last Connect."),
                    QStringLiteral("Message"), Prompt::Icon::Critical);
    return false;
}

// Goes through done(), which deletes the batch file on the way out.
void TRSQL::CExit_Click()
{
    reject();
}

void TRSQL::Dir1_Change()
{
    // Last link of the chain: a new drive sets the folder, and a new folder sets the file list.
    File1->setPath(Dir1->path());
}

void TRSQL::Drive1_Change()
{
    Dir1->setPath(Drive1->currentFolder());
}

// Runs the copy alone, on the calling thread and without locking the window; the caller gets the
// job's own result.
bool TRSQL::CopyReleaseFiles()
{
    List1->clear();
    return ReleaseUpdate(cFolder->text(), app().appFolder, *m_steps).copyReleaseFiles();
}

void TRSQL::RunReleaseScripts()
{
    // Takes the scripts of the last listScripts call, so that has to come first; the folder field
    // alone does not choose them.
    ReleaseUpdate update(cFolder->text(), app().appFolder, *m_steps);
    if (update.runReleaseScripts(m_scripts))
        showCompletion(update.result());
}

// Gives no result back: a refusal, an error and the progress all come through Steps.
void TRSQL::EzInsertFile(const QString& path)
{
    ReleaseUpdate(cFolder->text(), app().appFolder, *m_steps).importFile(path);
}

void TRSQL::UpdateTerminalFiles()
{
    List1->clear();
    TerminalUpdate update(cServ->text(), app().appFolder, *m_steps);
    bool copied = false;
    WindowThread::run([&] { copied = update.updateTerminalFiles(); });
    // Returns with m_running still set, which is how CExecute_Click knows that it must unlock the
    // window.
    if (!copied)
        return;
    Prompt::message(this, QStringLiteral("Update Completed."), QStringLiteral("Message"),
                    Prompt::Icon::Exclamation);
    // The path is stored after the files are copied, so a failed update does not store one. If
    // storing fails, the window stays open even though the completion message has been shown.
    if (!update.storeServerPath())
        return;
    m_running = false;
    accept();
}
