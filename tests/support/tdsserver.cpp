/*
 * Runs a Python database server as a child process and lets a test watch and steer it. The
 * constructor writes the config, starts the script and waits for the line with its port; a failure
 * is left in m_error. From then on the two sides meet in files of one temporary folder: journal()
 * and the methods built on it read what the server recorded, and reconfigure() replaces the config
 * and signals the server. sqlite() runs the same script as a separate process on the data folder.
 */
#include "support/tdsserver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QThread>

#include <csignal>

namespace {

constexpr int StartTimeoutMs = 10000; // normally ~100 ms; generous for a loaded machine
// Each database the config asks for is a file to create before the server listens: on a machine
// running a whole suite at once that takes up to ~50 ms each, so the limit grows with the count.
constexpr int StartTimeoutPerDatabaseMs = 100;

// Three databases give 10000 + 3 * 100 = 10300 ms. Text that is empty, not JSON or without a
// databases array counts as none and gives the plain 10000.
int startTimeoutMs(const QString& configJson)
{
    const QJsonArray databases =
        QJsonDocument::fromJson(configJson.toUtf8()).object().value(u"databases").toArray();
    return StartTimeoutMs + StartTimeoutPerDatabaseMs * int(databases.size());
}

// Checks the JSON before any file is touched, so a bad config leaves the old one in place. The
// text is written to a .tmp file and then renamed, so path never names a file still being filled.
// On false the reason is in *error, which must not be null.
bool writeConfig(const QString& path, const QString& json, QString* error)
{
    QJsonParseError parse;
    QJsonDocument::fromJson(json.toUtf8(), &parse);
    if (parse.error != QJsonParseError::NoError) {
        *error = QStringLiteral("config is not JSON: ") + parse.errorString();
        return false;
    }
    QFile f(path + QStringLiteral(".tmp"));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(json.toUtf8()) < 0) {
        *error = QStringLiteral("cannot write ") + f.fileName();
        return false;
    }
    f.close();
    // QFile::rename() refuses to overwrite, so without this every call after the first would fail.
    QFile::remove(path);
    if (!f.rename(path)) {
        *error = QStringLiteral("cannot write ") + path;
        return false;
    }
    return true;
}

} // namespace

QString TdsTestServer::python()
{
    // The Debian interpreter carries python3-tds; the server itself needs only the standard library.
    if (QFileInfo::exists(QStringLiteral("/usr/bin/python3")))
        return QStringLiteral("/usr/bin/python3");
    // Empty when there is no python3 on the PATH; starting the server then fails and the
    // constructor reports it.
    return QStandardPaths::findExecutable(QStringLiteral("python3"));
}

QString TdsTestServer::scriptPath()
{
    return QStringLiteral(PU_FIXTURES_DIR "/tds_server.py");
}

TdsTestServer::TdsTestServer(const QString& configJson)
    : m_dir(QDir::tempPath() + QStringLiteral("/pu-tds-XXXXXX"))
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("cannot create a temporary folder");
        return;
    }
    // Port 0 leaves the choice of a free port to the system, so servers of several tests do not
    // collide; the real number is read from the output below.
    QStringList args{scriptPath(),        QStringLiteral("--port"),
                     QStringLiteral("0"), QStringLiteral("--data"),
                     dataDir(),           QStringLiteral("--journal"),
                     journalPath(),       QStringLiteral("--exit-on-stdin-eof")};
    // An empty object gives the server's defaults; a file is always there for reconfigure().
    if (!writeConfig(configPath(), configJson.isEmpty() ? QStringLiteral("{}") : configJson, &m_error))
        return;
    args << QStringLiteral("--config") << configPath();
    m_proc.setProgram(python());
    m_proc.setArguments(args);
    m_proc.start();
    const int startLimitMs = startTimeoutMs(configJson);
    if (!m_proc.waitForStarted(startLimitMs)) {
        m_error = QStringLiteral("cannot start ") + python() + QStringLiteral(": ") + m_proc.errorString();
        return;
    }
    // Standard input stays open: the server stops when it closes, so it never outlives the test.
    const QDeadlineTimer deadline(startLimitMs);
    // Keeps each line read, so that a failed start can quote them.
    QByteArray out;
    while (!deadline.hasExpired()) {
        // Buffered lines are asked for first: waitForReadyRead() waits for new data and would not
        // report a line that is already there.
        if (!m_proc.canReadLine() && !m_proc.waitForReadyRead(int(deadline.remainingTime())))
            break;
        while (m_proc.canReadLine()) {
            const QByteArray line = m_proc.readLine().trimmed();
            out += line + '\n';
            static const QByteArray prefix("listening on 127.0.0.1:");
            if (line.startsWith(prefix)) {
                m_port = quint16(line.mid(prefix.size()).toUInt());
                return;
            }
        }
    }
    m_error = QStringLiteral("the test server did not start: ") + QString::fromUtf8(out) +
              QString::fromUtf8(m_proc.readAllStandardError());
}

