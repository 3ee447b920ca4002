#pragma once

#include "patch/databasescripts.h"
#include "patch/statementimport.h"
#include "patch/steperror.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

class AppError;
class DbConnection;

// The login the query tool uses for the release's scripts.
struct ScriptLogin
{
    QString login;
    QString password;
    QString instance;
    QString database;
};

// Applies one patch release to the store server: the release's receipt
// formats, report files and system files copied into the application folder,
// then its scripts run one by one, query-tool scripts and imports
// interleaved in name order. A window or the command line supplies the steps
// and shows what they report.
class ReleaseUpdate
{
public:
    class Steps
    {
    public:
        virtual ~Steps() = default;
        // A line of the progress list.
        virtual void progress(const QString& line) = 0;
        // Called at most every kTickIntervalMs during a long copy or import, so a window can repaint.
        virtual void tick() {}
        // The query tool's login, asked once as the scripts begin.
        virtual ScriptLogin scriptLogin() = 0;
        // The connection the imports run on: the one of the last connect, or null before any.
        virtual DbConnection* importConnection() = 0;
        // Each script all-or-nothing: the setting ScriptTransaction, unless a caller asks for it.
        virtual bool scriptTransaction() { return ScriptTransaction::setting(); }
        // The database's lock the caller took on importConnection(), taken again after a reconnect.
        virtual DatabaseLock* databaseLock() { return nullptr; }
        // Before an import: false refuses it (the caller has said why); nothing is read then.
        virtual bool beginImport(const QString& path)
        {
            Q_UNUSED(path);
            return true;
        }
        // During an import, at most every kTickIntervalMs, with the statement about to run.
        virtual void importTick(const QString& statement)
        {
            Q_UNUSED(statement);
            tick();
        }
        // After an import that was not refused, before its failure (if any) is reported.
        virtual void endImport(const QString& path, const StatementImport::Outcome& outcome)
        {
            Q_UNUSED(path);
            Q_UNUSED(outcome);
        }
        // A failure, with the routine it stopped: "CopyReleaseFiles" and "RunReleaseScripts" end
        // the sequence, "EzInsertFile" only that import.
        virtual void error(const QString& routine, const AppError& error) = 0;
    };

    struct Result
    {
        QStringList progress;             // every progress line, in order
        bool copied = false;              // the release files are all copied
        DatabaseScripts::Outcome scripts; // every script reached, with its outcome and the counts
        QList<StepError> errors;          // every failure reported, in order
        bool completed = false;           // "Patching Completed." reached
    };

    static constexpr qint64 kTickIntervalMs = StatementImport::kTickIntervalMs;

    ReleaseUpdate(const QString& releaseFolder, const QString& appFolder, Steps& steps);

    // The release's script list: every file of its "ScriptUpdate" folder, full
    // paths in ascending order of name; empty when it has none.
    static QStringList releaseScripts(const QString& releaseFolder);

    // Whether folder holds a file matching "*.ts;*.sql": an import whose own
    // folder holds none is refused by the patch update window.
    static bool holdsImportFiles(const QString& folder);

    // One file the copy would write, and how it stands against the installed one.
    struct PlannedCopy
    {
        enum class State
        {
            New,     // no file of that name is installed
            Changed, // the installed file holds other bytes
            Same     // the installed file holds the same bytes
        };
        QString source;
        QString target;
        QString name; // the target relative to the application folder, as the operator knows it
        State state = State::New;
    };
    // "new", "changed", "same".
    static QString copyStateText(PlannedCopy::State state);

    // Every file copyReleaseFiles would write, in its order, compared by content with the installed
    // file. Reads only; a file that cannot be read counts as changed.
    static QList<PlannedCopy> plannedCopies(const QString& releaseFolder, const QString& appFolder);

    // The Release column of the history: the release folder's own name.
    static QString releaseName(const QString& releaseFolder);

    // The scripts as runReleaseScripts would take them, with what the history says of each, for a
    // preview: it reads the history only (a database without the table yet has every script new)
    // and holds every script new with KeepHistory at 0 or without a connection. Throws AppError
    // when the connection is lost.
    QList<DatabaseScripts::PlannedScript> previewScripts(const QStringList& scripts);

    // Copies the release files. False when a copy or a folder creation failed
    // (reported as "CopyReleaseFiles"); the copies before it stay done.
    bool copyReleaseFiles();

    // Runs scripts in list order and writes "Patching Completed.". Each
    // query-tool script gets "Updating Script File..[name]" before it runs and
    // "Script failed [name] (exit code n)" after a non-zero exit status; an
    // import writes no line of its own. False when the query tool could not be
    // run (reported as "RunReleaseScripts"): the scripts after it do not run.
    //
    // With KeepHistory on, the history is kept over the import connection: a script applied
    // before is passed over ("Already applied [name]") unless choices (by path) say Run, and
    // each attempt gets its row. A login that may not keep it gets "No history kept: ..." and
    // the plain run.
    bool runReleaseScripts(const QStringList& scripts,
                           const QHash<QString, DatabaseScripts::Choice>& choices = {});

    // Both, in this order; the scripts only after a complete copy.
    bool run(const QStringList& scripts) { return copyReleaseFiles() && runReleaseScripts(scripts); }

    // Imports one file over the import connection; its failure is reported as "EzInsertFile".
    StatementImport::Outcome importFile(const QString& path, const ScriptTransaction& transaction = {});

    const Result& result() const { return m_result; }

    // "Patching Completed.", with a second line counting the scripts that failed: the
    // query tool's failures point at the run log, failed imports at the error log.
    static QString completionMessage(int failedQueries, int failedImports = 0);
    // The same for a whole run, with a line for scripts a lost connection kept from running and one
    // for scripts interrupted before that were not run again.
    static QString completionMessage(const DatabaseScripts::Outcome& scripts);

private:
    void progress(const QString& line);
    void report(const QString& routine, const AppError& error);

    QString m_releaseFolder;
    QString m_appFolder;
    Steps& m_steps;
    Result m_result;
};
