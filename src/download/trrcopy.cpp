/*
 * Connects, lists and downloads on the window's own thread, and keeps the window responsive by
 * handling events from inside the transfer callback. A button handler raises the busy state for
 * the length of its work, the job calls back through the Report methods, and those update the log
 * and the bar. Clicks, closing and Escape can therefore arrive while a handler is still on the
 * stack, and m_busy and m_downloading decide what they may do. Closing is refused until the work
 * has returned.
 */
#include "download/trrcopy.h"

#include "download/ftpfields.h"
#include "download/ftpsettings.h"
#include "download/promptasker.h"
#include "platform/apperror.h"
#include "platform/ftpclient.h"
#include "platform/updatelock.h"
#include "shell/appvalues.h"
#include "shell/form.h"
#include "shell/prompt.h"
#include "shell/trerr.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QVBoxLayout>

#include <functional>

using Form::named;

namespace {

// Keeps the window busy for one scope, however it is left.
class BusyScope
{
public:
    explicit BusyScope(std::function<void(bool)> set) : m_set(std::move(set)) { m_set(true); }
    // Runs on a return and on an exception alike. What the callback captures must outlive the
    // scope, and the callback must not throw, as a destructor is noexcept by default.
    ~BusyScope() { m_set(false); }

private:
    std::function<void(bool)> m_set;
};

} // namespace

// The order is fixed: placeControls lays out what createControls made, and Form_Load needs both
// the fields and the job.
TRRCOPY::TRRCOPY(QWidget* parent) : QDialog(parent)
{
    createControls();
    placeControls();
    connect(CCONNECT, &QPushButton::clicked, this, &TRRCOPY::CCONNECT_Click);
    connect(CDOWN, &QPushButton::clicked, this, &TRRCOPY::CDOWN_Click);
    connect(Command1, &QPushButton::clicked, this, &TRRCOPY::Command1_Click);
    Form_Load();
}

// Defined here because unique_ptr needs the complete types to delete its objects, and the header
// only declares FtpClient and PromptAsker.
TRRCOPY::~TRRCOPY() = default;

void TRRCOPY::createControls()
{
    named(this, "TRRCOPY");
    setWindowTitle(QStringLiteral("Remote Download Patch Release Update"));

    Frame1 = named(new QFrame(this), "Frame1");
    Frame1->setFrameShape(QFrame::StyledPanel);
    fields = named(new FtpFields(Frame1), "fields");
    fields->setFrameShape(QFrame::NoFrame);
    TxtField = fields->TxtField;
    CCONNECT = named(new QPushButton(QStringLiteral("&Connect"), Frame1), "CCONNECT");
    // Must exist before the job, which is constructed on a reference to it further down.
    EzFtp = std::make_unique<FtpClient>();

    ExeFrame = named(new QFrame(this), "ExeFrame");
    ExeFrame->setFrameShape(QFrame::StyledPanel);
    // The remote list and Download stay out of reach until a connection has succeeded.
    ExeFrame->setEnabled(false);
    RemotefileList = named(new QListWidget(ExeFrame), "RemotefileList");
    RemotefileList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    CDOWN = named(new QPushButton(QStringLiteral("&Download"), ExeFrame), "CDOWN");
    List1 = named(new QListWidget(ExeFrame), "List1");
    ProgressBar1 = named(new QProgressBar(ExeFrame), "ProgressBar1");
    ProgressBar1->setRange(0, 1000);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);

    Command1 = named(new QPushButton(QStringLiteral("&Exit"), this), "Command1");
    // Without this, Enter in one of the text fields would press a button of the dialog.
    for (QPushButton* b : {CCONNECT, CDOWN, Command1})
        b->setAutoDefault(false);

    m_asker = std::make_unique<PromptAsker>(this);
    // Report is a private base, so the conversion has to happen inside this class; make_unique
    // could not do it from outside.
    ReleaseDownload::Report* report = this;
    m_job = std::make_unique<ReleaseDownload>(*EzFtp, report);
    m_job->setAsker(m_asker.get());
}