TdsTestServer::~TdsTestServer()
{
    if (m_proc.state() == QProcess::NotRunning)
        return;
    // The server is asked to end first and killed only after 3 seconds; the second wait lets it be
    // gone before the members are destroyed.
    m_proc.terminate();
    if (!m_proc.waitForFinished(3000)) {
        m_proc.kill();
        m_proc.waitForFinished(3000);
    }
}

QString TdsTestServer::instance() const
{
    return QStringLiteral("127.0.0.1:") + QString::number(m_port);
}

QString TdsTestServer::dataDir() const
{
    return m_dir.path() + QStringLiteral("/data");
}

QString TdsTestServer::configPath() const
{
    return m_dir.path() + QStringLiteral("/config.json");
}

QString TdsTestServer::journalPath() const
{
    return m_dir.path() + QStringLiteral("/journal.jsonl");
}

QList<QJsonObject> TdsTestServer::journal() const
{
    QList<QJsonObject> lines;
    QFile f(journalPath());
    // A journal that does not exist yet reads as empty, not as an error.
    if (!f.open(QIODevice::ReadOnly))
        return lines;
    const QByteArray data = f.readAll();
    qsizetype start = 0;
    // With {"a":1}, a line end and then {"b" in the file, the first line end is at 7: characters 0
    // to 6 are parsed, start becomes 8, and the search finds no further line end and stops.
    for (qsizetype end; (end = data.indexOf('\n', start)) >= 0; start = end + 1) {
        const QJsonDocument doc = QJsonDocument::fromJson(data.mid(start, end - start));
        // A line that does not hold a JSON object is passed over.
        if (doc.isObject())
            lines.append(doc.object());
    }
    return lines; // a line still being written (no line end yet) is left for the next call
}

// Reads the whole journal again at each call, so its result is a snapshot in journal order.
QList<QJsonObject> TdsTestServer::journal(const QString& event) const
{
    QList<QJsonObject> lines;
    for (const QJsonObject& line : journal())
        if (line.value(QStringLiteral("event")).toString() == event)
            lines.append(line);
    return lines;
}

QStringList TdsTestServer::batches() const
{
    QStringList texts;
    for (const QJsonObject& line : journal(QStringLiteral("batch")))
        texts.append(line.value(QStringLiteral("text")).toString());
    return texts;
}

// Worked out from the journal alone: connect, connect, disconnect gives 1.
int TdsTestServer::liveConnections() const
{
    int live = 0;
    for (const QJsonObject& line : journal()) {
        const QString event = line.value(QStringLiteral("event")).toString();
        if (event == QStringLiteral("connect"))
            ++live;
        else if (event == QStringLiteral("disconnect"))
            --live;
    }
    return live;
}

bool TdsTestServer::waitForLiveConnections(int n, int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // The server writes its journal from another process, so the count can lag behind what the
        // test just did. Checking before the deadline means that a timeout of 0 still looks once.
        if (liveConnections() == n)
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
}

bool TdsTestServer::reconfigure(const QString& configJson)
{
    if (!started() || !writeConfig(configPath(), configJson, &m_error))
        return false;
    // Counted before the signal: a quick reload would otherwise be in the count already, and the
    // loop would wait for one more that never comes.
    const qsizetype reloadsBefore = journal(QStringLiteral("reload")).size();
    ::kill(pid_t(m_proc.processId()), SIGHUP);
    const QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired()) {
        const QList<QJsonObject> reloads = journal(QStringLiteral("reload"));
        if (reloads.size() > reloadsBefore) {
            // The newest entry tells whether the server took the config; if not, its own reason
            // goes into m_error.
            if (reloads.last().value(QStringLiteral("ok")).toBool())
                return true;
            m_error = reloads.last().value(QStringLiteral("error")).toString();
            return false;
        }
        QThread::msleep(10);
    }
    m_error = QStringLiteral("the test server did not reload its config");
    return false;
}

// Returns what the script prints, read as a JSON array. A failure gives an empty array too, so
// only *error tells the two apart; it is not cleared on success and should be empty before the
// call.
QJsonArray TdsTestServer::sqlite(const QString& database, const QString& statement, QString* error) const
{
    QProcess p;
    p.start(python(), {scriptPath(), QStringLiteral("--data"), dataDir(), QStringLiteral("--sql"), database,
                       statement});
    p.closeWriteChannel();
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (error)
            *error = QString::fromUtf8(p.readAllStandardError()).trimmed();
        return {};
    }
    return QJsonDocument::fromJson(p.readAllStandardOutput()).array();
}
