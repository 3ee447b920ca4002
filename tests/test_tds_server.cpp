// The SQL Server stand-in, driven by FreeTDS's own command-line clients: tsql (libtds) and
// bsqldb (db-lib, the library the product uses).
#include "support/tdsserver.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Catalogue shared by the first three tests. State 0 can be opened, while USE on state 6 gives
// error 942 and on state 1 error 927. A "logins" list limits who may enter a database: sa still
// sees "secret" in sys.databases but gets error 916 on USE. The raw string keeps the backslash
// before the quote in clerk's password, and JSON parsing removes it, so the password ends in x and
// one double quote.
const char* const CatalogConfig = R"({
  "logins": [
    {"name": "sa", "password": "Tilo_Test1", "default_database": "master"},
    {"name": "clerk", "password": "pa;ss 'x\"", "default_database": "store"}
  ],
  "databases": [
    {"name": "store", "state": 0},
    {"name": "Shop; Main 'A'", "state": 0},
    {"name": "closed", "state": 6},
    {"name": "arriving", "state": 1},
    {"name": "secret", "state": 0, "logins": ["clerk"]}
  ]
})";

// Outcome of one client process. The defaults describe a client that did not start: finished is
// false, exitCode is -1 and err holds QProcess's own error text.
struct ClientRun
{
    bool finished = false;
    int exitCode = -1;
    QString out;
    QString err;
};

// Copies the caller's environment so that the client is still found on the path, then sets TDSVER.
// FreeTDS takes that variable over the protocol version in its configuration files, so a setting
// on the test machine does not decide which version is spoken.
QProcessEnvironment clientEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TDSVER"), QStringLiteral("auto"));
    return env;
}

// Runs a client to its end with the whole script on standard input. A client that cannot start
// returns early with the reason in err, and one still running after 30 seconds leaves finished
// false, in which case exitCode means nothing.
ClientRun runClient(const QString& program, const QStringList& args, const QByteArray& input)
{
    QProcess p;
    p.setProcessEnvironment(clientEnvironment());
    p.start(program, args);
    ClientRun run;
    if (!p.waitForStarted(5000)) {
        run.err = p.errorString();
        return run;
    }
    p.write(input);
    // The end of input is what tells the client to quit. With the channel left open it would wait
    // for more batches until the timeout below.
    p.closeWriteChannel();
    run.finished = p.waitForFinished(30000);
    run.exitCode = p.exitCode();
    run.out = QString::fromUtf8(p.readAllStandardOutput());
    run.err = QString::fromUtf8(p.readAllStandardError());
    return run;
}

// Builds the arguments for a connection by address and port, with no entry in a FreeTDS
// configuration file. The quiet option matters because the tests compare the output line by line
// and expect only headings and rows.
QStringList tsqlArgs(const TdsTestServer& srv, const QString& user, const QString& password,
                     const QString& database)
{
    QStringList args{QStringLiteral("-o"), QStringLiteral("q"),
                     QStringLiteral("-H"), QStringLiteral("127.0.0.1"),
                     QStringLiteral("-p"), QString::number(srv.port()),
                     QStringLiteral("-U"), user,
                     QStringLiteral("-P"), password};
    // Without -D the server picks the login's default database: master for sa and store for clerk
    // under CatalogConfig.
    if (!database.isEmpty())
        args << QStringLiteral("-D") << database;
    return args;
}

// The database comes before the user, so a test that changes only the login passes {} for it to
// keep the login's default database.
ClientRun tsql(const TdsTestServer& srv, const QByteArray& script, const QString& database = {},
               const QString& user = TdsTestServer::defaultLogin(),
               const QString& password = TdsTestServer::defaultPassword())
{
    return runClient(QStringLiteral("tsql"), tsqlArgs(srv, user, password, database), script);
}

// Runs the script through db-lib. Unlike tsql above, this client gets the server by its instance
// name, and the database has to be given.
ClientRun bsqldb(const TdsTestServer& srv, const QByteArray& script, const QString& database)
{
    return runClient(QStringLiteral("bsqldb"),
                     {QStringLiteral("-S"), srv.instance(), QStringLiteral("-U"),
                      TdsTestServer::defaultLogin(), QStringLiteral("-P"), TdsTestServer::defaultPassword(),
                      QStringLiteral("-D"), database},
                     script);
}

