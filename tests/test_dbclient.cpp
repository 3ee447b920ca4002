/*
 * Drives the database client over real sockets against a TDS test server and checks what callers
 * depend on: error numbers, time-outs, result values and the open or closed state after a failure.
 * A test usually starts the server, opens a connection from a DbLogin or a connection string, runs
 * statements, and compares the AppError raised or the events a sink recorded. The server's journal
 * and its count of live connections confirm the same from the other side. Faults such as delays
 * are mostly switched on after login, so that they strike the statement and not the connect.
 */
#include "core/db/connection.h"
#include "core/db/connectionstring.h"
#include "core/db/sharedconnection.h"
#include "platform/apperror.h"
#include "platform/dbclient.h"
#include "support/coretest.h"
#include "support/tdsserver.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A loopback port that was free a moment ago and has nothing listening on it.
quint16 unusedPort()
{
    // Binding to port 0 lets the system choose a free port, and getsockname then tells which one
    // it was. The socket never listens, so a later connect to that port is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

const QString kPassword = TdsTestServer::defaultPassword();

DbLogin loginTo(const TdsTestServer& server, const QString& database = QStringLiteral("store"))
{
    return DbLogin{server.instance(), database, TdsTestServer::defaultLogin(), kPassword};
}

// The error an operation raises; fails the test when it raises none.
template <class F> AppError errorOf(F&& operation)
{
    // Only AppError is caught. An exception of another type passes through to GoogleTest, which
    // fails the test.
    try {
        operation();
    } catch (const AppError& e) {
        return e;
    }
    ADD_FAILURE() << "no error raised";
    // ADD_FAILURE does not leave the function, so something has to be returned. Number 0 matches
    // none of the error numbers the tests expect.
    return AppError(0, {});
}

QString configWithPassword(const QString& password)
{
    // Building the configuration from JSON objects escapes quotes and other special characters in
    // the password. A database with state 0 can be opened here, while the one with state 6 is
    // refused with 4060.
    QJsonObject login{{"name", "sa"}, {"password", password}, {"default_database", "master"}};
    QJsonObject config{{"logins", QJsonArray{login}},
                       {"databases", QJsonArray{QJsonObject{{"name", "store"}, {"state", 0}},
                                                QJsonObject{{"name", "semi;colon 'db'"}, {"state", 0}},
                                                QJsonObject{{"name", "shut"}, {"state", 6}}}}};
    return QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact));
}

struct RecordingSink : DbBatchSink
{
    // All callbacks write to one list, so the order between messages, rows and ends of statements
    // can be compared too.
    QStringList events;
    void message(const DbMessage& m) override
    {
        // The text is filled in last, because a %1 inside it would be taken for a place marker by
        // any arg call that followed.
        events << QStringLiteral("msg %1/%2/%3 %4").arg(m.number).arg(m.severity).arg(m.line).arg(m.text);
    }
    void resultColumns(const QStringList& names) override { events << "cols " + names.join(','); }
    void resultRow(const QList<std::optional<QString>>& values) override
    {
        QStringList t;
        // A NULL arrives as an empty optional and gets its own mark, which keeps it apart from an
        // empty string.
        for (const auto& v : values)
            t << v.value_or(QStringLiteral("<NULL>"));
        events << "row " + t.join(',');
    }
    void resultDone(qint64 n) override { events << QStringLiteral("done %1").arg(n); }
};

} // namespace

#define REQUIRE_SERVER(server) ASSERT_TRUE((server).started()) << qPrintable((server).error())

