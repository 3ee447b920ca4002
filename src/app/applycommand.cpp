// "patchupdate apply": the Update Server sequence of the patch update window, driven by
// ReleaseUpdate as the window drives it, over a connection opened as its Connect opens one.
#include "app/commandcontext.h"
#include "app/commandreport.h"

#include "core/common/appvalues.h"
#include "core/db/connection.h"
#include "core/db/connectionstring.h"
#include "core/release/checktexts.h"
#include "core/release/releasecheck.h"
#include "patch/releaseupdate.h"
#include "platform/apperror.h"
#include "platform/updatelock.h"

#include <QFileInfo>

#include <memory>

namespace CommandLine {

namespace {

class ApplySteps : public ReleaseUpdate::Steps
{
public:
    ApplySteps(CommandReport& report, const Arguments& args) : m_report(report), m_args(args) {}

    void progress(const QString& line) override { m_report.step(line); }
    ScriptLogin scriptLogin() override { return m_login; }
    const ScriptLogin& login() const { return m_login; }
    // Opened once the release has passed its checks, so a refused release needs no server; the
    // imports run on it, as on the window's after its Connect.
    bool connect() override
    {
        // A missing setting ends the command as a usage error; nothing was changed yet.
        m_login = databaseLogin(m_args, m_report);
        m_connection = openDatabase(m_login, m_report, m_refusal);
        return m_connection != nullptr;
    }
    DbConnection* importConnection() override { return m_connection.get(); }
    void error(const QString& routine, const AppError& error) override { m_report.error(routine, error); }
    // The refusal ends the command with its message.
    void refused(const QString& message) override { m_refusal = message; }
    const QString& refusal() const { return m_refusal; }
    bool ask(Question question, const QString&) override { return answer(m_args, question); }

private:
    CommandReport& m_report;
    ScriptLogin m_login; // read once the release has passed its checks
    std::unique_ptr<Connection> m_connection;
    const Arguments& m_args;
    QString m_refusal;
};

QString signatureWord(ReleaseCheck::Outcome outcome)
{
    switch (outcome) {
    case ReleaseCheck::Outcome::NotChecked:
        return QStringLiteral("not checked");
    case ReleaseCheck::Outcome::Checked:
        return QStringLiteral("checked");
    case ReleaseCheck::Outcome::Unsigned:
        return QStringLiteral("unsigned");
    case ReleaseCheck::Outcome::Refused:
        return QStringLiteral("refused");
    }
    return {};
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
    const QHash<QString, DatabaseScripts::Choice> choices =
        rerunChoices(args, ReleaseUpdate::releaseScripts(releaseFolder));

    // The job takes the lock and makes every check; the flags answer its questions.
    ApplySteps steps(report, args);
    ReleaseUpdate update(releaseFolder, app().appFolder, steps);
    update.apply(choices);
    const ReleaseUpdate::Result& result = update.result();
    if (result.refusal != ReleaseUpdate::Refusal::Locked &&
        result.refusal != ReleaseUpdate::Refusal::NotFound) {
        report.set(QStringLiteral("signature"), signatureWord(result.signature.outcome));
        if (result.signature.outcome == ReleaseCheck::Outcome::Checked)
            report.set(QStringLiteral("sequence"), QString::number(result.signature.check.sequence));
    }
    switch (result.refusal) {
    case ReleaseUpdate::Refusal::None:
        break;
    case ReleaseUpdate::Refusal::NotConnected:
        return report.finish(NotConnected, steps.refusal());
    case ReleaseUpdate::Refusal::Locked:
        throw Refusal{Refused, steps.refusal()};
    case ReleaseUpdate::Refusal::Unsigned:
        throw Refusal{Refused,
                      QStringLiteral("\"%1\" was asked: this release has no release.sig while release keys "
                                     "are set; give --allow-unsigned to apply it anyway. Nothing was done")
                          .arg(ReleaseSignature::unsignedReleaseQuestion())};
    case ReleaseUpdate::Refusal::Older:
        throw Refusal{Refused, result.refusalText + QStringLiteral(": give --allow-older to apply it anyway. "
                                                                   "Nothing was done")};
    case ReleaseUpdate::Refusal::SignatureRefused:
        throw Refusal{Refused, result.errors.isEmpty() ? QStringLiteral("The release was refused")
                                                       : result.errors.last().message};
    case ReleaseUpdate::Refusal::NotFound:
    case ReleaseUpdate::Refusal::Cancelled:
        if (!result.errors.isEmpty())
            return report.finish(Failed, QStringLiteral("Patching stopped: see the errors above."));
        throw Refusal{Refused, QStringLiteral("The update was not begun. Nothing was done")};
    }
    const QStringList scripts = ReleasePlan::scriptPaths(update.plan());

    // Scripts only run after a complete copy: none planned when it failed.
    const QJsonArray entries = CommandReport::scriptEntries(
        result.scripts, result.copied ? scripts : QStringList(), steps.login().database);
    report.set(QStringLiteral("scripts"), entries);
    QJsonObject totals = CommandReport::scriptTotals(entries);
    totals.insert(QStringLiteral("filesCopied"), result.copied);
    totals.insert(QStringLiteral("errors"), report.errorCount());
    report.setTotals(totals);

    const int failed = totals.value(QStringLiteral("failed")).toInt();
    if (!result.completed || failed > 0 || report.errorCount() > 0)
        return report.finish(Failed, !result.completed
                                         ? QStringLiteral("Patching stopped: see the errors above.")
                                         : ReleaseUpdate::completionMessage(result.scripts.failedQueries,
                                                                            result.scripts.failedImports));
    return report.finish(Done, ReleaseUpdate::completionMessage(0));
}

} // namespace CommandLine
