#include "download/trrcopy.h"

#include "download/cgunzipfiles.h"
#include "download/ftpfields.h"
#include "download/ftpsettings.h"
#include "platform/apperror.h"
#include "platform/fileops.h"
#include "platform/ftpclient.h"
#include "shell/appvalues.h"
#include "shell/prompt.h"
#include "shell/trerr.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

template <typename T> T* named(T* widget, const char* name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// Keeps the window busy for one scope, however it is left.
class BusyScope
{
public:
    explicit BusyScope(std::function<void(bool)> set) : m_set(std::move(set)) { m_set(true); }
    ~BusyScope() { m_set(false); }

private:
    std::function<void(bool)> m_set;
};

} // namespace

TRRCOPY::TRRCOPY(QWidget* parent)
    : QDialog(parent), Frame1(named(new QFrame, "Frame1")), fields(new FtpFields), TxtField(fields->TxtField),
      CCONNECT(named(new QPushButton(QStringLiteral("&Connect")), "CCONNECT")),
      EzFtp(std::make_unique<FtpClient>()), ExeFrame(named(new QFrame, "ExeFrame")),
      RemotefileList(named(new QListWidget, "RemotefileList")),
      CDOWN(named(new QPushButton(QStringLiteral("&Download")), "CDOWN")),
      List1(named(new QListWidget, "List1")), ProgressBar1(named(new QProgressBar, "ProgressBar1")),
      Command1(named(new QPushButton(QStringLiteral("&Exit")), "Command1"))
{
    setObjectName(QStringLiteral("TRRCOPY"));
    setWindowTitle(QStringLiteral("Remote Download Patch Release Update"));
    for (QPushButton* b : {CCONNECT, CDOWN, Command1})
        b->setAutoDefault(false);

    fields->setObjectName(QStringLiteral("fields"));
    fields->setFrameShape(QFrame::NoFrame);
    Frame1->setFrameShape(QFrame::StyledPanel);
    auto* top = new QHBoxLayout(Frame1);
    top->addWidget(fields, 1);
    top->addWidget(CCONNECT, 0, Qt::AlignBottom);

    RemotefileList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ProgressBar1->setRange(0, 1000);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ExeFrame->setFrameShape(QFrame::StyledPanel);
    auto* left = new QVBoxLayout;
    left->addWidget(RemotefileList, 1);
    left->addWidget(CDOWN);
    auto* right = new QVBoxLayout;
    right->addWidget(List1, 1);
    right->addWidget(ProgressBar1);
    auto* exe = new QHBoxLayout(ExeFrame);
    exe->addLayout(left, 2);
    exe->addLayout(right, 3);
    ExeFrame->setEnabled(false);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(Command1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Frame1);
    layout->addWidget(ExeFrame, 1);
    layout->addLayout(bottom);
    resize(640, 480);

    connect(CCONNECT, &QPushButton::clicked, this, &TRRCOPY::CCONNECT_Click);
    connect(CDOWN, &QPushButton::clicked, this, &TRRCOPY::CDOWN_Click);
    connect(Command1, &QPushButton::clicked, this, &TRRCOPY::Command1_Click);
    EzFtp->setProgressCallback([this](qint64 received, qint64 total) { showProgress(received, total); });
    Form_Load();
}

TRRCOPY::~TRRCOPY() = default;

void TRRCOPY::Form_Load()
{
    m_downloadFolder = FileOps::resolve(app().appFolder, QStringLiteral("PatchRelease"));
    ReadIniSettings();
}

void TRRCOPY::ReadIniSettings()
{
    fields->fill(readFtpSettings());
}

