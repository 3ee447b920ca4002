#include "patch/databasescripts.h"

#include "patch/patchfiles.h"
#include "platform/fileops.h"

#include <QFileInfo>

namespace DatabaseScripts {

QString scriptFailedLine(const QString& fileName, int exitCode)
{
    return QStringLiteral("Script failed [") + fileName + QStringLiteral("] (exit code ") +
           QString::number(exitCode) + u')';
}

void run(const QStringList& paths, Steps& steps, Outcome& outcome)
{
    for (const QString& path : paths) {
        ScriptOutcome script;
        script.path = path;
        script.kind = PatchFiles::scriptKind(path);
        const bool runnable = script.kind == QLatin1String("SQL") || script.kind == QLatin1String(".TS");
        // A FIFO, device or broken link is never opened: the tool or the import would wait on it for ever.
        const QFileInfo info(path);
        if (runnable && (info.exists() || info.isSymLink()) && !FileOps::isRegularFile(path)) {
            steps.log(QStringLiteral("Skipped [%1]: not a regular file").arg(info.fileName()));
            outcome.scripts.append(script);
            continue;
        }
        steps.starting(path, script.kind);
        if (script.kind == QLatin1String("SQL")) {
            script.action = Action::Query;
            script.exitCode = steps.runQuery(path);
            if (script.exitCode != 0) {
                steps.log(scriptFailedLine(QFileInfo(path).fileName(), script.exitCode));
                ++outcome.failedQueries;
            }
        } else if (script.kind == QLatin1String(".TS")) {
            script.action = Action::Import;
            script.import = steps.runImport(path);
            if (!script.import.ok())
                ++outcome.failedImports;
        }
        outcome.scripts.append(script);
    }
}

} // namespace DatabaseScripts
