#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// An FTP server on 127.0.0.1 for one test (tests/fixtures/ftp_server.py),
// serving root read-only to one user. Stops when the object goes.
class FtpServer
{
public:
    struct Options
    {
        QString root;
        QString user = QStringLiteral("tilo");
        QString password = QStringLiteral("Pa55 word");
        bool tls = false;         // offer AUTH TLS
        bool tlsRequired = false; // refuse a session without TLS
        // TLS with this PEM file (key and certificate) instead of one the server makes.
        QString certFile;
        // Fault: every transfer of this file stops after dropAfter bytes, with
        // both the data and the control connection cut.
        QString dropFile;
        qint64 dropAfter = -1;
    };

    explicit FtpServer(Options options);
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    // Empty when the server runs, else why it did not start.
    const QString& error() const { return m_error; }
    int port() const { return m_port; }
    // "127.0.0.1:port", as a host name field takes it.
    QString address() const;
    const Options& options() const { return m_options; }
    // Every command the server received so far, one a line ("PASS ****").
    QStringList commands() const;

private:
    Options m_options;
    QTemporaryDir m_work;
    QProcess m_process;
    QString m_commandLog;
    QString m_error;
    int m_port = 0;
};
