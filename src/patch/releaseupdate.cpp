#include "patch/releaseupdate.h"

#include "patch/patchfiles.h"
#include "patch/patchhistory.h"
#include "patch/releasebackup.h"
#include "patch/scriptrunner.h"
#include "platform/apperror.h"
#include "platform/fileops.h"
#include "shell/errorlog.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <QFile>

#include <functional>
#include <memory>
#include <utility>

namespace {

// The release's scripts on its one database: a progress line before each query-tool script.
class ReleaseScripts : public DatabaseScripts::Steps
{
public:
    using Progress = std::function<void(const QString&)>;

    ReleaseScripts(ReleaseUpdate& update, const ScriptLogin& login, Progress progress)
        : m_update(update), m_login(login), m_progress(std::move(progress))
    {
    }

    void starting(const QString& path, const QString& kind) override
    {
        if (kind == QLatin1String("SQL"))
            log(QStringLiteral("Updating Script File..[%1]").arg(QFileInfo(path).fileName()));
    }
    int runQuery(const QString& path, const ScriptTransaction& transaction) override
    {
        return RunBatchCommand(m_login.login, m_login.password, m_login.instance, m_login.database, path,
                               transaction);
    }
    StatementImport::Outcome runImport(const QString& path, const ScriptTransaction& transaction) override
    {
        return m_update.importFile(path, transaction);
    }
    void log(const QString& line) override { m_progress(line); }

private:
    ReleaseUpdate& m_update;
    ScriptLogin m_login;
    Progress m_progress;
};

// Whether two files hold the same bytes; a file that cannot be read differs.
bool sameBytes(const QString& a, const QString& b)
{
    QFile fa(a);
    QFile fb(b);
    if (fa.size() != fb.size() || !fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly))
        return false;
    constexpr qint64 kChunk = 1 << 16;
    while (!fa.atEnd()) {
        const QByteArray ca = fa.read(kChunk);
        if (ca.isEmpty() || ca != fb.read(kChunk))
            return false;
    }
    return fb.atEnd();
}

// Whether the database holds the history table, asked without creating it.
bool historyTableExists(DbConnection& connection)
{
    const DbConnection::Rows rows = connection.query(
        QStringLiteral("SELECT OBJECT_ID(N'dbo.%1', N'U') AS Id").arg(PatchHistory::tableName()));
    return !rows.values.isEmpty() && !rows.values.first().isEmpty() &&
           rows.values.first().first().has_value();
}

} // namespace

ReleaseUpdate::ReleaseUpdate(const QString& releaseFolder, const QString& appFolder, Steps& steps)
    : m_releaseFolder(releaseFolder), m_appFolder(appFolder), m_steps(steps)
{
}

