#include "multidb/scriptpass.h"

#include "patch/patchfiles.h"

namespace ScriptPass {

namespace {

QString counted(int n, const char* one, const char* many)
{
    return QString::number(n) + u' ' + QLatin1String(n == 1 ? one : many);
}

} // namespace

QString userDatabasesQuery()
{
    return QStringLiteral("SELECT name from sys.databases where ")
           + QStringLiteral("State=0 and (name <> 'master' and name <> 'tempdb' and name <> 'model' and name <> "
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

QString scriptFailedLine(const QString& fileName, int exitCode)
{
    return QStringLiteral("Script failed [") + fileName + QStringLiteral("] (exit code ") + QString::number(exitCode)
           + u')';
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

Tally run(const QStringList& databases, Steps& steps)
{
    Tally tally;
    for (const QString& database : databases) {
        if (!steps.openData(database)) {
            steps.log(failOpenLine(database));
            ++tally.unopenedDatabases;
            continue;
        }
        steps.log(openDatabaseLine(database));
        try {
            const QString folder = steps.scriptFolder();
            for (const QString& file : steps.selectedScripts()) {
                steps.log(updatingLine(file));
                const QString kind = PatchFiles::scriptKind(file);
                const QString path = scriptPath(folder, file);
                if (kind == QLatin1String("SQL")) {
                    const int status = steps.runSql(database, path);
                    if (status != 0) {
                        steps.log(scriptFailedLine(file, status));
                        ++tally.failedScripts;
                    }
                } else if (kind == QLatin1String(".TS")) {
                    if (!steps.importFile(path))
                        ++tally.failedScripts;
                }
            }
        } catch (...) {
            steps.closeData();
            throw;
        }
        steps.closeData();
    }
    return tally;
}

} // namespace ScriptPass
