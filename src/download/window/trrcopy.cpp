/*
 * Runs a connection or a download on a worker thread while the window stays usable. A button
 * handler copies what the work needs out of the widgets, and startJob starts the thread with that
 * work and a follow-up. The worker reaches the widgets through queued signals, and through the
 * asker when it must wait for the operator. Its last message brings jobEnded to the window's
 * thread, which joins the worker, lowers the busy state and runs the follow-up. m_busy keeps a
 * second job from starting meanwhile.
 */
#include "download/window/trrcopy.h"

#include "core/common/appvalues.h"
#include "download/ftpsettings.h"
#include "download/window/ftpfields.h"
#include "download/window/promptasker.h"
#include "platform/apperror.h"
#include "platform/ftpclient.h"
#include "shell/window/form.h"
#include "shell/window/prompt.h"
#include "shell/window/trerr.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <exception>
#include <functional>
#include <memory>

using Form::named;

TRRCOPY::TRRCOPY(QWidget* parent) : QDialog(parent)
{
    createControls();
    placeControls();
    connect(CCONNECT, &QPushButton::clicked, this, &TRRCOPY::CCONNECT_Click);
    connect(CDOWN, &QPushButton::clicked, this, &TRRCOPY::CDOWN_Click);
    connect(Command1, &QPushButton::clicked, this, &TRRCOPY::Command1_Click);
    // What the job's thread reports arrives in the order it was sent.
    connect(this, &TRRCOPY::jobLine, this, &TRRCOPY::addLogLine, Qt::QueuedConnection);
    connect(this, &TRRCOPY::jobProgress, this, &TRRCOPY::showProgress, Qt::QueuedConnection);
    connect(this, &TRRCOPY::jobDirItem, this, &TRRCOPY::EzFtp_DirItem, Qt::QueuedConnection);
    // Clearing takes the same queue as the names, so it runs before the first name of the new
    // listing is added.
    connect(this, &TRRCOPY::jobListCleared, RemotefileList, &QListWidget::clear, Qt::QueuedConnection);
    Form_Load();
}

TRRCOPY::~TRRCOPY()
{
    // Closed by its owner while a job runs: the job stops, any question it
    // waits for goes unanswered, and nothing it sends arrives any more.
    if (m_worker.joinable()) {
        // Both calls must come before the join: a question needs this thread to show it, and this
        // thread is about to block.
        m_job->requestStop();
        m_asker->cancel();
        m_worker.join();
    }
}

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
    // Must exist before the job, which is constructed on a reference to it.
    EzFtp = std::make_unique<FtpClient>();

    ExeFrame = named(new QFrame(this), "ExeFrame");
    ExeFrame->setFrameShape(QFrame::StyledPanel);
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
    // Keeps Enter in a text field from pressing one of the buttons.
    for (QPushButton* b : {CCONNECT, CDOWN, Command1})
        b->setAutoDefault(false);

    m_asker = std::make_unique<PromptAsker>(this);
    // The job calls this object from the worker thread, so the reporting methods send signals or
    // use the asker instead of touching widgets.
    ReleaseDownload::Report* report = this;
    m_job = std::make_unique<ReleaseDownload>(*EzFtp, report);
}

// May be called on the worker: the box shows on the window's thread and the caller blocks until it
// is answered or cancelled.
ExtractAsker::Answer TRRCOPY::askReplace(const QString& name)
{
    return m_asker->askReplace(name);
}