TEST(DbClient, OpenExecuteQueryClose)
{
    TdsTestServer server;
    REQUIRE_SERVER(server);
    DbConnection conn;
    EXPECT_FALSE(conn.isOpen());
    conn.open(loginTo(server));
    conn.setClientSideCursors();
    EXPECT_TRUE(conn.isOpen());
    EXPECT_TRUE(conn.clientSideCursors());

    conn.execute("CREATE TABLE item (name VARCHAR(40), qty INT)");
    conn.execute("INSERT INTO item VALUES ('b-€', 2)");
    conn.execute("INSERT INTO item VALUES ('a', 1)");
    conn.execute("INSERT INTO item VALUES (NULL, 3)");
    // Information from the server (5701 "Changed database context") is no failure.
    conn.execute("USE store");

    DbRecordset rs;
    EXPECT_TRUE(rs.eof());
    rs.open("SELECT name, qty FROM item ORDER BY qty", conn);
    // Column names are matched without regard to case: NAME finds name. The row with a NULL name
    // gives "/3", since fieldValue returns NULL as an empty string.
    QStringList names;
    for (; !rs.eof(); rs.moveNext())
        names << rs.fieldValue("NAME") + '/' + rs.fieldValue("qty");
    EXPECT_EQ(names, QStringList({"a/1", "b-€/2", "/3"}));
    // The loop has moved past the last row, so there is no current record to read and 3021 is
    // raised.
    EXPECT_EQ(errorOf([&] { rs.fieldValue("name"); }).number(), 3021);
    rs.close();

    // A result without rows is at its end as soon as it is opened. The recordset can then be
    // opened again without a close in between.
    rs.open("SELECT name FROM item WHERE qty > 99", conn);
    EXPECT_TRUE(rs.eof());
    rs.open("SELECT name FROM item", conn);
    EXPECT_EQ(errorOf([&] { rs.fieldValue("nope"); }).number(), 3265);

    conn.close();
    EXPECT_FALSE(conn.isOpen());
    // A statement on a closed connection raises 3704 and does not reconnect by itself.
    EXPECT_EQ(errorOf([&] { conn.execute("SELECT 1"); }).number(), 3704);
    EXPECT_TRUE(server.waitForLiveConnections(0));
}

TEST(DbClient, StatementErrorsCarryTheServersNumberAndLeaveTheConnectionUsable)
{
    TdsTestServer server;
    REQUIRE_SERVER(server);
    DbConnection a, b;
    a.open(loginTo(server));
    b.open(loginTo(server));
    const struct
    {
        const char* sql;
        int number;
    } cases[] = {{"SELEC 1", 102}, {"SELECT * FROM missing_table", 208}};
    for (const auto& c : cases) {
        const AppError e = errorOf([&] { b.execute(c.sql); });
        EXPECT_EQ(e.number(), c.number) << c.sql << ": " << qPrintable(e.message());
        EXPECT_FALSE(e.message().isEmpty());
        // The other connection's handlers saw nothing of it.
        EXPECT_NO_THROW(a.execute("SELECT 1"));
        EXPECT_TRUE(b.isOpen());
    }
    // The error comes out of open itself, not out of a later read.
    EXPECT_EQ(errorOf([&] {
                  DbRecordset rs;
                  rs.open("SELECT name FROM missing_table", b);
              }).number(),
              208);
    // A server text that happens to hold the password does not pass it on.
    const AppError e = errorOf([&] { b.execute("SELECT * FROM x" + kPassword); });
    // The server names the missing table in its error text, and that name contains the password.
    // The number must stay while the password is taken out of the message.
    EXPECT_EQ(e.number(), 208);
    EXPECT_FALSE(e.message().contains(kPassword)) << qPrintable(e.message());
    EXPECT_NO_THROW(b.execute("SELECT 1"));
    // A NUL would cut the statement short: refused instead of running a part of it.
    EXPECT_EQ(errorOf([&] {
                  b.execute(QStringLiteral("CREATE TABLE nul_t (n INT)") + QChar(0) + "; DROP TABLE x");
              }).number(),
              AppError::BadInput);
    // Error 208 proves that the CREATE TABLE in front of the NUL was not run either.
    EXPECT_EQ(errorOf([&] { b.execute("SELECT * FROM nul_t"); }).number(), 208);
}

