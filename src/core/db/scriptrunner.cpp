#include "core/db/scriptrunner.h"

#include "core/common/appvalues.h"
#include "core/common/errorlog.h"
#include "platform/apperror.h"
#include "platform/fileops.h"
#include "platform/stopsignals.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <atomic>

namespace ScriptRunner {

namespace {

const QString kSource = QStringLiteral("RunBatchCommand");

// Between two polls the window handles its events; the poll itself returns
// the moment the tool ends.
constexpr int kPollMs = 5;
// A stopped tool gets this long to end by itself before it is ended by force.
constexpr int kStopGraceMs = 3000;

// Read from the window's thread while a job runs the tool on its own.
std::atomic<bool> g_running{false};

class RunGuard
{
public:
    RunGuard()
    {
        if (g_running.exchange(true))
            throw AppError(AppError::BadInput,
                           QStringLiteral("A script is already running; wait until it has ended."), kSource);
    }
    ~RunGuard() { g_running = false; }
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;
};

// Removes the batch file on every way out of the run.
class BatchFile
{
public:
    explicit BatchFile(QString path) : m_path(std::move(path)) {}
    ~BatchFile()
    {
        if (m_written)
            QFile::remove(m_path);
    }
    BatchFile(const BatchFile&) = delete;
    BatchFile& operator=(const BatchFile&) = delete;

    void write(const QByteArray& content)
    {
        removeLeftover();
        QFile f(m_path);
        // Created new with owner-only access, so no one else ever reads the line
        // and a planted link is not followed.
        if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                    QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            throw AppError(AppError::FileWrite,
                           QStringLiteral("Cannot create the batch file %1: %2").arg(m_path, f.errorString()),
                           kSource);
        m_written = true;
        if (f.write(content) != content.size() || !f.flush())
            throw AppError(AppError::FileWrite,
                           QStringLiteral("Cannot write the batch file %1: %2").arg(m_path, f.errorString()),
                           kSource);
    }

private:
    void removeLeftover()
    {
        QFileInfo info(m_path);
        if (!info.exists() && !info.isSymLink())
            return;
        if (!info.isSymLink() && FileOps::isReadOnly(m_path))
            throw AppError(
                AppError::ReadOnlyTarget,
                QStringLiteral("The batch file %1 left by an earlier run is read-only.").arg(m_path),
                kSource);
        QFile f(m_path);
        if (!f.remove())
            throw AppError(AppError::FileWrite,
                           QStringLiteral("Cannot remove the batch file %1 left by an earlier run: %2")
                               .arg(m_path, f.errorString()),
                           kSource);
    }

    QString m_path;
    bool m_written = false;
};

void checkValue(const QString& value, const char* what)
{
    if (value.contains(QChar(u'\0')))
        throw AppError(AppError::BadInput,
                       QStringLiteral("The %1 holds a NUL character and cannot be passed to OSQL.")
                           .arg(QLatin1String(what)),
                       kSource);
}

// PATH stays as inherited: a folder name holding ':' must not split it into
// folders of someone else's choosing.
QProcessEnvironment toolEnvironment(const QString& password)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("OSQLPASSWORD"), password);
    return env;
}

