#pragma once

#include <QString>

class DbConnection;

// One database, one update: the server's application lock "PatchReleaseUpdate", taken
// exclusively for the session on the connection that keeps the history (whatever KeepHistory
// says), so a second run on the same database, from any folder or machine, changes nothing
// there. The server gives it up when the session ends, however it ends; this object gives it
// up as it goes while the connection is still open.
class DatabaseLock
{
public:
    static constexpr int kTimeoutMs = 1000; // a run that holds it is not waited for
    static QString resource() { return QStringLiteral("PatchReleaseUpdate"); }
    // "Another update is running on database D".
    static QString busyMessage(const QString& database);

    // Takes the lock on the connection's current database. held() is false when another
    // session holds it. Throws AppError when the server refuses the call or the connection
    // is lost.
    DatabaseLock(DbConnection& connection, const QString& database);
    ~DatabaseLock();
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;

    bool held() const { return m_held; }
    QString refusal() const { return busyMessage(m_database); }
    // The connection is going away (lost, to be replaced): nothing more is sent over it.
    void forget();
    // Takes it on a new connection to the same database, after forget(); false when another
    // session got it in between. Throws as the constructor does.
    bool retake(DbConnection& connection);

private:
    bool take();

    DbConnection* m_connection;
    QString m_database;
    bool m_held = false;
};