// Every way to fail to connect ends in an error with the server's or db-lib's
// number, quickly, and never with the password in its text.
TEST(DbClient, ConnectFailuresCarryNumbersAndNoPassword)
{
    // Holds a semicolon, both kinds of quote, braces and a space, so it tests the quoting in the
    // connection string and the hiding in messages together.
    const QString secret = QStringLiteral("S3cret;'\"{} pass");
    TdsTestServer server(configWithPassword(secret));
    REQUIRE_SERVER(server);

    const QString deadPort = QStringLiteral("127.0.0.1:%1").arg(unusedPort());

    const QString odd = QStringLiteral("h;'\"{} x");
    const struct
    {
        // The numbers tell the stages of a connect apart: 20013 for a host name that cannot be
        // resolved, 20009 for a host that does not accept the connection, 18456 for a refused
        // login and 4060 for a database that cannot be opened. BadInput stands for passwords the
        // client does not take, here one of 200 characters and one with a NUL.
        QString server, database, password;
        qint32 number;
    } cases[] = {
        {server.instance(), "store", "wrong" + secret, 18456},
        {server.instance(), "nosuchdb", secret, 4060},
        {server.instance(), "shut", secret, 4060},
        {"no-such-host.invalid", "store", secret, 20013},
        {deadPort, "store", secret, 20009},
        {QString(200, u'h'), "store", secret, 20013},
        {odd, "store", secret, 20013},
        {server.instance(), "store", QString(200, u'p'), AppError::BadInput},
        {server.instance(), "store", odd + secret, 18456},
        {server.instance(), "store", secret + QChar(0) + "tail", AppError::BadInput},
    };
    {
        // No login name: db-lib would try the machine's own credentials; the server takes none.
        DbConnection conn;
        QElapsedTimer timer;
        timer.start();
        const AppError e = errorOf([&] { conn.open(DbLogin{server.instance(), "store", "", ""}); });
        // Only the presence of an error is checked, as its number is not fixed for a login without
        // a name.
        EXPECT_NE(e.number(), 0) << qPrintable(e.message());
        EXPECT_LT(timer.elapsed(), 10000);
        EXPECT_FALSE(conn.isOpen());
    }
    for (const auto& c : cases) {
        Connection conn;
        QElapsedTimer timer;
        timer.start();
        // These cases go through Connection and a built string, so quoting and parsing are part of
        // what is tested.
        const AppError e = errorOf(
            [&] { conn.open(ConnectionString::databaseString(c.password, "sa", c.database, c.server)); });
        EXPECT_EQ(e.number(), c.number) << qPrintable(c.server + " / " + c.database + ": " + e.message());
        EXPECT_FALSE(e.message().isEmpty());
        EXPECT_FALSE(e.message().contains(secret)) << qPrintable(e.message());
        // The shorter piece also finds the password in its quoted form, where the inner double
        // quote is doubled and the full text would no longer match.
        EXPECT_FALSE(e.message().contains("S3cret")) << qPrintable(e.message());
        EXPECT_FALSE(QString::fromUtf8(e.what()).contains("S3cret"));
        EXPECT_LT(timer.elapsed(), 10000) << qPrintable(c.server);
        EXPECT_FALSE(conn.isOpen());
    }
    // Failed logins must not leave sockets open on the server.
    EXPECT_TRUE(server.waitForLiveConnections(0));
}

// Whatever the password and database fields hold reaches the server as it is,
// and changes no other value of the string.
TEST(DbClient, ConnectionStringValuesReachTheServerIntact)
{
    // The space at the end matters as well: without quotes it would be lost when the string is
    // read.
    const QString password = QStringLiteral("two;words 'q' \"dq\" {b}=x ");
    TdsTestServer server(configWithPassword(password));
    REQUIRE_SERVER(server);
    for (const QString& database : {QStringLiteral("store"), QStringLiteral("semi;colon 'db'")}) {
        Connection conn;
        conn.open(ConnectionString::databaseString(password, "sa", database, server.instance()));
        DbRecordset rs;
        rs.open("SELECT DB_NAME() AS name", conn);
        ASSERT_FALSE(rs.eof());
        EXPECT_EQ(rs.fieldValue("name"), database);
    }
    const QList<QJsonObject> logins = server.journal("login");
    // One login for each database in the loop. The journal is read before the login string
    // connects below, which would add a third.
    ASSERT_EQ(logins.size(), 2);
    for (const QJsonObject& l : logins) {
        EXPECT_EQ(l["password"].toString(), password);
        EXPECT_EQ(l["user"].toString(), "sa");
        EXPECT_TRUE(l["ok"].toBool());
    }
    EXPECT_EQ(logins[1]["database"].toString(), "semi;colon 'db'");

    // The login string names no database: the login's default one is current.
    Connection conn;
    conn.open(ConnectionString::loginString(password, "sa", server.instance()));
    DbRecordset rs;
    rs.open("SELECT DB_NAME() AS name", conn);
    // The name comes from default_database in configWithPassword.
    EXPECT_EQ(rs.fieldValue("name"), "master");
}