// Reduces client output to its non-blank lines, each trimmed at both ends. Tabs between columns
// stay, so a row compares as "store\t1\tKaffee groß\t2.5".
QStringList lines(const QString& text)
{
    QStringList result = text.split(u'\n');
    for (QString& line : result)
        line = line.trimmed();
    // A line trimmed to nothing equals a null QString, so this one call removes all blank lines.
    result.removeAll(QString());
    return result;
}

} // namespace

// Sends four batches over one connection: the database query, USE, the table with its rows, and
// the final SELECT. The query's output shows that names sort without regard to case: "secret",
// "Shop; Main 'A'", "store". By byte value the capital S would come first. "closed" and "arriving"
// drop out because their state is not 0.
TEST(TdsServer, TsqlListsOnlineUserDatabasesAndStoresRows)
{
    TdsTestServer srv(QString::fromUtf8(CatalogConfig));
    ASSERT_TRUE(srv.started()) << srv.error().toStdString();

    const QByteArray query = "SELECT name from sys.databases where State=0 and (name <> 'master' and name <> "
                             "'tempdb' and name <> 'model' and name <> 'msdb') order by name";
    const ClientRun run =
        tsql(srv, query + "\ngo\n"
                          "USE store\ngo\n"
                          "CREATE TABLE sale (id INT, item NVARCHAR(40), price FLOAT)\n"
                          "INSERT INTO sale VALUES (1, N'Kaffee groß', 2.5)\n"
                          "INSERT INTO sale VALUES (2, NULL, NULL)\ngo\n"
                          "SELECT DB_NAME() AS db, id, item, price FROM sale ORDER BY id\ngo\n");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(
        lines(run.out),
        QStringList({QStringLiteral("name"), QStringLiteral("secret"), QStringLiteral("Shop; Main 'A'"),
                     QStringLiteral("store"), QStringLiteral("db\tid\titem\tprice"),
                     QStringLiteral("store\t1\tKaffee groß\t2.5"), QStringLiteral("store\t2\tNULL\tNULL")}))
        << run.out.toStdString() << run.err.toStdString();

    // tsql splits the script at each "go" and sends what stands before it, so the four parts give
    // four journal entries.
    const QList<QJsonObject> batches = srv.journal(QStringLiteral("batch"));
    ASSERT_EQ(batches.size(), 4);
    // The newline before "go" belongs to the batch, while the "go" line itself does not reach the
    // server.
    EXPECT_EQ(batches[0].value(QStringLiteral("text")).toString(), QString::fromUtf8(query + "\n"));
    EXPECT_EQ(batches[0].value(QStringLiteral("database")).toString(), QStringLiteral("master"));
    // Entry 1 is the USE itself, so entry 2 is the first batch that starts in store.
    EXPECT_EQ(batches[2].value(QStringLiteral("database")).toString(), QStringLiteral("store"));

    // The rows are in the database's own file.
    const QJsonArray rows = srv.sqlite(QStringLiteral("store"), QStringLiteral("SELECT id, item FROM sale"));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].toArray()[1].toString(), QStringLiteral("Kaffee groß"));
}

// Runs one new client per case. Each sends a failing batch and then asks for the current database,
// which must still be master.
TEST(TdsServer, TsqlSeesServerErrorsWithTheirNumbersAndTexts)
{
    TdsTestServer srv(QString::fromUtf8(CatalogConfig));
    ASSERT_TRUE(srv.started()) << srv.error().toStdString();
    // The message is written as tsql prints it: number, severity, state, server name and line,
    // then a tab and the quoted text. The four USE cases cover the ways a database can be refused:
    // unknown (911), offline (942), restoring (927) and closed to this login (916).
    const struct
    {
        const char* batch;
        const char* message;
    } cases[] = {
        {"SELECT * FROM missing_table", "Msg 208 (severity 16, state 1) from TDSTEST Line 1:\n"
                                        "\t\"Invalid object name 'missing_table'.\""},
        {"SELECT FROM WHERE", "Msg 102 (severity 15, state 1) from TDSTEST Line 1:\n"
                              "\t\"Incorrect syntax near 'FROM'.\""},
        {"USE nowhere",
         "Msg 911 (severity 16, state 1) from TDSTEST Line 1:\n"
         "\t\"Database 'nowhere' does not exist. Make sure that the name is entered correctly.\""},
        {"USE closed", "Msg 942 (severity 14, state 4) from TDSTEST Line 1:\n"
                       "\t\"Database 'closed' cannot be opened because it is offline.\""},
        {"USE arriving", "Msg 927 (severity 14, state 2) from TDSTEST Line 1:\n"
                         "\t\"Database 'arriving' cannot be opened. It is in the middle of a restore.\""},
        {"USE secret",
         "Msg 916 (severity 14, state 1) from TDSTEST Line 1:\n"
         "\t\"The server principal \"sa\" is not able to access the database \"secret\" under the "
         "current security context.\""},
    };
    for (const auto& c : cases) {
        const ClientRun run = tsql(srv, QByteArray(c.batch) + "\ngo\nSELECT DB_NAME() AS still\ngo\n", {});
        ASSERT_TRUE(run.finished) << c.batch;
        // Looks for the message inside the error output instead of comparing all of it, so other
        // lines from the client do not matter.
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.message))) << c.batch << "\n"
                                                                    << run.err.toStdString();
        // The connection survives the error and stays in its database.
        EXPECT_EQ(lines(run.out), QStringList({QStringLiteral("still"), QStringLiteral("master")}))
            << c.batch;
    }
}