QString TRRCOPY::askPassword()
{
    return m_asker->askPassword();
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

void TRRCOPY::ReadIniSettings()
{
    const FtpSettings settings = readFtpSettings();
    // Fields and time limits are set before a password error is reported, so the other settings
    // are in place either way.
    fields->fill(settings);
    m_job->setTimeLimits(settings);
    if (settings.passwordError)
        ::reportError(this, *settings.passwordError, QStringLiteral("TRRCOPY"),
                      QStringLiteral("ReadIniSettings"));
}

// Runs on the worker. m_connectFailure needs no lock, as connectEnded reads it only after the
// thread has been joined.
bool TRRCOPY::ConnectFTP(const QString& UHost, const QString& UName, const QString& UPass,
                         const QString& URemoteFolder)
{
    try {
        m_job->connect(UHost, UName, UPass, URemoteFolder);
        // Sent only once connected, so a failed attempt leaves the earlier names in the list.
        emit jobListCleared();
        m_job->list([this](const QString& name, uint32_t attributes) { emit jobDirItem(name, attributes); });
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
    // Widgets may be read on the window's thread only, so the worker gets copies of the texts.
    const QString host = TxtField[2]->text();
    const QString user = TxtField[4]->text();
    const QString password = TxtField[5]->text();
    const QString folder = TxtField[3]->text();
    // Written by the worker and read by the follow-up after the join. It stays false if the work
    // ends in an exception, which then counts as a failed connection.
    auto connected = std::make_shared<bool>(false);
    startJob([this, connected, host, user, password,
              folder] { *connected = ConnectFTP(host, user, password, folder); },
             [this, connected] { connectEnded(*connected); });
}

void TRRCOPY::connectEnded(bool connected)
{
    if (connected) {
        ExeFrame->setEnabled(true);
        return;
    }
    // A failed attempt also locks the list left from an earlier connection.
    ExeFrame->setEnabled(false);
    // Stopped because the window closes: no box in the way.
    if (!m_closeWhenDone)
        Prompt::message(this, QStringLiteral("Fail Connection !!"), QStringLiteral("Message"),
                        Prompt::Icon::Critical);
    // The box keeps its fixed words; the list says why.
    List1->clear();
    addLogLine(QStringLiteral("Fail Connection !!"));
    if (!m_connectFailure.isEmpty())
        addLogLine(m_connectFailure);
}

void TRRCOPY::CDOWN_Click()
{
    if (m_busy)
        return;
    // Done on the window's thread before any job starts, so an error can be reported directly. The
    // folder can exist even when the question below is answered No.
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
    DownloadFiles();
}

void TRRCOPY::DownloadFiles()
{
    m_count = 0;
    List1->clear();
    // The selection as it stood when the run began.
    QStringList names;
    for (int i = 0; i < RemotefileList->count(); ++i) {
        if (RemotefileList->item(i)->isSelected())
            names << RemotefileList->item(i)->text();
    }
    // Filled by the worker and read after the join. If the run throws, 0 and the empty text
    // remain, and no refusal is shown.
    auto count = std::make_shared<int>(0);
    auto refusal = std::make_shared<QString>();
    // A long run can be stopped: Exit stays usable and asks first.
    m_downloading = true;
    // m_downloading is already set here, so Exit and closing treat the job as a download from its
    // first moment.
    startJob(
        [this, names, count, refusal] {
            const DownloadResult result = m_job->run(names);
            *count = result.count;
            *refusal = result.refusal;
        },
        [this, count, refusal] {
            // Lowered before a box can appear, so that an Exit handled meanwhile does not ask to
            // stop a run that is over.
            m_downloading = false;
            m_count = *count;
            // The job holds the update lock; another update had it.
            if (!refusal->isEmpty())
                Prompt::message(this, *refusal, QStringLiteral("Message"), Prompt::Icon::Critical);
        });
}

DownloadStep TRRCOPY::Zip_UnzipFile(const QString& zipFile, const QString& extractDir)
{
    return m_job->Zip_UnzipFile(zipFile, extractDir);
}

// For the window's thread, with no job running: assigning to a std::thread that is still joinable
// ends the program.
void TRRCOPY::startJob(std::function<void()> work, std::function<void()> done)
{
    // A stop requested during the previous job would otherwise still count against this one.
    m_job->clearStop();
    // Set before the thread starts; from then on only the worker uses it. It matches the bar,
    // which stands at 0 between jobs.
    m_progressShown = 0;
    setBusy(true);
    m_worker = std::thread([this, work = std::move(work), done = std::move(done)] {
        // An exception that left the thread's function would end the whole program.
        try {
            work();
        } catch (const std::exception& e) {
            // Out of memory and the like: said in the log, and the window is usable again.
            progress(QStringLiteral("Stopped: ") + QString::fromLocal8Bit(e.what()));
        }
        // The last thing the job's thread sends: after every line and step of progress.
        QMetaObject::invokeMethod(
            this, [this, done] { jobEnded(done); }, Qt::QueuedConnection);
    });
}

void TRRCOPY::jobEnded(const std::function<void()>& done)
{
    // Waits briefly at most, since the worker sends this call as its last act.
    m_worker.join();
    setBusy(false);
    done();
    // Comes after the busy state is lowered, or closeEvent would refuse again. The follow-up has
    // run by then, so its results are in place.
    if (m_closeWhenDone) {
        m_closeWhenDone = false;
        close();
    }
}

// During a download Exit only offers to stop, and the window stays open. During a connection it
// falls through to close(), whose handler requests the stop and has the window close afterwards.
void TRRCOPY::Command1_Click()
{
    if (m_downloading) {
        askToStop();
        return;
    }
    close();
}

// The run goes on behind the question and may end before the answer. A late Yes then does no harm
// to the next job, as startJob clears it.
void TRRCOPY::askToStop()
{
    if (m_job->stopRequested())
        return;
    if (Prompt::question(this, QStringLiteral("Stop the download ?")) == Prompt::Yes)
        m_job->requestStop();
}

// A connection is stopped without asking. For a download, No leaves both the run and the window
// alone. The closing itself is left to jobEnded.
void TRRCOPY::closeWhenStopped()
{
    if (m_downloading)
        askToStop();
    else
        m_job->requestStop();
    // The answer may have come after the run ended on its own.
    if (m_busy && m_job->stopRequested())
        m_closeWhenDone = true;
}

// Usually called on the worker; the queued signal carries the line to addLogLine on the window's
// thread.
void TRRCOPY::progress(const QString& line)
{
    emit jobLine(line);
}

void TRRCOPY::addLogLine(const QString& line)
{
    List1->addItem(line);
    List1->scrollToBottom();
}

void TRRCOPY::error(const QString& routine, const AppError& error)
{
    // Shown on the window's thread; the run goes on once the operator closed it.
    m_asker->showAndWait(
        [this, error, routine] { ::reportError(this, error, QStringLiteral("TRRCOPY"), routine); });
}

void TRRCOPY::transferProgress(const QString& name, qint64 received, qint64 total)
{
    if (name.isEmpty())
        return; // connecting or listing
    // Tested first so that an empty file, 0 of 0 bytes, shows a full bar. Otherwise the count is
    // in thousandths: 300 of 1200 bytes give 250.
    if (received == total && total >= 0)
        showProgress(1000);
    else if (total > 0)
        showProgress(int(qMin<qint64>(1000, received * 1000 / total)));
    else if (received > 0)
        showProgress(-1); // size unknown: a busy bar
    else
        showProgress(0);
}

void TRRCOPY::extractProgress(const QString&, qint64 written, qint64 total)
{
    // Writing 512 of 2048 bytes gives 250. Without a positive total the bar stays at 0, which also
    // avoids a division by zero.
    showProgress(total > 0 ? int(qMin<qint64>(1000, written * 1000 / total)) : 0);
}

// Works in two steps. On the worker it only sends the value; the signal then calls it again on the
// window's thread, where the bar is set. A value below 0 asks for the busy bar.
void TRRCOPY::showProgress(int thousandths)
{
    if (QThread::currentThread() != thread()) {
        // The client calls back many times a second: only changes travel.
        if (thousandths == m_progressShown)
            return;
        // Remembers the last value sent. While a count rises from 0 to 1000, at most 1001 signals
        // travel, however many callbacks come.
        m_progressShown = thousandths;
        emit jobProgress(thousandths);
        return;
    }
    if (thousandths < 0)
        ProgressBar1->setRange(0, 0);
    else
        resetProgress(thousandths);
}

void TRRCOPY::setBusy(bool on)
{
    if (!on)
        resetProgress(0);
    // Belongs to the window's thread: it is raised before the worker starts and lowered after the
    // join, so it needs no lock.
    m_busy = on;
    // Exit stays usable: it stops the job (a download run asks first).
    for (QPushButton* b : {CCONNECT, CDOWN})
        b->setEnabled(!on);
}

void TRRCOPY::resetProgress(int value)
{
    // The busy bar leaves the range at 0 to 0, so it is restored before a value is set.
    ProgressBar1->setRange(0, 1000);
    ProgressBar1->setValue(value);
}

void TRRCOPY::closeEvent(QCloseEvent* event)
{
    if (m_busy) {
        // The worker still uses this window, so the close is refused now; jobEnded repeats it once
        // the thread has been joined.
        event->ignore();
        closeWhenStopped();
        return;
    }
    QDialog::closeEvent(event);
}

// Escape arrives here directly and must not hide the window over a running job, so it takes the
// same path as closing.
void TRRCOPY::reject()
{
    if (m_busy) {
        closeWhenStopped();
        return;
    }
    QDialog::reject();
}