// A value of the run log's header on one line: line breaks and other control
// characters, and the backslash itself, written as C escapes.
QString escaped(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (QChar c : value) {
        switch (c.unicode()) {
        case u'\\':
            out += QStringLiteral("\\\\");
            break;
        case u'\n':
            out += QStringLiteral("\\n");
            break;
        case u'\r':
            out += QStringLiteral("\\r");
            break;
        case u'\t':
            out += QStringLiteral("\\t");
            break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control ||
                c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
                out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out;
}

// Appends the tool's output to the run log as it arrives; a failing write is
// kept and raised once the tool has ended, so a run is never cut in half.
class RunLog
{
public:
    explicit RunLog(QString path) : m_path(std::move(path)) {}

    void write(const QByteArray& text)
    {
        if (text.isEmpty() || m_error)
            return;
        try {
            ErrorLog::appendToFile(m_path, text);
            m_endsWithNewline = text.endsWith('\n');
        } catch (const AppError& e) {
            m_error = std::make_unique<AppError>(e);
        }
    }
    bool endsWithNewline() const { return m_endsWithNewline; }
    void raiseFailure() const
    {
        if (m_error)
            throw *m_error;
    }

private:
    QString m_path;
    bool m_endsWithNewline = true;
    std::unique_ptr<AppError> m_error;
};

} // namespace

QString batchFilePath()
{
    return appPath(QStringLiteral("\\TmExe.bat"));
}

QString runLogPath(const QDateTime& when)
{
    return ErrorLog::logFolder() + QStringLiteral("/Run_") + when.toString(QStringLiteral("ddMMyyyy")) +
           QStringLiteral(".Log");
}

QString shellQuote(const QString& value)
{
    QString quoted = value;
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

QString toolCommand()
{
    // Found without regard to case, as the other fixed names are.
    const QString bundled = FileOps::findEntry(app().appFolder, QStringLiteral("OSQL"));
    if (!bundled.isEmpty()) {
        const QString path = app().appFolder + u'/' + bundled;
        if (QFileInfo(path).isFile())
            return shellQuote(path);
    }
    return QStringLiteral("OSQL");
}

QString batchLine(const QString& login, const QString& instance, const QString& database,
                  const QString& scriptPath, const ScriptTransaction& transaction)
{
    QString line = toolCommand() + QStringLiteral(" -U ") + shellQuote(login) + QStringLiteral(" -S ") +
                   shellQuote(instance) + QStringLiteral(" -d ") + shellQuote(database) +
                   QStringLiteral(" -i ") + shellQuote(scriptPath);
    if (transaction.enabled) {
        line += QStringLiteral(" -X");
        if (transaction.historyRow)
            line += QStringLiteral(" -H ") + QString::number(*transaction.historyRow);
    }
    return line;
}

bool isRunning()
{
    return g_running;
}

} // namespace ScriptRunner

int RunBatchCommand(const QString& login, const QString& password, const QString& instance,
                    const QString& database, const QString& scriptPath,
                    const ScriptRunner::RunOptions& options)
{
    const QString& runPath = options.runPath.isEmpty() ? scriptPath : options.runPath;
    using namespace ScriptRunner;
    RunGuard guard;
    checkValue(login, "login name");
    checkValue(password, "password");
    checkValue(instance, "instance name");
    checkValue(database, "database name");
    checkValue(scriptPath, "script path");
    checkValue(runPath, "script path");

    BatchFile batch(batchFilePath());
    batch.write((batchLine(login, instance, database, runPath, options.transaction) + u'\n').toUtf8());

    // The header is written before the tool starts, so a log that cannot be written stops the run early.
    const QDateTime started = QDateTime::currentDateTime();
    const QString logPath = runLogPath(started);
    ErrorLog::appendToFile(logPath,
                           (QStringLiteral("==== ") + started.toString(QStringLiteral("dd/MM/yy HH:mm:ss")) +
                            QStringLiteral(" Script[") + escaped(scriptPath) + QStringLiteral("] Database[") +
                            escaped(database) + QStringLiteral("] Instance[") + escaped(instance) +
                            QStringLiteral("]\n"))
                               .toUtf8());
    RunLog log(logPath);

    QProcess process;
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments({batchFilePath()});
    process.setWorkingDirectory(QDir::currentPath());
    process.setProcessEnvironment(toolEnvironment(password));
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    // A group of its own: a stop ends the shell and the tool together.
    process.setChildProcessModifier([] { StopSignals::leadOwnGroup(); });
    process.start();
    if (!process.waitForStarted(-1))
        throw AppError(AppError::ProcessStart,
                       QStringLiteral("Cannot start /bin/sh for the batch file %1: %2")
                           .arg(batchFilePath(), process.errorString()),
                       kSource);

    bool stopped = false;
    while (!process.waitForFinished(kPollMs)) {
        if (process.state() == QProcess::NotRunning)
            break;
        log.write(process.readAll());
        if (options.waiting)
            options.waiting();
        if (StopSignals::requested() && !stopped) {
            stopped = true;
            StopSignals::askGroupToEnd(process.processId());
            if (!process.waitForFinished(kStopGraceMs))
                StopSignals::endGroupNow(process.processId());
        }
    }
    log.write(process.readAll());

    const int status =
        process.exitStatus() == QProcess::NormalExit ? process.exitCode() : 128 + process.exitCode();
    log.write(QByteArray(log.endsWithNewline() ? "" : "\n") + "==== exit status " +
              QByteArray::number(status) + '\n');
    log.raiseFailure();
    if (stopped)
        StopSignals::throwIfRequested();
    return status;
}
