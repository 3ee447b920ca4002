#pragma once

#include "download/releasedownload.h"

#include <QDialog>

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

class FtpClient;
class FtpFields;
class PromptAsker;
class QFrame;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;

// Remote Download: lists the archives of the configured FTP folder, downloads
// the chosen ones into "PatchRelease", extracts each there and removes it. The
// work is the job's (ReleaseDownload), run on a thread of its own so that the
// window keeps answering; the window shows what it reports. One job at a time:
// connect and listing, or a download run.
class TRRCOPY : public QDialog, private ReleaseDownload::Report
{
    Q_OBJECT

public:
    explicit TRRCOPY(QWidget* parent = nullptr);
    ~TRRCOPY() override;

    QFrame* Frame1 = nullptr;
    FtpFields* fields = nullptr;
    QLineEdit** TxtField = nullptr; // indices 2 to 5
    QPushButton* CCONNECT = nullptr;
    std::unique_ptr<FtpClient> EzFtp;
    QFrame* ExeFrame = nullptr;
    QListWidget* RemotefileList = nullptr;
    QPushButton* CDOWN = nullptr;
    QListWidget* List1 = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    QPushButton* Command1 = nullptr; // &Exit

    void ReadIniSettings();
    // True when the connection and the listing succeeded; every failure gives false.
    // Runs on the job's thread; the listed names reach the window as they arrive.
    bool ConnectFTP(const QString& UHost, const QString& UName, const QString& UPass,
                    const QString& URemoteFolder);

    void CCONNECT_Click();
    void CDOWN_Click();
    void Command1_Click();
    void EzFtp_DirItem(const QString& name, uint32_t attributes);

    const QString& downloadFolder() const { return m_job->downloadFolder(); }
    // While a connection or a download run lasts, nothing may end the connection.
    bool busy() const { return m_busy; }

signals:
    // From the job's thread to the window's, queued.
    void jobLine(const QString& line);
    void jobProgress(int thousandths); // -1: size unknown
    void jobDirItem(const QString& name, uint32_t attributes);
    void jobListCleared();

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void createControls();
    void placeControls();
    void Form_Load();
    void DownloadFiles();
    DownloadStep Zip_UnzipFile(const QString& zipFile, const QString& extractDir);

    // What the job reports, on the job's thread.
    void progress(const QString& line) override;
    void transferProgress(const QString& name, qint64 received, qint64 total) override;
    void extractProgress(const QString& name, qint64 written, qint64 total) override;
    void error(const QString& routine, const AppError& error) override;
    // The extraction's questions, as message and input boxes on the window's thread.
    Answer askReplace(const QString& name) override;
    QString askPassword() override;
    void showProgress(int thousandths);

    // Runs work on the job's thread; done follows on the window's thread once it ended.
    void startJob(std::function<void()> work, std::function<void()> done);
    void jobEnded(const std::function<void()>& done);
    void connectEnded(bool connected);
    void addLogLine(const QString& line);
    void setBusy(bool on);
    void resetProgress(int value);
    // "Stop the download ?"; on Yes the run stops after what it is doing.
    void askToStop();
    // Closing while a job runs: it is asked to stop, and the window closes once it has.
    void closeWhenStopped();

    std::unique_ptr<PromptAsker> m_asker;
    std::unique_ptr<ReleaseDownload> m_job;
    std::thread m_worker;
    int m_count = 0;
    bool m_busy = false;
    bool m_downloading = false;
    bool m_closeWhenDone = false;
    int m_progressShown = 0;  // the job's thread's last value sent to the bar
    QString m_connectFailure; // why the last connect failed
};
