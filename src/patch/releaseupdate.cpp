/*
 * Brings a release into an application folder and runs its scripts on the database. apply() is the
 * guarded path: folder lock, plan, signature and sequence checks, connection, database lock,
 * preview and confirmation, and only then files, scripts and the raised sequence. run() does the
 * copying and the scripts alone. The steps share m_plan, the single reading of the release that
 * the checks, digests and private copies rest on, and m_result, which gathers progress, errors and
 * the refusal. Questions, the connection and feedback go through m_steps.
 */
#include "patch/releaseupdate.h"

#include "core/common/errorlog.h"
#include "core/db/patchhistory.h"
#include "core/db/privatescripts.h"
#include "core/db/scriptrunner.h"
#include "core/release/checktexts.h"
#include "core/release/patchfiles.h"
#include "core/release/releasekeys.h"
#include "patch/releasebackup.h"
#include "platform/apperror.h"
#include "platform/fileops.h"
#include "platform/updatelock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <QFile>

#include <functional>
#include <memory>
#include <utility>

namespace {

// Whether the database holds the history table, asked without creating it.
bool historyTableExists(DbConnection& connection)
{
    const DbConnection::Rows rows = connection.query(
        QStringLiteral("SELECT OBJECT_ID(N'dbo.%1', N'U') AS Id").arg(PatchHistory::tableName()));
    // A NULL Id arrives as a column without a value, so a row alone proves nothing: row, column
    // and value are each tested.
    return !rows.values.isEmpty() && !rows.values.first().isEmpty() &&
           rows.values.first().first().has_value();
}

} // namespace

// The release's scripts on its one database, each run from its checked private copy: a progress
// line before each query-tool script.
class ReleaseUpdate::Scripts : public DatabaseScripts::Steps
{
public:
    // The login is kept by value because the caller passes a temporary. The update is held by
    // reference and must outlive this object.
    Scripts(ReleaseUpdate& update, const ScriptLogin& login)
        : m_update(update), m_login(login), m_copies(update.m_appFolder)
    {
    }

    void starting(const QString& path, const QString& kind) override
    {
        if (kind == QLatin1String("SQL"))
            log(QStringLiteral("Updating Script File..[%1]").arg(QFileInfo(path).fileName()));
    }
    // The private copy is what runs, while path still names the release's own script. An AppError
    // from checkedCopy() leaves this method, unlike in runImport().
    int runQuery(const QString& path, const ScriptTransaction& transaction) override
    {
        ScriptRunner::RunOptions options;
        options.runPath = checkedCopy(path);
        options.waiting = [this] { m_update.m_steps.tick(); };
        options.messages = serverMessages();
        options.transaction = transaction;
        return RunBatchCommand(m_login.login, m_login.password, m_login.instance, m_login.database, path,
                               options);
    }
    StatementImport::Outcome runImport(const QString& path, const ScriptTransaction& transaction) override
    {
        QString copy;
        try {
            copy = checkedCopy(path);
        } catch (const AppError& e) {
            // The import reports its own failures: this one as the others.
            StatementImport::Outcome changed;
            changed.error = e;
            // importFile() is not reached on this path, so its reporting does not happen and the
            // error has to be reported here.
            m_update.report(Routine::EzInsertFile, e);
            return changed;
        }
        return m_update.importFile(path, copy, transaction);
    }
    void log(const QString& line) override { m_update.progress(line); }

private:
    // The script's bytes as the plan read them, in a copy of the run's own; a script the plan
    // does not hold (added since) is refused.
    QString checkedCopy(const QString& path)
    {
        // An entry the plan holds but does not mark as regular is refused in the same way;
        // scriptDigests() leaves such entries out too.
        const ReleasePlan::File* planned = m_update.plan().script(path);
        if (!planned || !planned->regular)
            throw AppError(AppError::ChangedAfterCheck,
                           QStringLiteral("[%1] was added after the release was checked").arg(path));
        return m_copies.copy(path, planned->sha256);
    }

    ReleaseUpdate& m_update;
    ScriptLogin m_login;
    PrivateScripts m_copies;
};

