#pragma once

#include "core/common/jobreport.h"
#include "core/db/databaselock.h"
#include "core/db/databasescripts.h"
#include "core/db/statementimport.h"
#include "core/release/releasecheck.h"
#include "core/release/releaseplan.h"
#include "patch/steperror.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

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
    // What the job reports and asks (progress, ticks, errors, its questions), and what it needs of
    // its front end.
    class Steps : public JobReport
    {
    public:
        // The query tool's login, asked once as the scripts begin.
        virtual ScriptLogin scriptLogin() = 0;
        // The connection the imports run on: the one of the last connect, or null before any.
        virtual DbConnection* importConnection() = 0;
        // Each script all-or-nothing: the setting ScriptTransaction, unless a caller asks for it.
        virtual bool scriptTransaction() { return ScriptTransaction::setting(); }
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
        // Once the release has passed its checks, before the history is read: the connection the
        // scripts and imports use is open (a window connects before Start). False ends the update
        // (the front end has said why).
        virtual bool connect() { return true; }
        // The preview of the plan before the confirmation: nullopt cancels the update, else the
        // choices the operator changed (by script path). By default nothing is shown or changed.
        // The plan, not its list of copies: a front end that shows none builds none.
        virtual std::optional<QHash<QString, DatabaseScripts::Choice>>
        preview(const ReleasePlan::Plan& plan, const QList<DatabaseScripts::PlannedScript>& scripts)
        {
            Q_UNUSED(plan);
            Q_UNUSED(scripts);
            return QHash<QString, DatabaseScripts::Choice>();
        }
        // Failures name their routine: Routine::CopyReleaseFiles and Routine::RunReleaseScripts end
        // the sequence, Routine::EzInsertFile only that import.
    };

    // Why apply() did not begin its work.
    enum class Refusal
    {
        None,
        Locked,           // another update holds the application folder
        NotFound,         // the release folder is not there
        SignatureRefused, // a file differs from the release's signature (reported as an error)
        Unsigned,         // keys are set, the release is not signed, and the front end said No
        Older,            // signed with a sequence below AppliedSequence, and the front end said No
        NotConnected,     // Steps::connect() failed
        DatabaseBusy,     // another update holds the database's lock
        Cancelled         // the preview was cancelled or the confirmation answered No
    };

    struct Result
    {
        QStringList progress; // every progress line, in order
        bool copied = false;  // the release files are all copied
        int filesCopied = 0;  // how many were copied (a file installed with the same bytes is not)
        DatabaseScripts::Outcome scripts; // every script reached, with its outcome and the counts
        QList<StepError> errors;          // every failure reported, in order
        bool completed = false;           // "Patching Completed." reached
        Refusal refusal = Refusal::None;  // apply() only
        QString refusalText;              // why, for a command's last line
        ReleaseCheck::Result signature;   // the signature check of the plan (apply() only)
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
    using PlannedCopy = ReleasePlan::Copy;
    // "new", "changed", "same".
    static QString copyStateText(ReleasePlan::File::State state) { return ReleasePlan::stateText(state); }

    // Every file copyReleaseFiles would write, in its order, compared by content with the installed
    // file: the copies of a plan built here. Reads only; a file that cannot be read throws AppError.
    static QList<PlannedCopy> plannedCopies(const QString& releaseFolder, const QString& appFolder)
    {
        return ReleasePlan::build(releaseFolder, appFolder).copies();
    }

    // The Release column of the history: the release folder's own name.
    static QString releaseName(const QString& releaseFolder);

    // The scripts as runReleaseScripts would take them, with what the history says of each, for a
    // preview: it reads the history only (a database without the table yet has every script new)
    // and holds every script new with KeepHistory at 0 or without a connection. Throws AppError
    // when the connection is lost.
    QList<DatabaseScripts::PlannedScript> previewScripts(const QStringList& scripts);

    // Copies the release files. False when a copy or a folder creation failed
    // (reported as "CopyReleaseFiles"); the copies before it stay done. Called alone, it then
    // removes the backups beyond the kept number; apply() and run() do that after the scripts.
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

    // The whole update, as Start and "apply" run it: takes the application folder's update lock
    // (held to the end), reads the release into its plan, checks the plan against the release's
    // signature, connects (Steps::connect) and takes the database's lock (one update per database,
    // from any folder or machine), shows the preview and asks the confirmation through the steps,
    // then copies the files and runs the scripts from the plan. choices are the front end's own (by path);
    // the preview's changes are added to them. False when it was refused (result().refusal) or failed.
    bool apply(const QHash<QString, DatabaseScripts::Choice>& choices = {});

    // The plan: built by apply(), or by the first copy or run when called alone.
    const ReleasePlan::Plan& plan();

    // Both, in this order; the scripts only after a complete copy.
    bool run(const QStringList& scripts);

    // Imports one file over the import connection, reading readPath (its checked copy) when given;
    // its failure is reported as "EzInsertFile".
    StatementImport::Outcome importFile(const QString& path, const QString& readPath = {},
                                        const ScriptTransaction& transaction = {});

    const Result& result() const { return m_result; }

    // "Patching Completed.", with a second line counting the scripts that failed: the
    // query tool's failures point at the run log, failed imports at the error log.
    static QString completionMessage(int failedQueries, int failedImports = 0);
    // The same for a whole run, with a line for scripts a lost connection kept from running and one
    // for scripts interrupted before that were not run again.
    static QString completionMessage(const DatabaseScripts::Outcome& scripts);

private:
    class Scripts;
    // Freeing the oldest backup's files takes time: the scripts do not wait for it.
    void pruneBackups();
    bool m_pruneAfterScripts = false;

    void progress(const QString& line);
    void refuse(Refusal refusal, const QString& message = {});
    // Steps::tick at most every kTickIntervalMs, however often it is called.
    std::function<void()> throttledTick();
    bool checkSignature();
    bool checkSequence();
    void raiseSequence();
    void report(const QString& routine, const AppError& error);

    QString m_releaseFolder;
    QString m_appFolder;
    Steps& m_steps;
    Result m_result;
    std::optional<ReleasePlan::Plan> m_plan;
    // The database's lock, taken by apply() once connected and held to its end.
    std::optional<DatabaseLock> m_databaseLock;
};