bool TRRCOPY::ConnectFTP(const QString& UHost, const QString& UName, const QString& UPass,
                         const QString& URemoteFolder)
{
    BusyScope busy([this](bool on) { setBusy(on); });
    try {
        EzFtp->disconnect();
        EzFtp->setRemoteAddress(UHost);
        EzFtp->setUserName(UName);
        EzFtp->setPassword(UPass);
        EzFtp->connect();
        EzFtp->setRemoteDirectory(QStringLiteral("/") + URemoteFolder);
        RemotefileList->clear();
        EzFtp->list(QStringLiteral("*.zip"),
                    [this](const QString& name, uint32_t attributes) { EzFtp_DirItem(name, attributes); });
        return true;
    } catch (const AppError&) {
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
    if (ConnectFTP(TxtField[2]->text(), TxtField[4]->text(), TxtField[5]->text(), TxtField[3]->text())) {
        ExeFrame->setEnabled(true);
        return;
    }
    ExeFrame->setEnabled(false);
    Prompt::message(this, QStringLiteral("Fail Connection !!"), QStringLiteral("Message"),
                    Prompt::Icon::Critical);
}

void TRRCOPY::CDOWN_Click()
{
    if (m_busy)
        return;
    if (!QFileInfo(m_downloadFolder).isDir()) {
        try {
            FileOps::makePath(m_downloadFolder);
        } catch (const AppError& e) {
            reportError(this, e, QStringLiteral("TRRCOPY"), QStringLiteral("CDOWN_Click"));
            return;
        }
    }
    if (RemotefileList->count() == 0)
        return;
    if (Prompt::question(this, QStringLiteral("Start Download ")) == Prompt::No)
        return;
    DownloadFiles();
}

void TRRCOPY::DownloadFiles()
{
    BusyScope busy([this](bool on) { setBusy(on); });
    m_count = 0;
    List1->clear();
    // The selection as it stood when the run began.
    QStringList names;
    for (int i = 0; i < RemotefileList->count(); ++i) {
        if (RemotefileList->item(i)->isSelected())
            names << RemotefileList->item(i)->text();
    }
    for (const QString& name : names) {
        // The name comes from the server and becomes part of a local path.
        if (!FtpClient::isPlainFileName(name)) {
            log(QStringLiteral("Download failed [%1]: not a plain file name").arg(name));
            continue;
        }
        const QString localFile = FileOps::resolve(m_downloadFolder, name);
        log(QStringLiteral("Downloading File [%1]...").arg(name));
        try {
            EzFtp->setRemoteFile(name);
            EzFtp->setLocalFile(localFile);
            m_downloading = true;
            resetProgress(0);
            EzFtp->download();
            m_downloading = false;
            resetProgress(1000);
        } catch (const AppError& e) {
            m_downloading = false;
            log(QStringLiteral("Download failed [%1]: %2").arg(name, e.message()));
            continue;
        }

        log(QStringLiteral("Unziping File [%1]...").arg(name));
        const QString failure = Zip_UnzipFile(localFile, m_downloadFolder + u'/');
        if (!failure.isEmpty()) {
            // Kept for a look at what arrived; not counted as downloaded.
            log(QStringLiteral("Unzip failed [%1] (%2)").arg(name, failure));
            continue;
        }

        log(QStringLiteral("Removing File [%1]...").arg(name));
        QFile archive(localFile);
        if (FileOps::isReadOnly(localFile))
            log(QStringLiteral("Remove failed [%1]: the file is read-only").arg(name));
        else if (!archive.remove())
            log(QStringLiteral("Remove failed [%1]: %2").arg(name, archive.errorString()));
        ++m_count;
    }
    log(QString::number(m_count) + QStringLiteral(" File(s) downloaded"));
}

QString TRRCOPY::Zip_UnzipFile(const QString& zipFile, const QString& extractDir)
{
    try {
        CGUnzipFiles unzip;
        const int32_t status = unzip.Unzip(zipFile, extractDir);
        return status == 0 ? QString() : QStringLiteral("status %1").arg(status);
    } catch (const AppError& e) {
        reportError(this, e, QStringLiteral("TRRCOPY"), QStringLiteral("Zip_UnzipFile"));
        return QStringLiteral("error %1").arg(e.number());
    }
}

void TRRCOPY::Command1_Click()
{
    close();
}

void TRRCOPY::log(const QString& line)
{
    List1->addItem(line);
    List1->scrollToBottom();
    List1->repaint();
}

void TRRCOPY::setBusy(bool on)
{
    if (!on)
        resetProgress(0);
    m_busy = on;
    for (QPushButton* b : {CCONNECT, CDOWN, Command1})
        b->setEnabled(!on);
    m_sinceEvents.start();
}

void TRRCOPY::resetProgress(int value)
{
    ProgressBar1->setRange(0, 1000);
    ProgressBar1->setValue(value);
}

void TRRCOPY::showProgress(qint64 received, qint64 total)
{
    // The client calls back many times a second; a few updates suffice.
    if (m_sinceEvents.isValid() && m_sinceEvents.elapsed() < 30)
        return;
    m_sinceEvents.restart();
    if (m_downloading) {
        if (total > 0) {
            ProgressBar1->setRange(0, 1000);
            ProgressBar1->setValue(int(qMin<qint64>(1000, received * 1000 / total)));
        } else if (received > 0) {
            ProgressBar1->setRange(0, 0); // size unknown: a busy bar
        }
    }
    QCoreApplication::processEvents();
}

void TRRCOPY::closeEvent(QCloseEvent* event)
{
    if (m_busy) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void TRRCOPY::reject()
{
    if (m_busy)
        return;
    QDialog::reject();
}
