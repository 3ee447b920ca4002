#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// The database client: SQL Server with SQL Server authentication, over
// FreeTDS db-lib. Every failure raises AppError with the server's message
// number and text (18456 login failed, 4060 cannot open database, 102 syntax,
// 208 invalid object ...) or, when the server said nothing, db-lib's error
// number and text (20013 unknown host, 20009 no server at that address,
// 20003 time-out, 20004 / 20006 / 20017 connection lost). A login name,
// password or database name over 128 characters, which SQL Server would not
// receive intact, is refused before connecting (AppError::BadInput). Error
// texts never hold the password.
//
// One thread only: db-lib's handlers are process-wide and are routed to the
// connection that caused them.

// What the client needs to log in. The server is an instance name as the
// operator writes it: "host", "host:port", "host,port", "host\instance"
// (looked up through the SQL Server Browser), "." or "(local)" for this
// machine; empty means this machine too. An empty database means the login's
// default database.
struct DbLogin
{
    QString server;
    QString database;
    QString user;
    QString password;
};

// One message of the server (or, with fromClient set, of db-lib itself, its
// severity then db-lib's own scale). Server severity 10 and below is
// information ("Changed database context", PRINT), above 10 an error.
struct DbMessage
{
    qint32 number = 0;
    int severity = 0;
    int state = 0;
    int line = 0;
    QString procedure;
    QString server;
    QString text;
    bool fromClient = false;
};

// Receives what a batch produces, in the order it arrives. The calls must not throw.
class DbBatchSink
{
public:
    virtual ~DbBatchSink() = default;
    virtual void message(const DbMessage& message) = 0;
    // A result set begins; its rows follow, then resultDone.
    virtual void resultColumns(const QStringList& names) = 0;
    // One row, each value as text; std::nullopt for NULL.
    virtual void resultRow(const QList<std::optional<QString>>& values) = 0;
    // One statement ended: the rows it returned or changed, or -1 when the
    // server gave no count. Not called for a statement that failed.
    virtual void resultDone(qint64 rowCount) = 0;
};

class DbConnection
{
public:
    // Time-outs, so that nothing waits for ever on a server that went
    // silent: logging in gives up after 15 s, a statement after 5 minutes
    // without a word from the server (patch statements can run long, and a
    // statement waiting on a lock must not wait for ever). A time-out ends
    // the connection. 0 = no limit.
    static constexpr int kDefaultLoginTimeout = 15;
    static constexpr int kDefaultQueryTimeout = 300;

    // A new connection that is not open.
    DbConnection();
    // An open connection is closed with it.
    virtual ~DbConnection();
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;

    // Take effect at the next open / for the next statement.
    void setLoginTimeout(int seconds);
    void setQueryTimeout(int seconds);

    // Logs in; returns once logged in and the database is current. An open
    // connection is closed first. Throws AppError when refused or unreachable.
    void open(const DbLogin& login);
    bool isOpen() const;
    // Opens again with the login of the last open, in place, so whatever holds this object goes
    // on with it (after a lost connection). Throws AppError as open does, or when never opened.
    void reopen();

    // Client-side cursors: db-lib always fetches a result whole into the
    // client, so this only records the choice.
    void setClientSideCursors();
    bool clientSideCursors() const { return m_clientSideCursors; }

    // Runs one command text and waits until the server is done with it;
    // whatever it returns is discarded. Throws the first error the server
    // raised (severity > 10), or db-lib's error, or 3704 when not open.
    void execute(const QString& commandText);

    // Runs one batch and hands every message and result set to the sink.
    // Server errors do not throw here: the result is true when the batch
    // raised one (severity > 10). Throws AppError when not open, when the
    // connection is lost (the connection is then closed) or on time-out.
    bool runBatch(const QString& batch, DbBatchSink& sink);

    // The rows of a query, fetched whole: column names, then values as text.
    struct Rows
    {
        QStringList columns;
        QList<QList<std::optional<QString>>> values;
    };
    Rows query(const QString& queryText);

    // Runs a procedure call ("EXEC name ..."), whatever its errors, and gives the status its
    // RETURN sent back (db-lib's dbretstatus); std::nullopt when the server sent none. Throws
    // AppError when not open, when the connection is lost or on time-out. messages, when given,
    // receives the server's errors (severity > 10).
    std::optional<qint32> callForStatus(const QString& commandText, QList<DbMessage>* errors = nullptr);

    void close();

    struct State;

private:
    std::unique_ptr<State> m_state;
    bool m_clientSideCursors = false;
};

// A query result walked row by row: open, eof, fieldValue, moveNext, close.
class DbRecordset
{
public:
    // Runs the query and positions on the first row. Throws AppError.
    void open(const QString& queryText, DbConnection& connection);
    // True once past the last row; at once for no rows or a closed recordset.
    bool eof() const;
    // The value of the named column (without regard to case) in the current
    // row, as text; empty for NULL. Throws AppError for an unknown column or
    // when there is no current row.
    QString fieldValue(const QString& column) const;
    void moveNext();
    void close();

private:
    DbConnection::Rows m_rows;
    qsizetype m_position = 0;
    bool m_open = false;
};