TEST(DbClient, ServerDroppingTheConnectionMidStatement)
{
    // The server answers one batch on a connection and drops that connection at the next one.
    TdsTestServer server(QStringLiteral(R"({"faults":{"drop_after_batches":1}})"));
    REQUIRE_SERVER(server);
    DbConnection conn;
    conn.open(loginTo(server));
    conn.execute("SELECT 1");
    QElapsedTimer timer;
    timer.start();
    const AppError e = errorOf([&] { conn.execute("SELECT 2"); });
    // Which error db-lib sees depends on how the break shows itself: a failed read (20004), a
    // failed write (20006) or an unexpected end of data (20017).
    EXPECT_TRUE(e.number() == 20004 || e.number() == 20006 || e.number() == 20017)
        << e.number() << " " << qPrintable(e.message());
    EXPECT_LT(timer.elapsed(), 5000);
    // The loss is noticed at once, so the next statement gets 3704 for a closed connection and not
    // another network error.
    EXPECT_FALSE(conn.isOpen());
    EXPECT_EQ(errorOf([&] { conn.execute("SELECT 3"); }).number(), 3704);

    // The query tool's batch mode throws for it too.
    DbConnection tool;
    tool.open(loginTo(server));
    RecordingSink sink;
    // False means that the batch raised no error. This second connection gets its first batch
    // answered too, so the server counts batches for each connection separately.
    EXPECT_FALSE(tool.runBatch("SELECT 1", sink));
    const AppError lost = errorOf([&] { tool.runBatch("SELECT 2", sink); });
    // Errors of the server go to the sink, but a lost connection must throw, or the caller would
    // take the batch as finished. db-lib's own numbers start at 20000.
    EXPECT_GE(lost.number(), 20000) << qPrintable(lost.message());
    EXPECT_FALSE(tool.isOpen());
}

TEST(DbClient, SilentServerTimesOut)
{
    TdsTestServer server;
    REQUIRE_SERVER(server);
    DbConnection conn;
    conn.open(loginTo(server));
    // Set after the login, so only the statement is slowed. The delay of 20 s is far beyond both
    // the time-out of 1 s and the limit of 8 s checked below, so a pass cannot come from a late
    // answer.
    ASSERT_TRUE(server.reconfigure(QStringLiteral(R"({"faults":{"delay_ms":20000}})")));
    conn.setQueryTimeout(1);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(errorOf([&] { conn.execute("SELECT 1"); }).number(), 20003);
    EXPECT_LT(timer.elapsed(), 8000);

    // Logging in to a server that does not answer gives up too.
    DbConnection late;
    // Has to be set before open, since the login is what it limits. The delay set above is still
    // in force and now holds up the login answer.
    late.setLoginTimeout(1);
    timer.restart();
    const AppError e = errorOf([&] { late.open(loginTo(server)); });
    EXPECT_EQ(e.number(), 20003) << qPrintable(e.message());
    EXPECT_LT(timer.elapsed(), 8000);
    EXPECT_FALSE(late.isOpen());
}

// db-lib holds one time-out for the whole process: each statement must still
// run with the time-out of its own connection.
TEST(DbClient, EachConnectionKeepsItsOwnTimeOut)
{
    TdsTestServer server;
    REQUIRE_SERVER(server);
    DbConnection patient, hasty;
    patient.open(loginTo(server));
    hasty.open(loginTo(server));
    hasty.setQueryTimeout(1);
    // The delay of 2.5 s lies above the 1 s of hasty and below the time-out patient was left with,
    // so the same delay must fail one and not the other.
    ASSERT_TRUE(server.reconfigure(QStringLiteral(R"({"faults":{"delay_ms":2500}})")));
    EXPECT_NO_THROW(patient.execute("SELECT 1"));
    EXPECT_EQ(errorOf([&] { hasty.execute("SELECT 2"); }).number(), 20003);
    // Runs straight after a statement with the short time-out: if the process-wide value were left
    // at 1 s, this one would fail.
    EXPECT_NO_THROW(patient.execute("SELECT 3"));
}

