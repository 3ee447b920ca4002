#include "multidb/scriptpass.h"

namespace ScriptPass {

namespace {

QString counted(int n, const char* one, const char* many)
{
    return QString::number(n) + u' ' + QLatin1String(n == 1 ? one : many);
}

// One database's scripts: every script gets its log line, whatever its kind.
class DatabaseSteps : public DatabaseScripts::Steps
{
public:
    DatabaseSteps(ScriptPass::Steps& steps, const QString& database) : m_steps(steps), m_database(database) {}

    void starting(const QString& path, const QString& kind) override
    {
        Q_UNUSED(kind);
        m_steps.log(updatingLine(path.mid(path.lastIndexOf(u'/') + 1)));
    }
    int runQuery(const QString& path) override { return m_steps.runSql(m_database, path); }
    StatementImport::Outcome runImport(const QString& path) override { return m_steps.importFile(path); }
    void log(const QString& line) override { m_steps.log(line); }

private:
    ScriptPass::Steps& m_steps;
    QString m_database;
};

} // namespace

QString userDatabasesQuery()
{
    return QStringLiteral("SELECT name from sys.databases where ") +
           QStringLiteral(
               "State=0 and (name <> 'master' and name <> 'tempdb' and name <> 'model' and name <> "
               "'msdb') order by name");
}

QString scriptPath(const QString& folder, const QString& fileName)
{
    return folder.endsWith(u'/') ? folder + fileName : folder + u'/' + fileName;
}

QString openDatabaseLine(const QString& database)
{
    return QStringLiteral("Open Database : ") + database;
}

QString failOpenLine(const QString& database)
{
    return QStringLiteral("Fail to Open Database : ") + database;
}

QString updatingLine(const QString& fileName)
{
    return QStringLiteral("Updating Script File..[") + fileName + u']';
}

QString completionMessage(const Tally& tally)
{
    QString text = QStringLiteral("Patching Completed.");
    QStringList problems;
    if (tally.unopenedDatabases > 0)
        problems << counted(tally.unopenedDatabases, "database could not be opened.",
                            "databases could not be opened.");
    if (tally.failedScripts > 0)
        problems << counted(tally.failedScripts, "script failed.", "scripts failed.");
    if (!problems.isEmpty())
        text += u'\n' + problems.join(u' ');
    return text;
}

void run(const QStringList& databases, Steps& steps, Pass& pass)
{
    Tally& tally = pass.tally;
    for (const QString& database : databases) {
        pass.databases.append({database, false, {}});
        DatabaseRun& current = pass.databases.last();
        if (!steps.openData(database)) {
            steps.log(failOpenLine(database));
            ++tally.unopenedDatabases;
            continue;
        }
        current.opened = true;
        steps.log(openDatabaseLine(database));
        try {
            const QString folder = steps.scriptFolder();
            QStringList paths;
            for (const QString& file : steps.selectedScripts())
                paths.append(scriptPath(folder, file));
            DatabaseSteps databaseSteps(steps, database);
            DatabaseScripts::run(paths, databaseSteps, current.scripts);
        } catch (...) {
            tally.failedScripts += current.scripts.failed();
            steps.closeData();
            throw;
        }
        tally.failedScripts += current.scripts.failed();
        steps.closeData();
    }
}

Tally run(const QStringList& databases, Steps& steps)
{
    Pass pass;
    run(databases, steps, pass);
    return pass.tally;
}

} // namespace ScriptPass