// Makes three logins in a fixed order: a wrong password, an unknown database and a good one. The
// journal checks at the end rely on that order.
TEST(TdsServer, TsqlLoginFailuresCloseTheConnection)
{
    TdsTestServer srv(QString::fromUtf8(CatalogConfig));
    ASSERT_TRUE(srv.started()) << srv.error().toStdString();

    ClientRun run = tsql(srv, "SELECT 1\ngo\n", {}, QStringLiteral("sa"), QStringLiteral("wrong"));
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(run.err.contains(QStringLiteral("Msg 18456 (severity 14, state 1) from TDSTEST Line 1:\n"
                                                "\t\"Login failed for user 'sa'.\"")))
        << run.err.toStdString();

    // The password is right here, but the database does not exist. The client gets two messages,
    // the one about the database and then the general 18456, while the journal keeps 4060 as the
    // error of this login.
    run = tsql(srv, "SELECT 1\ngo\n", QStringLiteral("nowhere"));
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(run.err.contains(
        QStringLiteral("\"Cannot open database \"nowhere\" requested by the login. The login failed.\"")))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("Msg 18456"))) << run.err.toStdString();

    // A password with a semicolon, blank and quotes arrives as that one value, and works.
    const QString password = QStringLiteral("pa;ss 'x\"");
    run = tsql(srv, "SELECT SUSER_SNAME() AS who, DB_NAME() AS db\ngo\n", {}, QStringLiteral("clerk"),
               password);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(lines(run.out).value(1), QStringLiteral("clerk\tstore"));

    const QList<QJsonObject> logins = srv.journal(QStringLiteral("login"));
    // Refused logins are recorded too, with the password and database exactly as they arrived.
    ASSERT_EQ(logins.size(), 3);
    EXPECT_EQ(logins[0].value(QStringLiteral("error")).toInt(), 18456);
    EXPECT_EQ(logins[0].value(QStringLiteral("password")).toString(), QStringLiteral("wrong"));
    EXPECT_EQ(logins[1].value(QStringLiteral("error")).toInt(), 4060);
    EXPECT_EQ(logins[1].value(QStringLiteral("database")).toString(), QStringLiteral("nowhere"));
    EXPECT_TRUE(logins[2].value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(logins[2].value(QStringLiteral("password")).toString(), password);
    // The server learns of a closed connection a little after the client has exited, so the count
    // is waited for and not read once.
    EXPECT_TRUE(srv.waitForLiveConnections(0));
}

