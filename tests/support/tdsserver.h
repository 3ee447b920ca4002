#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A SQL Server stand-in (tests/fixtures/tds_server.py) on a free loopback port with a private data
// folder, for one test. The config is the server's JSON config (see tds_server.py --help); empty
// means login "sa" / "Tilo_Test1" and one database "store". The server stops with this object, and
// also by itself when the test process dies.
class TdsTestServer
{
public:
    explicit TdsTestServer(const QString& configJson = {});
    ~TdsTestServer();
    TdsTestServer(const TdsTestServer&) = delete;
    TdsTestServer& operator=(const TdsTestServer&) = delete;

    bool started() const { return m_port != 0; }
    QString error() const { return m_error; }
    quint16 port() const { return m_port; }
    QString instance() const; // "127.0.0.1:PORT", as db-lib takes it
    QString dataDir() const;

    QList<QJsonObject> journal() const;                     // every journal line, parsed
    QList<QJsonObject> journal(const QString& event) const; // the lines of one event kind
    QStringList batches() const;                            // the text of every SQL batch, in order
    int liveConnections() const;                            // connects minus disconnects so far
    bool waitForLiveConnections(int n, int timeoutMs = 3000) const;

    // Replaces the config while the server runs (logins, faults, new databases and states).
    bool reconfigure(const QString& configJson);
    // Runs one statement on a database's SQLite file directly, bypassing TDS: the rows, each a
    // JSON array; an empty array and *error set when the statement fails.
    QJsonArray sqlite(const QString& database, const QString& statement, QString* error = nullptr) const;

    static QString defaultLogin() { return QStringLiteral("sa"); }
    static QString defaultPassword() { return QStringLiteral("Tilo_Test1"); }
    static QString python();     // the interpreter that runs the server
    static QString scriptPath(); // tests/fixtures/tds_server.py

private:
    QString configPath() const;
    QString journalPath() const;

    QTemporaryDir m_dir;
    QProcess m_proc;
    quint16 m_port = 0;
    QString m_error;
};