// Nothing is read here; the plan is built on the first call to plan().
ReleaseUpdate::ReleaseUpdate(const QString& releaseFolder, const QString& appFolder, Steps& steps)
    : m_releaseFolder(releaseFolder), m_appFolder(appFolder), m_steps(steps)
{
}

namespace {

// Maps each regular script's full path to its SHA-256 in hex, for comparison with the history. A
// script that is not regular has no entry.
QHash<QString, QString> scriptDigests(const ReleasePlan::Plan& plan)
{
    QHash<QString, QString> digests;
    for (const ReleasePlan::File& s : plan.scripts)
        if (s.regular)
            digests.insert(plan.scriptPath(s), QString::fromLatin1(s.sha256.toHex()));
    return digests;
}

} // namespace

QStringList ReleaseUpdate::releaseScripts(const QString& releaseFolder)
{
    return PatchFiles::releaseScripts(releaseFolder);
}

bool ReleaseUpdate::holdsImportFiles(const QString& folder)
{
    return !FileOps::listFiles(folder, QStringLiteral("*.ts;*.sql")).isEmpty();
}

void ReleaseUpdate::progress(const QString& line)
{
    m_result.progress.append(line);
    m_steps.progress(line);
}

// Only records and passes on the error. It does not stop anything: callers decide separately
// whether to return false or to set a refusal.
void ReleaseUpdate::report(const QString& routine, const AppError& error)
{
    m_result.errors.append({routine, error.number(), error.message()});
    m_steps.error(routine, error);
}

// Checks the plan against the disk, keeps the old files, then copies. An AppError in any of these
// steps is reported and gives false, and since the copy comes last, a failure before it leaves the
// application's files as they were.
bool ReleaseUpdate::copyReleaseFiles()
{
    // A subfolder of thousands of files is one step: the caller repaints during it.
    const std::function<void()> working = throttledTick();
    // The old files are kept before the first is replaced: a backup that cannot be written stops here.
    ReleaseBackup backup(m_appFolder, ReleaseBackup::backupCountSetting(), &m_steps);
    try {
        // Called for its effect: run() may arrive here with no plan yet, and the next line
        // dereferences m_plan directly.
        plan();
        // In apply() the operator has been answering questions since the plan was made, so the
        // folder may have changed in the meantime.
        ReleasePlan::recheckSame(*m_plan);
        if (backup.enabled() && QFileInfo(m_releaseFolder).isDir()) {
            backup.begin(QFileInfo(QDir::cleanPath(m_releaseFolder)).fileName());
            backup.keepPlanned(*m_plan);
            backup.commitUnlessEmpty();
        }
        m_result.filesCopied = PatchFiles::copyPlanned(
            plan(), [this](const QString& line) { progress(line); }, working);
    } catch (const AppError& e) {
        report(Routine::CopyReleaseFiles, e);
        return false;
    }
    // Set only once the whole copy has succeeded; run() and apply() prune on this flag.
    m_result.copied = true;
    // Within run() and apply() pruning waits until the scripts have ended. A direct call has no
    // scripts to wait for and prunes at once.
    if (!m_pruneAfterScripts)
        pruneBackups();
    return true;
}

void ReleaseUpdate::pruneBackups()
{
    // A count of 0 leaves existing backups alone; it does not mean pruning down to none.
    const int count = ReleaseBackup::backupCountSetting();
    if (count == 0)
        return;
    try {
        ReleaseBackup::prune(m_appFolder, count);
    } catch (const AppError& e) {
        // The update itself has succeeded: a backup left over does not make it fail.
        progress(e.message());
    }
}

// The scripts start only if the copy succeeded. Pruning depends on the copy alone, so it also
// happens after the scripts have failed, and it does not change the returned value.
bool ReleaseUpdate::run(const QStringList& scripts)
{
    m_pruneAfterScripts = true;
    const bool done = copyReleaseFiles() && runReleaseScripts(scripts);
    m_pruneAfterScripts = false;
    if (m_result.copied)
        pruneBackups();
    return done;
}

QString ReleaseUpdate::releaseName(const QString& releaseFolder)
{
    // cleanPath() drops a trailing separator, so "PatchRelease/R5/" and "PatchRelease/R5" both
    // give "R5", the name kept in the history.
    return QDir(QDir::cleanPath(releaseFolder)).dirName();
}

