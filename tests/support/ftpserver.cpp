/*
 * Runs a Python FTP server as a child process for as long as the object lives. The constructor
 * turns the options into arguments, starts the script and waits for the line that names its port.
 * A failure does not throw but is left in m_error, so error() has to be checked before address()
 * is used.
 */
#include "support/ftpserver.h"

#include "support/testenv.h"

#include <QDeadlineTimer>
#include <QFileInfo>

FtpServer::FtpServer(Options options) : m_options(std::move(options))
{
    m_commandLog = m_work.filePath(QStringLiteral("commands.log"));
    QStringList args{QStringLiteral(PU_FIXTURES_DIR "/ftp_server.py"),
                     QStringLiteral("--root"),
                     m_options.root,
                     QStringLiteral("--user"),
                     m_options.user,
                     QStringLiteral("--password"),
                     m_options.password,
                     QStringLiteral("--command-log"),
                     m_commandLog,
                     QStringLiteral("--lifetime"),
                     QStringLiteral("300")};
    if (m_options.tls)
        args << QStringLiteral("--tls");
    if (m_options.tlsRequired)
        args << QStringLiteral("--tls-required");
    if (!m_options.certFile.isEmpty())
        args << QStringLiteral("--cert-file") << m_options.certFile;
    // dropAfter counts only together with a dropFile; without one its value is not passed on.
    if (!m_options.dropFile.isEmpty())
        args << QStringLiteral("--drop-file") << m_options.dropFile << QStringLiteral("--drop-after")
             << QString::number(m_options.dropAfter);

    // The system interpreter: it is the one that has pyftpdlib.
    const QString python = QFileInfo::exists(QStringLiteral("/usr/bin/python3"))
                               ? QStringLiteral("/usr/bin/python3")
                               : QStringLiteral("python3");
    // Error output goes straight to the test's own, which leaves standard output to be searched
    // for the port.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(python, args);
    if (!m_process.waitForStarted(10000)) {
        m_error = QStringLiteral("cannot start %1: %2").arg(python, m_process.errorString());
        return;
    }
    QByteArray out;
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        // False when the time is up or the server has ended; either way the text read so far goes
        // into the error.
        if (!m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
        out += m_process.readAllStandardOutput();
        const qsizetype at = out.indexOf("listening ");
        const qsizetype end = at < 0 ? -1 : out.indexOf('\n', at);
        // The line end must have arrived, or half a number could pass for the port. With
        // "listening 2121" at position 0 the line end is at 14, and the 4 characters from 10 on
        // give 2121.
        if (end > at) {
            m_port = out.mid(at + 10, end - at - 10).trimmed().toInt();
            return;
        }
    }
    m_error = QStringLiteral("the FTP server did not start: ") + QString::fromLocal8Bit(out);
}

FtpServer::~FtpServer()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.closeWriteChannel(); // the server ends when its input closes
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

QString FtpServer::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

QStringList FtpServer::commands() const
{
    // Read anew at each call, so a later call also sees the commands logged since.
    return QString::fromUtf8(readFile(m_commandLog)).split(u'\n', Qt::SkipEmptyParts);
}