QStringList ReleaseUpdate::releaseScripts(const QString& releaseFolder)
{
    const QString folder = PatchFiles::scriptFolder(releaseFolder);
    if (folder.isEmpty())
        return {};
    QStringList scripts;
    // FIFOs and the like too: the run says it passes them over.
    for (const QString& name : FileOps::listNonFolders(folder, QStringLiteral("*.*")))
        scripts.append(folder + u'/' + name);
    return scripts;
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

void ReleaseUpdate::report(const QString& routine, const AppError& error)
{
    m_result.errors.append({routine, error.number(), error.message()});
    m_steps.error(routine, error);
}

bool ReleaseUpdate::copyReleaseFiles()
{
    // A subfolder of thousands of files is one step: the caller repaints during it.
    QElapsedTimer sinceTick;
    sinceTick.start();
    auto working = [this, &sinceTick] {
        if (sinceTick.elapsed() >= kTickIntervalMs) {
            m_steps.tick();
            sinceTick.restart();
        }
    };
    // The old files are kept before the first is replaced: a backup that cannot be written stops here.
    ReleaseBackup backup(m_appFolder);
    try {
        if (backup.enabled() && QFileInfo(m_releaseFolder).isDir()) {
            backup.begin(QFileInfo(QDir::cleanPath(m_releaseFolder)).fileName());
            backup.keepRelease(m_releaseFolder, working);
            backup.commitUnlessEmpty();
        }
        PatchFiles::copyReleaseFiles(
            m_releaseFolder, m_appFolder, [this](const QString& line) { progress(line); }, working);
    } catch (const AppError& e) {
        report(QStringLiteral("CopyReleaseFiles"), e);
        return false;
    }
    m_result.copied = true;
    backup.pruneAfterUpdate([this](const QString& line) { progress(line); });
    return true;
}

QString ReleaseUpdate::copyStateText(PlannedCopy::State state)
{
    switch (state) {
    case PlannedCopy::State::New:
        return QStringLiteral("new");
    case PlannedCopy::State::Changed:
        return QStringLiteral("changed");
    case PlannedCopy::State::Same:
        return QStringLiteral("same");
    }
    return {};
}

QList<ReleaseUpdate::PlannedCopy> ReleaseUpdate::plannedCopies(const QString& releaseFolder,
                                                               const QString& appFolder)
{
    QList<PlannedCopy> copies;
    if (!QFileInfo(releaseFolder).isDir())
        return copies;
    for (const PatchFiles::ReleasePart& part : PatchFiles::releaseParts()) {
        const QString sourceDir = PatchFiles::releaseSubfolder(releaseFolder, part.subfolder);
        if (sourceDir.isEmpty())
            continue;
        const QString targetDir =
            part.target.isEmpty() ? appFolder : FileOps::resolve(appFolder, part.target);
        const QString shownDir = part.target.isEmpty() ? QString() : QFileInfo(targetDir).fileName() + u'/';
        for (const QString& name : FileOps::listFiles(sourceDir, part.patterns)) {
            PlannedCopy copy;
            copy.source = sourceDir + u'/' + name;
            copy.target = FileOps::resolve(targetDir, name);
            copy.name = shownDir + QFileInfo(copy.target).fileName();
            if (!QFileInfo(copy.target).isFile())
                copy.state = PlannedCopy::State::New;
            else
                copy.state = sameBytes(copy.source, copy.target) ? PlannedCopy::State::Same
                                                                 : PlannedCopy::State::Changed;
            copies.append(copy);
        }
    }
    return copies;
}

QString ReleaseUpdate::releaseName(const QString& releaseFolder)
{
    return QDir(QDir::cleanPath(releaseFolder)).dirName();
}

QList<DatabaseScripts::PlannedScript> ReleaseUpdate::previewScripts(const QStringList& scripts)
{
    DatabaseScripts::Plan plan;
    plan.release = releaseName(m_releaseFolder);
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

bool ReleaseUpdate::runReleaseScripts(const QStringList& scripts,
                                      const QHash<QString, DatabaseScripts::Choice>& choices)
{
    // The query tool logs in with the login of the last connect, as the imports run on its connection.
    ReleaseScripts steps(*this, m_steps.scriptLogin(), [this](const QString& line) { progress(line); });
    try {
        DatabaseScripts::Plan plan;
        plan.release = releaseName(m_releaseFolder);
        plan.choices = choices;
        plan.scriptTransaction = m_steps.scriptTransaction();
        plan.lock = m_steps.databaseLock();
        std::unique_ptr<PatchHistory> history;
        if (PatchHistory::keepHistorySetting()) {
            // Without an open connection (the window and the command line always connect first) the
            // imports fail on their own and there is nowhere to keep a history: the plain run.
            DbConnection* connection = m_steps.importConnection();
            if (connection && connection->isOpen()) {
                history = std::make_unique<PatchHistory>(*connection);
                plan.history = history.get();
                plan.connection = connection;
            }
        }
        DatabaseScripts::run(scripts, steps, m_result.scripts, plan);
    } catch (const AppError& e) {
        report(QStringLiteral("RunReleaseScripts"), e);
        return false;
    }
    progress(QStringLiteral("Patching Completed."));
    m_result.completed = true;
    return true;
}

StatementImport::Outcome ReleaseUpdate::importFile(const QString& path, const ScriptTransaction& transaction)
{
    if (!m_steps.beginImport(path)) {
        StatementImport::Outcome refused;
        refused.refused = true;
        return refused;
    }
    const StatementImport::Outcome outcome = StatementImport::run(
        path, m_steps.importConnection(), [this](const QString& statement) { m_steps.importTick(statement); },
        transaction);
    m_steps.endImport(path, outcome);
    if (outcome.error)
        report(QStringLiteral("EzInsertFile"), *outcome.error);
    return outcome;
}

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
    if (failedImports > 0)
        text += (failedQueries > 0 ? QStringLiteral("; the import errors are in the error log %1")
                                   : QStringLiteral("; their errors are in the error log %1"))
                    .arg(QDir::toNativeSeparators(ErrorLog::filePath(QDateTime::currentDateTime())));
    return text;
}