QList<DatabaseScripts::PlannedScript> ReleaseUpdate::previewScripts(const QStringList& scripts)
{
    DatabaseScripts::Plan plan;
    plan.release = releaseName(m_releaseFolder);
    plan.digests = scriptDigests(this->plan());
    // plan.history is a bare pointer into this object, so it has to live until planScripts()
    // returns.
    std::unique_ptr<PatchHistory> history;
    DbConnection* connection = m_steps.importConnection();
    // Only a table already there is read: a preview the operator cancels leaves the database as it was.
    if (PatchHistory::keepHistorySetting() && connection && connection->isOpen() &&
        historyTableExists(*connection)) {
        history = std::make_unique<PatchHistory>(*connection);
        plan.history = history.get();
    }
    return DatabaseScripts::planScripts(scripts, plan);
}

// True means the run reached its end, not that every script succeeded: failures of single scripts
// are counted in m_result.scripts. False means an AppError stopped the run as a whole.
bool ReleaseUpdate::runReleaseScripts(const QStringList& scripts,
                                      const QHash<QString, DatabaseScripts::Choice>& choices)
{
    // The query tool logs in with the login of the last connect, as the imports run on its connection.
    try {
        Scripts steps(*this, m_steps.scriptLogin());
        DatabaseScripts::Plan plan;
        plan.release = releaseName(m_releaseFolder);
        plan.choices = choices;
        plan.digests = scriptDigests(this->plan());
        plan.scriptTransaction = m_steps.scriptTransaction();
        // Null unless apply() has taken the database lock; run() does not take one.
        plan.lock = m_databaseLock ? &*m_databaseLock : nullptr;
        std::unique_ptr<PatchHistory> history;
        if (PatchHistory::keepHistorySetting()) {
            // Without an open connection (the window and the command line always connect first) the
            // imports fail on their own and there is nowhere to keep a history: the plain run.
            DbConnection* connection = m_steps.importConnection();
            if (connection && connection->isOpen()) {
                // Unlike previewScripts(), this does not ask first whether the table exists.
                history = std::make_unique<PatchHistory>(*connection);
                plan.history = history.get();
                plan.connection = connection;
            }
        }
        // The outcome is gathered directly in m_result, so what was counted before an exception is
        // still there for the caller.
        DatabaseScripts::run(scripts, steps, m_result.scripts, plan);
    } catch (const AppError& e) {
        report(Routine::RunReleaseScripts, e);
        return false;
    }
    progress(QStringLiteral("Patching Completed."));
    m_result.completed = true;
    return true;
}

// The statements are read from readPath, or from path when readPath is empty, while the callbacks
// are given path, so the operator sees the release's file and not the private copy. If
// beginImport() declines, nothing runs, endImport() is not called and the outcome is marked
// refused.
StatementImport::Outcome ReleaseUpdate::importFile(const QString& path, const QString& readPath,
                                                   const ScriptTransaction& transaction)
{
    if (!m_steps.beginImport(path)) {
        StatementImport::Outcome refused;
        refused.refused = true;
        return refused;
    }
    const StatementImport::Outcome outcome = StatementImport::run(
        readPath.isEmpty() ? path : readPath, m_steps.importConnection(),
        [this](const QString& statement) { m_steps.importTick(statement); }, path, transaction);
    m_steps.endImport(path, outcome);
    if (outcome.error)
        report(Routine::EzInsertFile, *outcome.error);
    return outcome;
}

std::function<void()> ReleaseUpdate::throttledTick()
{
    // std::function may be copied, and a shared timer makes all copies keep one rhythm. It starts
    // now, so the first tick comes after a full interval. The closure holds this and must not
    // outlive the object.
    auto sinceTick = std::make_shared<QElapsedTimer>();
    sinceTick->start();
    return [this, sinceTick] {
        if (sinceTick->elapsed() >= kTickIntervalMs) {
            m_steps.tick();
            sinceTick->restart();
        }
    };
}

// Builds the plan on first use and returns the same one afterwards, so every step sees one
// reading. If build() throws, m_plan stays empty and the next call tries again.
const ReleasePlan::Plan& ReleaseUpdate::plan()
{
    if (!m_plan) {
        m_plan = ReleasePlan::build(m_releaseFolder, m_appFolder, throttledTick());
    }
    return *m_plan;
}

