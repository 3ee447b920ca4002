// "patchupdate download": the Remote Download run, driven by ReleaseDownload as the
// remote download window drives it, with the FTP settings of "\PatchSetup.ini".
#include "app/commandcontext.h"
#include "app/commandreport.h"
#include "core/common/jobreport.h"

#include "core/common/appvalues.h"
#include "core/common/ini.h"
#include "download/extractasker.h"
#include "download/ftpsettings.h"
#include "download/releasedownload.h"
#include "platform/apperror.h"
#include "platform/ftpclient.h"
#include "platform/secret.h"

#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <optional>

namespace CommandLine {

namespace {

// The extraction's questions answered by the flags; a question no flag answers
// gets the safe answer and is reported, never waited for.
class FlagAsker : public ExtractAsker
{
public:
    // An empty optional means that the flag was not given, which differs from a given "none": only
    // the missing flag makes a question an error.
    FlagAsker(CommandReport& report, std::optional<Answer> replace, std::optional<QString> password)
        : m_report(report), m_replace(replace), m_password(std::move(password))
    {
    }

    Answer askReplace(const QString& name) override
    {
        if (m_replace)
            return *m_replace;
        // The question also goes through error(), so errorCount() rises and the command cannot end
        // as Done. The separate count lets the report tell unanswered questions from other errors.
        ++unanswered;
        m_report.error(
            Routine::ZipUnzipFile, AppError::BadInput,
            QStringLiteral("\"Overwrite %1?\" was asked: give --overwrite=all or --overwrite=none; the "
                           "existing file was kept")
                .arg(name));
        // The same answer as --overwrite=none, but reported.
        return Answer::Cancel;
    }
    QString askPassword() override
    {
        if (m_password)
            return *m_password;
        ++unanswered;
        m_report.error(Routine::ZipUnzipFile, AppError::BadInput,
                       QStringLiteral("An archive entry needs a password: give --zip-password-env VAR"));
        // An empty password stands for no answer; the extraction goes on with it and nothing waits
        // for input.
        return {};
    }

