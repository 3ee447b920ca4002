#pragma once

#include <QDialog>
#include <QElapsedTimer>

#include <cstdint>
#include <memory>

class FtpClient;
class FtpFields;
class QFrame;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;

// Remote Download: lists the archives of the configured FTP folder, downloads
// the chosen ones into "PatchRelease", extracts each there and removes it.
class TRRCOPY : public QDialog
{
    Q_OBJECT

public:
    explicit TRRCOPY(QWidget* parent = nullptr);
    ~TRRCOPY() override;

    QFrame* Frame1;
    FtpFields* fields;
    QLineEdit** TxtField; // indices 2 to 5
    QPushButton* CCONNECT;
    std::unique_ptr<FtpClient> EzFtp;
    QFrame* ExeFrame;
    QListWidget* RemotefileList;
    QPushButton* CDOWN;
    QListWidget* List1;
    QProgressBar* ProgressBar1;
    QPushButton* Command1; // &Exit

    void ReadIniSettings();
    // True when the connection and the listing succeeded; every failure gives false.
    bool ConnectFTP(const QString& UHost, const QString& UName, const QString& UPass,
                    const QString& URemoteFolder);

    void CCONNECT_Click();
    void CDOWN_Click();
    void Command1_Click();
    void EzFtp_DirItem(const QString& name, uint32_t attributes);

    const QString& downloadFolder() const { return m_downloadFolder; }
    // While a connection or a download run lasts, nothing may end the connection.
    bool busy() const { return m_busy; }

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void Form_Load();
    void DownloadFiles();
    // Empty when the archive was extracted, else what went wrong ("status 2", "error 53").
    QString Zip_UnzipFile(const QString& zipFile, const QString& extractDir);

    void log(const QString& line);
    void setBusy(bool on);
    void showProgress(qint64 received, qint64 total);
    void resetProgress(int value);

    QString m_downloadFolder;
    int m_count = 0;
    bool m_busy = false;
    bool m_downloading = false;
    QElapsedTimer m_sinceEvents;
};