// Records why the update did not go on. A call without a message shows nothing through
// m_steps.refused().
void ReleaseUpdate::refuse(Refusal refusal, const QString& message)
{
    m_result.refusal = refusal;
    m_result.refusalText = message;
    // An answer the operator gave needs no box of its own.
    if (!message.isEmpty() && refusal != Refusal::Older)
        m_steps.refused(message);
}

// Needs m_plan to be built already. True lets the update go on; on false, the listed outcomes have
// also set a refusal.
bool ReleaseUpdate::checkSignature()
{
    try {
        m_result.signature = ReleaseCheck::checkRelease(*m_plan);
    } catch (const AppError& e) {
        report(Routine::CheckReleaseSignature, e);
        refuse(Refusal::SignatureRefused);
        return false;
    }
    switch (m_result.signature.outcome) {
    // Without a check there is no sequence to compare, so the update goes on without asking.
    case ReleaseCheck::Outcome::NotChecked:
        return true;
    case ReleaseCheck::Outcome::Checked:
        return checkSequence();
    case ReleaseCheck::Outcome::Unsigned:
        // A yes here skips checkSequence(), and raiseSequence() later leaves the applied sequence
        // alone, since both need a checked signature.
        if (m_steps.ask(JobReport::Question::Unsigned, ReleaseSignature::unsignedReleaseQuestion()))
            return true;
        refuse(Refusal::Unsigned);
        return false;
    case ReleaseCheck::Outcome::Refused:
        report(Routine::CheckReleaseSignature, m_result.signature.error());
        refuse(Refusal::SignatureRefused);
        return false;
    }
    return false;
}

bool ReleaseUpdate::checkSequence()
{
    std::optional<ReleaseSignature::OlderRelease> older;
    try {
        // An error while reading or comparing the sequences stops the update; it is not treated as
        // "nothing applied yet".
        older = ReleaseSignature::olderThanApplied(m_result.signature.check.sequence, readAppliedSequence());
    } catch (const AppError& e) {
        report(Routine::CheckReleaseSignature, e);
        refuse(Refusal::SignatureRefused);
        return false;
    }
    // A release that is not older passes without a question. An older one passes only on the
    // operator's yes.
    if (!older || m_steps.ask(JobReport::Question::Older, ReleaseSignature::olderReleaseQuestion(*older)))
        return true;
    refuse(Refusal::Older, ReleaseSignature::olderReleaseRefusal(*older));
    return false;
}

void ReleaseUpdate::raiseSequence()
{
    // Only a release applied whole counts: one whose scripts failed may be applied again.
    if (m_result.signature.outcome != ReleaseCheck::Outcome::Checked || !m_result.completed ||
        m_result.scripts.failed() > 0)
        return;
    // The scripts have already run, so a failure to store the sequence is reported but does not
    // change what apply() returns.
    try {
        raiseAppliedSequence(m_result.signature.check.sequence);
    } catch (const AppError& e) {
        report(Routine::RunReleaseScripts, e);
    }
}

