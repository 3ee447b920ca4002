#pragma once

#include "core/db/scripttransaction.h"

#include <QDialog>
#include <QStringList>

#include <array>
#include <memory>

class Connection;
namespace ScriptPass {
struct Grid;
struct Options;
} // namespace ScriptPass
namespace StatementImport {
struct Outcome;
}
class DriveList;
class FileList;
class FolderList;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

// The script update window "Script Update": runs the selected script files
// against every ticked user database of one instance.
class TRUPDATE : public QDialog
{
    Q_OBJECT

public:
    explicit TRUPDATE(QWidget* parent = nullptr);
    ~TRUPDATE() override;

    // The window while it is loaded, else null; the main window closes it at exit.
    static TRUPDATE* instance();

    QGroupBox* Frame1;
    std::array<QLabel*, 3> Label1; // objectName "Label1", property "Index" 0..2
    QLineEdit* CServer;
    QLineEdit* CLogin;
    QLineEdit* CPassword;
    QPushButton* CCONNECT;
    QListWidget* List1;
    QGroupBox* Frame2;
    QLabel* Label2;
    DriveList* Drive1;
    FolderList* Dir1;
    FileList* File1;
    QPushButton* CRUN;
    QPushButton* Command1;
    QGroupBox* Frame3;
    QListWidget* ListDataFile;
    QListWidget* ListLog;

    // Logs in to the instance over the shared connection and stores the settings.
    bool OpenDSN(const QString& cStrName);
    // Opens DataConn on one database of the instance in CServer.
    bool OpenData(const QString& cStrName);

    void CCONNECT_Click();
    void CRUN_Click();
    void Command1_Click();
    void Drive1_Change();
    void Dir1_Change();

    // Whether a run is under way.
    bool running() const { return m_running; }

public slots:
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    friend class TrupdateSteps;

    void createControls();
    void placeControls();
    void connectControls();
    void Form_Load();
    void ListDatabases();
    void RunScripts();
    // One pass after "Start Execute Script ?": false when the operator said No or the run could not start.
    bool runPass(const QStringList& databases, const ScriptPass::Options& options, ScriptPass::Grid& grid);
    // readPath: the run's checked copy of path, which the import reads; errors name path.
    StatementImport::Outcome EzInsertFile(const QString& path, const QString& readPath = {},
                                          const ScriptTransaction& transaction = {});
    void closeDataConn();

    std::unique_ptr<Connection> DataConn;
    // The ticked databases of the last "Run Script" (ListDataFile mirrors them).
    QStringList m_databases;
    bool m_running = false;
};