    int unanswered = 0;

private:
    CommandReport& m_report;
    std::optional<Answer> m_replace;
    std::optional<QString> m_password;
};

// Joins the job to the report and the flags: its progress lines become steps, its errors go to the
// report and the day's log, and its questions go to the asker. It holds references only, so the
// report and the asker must outlive it.
class DownloadReport : public ReleaseDownload::Report
{
public:
    DownloadReport(CommandReport& report, FlagAsker& asker) : m_report(report), m_asker(asker) {}
    void progress(const QString& line) override { m_report.step(line); }
    void error(const QString& routine, const AppError& error) override { m_report.error(routine, error); }
    // The flags answer the extraction's questions.
    Answer askReplace(const QString& name) override { return m_asker.askReplace(name); }
    QString askPassword() override { return m_asker.askPassword(); }

private:
    CommandReport& m_report;
    FlagAsker& m_asker;
};

QJsonObject archiveEntry(const ArchiveOutcome& archive)
{
    QJsonArray steps;
    // One failed step makes the whole archive "failed", even if later steps succeeded. The failed
    // count in download() relies on this text.
    bool ok = true;
    for (const DownloadStep& step : archive.steps) {
        QJsonObject s{{QStringLiteral("kind"), DownloadStep::kindName(step.kind)},
                      {QStringLiteral("ok"), step.ok}};
        // Only an unzip step has a status of its own to show; error number and message are added
        // for failed steps alone.
        if (step.kind == DownloadStep::Kind::Unzip)
            s.insert(QStringLiteral("status"), step.status);
        if (!step.ok) {
            ok = false;
            s.insert(QStringLiteral("errorNumber"), step.errorNumber);
            s.insert(QStringLiteral("message"), step.message);
        }
        steps.append(s);
    }
    return {{QStringLiteral("name"), archive.name},
            {QStringLiteral("localFile"), archive.localFile},
            {QStringLiteral("bytes"), archive.bytes},
            {QStringLiteral("counted"), archive.counted},
            {QStringLiteral("result"), ok ? QStringLiteral("ok") : QStringLiteral("failed")},
            {QStringLiteral("steps"), steps}};
}

} // namespace

int download(const Arguments& args, CommandReport& report)
{
    const bool all = args.has(QStringLiteral("--all"));
    // True when both or neither are given: --all with names compares true with true, no --all and
    // no names compares false with false. Exactly one of the two forms passes.
    if (all == !args.positional.isEmpty())
        throw Refusal{BadArguments, QStringLiteral("name the archives to download, or give --all")};
    // Stays empty without --overwrite, and then each overwrite question is reported as an error by
    // FlagAsker. Another value than all or none ends the command before anything is contacted.
    std::optional<ExtractAsker::Answer> replace;
    if (args.options.contains(QStringLiteral("--overwrite"))) {
        const QString v = args.value(QStringLiteral("--overwrite"));
        if (v == QLatin1String("all"))
            replace = ExtractAsker::Answer::Yes;
        else if (v == QLatin1String("none"))
            replace = ExtractAsker::Answer::Cancel;
        else
            throw Refusal{BadArguments, QStringLiteral("--overwrite takes all or none, not %1").arg(v)};
    }
    std::optional<QString> zipPassword;
    if (args.options.contains(QStringLiteral("--zip-password-env"))) {
        const QByteArray var = args.value(QStringLiteral("--zip-password-env")).toLocal8Bit();
        // The option names a variable, so the password itself does not appear on the command line.
        // An empty variable counts as not set, since an empty password would answer nothing.
        if (var.isEmpty() || qEnvironmentVariable(var.constData()).isEmpty())
            throw Refusal{BadArguments, QStringLiteral("--zip-password-env: the variable %1 is not set")
                                            .arg(QString::fromLocal8Bit(var))};
        zipPassword = qEnvironmentVariable(var.constData());
        // Removed only after its value was copied into zipPassword; processes started later do not
        // inherit it.
        qunsetenv(var.constData());
    }
    // Comes after the argument checks, so a wrong option is reported first, and before the server
    // is contacted.
    requireYes(args, QStringLiteral("Start Download "));

    const QString settingsPath = ftpSettingsPath();
    const QFileInfo settingsFile(settingsPath);
    // Checked before reading, so that a missing or unreadable file is named as the cause instead
    // of showing up below as an empty host name.
    if (!settingsFile.exists() || !settingsFile.isReadable())
        throw Refusal{BadArguments,
                      QStringLiteral("The FTP settings file %1 %2: store them with FTP Maintenance")
                          .arg(settingsPath, settingsFile.exists() ? QStringLiteral("cannot be read")
                                                                   : QStringLiteral("does not exist"))};
    FtpSettings settings = readFtpSettings();
    if (settings.hostName.isEmpty())
        throw Refusal{
            BadArguments,
            QStringLiteral("No \"HostName\" in %1: store it with FTP Maintenance").arg(settingsPath)};
    // A password given for this run wins over the stored one; an empty one counts as not given.
    // The second branch tells an unreadable stored password from none at all: the setting came
    // back empty although the file holds a protected text. With nothing stored, the run goes on
    // with an empty password.
    if (args.ftpPassword && !args.ftpPassword->isEmpty()) {
        settings.password = *args.ftpPassword;
    } else if (settings.password.isEmpty() &&
               Secret::isProtected(
                   ReadIni(QStringLiteral("GENERAL"), QStringLiteral("Password"), settingsPath))) {
        // Stored protected by another user or on another machine.
        throw Refusal{BadArguments,
                      QStringLiteral("The FTP password stored in %1 cannot be read by this user on "
                                     "this machine: store it again with FTP Maintenance or set "
                                     "PATCHUPDATE_FTP_PASSWORD")
                          .arg(settingsPath)};
    }
    // Host, folder and user name are reported; the password is left out on purpose of the report's
    // readers, who need only the place.
    report.set(QStringLiteral("ftp"), QJsonObject{{QStringLiteral("host"), settings.hostName},
                                                  {QStringLiteral("remoteFolder"), settings.remoteFolder},
                                                  {QStringLiteral("userName"), settings.userName}});

    // The order of these four matters: the job uses the client and the job report, which uses the
    // asker. Locals are destroyed in reverse, so the job goes before what it refers to.
    FtpClient client;
    FlagAsker asker(report, replace, zipPassword);
    DownloadReport jobReport(report, asker);
    ReleaseDownload job(client, &jobReport);
    // The same time limits as the window: an unattended run must not wait for ever on a silent server.
    job.setTimeLimits(settings);
    QStringList listed;
    // A failed listing ends like a failed login, with NotConnected, because without the list no
    // name can be checked.
    try {
        job.connect(settings.hostName, settings.userName, settings.password, settings.remoteFolder);
        listed = job.list();
    } catch (const AppError& e) {
        report.error(QStringLiteral("ConnectFTP"), e);
        return report.finish(NotConnected, QStringLiteral("Fail Connection !! %1").arg(e.message()));
    }
    report.set(QStringLiteral("listed"), QJsonArray::fromStringList(listed));
    // Names are checked against the listing before a folder is made or a file fetched, so one
    // unknown name refuses the whole request. The comparison is case-sensitive: "a.zip" does not
    // match a listed "A.zip". With --all the names are the listing itself and pass.
    QStringList names = all ? listed : args.positional;
    for (const QString& name : names)
        if (!listed.contains(name))
            throw Refusal{BadArguments,
                          QStringLiteral("%1 is not among the archives of the FTP folder").arg(name)};

    try {
        job.makeFolder();
    } catch (const AppError& e) {
        report.error(QStringLiteral("CDOWN_Click"), e);
        return report.finish(Failed, e.message());
    }
    const DownloadResult result = job.run(names);
    // A refusal concerns the whole run, not one archive, so it ends the command before any archive
    // is counted.
    if (!result.refusal.isEmpty())
        throw Refusal{Refused, result.refusal};

    QJsonArray archives;
    int failed = 0;
    int refused = 0; // by the signature check
    for (const ArchiveOutcome& archive : result.archives) {
        const QJsonObject entry = archiveEntry(archive);
        // The comparison adds 0 or 1. An archive whose check failed counts in both numbers,
        // because a failed check is a failed step too: of 3 archives, one with a bad check and one
        // with a bad unzip give failed 2 and refused 1.
        failed += entry.value(QStringLiteral("result")).toString() == QLatin1String("failed");
        refused += std::any_of(archive.steps.begin(), archive.steps.end(), [](const DownloadStep& s) {
            return s.kind == DownloadStep::Kind::Check && !s.ok;
        });
        archives.append(entry);
    }
    report.set(QStringLiteral("archives"), archives);
    report.setTotals({{QStringLiteral("archives"), int(result.archives.size())},
                      {QStringLiteral("downloaded"), result.count},
                      {QStringLiteral("failed"), failed},
                      {QStringLiteral("refused"), refused},
                      {QStringLiteral("unansweredQuestions"), asker.unanswered},
                      {QStringLiteral("errors"), report.errorCount()}});
    // Tested before the failures, since each refused archive is also a failed one and would
    // otherwise end the run with status 1 instead of 4.
    if (refused > 0)
        return report.finish(Refused, QStringLiteral("%1 of %2 archive(s) refused by the signature check.")
                                          .arg(refused)
                                          .arg(names.size()));
    // The error count is needed as well: an unanswered overwrite question can leave an error
    // although no step failed.
    if (failed > 0 || report.errorCount() > 0)
        return report.finish(Failed,
                             QStringLiteral("%1 of %2 archive(s) failed.").arg(failed).arg(names.size()));
    // With an empty summary finish() prints nothing more, and the last progress line closes the
    // output.
    return report.finish(Done, {});
}

} // namespace CommandLine

