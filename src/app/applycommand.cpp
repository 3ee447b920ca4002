// "patchupdate apply": the Update Server sequence of the patch update window, driven by
// ReleaseUpdate as the window drives it, over a connection opened as its Connect opens one.
#include "app/commandcontext.h"
#include "app/commandreport.h"

#include "patch/connection.h"
#include "patch/connectionstring.h"
#include "patch/databaselock.h"
#include "patch/releasecheck.h"
#include "patch/releaseupdate.h"
#include "platform/apperror.h"
#include "platform/stopsignals.h"
#include "platform/updatelock.h"
#include "shell/appvalues.h"

#include <QFileInfo>

#include <memory>
#include <optional>

namespace CommandLine {

namespace {

class ApplySteps : public ReleaseUpdate::Steps
{
public:
    ApplySteps(CommandReport& report, ScriptLogin login, DbConnection* connection, DatabaseLock* lock,
               bool scriptTransaction)
        : m_report(report), m_login(std::move(login)), m_connection(connection), m_lock(lock),
          m_scriptTransaction(scriptTransaction)
    {
    }
    bool scriptTransaction() override { return m_scriptTransaction || ScriptTransaction::setting(); }
    DatabaseLock* databaseLock() override { return m_lock; }

    void progress(const QString& line) override { m_report.step(line); }
    ScriptLogin scriptLogin() override { return m_login; }
    DbConnection* importConnection() override { return m_connection; }
    void error(const QString& routine, const AppError& error) override { m_report.error(routine, error); }

private:
    CommandReport& m_report;
    ScriptLogin m_login;
    DbConnection* m_connection;
    DatabaseLock* m_lock;
    bool m_scriptTransaction;
};

// With release keys set, a release whose files differ from its release.sig is
// refused, and so is one without release.sig unless --allow-unsigned; checked
// before the connection, so a refused release changes nothing.
void checkReleaseSignature(const Arguments& args, const QString& releaseFolder, CommandReport& report)
{
    ReleaseCheck::Result check;
    try {
        check = ReleaseCheck::checkRelease(releaseFolder);
    } catch (const AppError& e) {
        throw Refusal{Refused, e.message()};
    }
    switch (check.outcome) {
    case ReleaseCheck::Outcome::NotChecked:
        report.set(QStringLiteral("signature"), QStringLiteral("not checked"));
        return;
    case ReleaseCheck::Outcome::Checked:
        report.set(QStringLiteral("signature"), QStringLiteral("checked"));
        report.set(QStringLiteral("sequence"), QString::number(check.check.sequence));
        return;
    case ReleaseCheck::Outcome::Unsigned:
        report.set(QStringLiteral("signature"), QStringLiteral("unsigned"));
        if (args.has(QStringLiteral("--allow-unsigned")))
            return;
        throw Refusal{Refused,
                      QStringLiteral("\"%1\" was asked: this release has no release.sig while release keys "
                                     "are set; give --allow-unsigned to apply it anyway. Nothing was done")
                          .arg(ReleaseSignature::unsignedReleaseQuestion())};
    case ReleaseCheck::Outcome::Refused:
        report.set(QStringLiteral("signature"), QStringLiteral("refused"));
        report.error(QStringLiteral("checkReleaseSignature"), check.error());
        throw Refusal{Refused, check.error().message()};
    }
}

} // namespace

int apply(const Arguments& args, CommandReport& report)
{
    const QString release = args.value(QStringLiteral("--release"));
    if (release.isEmpty())
        throw Refusal{BadArguments, QStringLiteral("--release DIR names the patch release folder")};
    requireYes(args, QStringLiteral("Confirm to Execute ?"));
    const QString releaseFolder = QFileInfo(release).absoluteFilePath();
    report.set(QStringLiteral("release"), releaseFolder);
    if (!QFileInfo(releaseFolder).isDir())
        throw Refusal{BadArguments, QStringLiteral("Patch Release Folder not found: %1").arg(releaseFolder)};
    checkReleaseSignature(args, releaseFolder, report);
    const QStringList scripts = ReleaseUpdate::releaseScripts(releaseFolder);
    const QHash<QString, DatabaseScripts::Choice> choices = rerunChoices(args, scripts);

    const ScriptLogin login = databaseLogin(args, report);

    const UpdateLock lock(app().appFolder);
    if (!lock.held())
        throw Refusal{Refused, lock.refusal()};

    // The imports run on this connection, as on the window's after its Connect.
    std::unique_ptr<Connection> connection;
    try {
        openConnection(connection, ConnectionString::databaseString(login.password, login.login,
                                                                    login.database, login.instance));
    } catch (const AppError& e) {
        report.error(QStringLiteral("OpenDSN"), e);
        return report.finish(NotConnected, QStringLiteral("Error connection !!! %1").arg(e.message()));
    }
    CommandReport::say(QStringLiteral("Connected"));
    // Another folder or machine updating this database: nothing here is touched.
    std::optional<DatabaseLock> databaseLock;
    try {
        databaseLock.emplace(*connection, login.database);
    } catch (const AppError& e) {
        report.error(QStringLiteral("DatabaseLock"), e);
        return report.finish(NotConnected, QStringLiteral("Error connection !!! %1").arg(e.message()));
    }
    if (!databaseLock->held())
        throw Refusal{Refused, databaseLock->refusal()};

    ApplySteps steps(report, login, connection.get(), &*databaseLock,
                     args.has(QStringLiteral("--script-transaction")));
    ReleaseUpdate update(releaseFolder, app().appFolder, steps);
    if (update.copyReleaseFiles())
        update.runReleaseScripts(scripts, choices);
    const ReleaseUpdate::Result& result = update.result();

    // Scripts only run after a complete copy: none planned when it failed.
    const QJsonArray entries =
        CommandReport::scriptEntries(result.scripts, result.copied ? scripts : QStringList(), login.database);
    report.set(QStringLiteral("scripts"), entries);
    QJsonObject totals = CommandReport::scriptTotals(entries);
    totals.insert(QStringLiteral("filesCopied"), result.copied);
    totals.insert(QStringLiteral("errors"), report.errorCount());
    report.setTotals(totals);

    if (const int signal = StopSignals::requested())
        return report.finishStopped(signal, result.scripts.stoppedIn);
    const int failed =
        totals.value(QStringLiteral("failed")).toInt() + totals.value(QStringLiteral("notRun")).toInt();
    if (!result.completed || failed > 0 || report.errorCount() > 0)
        return report.finish(Failed, !result.completed
                                         ? QStringLiteral("Patching stopped: see the errors above.")
                                         : ReleaseUpdate::completionMessage(result.scripts));
    // A script interrupted before and not run again: the release is not done on this database.
    if (result.scripts.interrupted > 0) {
        report.markIncomplete();
        return report.finish(Failed, ReleaseUpdate::completionMessage(result.scripts) +
                                         QStringLiteral(" (patchupdate apply --rerun NAME)"));
    }
    return report.finish(Done, ReleaseUpdate::completionMessage(0));
}

} // namespace CommandLine