TEST(DbClient, BatchReportsMessagesAndResultSetsWithoutThrowing)
{
    TdsTestServer server;
    REQUIRE_SERVER(server);
    DbConnection conn;
    // No database is named, so the USE in the batch is what makes store current.
    conn.open(DbLogin{server.instance(), {}, "sa", kPassword});
    RecordingSink sink;
    EXPECT_FALSE(conn.runBatch("USE store; PRINT 'hello'; SELECT 1 AS a, NULL AS b, 'x' AS c", sink));
    // USE and PRINT each give a message and then an end with -1, as they return no rows. The
    // SELECT gives its columns, one row and a count of 1.
    EXPECT_EQ(sink.events,
              QStringList({"msg 5701/0/1 Changed database context to 'store'.", "done -1", "msg 0/0/1 hello",
                           "done -1", "cols a,b,c", "row 1,<NULL>,x", "done 1"}))
        << qPrintable(sink.events.join('\n'));

    // A batch-ending error: the rest of the batch is not run.
    sink.events.clear();
    // True reports that the batch had an error. The single event shows that neither the failing
    // statement nor the one after it produced a result.
    EXPECT_TRUE(conn.runBatch("SELECT * FROM missing_table; SELECT 2 AS b", sink));
    ASSERT_EQ(sink.events.size(), 1) << qPrintable(sink.events.join('\n'));
    EXPECT_TRUE(sink.events[0].startsWith("msg 208/16/1 Invalid object name")) << qPrintable(sink.events[0]);

    // A statement error in the middle: reported in its place, and the batch goes on.
    conn.execute("CREATE TABLE t (n INT NOT NULL)");
    sink.events.clear();
    EXPECT_TRUE(conn.runBatch("SELECT 1 AS a; INSERT INTO t VALUES (NULL); SELECT 2 AS b", sink));
    // Three events for each SELECT and one message for the failed INSERT: 3 + 1 + 3 = 7. The
    // failed statement has no done event of its own.
    ASSERT_EQ(sink.events.size(), 7) << qPrintable(sink.events.join('\n'));
    EXPECT_EQ(sink.events.mid(0, 3), QStringList({"cols a", "row 1", "done 1"}));
    EXPECT_TRUE(sink.events[3].startsWith("msg 515/16/")) << qPrintable(sink.events[3]);
    EXPECT_EQ(sink.events.mid(4), QStringList({"cols b", "row 2", "done 1"}));
    EXPECT_TRUE(conn.isOpen());

    // Execute waits for the whole batch, then reports its first error.
    EXPECT_EQ(
        errorOf([&] { conn.execute("INSERT INTO t VALUES (NULL); INSERT INTO t VALUES (7)"); }).number(),
        515);
    // The second INSERT ran although the first had failed, so its 7 is the only row.
    DbRecordset rs;
    rs.open("SELECT n AS name FROM t", conn);
    ASSERT_FALSE(rs.eof());
    EXPECT_EQ(rs.fieldValue("name"), "7");
}

namespace {

// GoogleTest does not let TEST and TEST_F share a suite name, so these tests need a name other
// than DbClient.
class SharedConnection : public CoreTest
{
};

} // namespace

TEST_F(SharedConnection, EachConnectReplacesTheOneBefore)
{
    TdsTestServer server;
    REQUIRE_SERVER(server);
    EXPECT_EQ(sharedConnection(), nullptr);
    const QString good = ConnectionString::databaseString(kPassword, "sa", "store", server.instance());

    // The returned object is not yet open, and the reference ends with the next
    // replaceSharedConnection, which discards the object.
    Connection& first = replaceSharedConnection();
    EXPECT_FALSE(first.isOpen());
    first.open(good);
    Connection& second = replaceSharedConnection();
    EXPECT_EQ(sharedConnection(), &second);
    EXPECT_FALSE(second.isOpen());
    second.open(good);
    second.setClientSideCursors();
    // Waiting for the count to settle comes before reading the journal, as the server notes a
    // disconnect in its own time. Two connects and one disconnect then show that replacing the
    // first connection closed it.
    EXPECT_TRUE(server.waitForLiveConnections(1));
    EXPECT_EQ(server.journal("connect").size(), 2);
    EXPECT_EQ(server.journal("disconnect").size(), 1);
    EXPECT_NO_THROW(sharedConnection()->execute("SELECT 1"));

    // A failed connect leaves a new, unopened object; the open one is gone.
    Connection& third = replaceSharedConnection();
    // The open connection was already gone when the replacement was made, so a wrong password
    // leaves nobody connected.
    EXPECT_THROW(third.open(ConnectionString::databaseString("wrong", "sa", "store", server.instance())),
                 AppError);
    EXPECT_EQ(sharedConnection(), &third);
    EXPECT_FALSE(sharedConnection()->isOpen());
    EXPECT_TRUE(server.waitForLiveConnections(0));
}