void TRRCOPY::placeControls()
{
    auto* top = new QHBoxLayout(Frame1);
    top->addWidget(fields, 1);
    top->addWidget(CCONNECT, 0, Qt::AlignBottom);

    auto* left = new QVBoxLayout;
    left->addWidget(RemotefileList, 1);
    left->addWidget(CDOWN);
    auto* right = new QVBoxLayout;
    right->addWidget(List1, 1);
    right->addWidget(ProgressBar1);
    auto* exe = new QHBoxLayout(ExeFrame);
    exe->addLayout(left, 2);
    exe->addLayout(right, 3);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(Command1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Frame1);
    layout->addWidget(ExeFrame, 1);
    layout->addLayout(bottom);
    resize(640, 480);
}

void TRRCOPY::Form_Load()
{
    m_job->setDownloadFolder(ReleaseDownload::defaultFolder());
    ReadIniSettings();
}

// The fields and time limits are set before a password error is reported, so the other settings
// are in place even when the password could not be read.
void TRRCOPY::ReadIniSettings()
{
    const FtpSettings settings = readFtpSettings();
    fields->fill(settings);
    m_job->setTimeLimits(settings);
    if (settings.passwordError)
        ::reportError(this, *settings.passwordError, QStringLiteral("TRRCOPY"),
                      QStringLiteral("ReadIniSettings"));
}

// An AppError from connecting or from listing gives false and leaves its message in
// m_connectFailure. Other exceptions pass through, with the busy state lowered on the way.
bool TRRCOPY::ConnectFTP(const QString& UHost, const QString& UName, const QString& UPass,
                         const QString& URemoteFolder)
{
    BusyScope busy([this](bool on) { setBusy(on); });
    try {
        m_job->connect(UHost, UName, UPass, URemoteFolder);
        // Cleared only after the connection succeeded, so a failed attempt leaves the earlier
        // names in the list.
        RemotefileList->clear();
        m_job->list([this](const QString& name, uint32_t attributes) { EzFtp_DirItem(name, attributes); });
        m_connectFailure.clear();
        return true;
    } catch (const AppError& e) {
        m_connectFailure = e.message();
        return false;
    }
}

void TRRCOPY::EzFtp_DirItem(const QString& name, uint32_t)
{
    RemotefileList->addItem(name);
}

void TRRCOPY::CCONNECT_Click()
{
    if (m_busy)
        return;
    // The arguments do not follow the field numbers: host 2, user 4, password 5, then folder 3.
    if (ConnectFTP(TxtField[2]->text(), TxtField[4]->text(), TxtField[5]->text(), TxtField[3]->text())) {
        ExeFrame->setEnabled(true);
        return;
    }
    ExeFrame->setEnabled(false);
    Prompt::message(this, QStringLiteral("Fail Connection !!"), QStringLiteral("Message"),
                    Prompt::Icon::Critical);
    // The box keeps its fixed words; the list says why.
    List1->clear();
    logLine(QStringLiteral("Fail Connection !!"));
    if (!m_connectFailure.isEmpty())
        logLine(m_connectFailure);
}

void TRRCOPY::CDOWN_Click()
{
    if (m_busy)
        return;
    // The folder is made before the question is asked, so it can exist even when the answer is No.
    try {
        m_job->makeFolder();
    } catch (const AppError& e) {
        ::reportError(this, e, QStringLiteral("TRRCOPY"), QStringLiteral("CDOWN_Click"));
        return;
    }
    if (RemotefileList->count() == 0)
        return;
    if (Prompt::question(this, QStringLiteral("Start Download ")) == Prompt::No)
        return;
    // Held until this method returns, which covers the whole run in DownloadFiles.
    const UpdateLock lock(app().appFolder);
    if (!lock.held()) {
        Prompt::message(this, lock.refusal(), QStringLiteral("Message"), Prompt::Icon::Critical);
        return;
    }
    DownloadFiles();
}

