#pragma once

#include "download/releasedownload.h"

#include <QDialog>
#include <QElapsedTimer>

#include <cstdint>
#include <memory>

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
// work is the job's (ReleaseDownload); the window shows what it reports.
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
    bool ConnectFTP(const QString& UHost, const QString& UName, const QString& UPass,
                    const QString& URemoteFolder);

    void CCONNECT_Click();
    void CDOWN_Click();
    void Command1_Click();
    void EzFtp_DirItem(const QString& name, uint32_t attributes);

    const QString& downloadFolder() const { return m_job->downloadFolder(); }
    // While a connection or a download run lasts, nothing may end the connection.
    bool busy() const { return m_busy; }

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

    // What the job reports.
    void logLine(const QString& line) override;
    void transferProgress(const QString& name, qint64 received, qint64 total) override;
    void reportError(const AppError& error, const QString& routine) override;

    void setBusy(bool on);
    void resetProgress(int value);
    // "Stop the download ?"; on Yes the run stops after what it is doing.
    void askToStop();

    std::unique_ptr<PromptAsker> m_asker;
    std::unique_ptr<ReleaseDownload> m_job;
    int m_count = 0;
    bool m_busy = false;
    bool m_downloading = false;
    QString m_connectFailure; // why the last connect failed
    QElapsedTimer m_sinceEvents;
};