TEST(DbClient, InstanceNameForms)
{
    TdsTestServer server;
    REQUIRE_SERVER(server);
    const QString port = QString::number(server.port());
    // The port may follow a colon or a comma, with tcp: in front or spaces around, and both
    // (local) and a dot mean this machine. No browser is started here, so with a port given the
    // instance name TILO must not need a lookup.
    for (const QString& instance :
         {"127.0.0.1:" + port, "127.0.0.1," + port, "tcp:127.0.0.1," + port, "127.0.0.1\\TILO," + port,
          " 127.0.0.1:" + port + ' ', "(local):" + port, ".," + port}) {
        DbConnection conn;
        EXPECT_NO_THROW(conn.open(DbLogin{instance, "store", "sa", kPassword})) << qPrintable(instance);
        EXPECT_TRUE(conn.isOpen()) << qPrintable(instance);
    }
}

namespace {

// A SQL Server Browser on UDP 127.0.0.1:1434 that knows one instance and,
// like the real one, stays silent about any other.
class BrowserStandIn
{
public:
    BrowserStandIn(const QString& instance, quint16 tcpPort)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(1434);
        // When the port is taken the constructor ends without a thread and ok stays false. A
        // socket that was created is still closed by the destructor.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return;
        m_ok = true;
        // The answer is a list of names and values separated by semicolons and closed by two of
        // them. The client needs the number after tcp to connect.
        const QByteArray answer =
            QStringLiteral("ServerName;TDSTEST;InstanceName;%1;IsClustered;No;Version;16.0.1000.6;tcp;%2;;")
                .arg(instance)
                .arg(tcpPort)
                .toLatin1();
        // The thread gets its own copies of instance and answer, because the constructor's
        // variables are gone while it still runs. It also uses this, so the object must stay in
        // place until the destructor has joined it.
        m_thread = std::thread([this, instance, answer] {
            for (int i = 0; i < 600 && !m_stop; ++i) { // 60 s at most
                pollfd p{m_fd, POLLIN, 0};
                // Waits at most 100 ms at a time and not in a blocking receive, so a stop request
                // is noticed soon even when nobody asks.
                if (::poll(&p, 1, 100) <= 0)
                    continue;
                char buf[600];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n =
                    ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                // CLNT_UCAST_INST: 0x04, the instance name, a NUL.
                if (n < 2 || buf[0] != 0x04)
                    continue;
                // The search for the NUL is limited to the bytes received, as a datagram may come
                // without one. For TILO, n is 6: the type byte, four letters and the NUL, so at
                // most 5 bytes are looked at and 4 are kept.
                const QString asked = QString::fromLatin1(buf + 1, qstrnlen(buf + 1, size_t(n - 1)));
                if (asked.compare(instance, Qt::CaseInsensitive) != 0)
                    continue;
                QByteArray reply("\x05", 1);
                // The length goes out as two bytes, low byte first, ahead of the text. With TILO
                // and a port of five digits the text has 83 bytes, sent as 0x53 0x00.
                reply.append(char(answer.size() & 0xFF)).append(char(answer.size() >> 8)).append(answer);
                ::sendto(m_fd, reply.constData(), size_t(reply.size()), 0, reinterpret_cast<sockaddr*>(&from),
                         len);
            }
        });
    }
    ~BrowserStandIn()
    {
        // The order matters: the flag ends the loop, join waits for the thread, and only then is
        // the socket closed. Closing it earlier would let the thread poll a descriptor that is no
        // longer its own.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_ok; }

private:
    int m_fd = -1;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

// "host\instance" is looked up through the SQL Server Browser.
TEST(DbClient, NamedInstanceThroughTheBrowser)
{
    TdsTestServer server;
    REQUIRE_SERVER(server);
    BrowserStandIn browser("TILO", server.port());
    if (!browser.ok())
        GTEST_SKIP() << "UDP port 1434 is taken on this machine";
    for (const QString& instance : {QStringLiteral("127.0.0.1\\TILO"), QStringLiteral(".\\tilo")}) {
        DbConnection conn;
        EXPECT_NO_THROW(conn.open(DbLogin{instance, "store", "sa", kPassword})) << qPrintable(instance);
        EXPECT_TRUE(conn.isOpen());
    }
}
