#pragma once

#include "patch/databasescripts.h"
#include "patch/releaseupdate.h"

#include <QDialog>
#include <QHash>
#include <QStringList>

#include <memory>
#include <optional>

class DriveList;
class FileList;
class FolderList;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

// The patch update window. Run mode "S" (read once, when the window loads):
// apply a patch release to the store server. Any other run mode: refresh a
// terminal's system files from the server path.
class TRSQL : public QDialog
{
    Q_OBJECT

public:
    explicit TRSQL(QWidget* parent = nullptr);
    ~TRSQL() override;

    // Server frame.
    QGroupBox* FrmServ;
    QLabel* Label7;
    QLineEdit* cFolder;
    QPushButton* Command1;
    QLabel* Label1;
    QLineEdit* CServer;
    QLabel* Label5;
    QLineEdit* ConnTable;
    QLabel* Label2;
    QLineEdit* CLogin;
    QLabel* Label3;
    QLineEdit* CPassword;
    QPushButton* CCONNECT;

    // Terminal frame.
    QGroupBox* FrmTerm;
    QLabel* Label8;
    QLineEdit* cServ;
    QPushButton* Command2;
    QPushButton* Command3;

    // Lower area.
    QListWidget* List1;
    QLabel* Label4;
    QPushButton* CExecute;
    QPushButton* CExit;

    // Hidden mirrors of the release's script list and its script folder.
    QGroupBox* Frame3;
    QListWidget* ListFile;
    FileList* Listfile2;

    // Hidden tools frame, enabled by a successful connect.
    QGroupBox* Frame1;
    DriveList* Drive1;
    FolderList* Dir1;
    FileList* File1;
    QLabel* LblBar;

    // Handlers.
    void CCONNECT_Click();
    void Command1_Click();
    void Command2_Click();
    void Command3_Click();
    void CExecute_Click();
    void CExit_Click();
    void Dir1_Change();
    void Drive1_Change();

    // Connects the shared connection with the login fields and stores them.
    void OpenDSN();

    // The routines of the two sequences, public so tests can drive each alone;
    // each is a call into ReleaseUpdate or TerminalUpdate.
    void EzInsertFile(const QString& path);
    bool CopyReleaseFiles();
    void RunReleaseScripts();
    void UpdateTerminalFiles();
    // Before the confirmation of a server update: with release keys set, the
    // files it would copy or run checked against the release's release.sig
    // (the error window names a file that fails), or, without release.sig, the
    // operator asked whether to apply it anyway. False: nothing may run.
    bool checkReleaseSignature();

    // Whether the server, database or login fields differ from the last successful connect.
    bool connectionFieldsChanged() const;

    // A sequence is under way: nothing may close the window or start another.
    bool running() const { return m_running; }

    // The release's script list, full paths in name order (ListFile mirrors it).
    const QStringList& scripts() const { return m_scripts; }

protected:
    void done(int result) override;
    void closeEvent(QCloseEvent* event) override;

private:
    class Steps;

    void createControls();
    void placeControls();
    void connectControls();
    void Form_Load();
    void Form_Unload();

    bool serverMode() const;
    void setConnected(bool connected);
    void listScripts(const QString& releaseFolder);
    void appendProgress(const QString& line);
    void setRunning(bool on);
    // "Connect again: ..." when the fields changed since the last connect; false then.
    bool checkConnectionFields();
    // The preview of the release; false when the operator cancels it. Its choices are kept for the run.
    bool previewRelease();

    std::unique_ptr<Steps> m_steps;
    QStringList m_scripts;
    // The fields of the last successful connect: the query tool logs in with these.
    std::optional<ScriptLogin> m_connected;
    QHash<QString, DatabaseScripts::Choice> m_choices;
    DatabaseLock* m_databaseLock = nullptr; // the run's lock of the database, while it runs
    bool m_running = false;
    bool m_unloaded = false;
    bool m_startWasEnabled = false;
};