namespace CommandLine {

int unpack(const Arguments& args, CommandReport& report)
{
    if (args.positional.size() != 1)
        throw Refusal{BadArguments, QStringLiteral("name one release archive to unpack")};
    // Made absolute at once, so the report and the messages name the same file whatever folder the
    // command was started in.
    const QString archive = QFileInfo(args.positional.first()).absoluteFilePath();
    report.set(QStringLiteral("archive"), archive);
    if (!QFileInfo(archive).isFile())
        throw Refusal{BadArguments, QStringLiteral("The archive %1 does not exist").arg(archive)};

    // No server: the job's connection stays unused. The job holds the update lock.
    FtpClient client;
    // A release archive asks nothing: its questions, should any come, get the safe answers.
    FlagAsker asker(report, std::nullopt, std::nullopt);
    DownloadReport jobReport(report, asker);
    ReleaseDownload job(client, &jobReport);
    try {
        // A dry run must leave the disk as it is, so not even the download folder is made.
        if (!args.has(QStringLiteral("--dry-run")))
            job.makeFolder();
    } catch (const AppError& e) {
        report.error(QStringLiteral("CDOWN_Click"), e);
        return report.finish(Failed, e.message());
    }
    // Passed to unpack() for its refusal text; the outcome of the archive itself is the returned
    // value.
    DownloadResult result;
    const bool dryRun = args.has(QStringLiteral("--dry-run"));
    const ArchiveOutcome outcome = job.unpack(archive, result, dryRun);
    if (!result.refusal.isEmpty())
        throw Refusal{Refused, result.refusal};
    QJsonObject entry = archiveEntry(outcome);
    // An archive that was already in place is counted but unchanged, so it succeeds with "changed"
    // false. A caller can tell from this whether there is new work.
    const bool changed = outcome.counted && !outcome.unchanged;
    entry.insert(QStringLiteral("changed"), changed);
    report.set(QStringLiteral("archives"), QJsonArray{entry});
    report.set(QStringLiteral("changed"), changed);
    // The release folder's name may still be unknown when the archive was turned down early; then
    // neither key is written.
    if (!outcome.top.isEmpty()) {
        report.set(QStringLiteral("release"), outcome.top);
        report.set(QStringLiteral("folder"), job.downloadFolder() + u'/' + outcome.top);
    }
    // Optional, so a release without a sequence gets no key instead of a 0. The cast selects the
    // 64-bit integer form of a JSON value.
    if (outcome.sequence)
        report.set(QStringLiteral("sequence"), qint64(*outcome.sequence));
    // Must run before setTotals(), which reads the error count that these errors raise.
    bool refused = false;
    for (const DownloadStep& s : outcome.steps)
        if (s.kind == DownloadStep::Kind::Check && !s.ok) {
            // The log line names the archive; the reason is here.
            report.error(QStringLiteral("checkRelease"), s.errorNumber, s.message);
            refused = true;
        }
    report.setTotals({{QStringLiteral("archives"), 1},
                      {QStringLiteral("unpacked"), changed ? 1 : 0},
                      {QStringLiteral("errors"), report.errorCount()}});
    // Goes first because the error just added for the check would also satisfy the next test and
    // turn Refused into Failed.
    if (refused)
        return report.finish(
            Refused, QStringLiteral("%1 refused by its check: nothing was changed.").arg(outcome.name));
    if (!outcome.counted || report.errorCount() > 0)
        return report.finish(Failed,
                             QStringLiteral("%1 was not unpacked: see the errors above.").arg(outcome.name));
    // Reached only after the refusal and failure tests, so a dry run of a bad archive ends with
    // the same status as a real one.
    if (dryRun)
        return report.finish(
            Done, outcome.unchanged
                      ? QStringLiteral("%1 is in place already.").arg(outcome.top)
                      : QStringLiteral("Dry run: %1 would be unpacked into %2; nothing was changed.")
                            .arg(outcome.top, job.downloadFolder()));
    // An archive already in place is Done as well, so running the command twice does no harm to a
    // script that tests the status.
    return report.finish(Done,
                         outcome.unchanged
                             ? QStringLiteral("%1 is in place already: nothing was changed.").arg(outcome.top)
                             : QStringLiteral("%1 unpacked into %2.").arg(outcome.top, job.downloadFolder()));
}

} // namespace CommandLine