// The order matters: everything that can refuse comes before copyReleaseFiles(), so a refused or
// cancelled update replaces no application file. Each early return sets a refusal, here or in
// checkSignature().
bool ReleaseUpdate::apply(const QHash<QString, DatabaseScripts::Choice>& choices)
{
    // A local object, so the folder stays locked until this method returns, by whichever path.
    const UpdateLock lock(m_appFolder);
    if (!lock.held()) {
        refuse(Refusal::Locked, lock.refusal());
        return false;
    }
    // Done only with the lock held: otherwise the private copies of an update still running could
    // be taken for leftovers.
    PrivateScripts::removeLeftovers(m_appFolder);
    if (!QFileInfo(m_releaseFolder).isDir()) {
        refuse(Refusal::NotFound, QStringLiteral("Patch Release Folder not found: %1").arg(m_releaseFolder));
        return false;
    }
    // One reading of the release: what is checked, shown and confirmed is what runs.
    m_plan.reset();
    try {
        plan();
    } catch (const AppError& e) {
        report(Routine::PlanRelease, e);
        refuse(Refusal::NotFound);
        return false;
    }
    // Comes before connect(), so a release that is turned down never leads to a login.
    if (!checkSignature())
        return false;
    if (!m_steps.connect()) {
        refuse(Refusal::NotConnected);
        return false;
    }
    // One update per database: taken before the history is read, held until the run ends.
    if (DbConnection* connection = m_steps.importConnection(); connection && connection->isOpen()) {
        try {
            m_databaseLock.emplace(*connection, m_steps.scriptLogin().database);
        } catch (const AppError& e) {
            report(Routine::RunReleaseScripts, e);
            refuse(Refusal::NotConnected);
            return false;
        }
        if (!m_databaseLock->held()) {
            // The text is fetched before reset() destroys the lock object. The reset also keeps an
            // unheld lock from being handed on by runReleaseScripts().
            const QString busy = m_databaseLock->refusal();
            m_databaseLock.reset();
            refuse(Refusal::DatabaseBusy, busy);
            return false;
        }
    }
    // Taken from the plan and not from a new listing of the folder, so checkedCopy() finds each of
    // these paths.
    const QStringList scripts = ReleasePlan::scriptPaths(*m_plan);
    QList<DatabaseScripts::PlannedScript> planned;
    try {
        planned = previewScripts(scripts);
    } catch (const AppError& e) {
        report(Routine::PlanRelease, e);
        refuse(Refusal::Cancelled);
        return false;
    }
    // No value means the operator cancelled; an empty set of choices is an answer and lets the
    // update go on.
    const std::optional<QHash<QString, DatabaseScripts::Choice>> previewed =
        m_steps.preview(*m_plan, planned);
    if (!previewed) {
        refuse(Refusal::Cancelled);
        return false;
    }
    if (!m_steps.ask(JobReport::Question::Confirm, QStringLiteral("Confirm to Execute ?"))) {
        refuse(Refusal::Cancelled);
        return false;
    }
    QHash<QString, DatabaseScripts::Choice> all = choices;
    // Inserting a hash overwrites equal keys, so the preview wins over the caller. With choices
    // {a: X} and previewed {a: Y, b: Z}, the result is {a: Y, b: Z}.
    all.insert(*previewed);
    m_pruneAfterScripts = true;
    const bool done = copyReleaseFiles() && runReleaseScripts(scripts, all);
    m_pruneAfterScripts = false;
    // Called whatever done says; it tests for itself that the run completed with no failed script.
    raiseSequence();
    if (m_result.copied)
        pruneBackups();
    return done;
}

// Adds the scripts that were not run to the text for the failed ones. Lost and interrupted scripts
// are counted apart: with one failed query and two lost, the text says 1 failed and, on its own
// line, 2 not run.
QString ReleaseUpdate::completionMessage(const DatabaseScripts::Outcome& scripts)
{
    QString text = completionMessage(scripts.failedQueries, scripts.failedImports);
    if (scripts.lost > 0)
        text += QStringLiteral("\n%1 script(s) not run: the connection to the database was lost. Start again "
                               "to run them.")
                    .arg(scripts.lost);
    if (scripts.interrupted > 0)
        text +=
            QStringLiteral("\n%1 script(s) interrupted before and not run again: check the database, then "
                           "choose Run for them in the preview.")
                .arg(scripts.interrupted);
    return text;
}

QString ReleaseUpdate::completionMessage(int failedQueries, int failedImports)
{
    QString text = QStringLiteral("Patching Completed.");
    if (failedQueries + failedImports == 0)
        return text;
    text += QStringLiteral("\n%1 script(s) failed").arg(failedQueries + failedImports);
    if (failedQueries > 0)
        text += QStringLiteral("; their messages are in the run log %1")
                    .arg(QDir::toNativeSeparators(ScriptRunner::runLogPath()));
    // The wording depends on whether the run log was named before. Two failed queries and one
    // failed import give "3 script(s) failed", then the run log, then "the import errors"; with
    // failed imports alone it reads "their errors".
    if (failedImports > 0)
        text += (failedQueries > 0 ? QStringLiteral("; the import errors are in the error log %1")
                                   : QStringLiteral("; their errors are in the error log %1"))
                    .arg(QDir::toNativeSeparators(ErrorLog::filePath(QDateTime::currentDateTime())));
    return text;
}