// Sends and reads back one value that is far larger than a packet, so both the request and the
// answer must be split and joined again. The setup statement creates the table before a client
// connects.
TEST(TdsServer, DbLibCarriesLargeBatchesAndRowsOverSmallPackets)
{
    TdsTestServer srv(QStringLiteral(R"({"packet_size": 512,
        "databases": [{"name": "store", "setup": "CREATE TABLE note (id INT, body NVARCHAR(4000));"}]})"));
    ASSERT_TRUE(srv.started()) << srv.error().toStdString();

    // 3000 characters: about twelve packets of 512 bytes each way.
    const QByteArray body =
        QString::fromUtf8("0123456789abcdefghijklmnopqrstuvwxyzäöü").repeated(80).left(3000).toUtf8();
    const QByteArray insert = "INSERT INTO note VALUES (1, '" + body + "')";
    const ClientRun run = bsqldb(srv, insert + "\ngo\nSELECT body FROM note\ngo\n", QStringLiteral("store"));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QString::fromUtf8(body))) << run.out.left(200).toStdString();

    ASSERT_FALSE(srv.batches().isEmpty());
    // trimmed() removes the newline that stood before "go".
    EXPECT_EQ(srv.batches()[0].trimmed(), QString::fromUtf8(insert));
    // SQLite's length() counts characters for text, so the umlauts count once each and the result
    // is 3000, not the UTF-8 byte count.
    EXPECT_EQ(srv.sqlite(QStringLiteral("store"), QStringLiteral("SELECT length(body) FROM note"))[0]
                  .toArray()[0]
                  .toInt(),
              3000);
}

// Holds six clients open together, then lets them all finish and checks that the count of
// connections goes up to 6 and back to 0.
TEST(TdsServer, ServesSeveralClientsAtOnceAndCountsThem)
{
    TdsTestServer srv;
    ASSERT_TRUE(srv.started()) << srv.error().toStdString();
    // A QProcess can be neither copied nor moved, so the vector holds pointers.
    std::vector<std::unique_ptr<QProcess>> clients;
    for (int i = 0; i < 6; ++i) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(clientEnvironment());
        p->start(QStringLiteral("tsql"), tsqlArgs(srv, TdsTestServer::defaultLogin(),
                                                  TdsTestServer::defaultPassword(), QStringLiteral("store")));
        ASSERT_TRUE(p->waitForStarted(5000));
        // The input stays open after the batch. That keeps the client, and with it the connection,
        // alive until all six have been counted.
        p->write("SELECT 1 AS one\ngo\n");
        clients.push_back(std::move(p));
    }
    EXPECT_TRUE(srv.waitForLiveConnections(6, 10000)) << srv.liveConnections();
    // Every input is closed before the first wait, so the clients end side by side.
    for (auto& p : clients)
        p->closeWriteChannel();
    for (auto& p : clients) {
        ASSERT_TRUE(p->waitForFinished(10000));
        EXPECT_EQ(lines(QString::fromUtf8(p->readAllStandardOutput())),
                  QStringList({QStringLiteral("one"), QStringLiteral("1")}));
    }
    EXPECT_TRUE(srv.waitForLiveConnections(0)) << srv.liveConnections();
    EXPECT_EQ(srv.journal(QStringLiteral("batch")).size(), 6);
}

// With drop_after_batches at 1 the first batch is answered and the second is cut off without an
// answer. The same running server is then switched to refusing logins.
TEST(TdsServer, FaultsFromTheConfigDropConnectionsAndRefuseLogins)
{
    TdsTestServer srv(QStringLiteral(R"({"faults": {"drop_after_batches": 1}})"));
    ASSERT_TRUE(srv.started()) << srv.error().toStdString();

    const ClientRun run =
        tsql(srv, "SELECT 1 AS first\ngo\nSELECT 2 AS second\ngo\n", QStringLiteral("store"));
    EXPECT_TRUE(run.out.contains(QStringLiteral("first")));
    EXPECT_FALSE(run.out.contains(QStringLiteral("second")));
    const QList<QJsonObject> batches = srv.journal(QStringLiteral("batch"));
    // The dropped batch did arrive, so it has its own journal entry, marked "dropped". The first
    // entry lacks that key altogether.
    ASSERT_EQ(batches.size(), 2);
    EXPECT_FALSE(batches[0].contains(QStringLiteral("dropped")));
    EXPECT_TRUE(batches[1].value(QStringLiteral("dropped")).toBool());
    EXPECT_TRUE(srv.waitForLiveConnections(0));

    ASSERT_TRUE(srv.reconfigure(QStringLiteral(R"({"faults": {"refuse_logins": true}})")))
        << srv.error().toStdString();
    // User and password are the defaults that worked above, so the failure comes from the
    // configured fault. The client sees the same text as for a wrong password.
    const ClientRun refused = tsql(srv, "SELECT 1\ngo\n");
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("Login failed for user 'sa'.")))
        << refused.err.toStdString();
}