void TRRCOPY::DownloadFiles()
{
    // Locals unwind in reverse order: m_downloading is restored first, then the busy state is
    // lowered and the buttons come back.
    BusyScope busy([this](bool on) { setBusy(on); });
    // A long run can be stopped: Exit stays usable and asks first.
    const QScopedValueRollback downloading(m_downloading, true);
    // Must follow the busy scope, which has just disabled all three buttons.
    Command1->setEnabled(true);
    m_count = 0;
    List1->clear();
    // The selection as it stood when the run began.
    QStringList names;
    // The names are copied out because the list stays usable during the run and its selection may
    // change meanwhile.
    for (int i = 0; i < RemotefileList->count(); ++i) {
        if (RemotefileList->item(i)->isSelected())
            names << RemotefileList->item(i)->text();
    }
    m_count = m_job->run(names).count;
}

DownloadStep TRRCOPY::Zip_UnzipFile(const QString& zipFile, const QString& extractDir)
{
    return m_job->Zip_UnzipFile(zipFile, extractDir);
}

// A click during a run gets here through the events handled in the progress callback. It can only
// ask for a stop then; the window stays open.
void TRRCOPY::Command1_Click()
{
    if (m_downloading) {
        askToStop();
        return;
    }
    close();
}

// The question is shown from within the job's own call, so the transfer stands still until it is
// answered. After a Yes, further clicks ask nothing.
void TRRCOPY::askToStop()
{
    if (m_job->stopRequested())
        return;
    if (Prompt::question(this, QStringLiteral("Stop the download ?")) == Prompt::Yes)
        m_job->requestStop();
}

void TRRCOPY::logLine(const QString& line)
{
    List1->addItem(line);
    List1->scrollToBottom();
    // Painted at once, since the job may add more lines before events are handled again.
    List1->repaint();
}

void TRRCOPY::reportError(const AppError& error, const QString& routine)
{
    ::reportError(this, error, QStringLiteral("TRRCOPY"), routine);
}

// The bar counts in thousandths: 300 of 1200 bytes give 250. An empty name leaves the bar alone
// but still lets events through.
void TRRCOPY::transferProgress(const QString& name, qint64 received, qint64 total)
{
    if (!name.isEmpty()) {
        // Tested first so that an empty file, 0 of 0 bytes, shows a full bar.
        if (received == total && total >= 0)
            resetProgress(1000);
        else if (total > 0)
            resetProgress(int(qMin<qint64>(1000, received * 1000 / total)));
        else if (received > 0)
            ProgressBar1->setRange(0, 0); // size unknown: a busy bar
        else
            resetProgress(0);
    }
    // The client calls back many times a second; a few rounds of events suffice.
    if (m_sinceEvents.isValid() && m_sinceEvents.elapsed() < 30)
        return;
    m_sinceEvents.restart();
    // Button handlers and closeEvent can run inside this call, before the transfer goes on; that
    // is why they test m_busy.
    QCoreApplication::processEvents();
}

void TRRCOPY::setBusy(bool on)
{
    if (!on)
        resetProgress(0);
    m_busy = on;
    for (QPushButton* b : {CCONNECT, CDOWN, Command1})
        b->setEnabled(!on);
    // Makes the timer valid and starts it at zero, so no events are handled in the first 30 ms of
    // a job.
    m_sinceEvents.start();
}

void TRRCOPY::resetProgress(int value)
{
    // An unknown size leaves the range at 0 to 0, where a value shows nothing, so the range is
    // restored before each value.
    ProgressBar1->setRange(0, 1000);
    ProgressBar1->setValue(value);
}

// The job's call is still on the stack while busy and uses this window, so the close is refused. A
// Yes only requests the stop; the window has to be closed again afterwards.
void TRRCOPY::closeEvent(QCloseEvent* event)
{
    if (m_busy) {
        event->ignore();
        if (m_downloading)
            askToStop();
        return;
    }
    QDialog::closeEvent(event);
}

// Escape arrives here directly, so the guard of closeEvent is repeated.
void TRRCOPY::reject()
{
    if (m_busy) {
        if (m_downloading)
            askToStop();
        return;
    }
    QDialog::reject();
}
