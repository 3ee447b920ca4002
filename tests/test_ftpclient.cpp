/*
 * Runs an FTP client end to end against two kinds of server: a cooperative one that serves a
 * temporary folder tree and logs the commands it receives, and a scripted one, on its own thread,
 * that goes silent, misstates sizes or floods a transfer. The fixture builds a fresh tree for its
 * tests, with one folder to serve and an empty one for downloads. Helpers drive the client in a
 * fixed order: address, user and password first, then connect, then the remote folder, then
 * listing or download. Tests of failures check the AppError that comes out and, where a file was
 * asked for, that the local folder is just as it was before.
 */
#include "platform/apperror.h"
#include "platform/digest.h"
#include "platform/ftpclient.h"
#include "support/ftpserver.h"
#include "support/testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

// The library's codes the client passes on.
constexpr int kAccessDenied = 9; // CWD refused
constexpr int kLoginDenied = 67;

// The generator is seeded, so the same size and seed give the same bytes again. Tests rely on this
// when they call awkwardBytes() a second time for the expected content instead of keeping a copy.
QByteArray randomBytes(qsizetype size, quint32 seed)
{
    // The buffer may start out uninitialized because every byte is written below: whole 32-bit
    // words first, then the rest one by one.
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    gen.fillRange(reinterpret_cast<quint32*>(data.data()), size / 4);
    // Covers the bytes after the last whole word. A size of 54525965 gives 13631491 words, or
    // 54525964 bytes, which leaves one byte for this loop; 70000 divides evenly and leaves none.
    for (qsizetype i = size / 4 * 4; i < size; ++i)
        data[i] = char(gen.generate());
    return data;
}

// Bytes that a text-mode transfer would change: every byte value, bare CR
// and LF, CR LF pairs, NULs and a Ctrl-Z.
QByteArray awkwardBytes()
{
    QByteArray data;
    for (int i = 0; i < 256; ++i)
        data.append(char(i));
    // The length has to be given: the literal holds NULs, and a constructor that measured it would
    // stop after the first seven bytes.
    data += QByteArray("\r\n\n\r\r\n\x1a\0\0\n", 10);
    // Brings the total to 256 + 10 + 70000 = 70266 bytes, more than a 64 KiB buffer holds.
    return data + randomBytes(70000, 7);
}

// Works on its own copy, so the caller's list keeps its order. The sort is case-sensitive and puts
// capitals first, which is why the expected lists begin with "B.ZIP" and end with the lower-case
// names.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// A misbehaving FTP server on 127.0.0.1, one session at a time, on a thread of
// its own: it answers the client's commands plainly, except where the script
// says otherwise.
class HostileFtp
{
public:
    // The defaults describe a server that behaves well, so a test sets just the fields in which
    // its server is to differ.
    struct Script
    {
        // When false the session still reads commands, but a client that waits for the 220 line
        // first will not send one.
        bool greet = true;
        // Compared with the upper-cased command word, so it has to be in capitals. Empty means
        // that no command is singled out.
        QByteArray silentOn;  // the command it never answers ("CWD", "RETR")
        QByteArray sizeReply; // reply to SIZE; empty: "213 " + the size of the data
        // Its length is what SIZE reports by default even when send is set, so a script with send
        // alone announces 0 bytes.
        QByteArray data;      // what a transfer sends, when send is not given
        // Writes the data connection of a transfer; returns false once the client is gone.
        std::function<void(QTcpSocket&, const std::atomic<bool>& stop)> send;
        QByteArray finalReply = "226 Transfer complete"; // empty: control closed instead
    };

    // Returns only once the server is listening, so address() can be used right after
    // construction.
    explicit HostileFtp(Script script) : m_script(std::move(script))
    {
        std::promise<quint16> port;
        auto ready = port.get_future();
        // Started in the body and not in the initializer list: by now the members declared after
        // m_thread, such as m_stop, which the thread reads at once, are initialized too.
        m_thread = std::thread([this, &port] { run(port); });
        // Blocks until run() has passed on the port. m_port is written here, on the caller's
        // thread, and the server thread does not touch it.
        m_port = ready.get();
    }
    // The flag has to be set before the join, because run() loops until it sees it. session() and
    // pause() watch it too, so a server that is keeping silent does not hold up the end of a test
    // for its full minute.
    ~HostileFtp()
    {
        m_stop = true;
        m_thread.join();
    }

    // The system picks the port, so servers that exist side by side do not collide.
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    // Sessions the client ended (closed its control connection).
    int closedByClient() const { return m_closedByClient; }

    // Sends everything before it returns. The thread has no event loop, so the waiting call is
    // what moves the bytes. A timeout of 200 ms on a live connection just leads to another try,
    // which lets a slow reader catch up; the result is false only when the socket is no longer
    // connected.
    static bool write(QTcpSocket& s, const QByteArray& bytes)
    {
        s.write(bytes);
        while (s.bytesToWrite() > 0)
            if (!s.waitForBytesWritten(200) && s.state() != QAbstractSocket::ConnectedState)
                return false;
        return s.state() == QAbstractSocket::ConnectedState;
    }

    // Sleeps ms in short steps; false when the server is stopping.
    static bool pause(int ms, const std::atomic<bool>& stop)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            // Looked at before each sleep, so a stop ends even a pause of 60 s after about 20 ms.
            if (stop)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    // The thread's body. It serves one client after another: a second one waits in the listen
    // queue until session() returns and the first control socket is destroyed.
    void run(std::promise<quint16>& port)
    {
        // Created here and not as a member, because a Qt socket object has to be used on the
        // thread it belongs to.
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        // Has to follow listen(): with port 0 requested, the real number is known only from then
        // on. This also releases the waiting constructor.
        port.set_value(server.serverPort());
        while (!m_stop) {
            // The short wait limits how long a stop goes unnoticed while no client is there.
            if (!server.waitForNewConnection(50))
                continue;
            std::unique_ptr<QTcpSocket> control(server.nextPendingConnection());
            session(*control);
        }
    }

    // The result of write() is dropped, since the loop in session() notices a lost connection by
    // itself.
    void reply(QTcpSocket& s, const QByteArray& line) { write(s, line + "\r\n"); }

    // Answers one command line at a time until the client leaves, the script ends the session or
    // the server stops. Any user name and password are accepted, and any folder exists. Returning
    // is what closes the control connection, as run() then destroys the socket.
    void session(QTcpSocket& s)
    {
        if (m_script.greet)
            reply(s, "220 Hostile ready");
        // Lives as long as the session, because EPSV opens it and a later RETR, NLST or LIST
        // accepts the connection on it.
        QTcpServer passive;
        QByteArray line;
        while (!m_stop) {
            // Lines already buffered are handled before the state is looked at, so commands that
            // arrived just before the client closed are still processed.
            if (!s.canReadLine()) {
                if (s.state() != QAbstractSocket::ConnectedState) {
                    // Counts only a control connection found closed between commands. A session
                    // that ends through QUIT, a silent command or an empty finalReply returns
                    // elsewhere and is not counted.
                    ++m_closedByClient;
                    return;
                }
                s.waitForReadyRead(50);
                continue;
            }
            line = s.readLine().trimmed();
            // The command word runs up to the first space, or to the end of the line if there is
            // none: "RETR r.zip" gives "RETR", and "PWD" gives itself.
            const QByteArray cmd =
                line.left(line.indexOf(' ') < 0 ? line.size() : line.indexOf(' ')).toUpper();
            // Tested before the ordinary replies, so it can silence any command. The connection
            // stays open without a word, which leaves it to the client's own time limit to end the
            // wait.
            if (!m_script.silentOn.isEmpty() && cmd == m_script.silentOn) {
                pause(60000, m_stop);
                return;
            }
            if (cmd == "USER")
                reply(s, "331 Password please");
            else if (cmd == "PASS")
                reply(s, "230 Logged in");
            else if (cmd == "PWD")
                reply(s, "257 \"/\" is the current folder");
            else if (cmd == "CWD")
                reply(s, "250 Folder changed");
            else if (cmd == "TYPE")
                reply(s, "200 Type set");
            else if (cmd == "REST")
                reply(s, "350 Restarting");
            else if (cmd == "SIZE")
                reply(s, m_script.sizeReply.isEmpty() ? "213 " + QByteArray::number(m_script.data.size())
                                                      : m_script.sizeReply);
            else if (cmd == "EPSV") {
                // A QTcpServer that is already listening cannot listen again, so the earlier port
                // is closed first and each EPSV gets a new one.
                passive.close();
                passive.listen(QHostAddress::LocalHost, 0);
                // The client takes the port from between the bars, for example 40000 from
                // "(|||40000|)". No address is sent; the client uses that of the control
                // connection.
                reply(s, "229 Extended passive mode (|||" + QByteArray::number(passive.serverPort()) + "|)");
            } else if (cmd == "RETR" || cmd == "NLST" || cmd == "LIST") {
                reply(s, "150 Opening data connection");
                // If no client connects within 5 s the session ends, which also closes the control
                // connection.
                if (!passive.waitForNewConnection(5000))
                    return;
                std::unique_ptr<QTcpSocket> data(passive.nextPendingConnection());
                if (m_script.send)
                    m_script.send(*data, m_stop);
                else
                    write(*data, m_script.data);
                // Closing the data connection is how FTP marks the end of the data, so it comes
                // before the final reply. The state is checked because the socket may be
                // unconnected already, with nothing left to wait for.
                data->disconnectFromHost();
                if (data->state() != QAbstractSocket::UnconnectedState)
                    data->waitForDisconnected(1000);
                if (m_script.finalReply.isEmpty()) {
                    // The client has received all the data by now but gets no word on whether the
                    // transfer succeeded.
                    s.abort();
                    return;
                }
                reply(s, m_script.finalReply);
            } else if (cmd == "QUIT") {
                reply(s, "221 Bye");
                // Gives the client up to a second to read the reply and close first.
                s.waitForDisconnected(1000);
                return;
            } else
                reply(s, "502 Not implemented");
        }
    }

    Script m_script;
    std::thread m_thread;
    // Atomic because the destructor sets it on the test's thread while the server thread polls it;
    // m_closedByClient goes the other way.
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_closedByClient = 0;
    quint16 m_port = 0;
};

// Throws whatever the client throws on the way, and the tests of silent servers count on that.
// setRemoteDirectory() comes after connect() because it talks to the server at once: a server
// silent on CWD makes this call fail.
void connectHostile(FtpClient& client, const HostileFtp& server)
{
    client.setRemoteAddress(server.address());
    client.setUserName(QStringLiteral("tilo"));
    client.setPassword(QStringLiteral("pw"));
    client.connect();
    client.setRemoteDirectory(QStringLiteral("releases"));
}

// Each test has its own temporary tree, so a test may delete, add or lock files without affecting
// another.
class FtpClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_root = m_dir.filePath(QStringLiteral("root"));
        m_local = m_dir.filePath(QStringLiteral("local"));
        // A folder with the name of an archive: listings are expected to include it, while a
        // download of it has to fail.
        QDir().mkpath(m_root + QStringLiteral("/releases/x.zip"));
        QDir().mkpath(m_local);
        writeFile(m_root + QStringLiteral("/releases/a.zip"), awkwardBytes());
        // The capitals test that "*.zip" ignores case, and 300000 bytes leave room to cut the
        // transfer after 100000.
        writeFile(m_root + QStringLiteral("/releases/B.ZIP"), randomBytes(300000, 2));
        writeFile(m_root + QStringLiteral("/releases/notes.txt"), "not an archive\r\n");
        // Spaces and a percent sign have to be escaped in a URL, so a slip in the client's
        // escaping would show up as a failed download.
        writeFile(m_root + QStringLiteral("/releases/Release 7.4 50%.zip"), "spaces and a percent sign");
    }

    // Returned by value, so a test can change its copy before it starts the server.
    FtpServer::Options options() const
    {
        FtpServer::Options o;
        o.root = m_root;
        return o;
    }

    // Logs in with the user and password from the server's own options, so the two agree. The
    // folder is set last, since that needs a session.
    void connectTo(FtpClient& client, const FtpServer& server,
                   const QString& folder = QStringLiteral("/releases"))
    {
        // Checked first so that a server that did not start is reported as such and not as a
        // failed connection. An ASSERT needs a void function, and it leaves just this helper, not
        // the test that called it.
        ASSERT_EQ(server.error(), QString());
        client.setRemoteAddress(server.address());
        client.setUserName(server.options().user);
        client.setPassword(server.options().password);
        client.connect();
        client.setRemoteDirectory(folder);
    }

    // Keeps the order in which the client reports the names; callers that compare the whole list
    // sort it first.
    QStringList listZip(FtpClient& client)
    {
        QStringList names;
        client.list(QStringLiteral("*.zip"), [&](const QString& name, uint32_t) { names << name; });
        return names;
    }

    // Downloads name into the local folder; returns the path.
    QString fetch(FtpClient& client, const QString& name)
    {
        // The remote name is relative to the folder set by connectTo(). If download() throws, the
        // path is not returned and the error goes on to the caller.
        const QString path = m_local + u'/' + name;
        client.setRemoteFile(name);
        client.setLocalFile(path);
        client.download();
        return path;
    }

    QString served(const QString& name) const { return m_root + QStringLiteral("/releases/") + name; }

    // Hidden entries are included because the client's temporary file starts with a dot; without
    // them a leftover would go unseen.
    QStringList localEntries() const
    {
        return QDir(m_local).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Deletes the whole tree when the fixture is destroyed, by which time the servers and clients
    // local to the test body are gone.
    QTemporaryDir m_dir;
    QString m_root;
    QString m_local;
};

TEST_F(FtpClientTest, ListsMatchingNamesWithoutRegardToCaseFoldersIncluded)
{
    FtpServer server(options());
    FtpClient client;
    connectTo(client, server);
    // The folder x.zip belongs in the list, notes.txt does not.
    EXPECT_EQ(sorted(listZip(client)), (QStringList{"B.ZIP", "Release 7.4 50%.zip", "a.zip", "x.zip"}));

    QStringList all;
    client.list(QStringLiteral("*.*"), [&](const QString& name, uint32_t) { all << name; });
    // The four names above and notes.txt.
    EXPECT_EQ(all.size(), 5);
}

// Doubled and trailing slashes, spaces and percent signs have to reach the server as they were
// given, neither tidied up nor escaped.
TEST_F(FtpClientTest, FolderChangeSendsExactlyThePathGiven)
{
    QDir().mkpath(m_root + QStringLiteral("/rel 50%"));
    FtpServer server(options());
    const QStringList paths{"/releases", "//releases", "/", "/releases/", "/rel 50%"};
    for (const QString& path : paths) {
        FtpClient client;
        connectTo(client, server, path);
        listZip(client);
        const QStringList cwd = server.commands().filter(QRegularExpression(QStringLiteral("^CWD ")));
        ASSERT_FALSE(cwd.isEmpty()) << qPrintable(path);
        // The five clients share one server, so the last CWD in its log is the one that belongs to
        // this path.
        EXPECT_EQ(cwd.last(), QStringLiteral("CWD ") + path);
    }
}

TEST_F(FtpClientTest, MissingFolderRaisesTheServersRefusal)
{
    FtpServer server(options());
    FtpClient client;
    try {
        connectTo(client, server, QStringLiteral("/no such folder"));
        // FAIL() records the failure and returns, and by default it throws nothing, so the handler
        // below does not see it. The other tests use it in the same way.
        FAIL() << "no error";
    } catch (const AppError& e) {
        EXPECT_EQ(e.number(), kAccessDenied);
        EXPECT_TRUE(e.message().contains(QStringLiteral("/no such folder"))) << qPrintable(e.message());
    }
}

TEST_F(FtpClientTest, DownloadsByteForByteOverOneConnection)
{
    FtpServer server(options());
    FtpClient client;
    qint64 lastReceived = -1, lastTotal = 0;
    client.setProgressCallback([&](qint64 received, qint64 total) {
        lastReceived = received;
        lastTotal = total;
    });
    connectTo(client, server);
    listZip(client);
    const QString a = fetch(client, QStringLiteral("a.zip"));
    // The last progress call has to report the full 70266 bytes both as received and as total.
    // Neither starting value equals that, so a callback that was not called fails here.
    EXPECT_EQ(lastReceived, awkwardBytes().size());
    EXPECT_EQ(lastTotal, awkwardBytes().size());
    EXPECT_TRUE(client.lastDigest().sha256.isEmpty()) << "hashed unasked";
    client.setDigestWanted(true);
    const QString b = fetch(client, QStringLiteral("B.ZIP"));
    // Switched off before the checks below, which also shows that the last digest outlives the
    // setting.
    client.setDigestWanted(false);
    // Hashed as it arrived, the digest of the bytes written.
    EXPECT_EQ(client.lastDigest().size, quint64(QFileInfo(b).size()));
    EXPECT_EQ(client.lastDigest().sha256, Digest::digestFile(b).sha256);
    EXPECT_EQ(readFile(fetch(client, QStringLiteral("Release 7.4 50%.zip"))), "spaces and a percent sign");

    EXPECT_EQ(readFile(a), readFile(served(QStringLiteral("a.zip"))));
    EXPECT_EQ(readFile(b), readFile(served(QStringLiteral("B.ZIP"))));
    EXPECT_EQ(sorted(localEntries()),
              (QStringList{"B.ZIP", "Release 7.4 50%.zip", "a.zip"})); // no temporary file left
    const QStringList commands = server.commands();
    // A single USER shows that the listing and the three downloads shared one login.
    EXPECT_EQ(commands.filter(QRegularExpression(QStringLiteral("^USER "))).size(), 1)
        << qPrintable(commands.join('\n'));
    // Binary mode, without which line ends could be converted on the way.
    EXPECT_TRUE(commands.contains(QStringLiteral("TYPE I")));
}

// The longest name a folder allows downloads too: the temporary file beside it
// has a short name of its own, which carries the writer's process id.
TEST_F(FtpClientTest, LongestNameDownloadsThroughAShortTemporaryName)
{
    const QString name = QString(251, u'r') + QStringLiteral(".zip");
    // 251 letters and ".zip" make 255 bytes, the usual limit for one name. Any suffix added to the
    // target's name to form a temporary one would go over it.
    ASSERT_EQ(QFile::encodeName(name).size(), 255);
    writeFile(served(name), randomBytes(200000, 5));
    FtpServer server(options());
    FtpClient client;
    QStringList during;
    client.setProgressCallback([&](qint64 received, qint64) {
        // Looks into the folder once, at the first call that reports received bytes, while the
        // download is still under way.
        if (received > 0 && during.isEmpty())
            during = localEntries();
    });
    connectTo(client, server);
    EXPECT_EQ(readFile(fetch(client, name)), readFile(served(name)));
    EXPECT_EQ(localEntries(), QStringList{name});
    // Just one entry during the transfer: the temporary file is there and the target is not, as it
    // gets its name only at the end.
    ASSERT_EQ(during.size(), 1) << qPrintable(during.join(' '));
    // For process 1234 this matches a name such as ".pu-1234-5fa0". The client runs inside the
    // test, so the process id is the test's own.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\.pu-%1-[0-9a-f]+$").arg(::getpid()))
                    .match(during[0])
                    .hasMatch())
        << qPrintable(during[0]);
}

TEST_F(FtpClientTest, DownloadsAFileLargerThanFiftyMegabytes)
{
    // 54525965 bytes; the extra 13 keep the size from being a multiple of any usual buffer.
    const QByteArray big = randomBytes(52 * 1024 * 1024 + 13, 3);
    writeFile(served(QStringLiteral("big.zip")), big);
    FtpServer server(options());
    FtpClient client;
    qint64 calls = 0, lastTotal = 0;
    client.setProgressCallback([&](qint64, qint64 total) {
        ++calls;
        lastTotal = total;
    });
    connectTo(client, server);
    const QString path = fetch(client, QStringLiteral("big.zip"));
    // Compares digests, so that a mismatch prints two short values and not 52 MB of data.
    EXPECT_EQ(Digest::sha256(readFile(path)), Digest::sha256(big));
    EXPECT_EQ(lastTotal, big.size());
    // Progress has to be reported along the way, not just at the start and the end.
    EXPECT_GT(calls, 10);
}

TEST_F(FtpClientTest, WrongPasswordIsRefusedWithoutShowingIt)
{
    FtpServer server(options());
    FtpClient client;
    client.setRemoteAddress(server.address());
    client.setUserName(server.options().user);
    client.setPassword(QStringLiteral("wrong secret"));
    try {
        client.connect();
        FAIL() << "logged in with a wrong password";
    } catch (const AppError& e) {
        EXPECT_EQ(e.number(), kLoginDenied);
        // "secret" is the half to look for, as "wrong" could also stand in an ordinary refusal.
        EXPECT_FALSE(e.message().contains(QStringLiteral("secret"))) << qPrintable(e.message());
    }
}

TEST_F(FtpClientTest, DroppedTransferLeavesNothingAndTheNextDownloadWorks)
{
    FtpServer::Options o = options();
    o.dropFile = QStringLiteral("B.ZIP");
    // Cuts the transfer of B.ZIP after a third of its 300000 bytes.
    o.dropAfter = 100000;
    FtpServer server(o);
    const QString target = m_local + QStringLiteral("/B.ZIP");
    // An older copy under the same name shows that the client replaces the target only after a
    // complete download.
    writeFile(target, "the copy fetched last week");
    FtpClient client;
    connectTo(client, server);
    try {
        fetch(client, QStringLiteral("B.ZIP"));
        FAIL() << "a cut transfer was reported as complete";
    } catch (const AppError& e) {
        EXPECT_NE(e.number(), 0);
        EXPECT_FALSE(e.message().isEmpty());
    }
    EXPECT_EQ(readFile(target), "the copy fetched last week");
    EXPECT_EQ(localEntries(), QStringList{"B.ZIP"});

    // Uses the same client without another connect(), so it has to recover from the cut by itself.
    const QString a = fetch(client, QStringLiteral("a.zip"));
    EXPECT_EQ(readFile(a), awkwardBytes());
}

TEST_F(FtpClientTest, FileGoneFromTheServerOrAFolderFailsCleanly)
{
    FtpServer server(options());
    FtpClient client;
    connectTo(client, server);
    listZip(client);
    // Removed after the listing, so the client asks for a name the server has just shown it. The
    // other name in the loop, x.zip, is a folder.
    QFile::remove(served(QStringLiteral("a.zip")));
    for (const QString& name : {QStringLiteral("a.zip"), QStringLiteral("x.zip")}) {
        EXPECT_THROW(fetch(client, name), AppError) << qPrintable(name);
        EXPECT_TRUE(localEntries().isEmpty()) << qPrintable(localEntries().join(' '));
    }
    EXPECT_EQ(readFile(fetch(client, QStringLiteral("B.ZIP"))), readFile(served(QStringLiteral("B.ZIP"))));
}

TEST_F(FtpClientTest, NameInACodePageIsFetchedUnderTheBytesTheServerSent)
{
    // "café.zip" in Windows-1252, not UTF-8.
    const QByteArray path = QFile::encodeName(m_root) + "/releases/caf\xe9.zip";
    // Plain POSIX calls create the file, because QFile would encode the name and could not produce
    // a lone byte E9.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // A name Qt cannot spell, so the temporary folder could not remove it.
    const std::unique_ptr<const char, void (*)(const char*)> removeLater(path.constData(),
                                                                         [](const char* p) { ::unlink(p); });
    ASSERT_EQ(::write(fd, "code page", 9), 9);
    ::close(fd);
    FtpServer server(options());
    FtpClient client;
    connectTo(client, server);
    // The client shows byte E9 as "é". The fetch below uses that spelling and succeeds only if the
    // client sends E9 back, not the UTF-8 pair C3 A9.
    ASSERT_TRUE(listZip(client).contains(QStringLiteral("caf\u00e9.zip")));
    EXPECT_EQ(readFile(fetch(client, QStringLiteral("caf\u00e9.zip"))), "code page");
}

TEST_F(FtpClientTest, LocalTargetThatCannotBeWrittenFailsAndStaysAsItWas)
{
    FtpServer server(options());
    FtpClient client;
    connectTo(client, server);
    const QString target = m_local + QStringLiteral("/a.zip");
    writeFile(target, "kept");
    // Renaming a new file over this one would need write permission on the folder alone, so the
    // client has to look at the file's own permissions to refuse.
    QFile::setPermissions(target, QFile::ReadOwner | QFile::ReadUser);
    client.setRemoteFile(QStringLiteral("a.zip"));
    client.setLocalFile(target);
    try {
        client.download();
        FAIL() << "replaced a read-only file";
    } catch (const AppError& e) {
        EXPECT_EQ(e.number(), AppError::ReadOnlyTarget);
    }
    EXPECT_EQ(readFile(target), "kept");

    client.setLocalFile(m_local + QStringLiteral("/no such folder/a.zip"));
    EXPECT_THROW(client.download(), AppError);
    // Neither the folder that was not there nor a temporary file has been created.
    EXPECT_EQ(localEntries(), QStringList{"a.zip"});
}

TEST_F(FtpClientTest, UsesTlsWhenTheServerOffersIt)
{
    FtpServer::Options o = options();
    o.tlsRequired = true; // a session without TLS would be refused
    FtpServer server(o);
    FtpClient client;
    connectTo(client, server);
    EXPECT_EQ(sorted(listZip(client)), (QStringList{"B.ZIP", "Release 7.4 50%.zip", "a.zip", "x.zip"}));
    EXPECT_EQ(readFile(fetch(client, QStringLiteral("a.zip"))), awkwardBytes());
    // PROT P asks for encryption of the data connections as well; TLS on the control connection
    // alone would leave listings and files readable on the way.
    EXPECT_TRUE(server.commands().contains(QStringLiteral("PROT P")));
}

// The pin of the server at address, printed by the openssl command the README gives.
QString serverPin(const QString& address)
{
    // Works out the pin without the client's code, so the two check each other: the server's
    // public key in DER form, hashed with SHA-256 and written in base64. Input from /dev/null
    // makes s_client finish after the handshake and not wait for typing.
    QProcess p;
    p.start(
        QStringLiteral("bash"),
        {QStringLiteral("-c"),
         QStringLiteral("openssl s_client -connect %1 -starttls ftp </dev/null 2>/dev/null | openssl x509 "
                        "-pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary "
                        "| openssl enc -base64")
             .arg(address)});
    p.waitForFinished(60000);
    // If a step of the pipe fails, the output is empty and the result is a bare "sha256//", which
    // callers catch with isPublicKeyPin().
    return QStringLiteral("sha256//") + QString::fromLatin1(p.readAllStandardOutput()).trimmed();
}

// A self-signed key and certificate in one PEM file, made with openssl.
QString makeCertificate(const QString& folder, const QString& name)
{
    const QString key = folder + u'/' + name + QStringLiteral(".key");
    const QString cert = folder + u'/' + name + QStringLiteral(".crt");
    QProcess p;
    // With -nodes the key is written without a pass phrase, so the server can load it unattended.
    p.start(QStringLiteral("openssl"),
            {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
             QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), key,
             QStringLiteral("-out"), cert, QStringLiteral("-days"), QStringLiteral("2"),
             QStringLiteral("-subj"), QStringLiteral("/CN=localhost")});
    p.waitForFinished(60000);
    // EXPECT and not ASSERT, since an ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    const QString pem = folder + u'/' + name + QStringLiteral(".pem");
    writeFile(pem, readFile(key) + readFile(cert));
    return pem;
}

// TLS required: a self-signed certificate passes only with its pinned key, a
// server without TLS not at all, and a refused connection never sends the login.
TEST_F(FtpClientTest, RequiredTlsChecksTheCertificateBeforeTheLogin)
{
    const QString pem = makeCertificate(m_dir.path(), QStringLiteral("store"));
    const QString other = makeCertificate(m_dir.path(), QStringLiteral("other"));
    FtpServer::Options o = options();
    o.certFile = pem;
    FtpServer tls(o);
    ASSERT_EQ(tls.error(), QString());
    const QString pin = serverPin(tls.address());
    ASSERT_TRUE(FtpClient::isPublicKeyPin(pin)) << pin.toStdString();
    FtpServer plain(options());
    ASSERT_EQ(plain.error(), QString());
    o.certFile = other;
    // This server only supplies a valid pin of another key; no client connects to it.
    FtpServer otherTls(o);
    const QString otherPin = serverPin(otherTls.address());
    // With equal pins the case of another key's pin would prove nothing.
    ASSERT_NE(pin, otherPin);

    struct Case
    {
        const char* what;
        const FtpServer* server;
        QString pin;
        int number; // 0: connects
        QString message;
    };
    // Several pins are joined with a semicolon and one match is enough. Without TLS even the right
    // pin does not help, and a malformed pin is reported as bad input, not as a certificate
    // problem.
    const Case cases[] = {
        {"self-signed, no pin", &tls, {}, FtpClient::CertificateError, FtpClient::certificateNotTrusted()},
        {"self-signed, its pin", &tls, pin, 0, {}},
        {"two pins, the second its own", &tls, otherPin + u';' + pin, 0, {}},
        {"self-signed, another key's pin", &tls, otherPin, FtpClient::CertificateError,
         FtpClient::certificateNotTrusted()},
        {"no TLS offered", &plain, {}, FtpClient::NoTlsError, FtpClient::noTlsOffered()},
        {"no TLS offered, a pin", &plain, pin, FtpClient::NoTlsError, FtpClient::noTlsOffered()},
        {"a pin not in its form", &tls, QStringLiteral("sha256//short"), AppError::BadInput,
         QStringLiteral("The pinned server key is not in the form sha256//BASE64")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share their servers, and those that connect leave a USER and PASS in the log.
        // Remembering its length lets the check below look only at what this case sent.
        const qsizetype before = c.server->commands().size();
        FtpClient client;
        client.setTlsCheck(true);
        client.setTlsPublicKey(c.pin);
        if (c.number == 0) {
            connectTo(client, *c.server);
            EXPECT_EQ(readFile(fetch(client, QStringLiteral("a.zip"))), awkwardBytes());
            EXPECT_TRUE(c.server->commands().contains(QStringLiteral("PROT P")));
            continue;
        }
        // Done by hand and not through connectTo(), because connect() itself has to throw here.
        client.setRemoteAddress(c.server->address());
        client.setUserName(o.user);
        client.setPassword(o.password);
        try {
            client.connect();
            // Unlike FAIL() this does not return, so the log is still checked and the remaining
            // cases run.
            ADD_FAILURE() << "connected";
        } catch (const AppError& e) {
            EXPECT_EQ(e.number(), c.number);
            EXPECT_EQ(e.message(), c.message);
        }
        const QStringList sent = c.server->commands().mid(before);
        EXPECT_TRUE(sent.filter(QRegularExpression(QStringLiteral("^(USER|PASS)"))).isEmpty())
            << sent.join(u'|').toStdString();
    }

    // Off, as before: the same self-signed server is used unchecked.
    FtpClient unchecked;
    // This client keeps its defaults, with neither a check nor a pin set.
    connectTo(unchecked, tls);
    EXPECT_EQ(sorted(listZip(unchecked)), (QStringList{"B.ZIP", "Release 7.4 50%.zip", "a.zip", "x.zip"}));
}

// A self-signed key and certificate valid from notBefore to notAfter seconds from now.
QString makeDatedCertificate(const QString& folder, const QString& name, int notBefore, int notAfter)
{
    const QString pem = folder + u'/' + name + QStringLiteral(".pem");
    QProcess p;
    // The offsets may be negative, which puts the dates in the past. With -c the script's
    // arguments start at sys.argv[1], so the path comes first and the two offsets follow. Issuer
    // and subject are the same, which makes the certificate self-signed.
    p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral(R"(
import sys
from OpenSSL import crypto
key = crypto.PKey(); key.generate_key(crypto.TYPE_RSA, 2048)
cert = crypto.X509(); cert.get_subject().CN = "localhost"; cert.set_serial_number(7)
cert.gmtime_adj_notBefore(int(sys.argv[2])); cert.gmtime_adj_notAfter(int(sys.argv[3]))
cert.set_issuer(cert.get_subject()); cert.set_pubkey(key); cert.sign(key, "sha256")
open(sys.argv[1], "wb").write(crypto.dump_privatekey(crypto.FILETYPE_PEM, key) +
                              crypto.dump_certificate(crypto.FILETYPE_PEM, cert))
)"),
                                                 pem, QString::number(notBefore), QString::number(notAfter)});
    p.waitForFinished(60000);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return pem;
}

// The pin stands in for the authority, not for the dates: an expired or not yet valid
// certificate is refused with its own reason, before the login.
TEST_F(FtpClientTest, APinnedCertificateStillHasToBeWithinItsDates)
{
    // Offsets in seconds from now: "expired" ran from two days ago until yesterday, "not yet
    // valid" starts tomorrow. The pin is right in all three, so only the dates decide.
    const struct
    {
        const char* what;
        int notBefore, notAfter;
        QString message; // empty: connects
    } cases[] = {
        {"valid", -3600, 86400, {}},
        {"expired", -2 * 86400, -86400, FtpClient::certificateExpired()},
        {"not yet valid", 86400, 2 * 86400, FtpClient::certificateNotYetValid()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FtpServer::Options o = options();
        // The case's label names the file: "not yet valid" becomes not-yet-valid.pem.
        o.certFile = makeDatedCertificate(m_dir.path(), QString::fromLatin1(c.what).replace(u' ', u'-'),
                                          c.notBefore, c.notAfter);
        FtpServer server(o);
        ASSERT_EQ(server.error(), QString());
        // s_client goes on after a failed date check by default, so the pin can be read from an
        // expired certificate as well.
        const QString pin = serverPin(server.address());
        ASSERT_TRUE(FtpClient::isPublicKeyPin(pin)) << pin.toStdString();
        FtpClient client;
        client.setTlsCheck(true);
        client.setTlsPublicKey(pin);
        if (c.message.isEmpty()) {
            connectTo(client, server);
            EXPECT_EQ(readFile(fetch(client, QStringLiteral("a.zip"))), awkwardBytes());
            continue;
        }
        client.setRemoteAddress(server.address());
        client.setUserName(o.user);
        client.setPassword(o.password);
        try {
            client.connect();
            ADD_FAILURE() << "connected";
        } catch (const AppError& e) {
            EXPECT_EQ(e.number(), FtpClient::CertificateError);
            EXPECT_EQ(e.message(), c.message);
        }
        // Each case has a server of its own, so the whole log belongs to this one client.
        EXPECT_TRUE(server.commands().filter(QRegularExpression(QStringLiteral("^(USER|PASS)"))).isEmpty());
    }
}

TEST_F(FtpClientTest, EndlessListingEndsWithAClearErrorAndTheConnectionClosed)
{
    struct Case
    {
        const char* what;
        QByteArray piece; // sent over and over, far past the caps
    };
    const Case cases[] = {
        {"many names", "r.zip\r\n"},
        {"one endless name", QByteArray(64 * 1024, 'x')},
    };
    for (const Case& c : cases) {
        HostileFtp::Script script;
        script.send = [&c](QTcpSocket& data, const std::atomic<bool>& stop) {
            // Stops after 64 MiB at the latest, so the test ends even if the client takes
            // everything. One write sends 64 pieces: 448 bytes of names, or 4 MiB of the endless
            // name, which makes 16 rounds. It ends sooner once the client hangs up and write()
            // returns false.
            for (qint64 sent = 0; sent < 64 * 1024 * 1024 && !stop; sent += c.piece.size() * 64)
                if (!HostileFtp::write(data, c.piece.repeated(64)))
                    return;
        };
        HostileFtp server(script);
        FtpClient client;
        connectHostile(client, server);
        try {
            client.list(QStringLiteral("*.zip"), [](const QString&, uint32_t) {});
            FAIL() << c.what << ": an endless listing was taken";
        } catch (const AppError& e) {
            EXPECT_TRUE(e.message().contains(QStringLiteral("Listing too long"))) << qPrintable(e.message());
        }
        // A second listing has to fail in the client itself, which shows that it gave up the
        // connection and did not go on reading the rest of the first listing.
        try {
            client.list(QStringLiteral("*.zip"), [](const QString&, uint32_t) {});
            FAIL() << c.what << ": still connected";
        } catch (const AppError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Not connected to an FTP server"));
        }
    }
}

// Whatever a window's progress handler throws comes back as the product's
// error once the library has returned, and nothing of the file is kept.
TEST_F(FtpClientTest, ExceptionInTheProgressHandlerReturnsAsAnError)
{
    FtpServer server(options());
    const QString target = m_local + QStringLiteral("/B.ZIP");
    writeFile(target, "the copy fetched last week");
    struct Case
    {
        std::function<void()> raise;
        int number;
    };
    // The three ways out: bad_alloc becomes 27, an AppError keeps its own number, and anything
    // else, here an int, becomes 42.
    const Case cases[] = {
        {[] { throw std::bad_alloc(); }, 27},
        {[] { throw AppError(4242, QStringLiteral("the window gave up")); }, 4242},
        {[] { throw 7; }, 42},
    };
    for (const Case& c : cases) {
        FtpClient client;
        connectTo(client, server);
        client.setProgressCallback([&](qint64 received, qint64) {
            // Throws only after bytes have arrived, in the middle of the transfer and not at a
            // first call with nothing received.
            if (received > 0)
                c.raise();
        });
        try {
            fetch(client, QStringLiteral("B.ZIP"));
            FAIL() << c.number;
        } catch (const AppError& e) {
            EXPECT_EQ(e.number(), c.number) << qPrintable(e.message());
        }
        EXPECT_EQ(readFile(target), "the copy fetched last week");
        EXPECT_EQ(localEntries(), QStringList{"B.ZIP"});
        // The client goes on working.
        client.setProgressCallback({});
        EXPECT_EQ(readFile(fetch(client, QStringLiteral("a.zip"))), awkwardBytes());
        // Cleared so that the next case again expects B.ZIP as the only entry.
        QFile::remove(m_local + QStringLiteral("/a.zip"));
    }
}

TEST_F(FtpClientTest, TransferIsCompleteOnlyWhenItMatchesTheSizeAndTheServerConfirmsIt)
{
    const QByteArray file = randomBytes(3000, 11);
    struct Case
    {
        const char* what;
        QByteArray sizeReply;
        QByteArray finalReply;
        bool complete;
    };
    // The data is 3000 bytes long, so 1000 and 5000 both contradict it, while an empty size reply
    // makes the server answer "213 3000". With a 502 there is no size to compare, and the closing
    // 226 alone decides.
    const Case cases[] = {
        {"size lower than the file", "213 1000", "226 Done", false},
        {"size higher than the file", "213 5000", "226 Done", false},
        {"no size, closed without 226", "502 No SIZE here", "", false},
        {"right size, closed without 226", "", "", false},
        {"right size, refused at the end", "", "451 Local error", false},
        {"right size and 226", "", "226 Done", true},
        {"no size but 226", "502 No SIZE here", "226 Done", true},
    };
    for (const Case& c : cases) {
        HostileFtp::Script script;
        script.data = file;
        script.sizeReply = c.sizeReply;
        script.finalReply = c.finalReply;
        HostileFtp server(script);
        const QString target = m_local + QStringLiteral("/r.zip");
        writeFile(target, "older archive");
        FtpClient client;
        connectHostile(client, server);
        client.setRemoteFile(QStringLiteral("r.zip"));
        client.setLocalFile(target);
        if (c.complete) {
            EXPECT_NO_THROW(client.download()) << c.what;
            EXPECT_EQ(readFile(target), file) << c.what;
        } else {
            EXPECT_THROW(client.download(), AppError) << c.what;
            EXPECT_EQ(readFile(target), "older archive") << c.what;
        }
        // The target is the only entry whether the download succeeded or not, so no temporary file
        // stays behind.
        EXPECT_EQ(localEntries(), QStringList{"r.zip"}) << c.what;
    }
}

TEST_F(FtpClientTest, SlowOrSilentServerEndsWithTheReasonAndKeepsNothing)
{
    // A few bytes now and then.
    auto trickle = [](int bytes, int everyMs) {
        // Captures by value, because the returned function runs long after trickle() has returned.
        return [=](QTcpSocket& data, const std::atomic<bool>& stop) {
            for (int i = 0; i < 100; ++i)
                if (!HostileFtp::write(data, QByteArray(bytes, 'z')) || !HostileFtp::pause(everyMs, stop))
                    return;
        };
    };
    struct Case
    {
        const char* what;
        HostileFtp::Script script;
        // Connect and stall limits in seconds, the least speed in bytes per second, and the
        // seconds it may stay below that. Each case sets the limits it does not test to 0 or well
        // out of reach, so only one can strike.
        int connect, stall, speed, speedTime;
        QString message;
        // Covers the whole case. It lies a few seconds above the limit under test and far below
        // the server's 60 s of silence, so passing shows that the client ended the wait.
        qint64 atMostMs;
    };
    HostileFtp::Script silentStart;
    silentStart.greet = false;
    HostileFtp::Script silentCwd;
    silentCwd.silentOn = "CWD";
    HostileFtp::Script silentRetr;
    silentRetr.silentOn = "RETR";
    HostileFtp::Script pausing;
    // Ten bytes and then 4 s of nothing, twice the stall limit of 2 s.
    pausing.send = trickle(10, 4000);
    HostileFtp::Script slow;
    // 100 bytes every 300 ms is about 333 bytes/s: no gap is long enough to count as a stall, but
    // the rate is below the 1024 asked for.
    slow.send = trickle(100, 300);
    const Case cases[] = {
        {"no greeting", silentStart, 1, 30, 0, 0, QStringLiteral("No connection to the server within 1 s"),
         4000},
        {"no reply to CWD", silentCwd, 15, 2, 0, 0, QStringLiteral("No reply from the server for 2 s"), 5000},
        {"no reply to RETR", silentRetr, 15, 2, 0, 0, QStringLiteral("No reply from the server for 2 s"),
         5000},
        {"data stops", pausing, 15, 2, 0, 0, QStringLiteral("No data for 2 s"), 5000},
        {"data trickles", slow, 15, 30, 1024, 2, QStringLiteral("Transfer slower than 1024 bytes/s for 2 s"),
         5000},
    };
    for (const Case& c : cases) {
        HostileFtp server(c.script);
        const QString target = m_local + QStringLiteral("/r.zip");
        writeFile(target, "older archive");
        FtpClient client;
        client.setConnectTimeout(c.connect);
        client.setStallTimeout(c.stall);
        client.setMinimumSpeed(c.speed);
        client.setMinimumSpeedTime(c.speedTime);
        QElapsedTimer t;
        t.start();
        try {
            // Inside the try block because a missing greeting or CWD reply already fails here,
            // before fetch() is reached.
            connectHostile(client, server);
            fetch(client, QStringLiteral("r.zip"));
            FAIL() << c.what << ": no error";
        } catch (const AppError& e) {
            // All the time limits share one number, so only the message tells which of them
            // struck.
            EXPECT_EQ(e.number(), 28) << c.what;
            EXPECT_TRUE(e.message().contains(c.message)) << c.what << ": " << qPrintable(e.message());
        }
        EXPECT_LT(t.elapsed(), c.atMostMs) << c.what;
        EXPECT_EQ(readFile(target), "older archive") << c.what;
        EXPECT_EQ(localEntries(), QStringList{"r.zip"}) << c.what;
    }
}

TEST_F(FtpClientTest, LimitsTurnedOffLetASlowButSteadyTransferFinish)
{
    HostileFtp::Script script;
    script.data = QByteArray(40, 'k');
    // Refers to the test's own script, not to the server's copy. It is declared before the server
    // and so outlives the thread that reads it.
    script.send = [&script](QTcpSocket& data, const std::atomic<bool>& stop) {
        for (int i = 0; i < 4; ++i)
            if (!HostileFtp::write(data, script.data.mid(i * 10, 10)) || !HostileFtp::pause(700, stop))
                return;
    };
    HostileFtp server(script);
    FtpClient client;
    // The transfer takes about 4 x 700 ms = 2.8 s, longer than this limit, but no single gap
    // reaches 2 s. The limit has to count from the last data and not from the start.
    client.setStallTimeout(2);
    // A speed of 0 switches the rule off, even though a time of 1 s is set for it below.
    client.setMinimumSpeed(0);
    client.setMinimumSpeedTime(1);
    connectHostile(client, server);
    EXPECT_EQ(readFile(fetch(client, QStringLiteral("r.zip"))), script.data);
}

TEST(FtpClient, PlainFileNames)
{
    struct Case
    {
        const char* name;
        bool plain;
    };
    // Refused are the empty name, "." and "..", and any name with a slash, a backslash or a
    // control character, DEL included. Two leading dots alone do no harm: "..x.zip" is an ordinary
    // name. A CR would end the FTP command line early.
    const Case cases[] = {
        {"release 7.0.zip", true},
        {".hidden.zip", true},
        {"..x.zip", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../x.zip", false},
        {"a/b.zip", false},
        {"..\\x.zip", false},
        {"/etc/x.zip", false},
        {"x\r.zip", false},
        {"x\t.zip", false},
        {"x\x7f.zip", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FtpClient::isPlainFileName(QString::fromLatin1(c.name)), c.plain) << c.name;

    // The client refuses such a name on its own too.
    TestAppFolder dir;
    FtpClient client;
    // The client is never connected, yet the error below is about the name, so the name is checked
    // before the connection.
    client.setRemoteAddress(QStringLiteral("127.0.0.1:1"));
    client.setRemoteFile(QStringLiteral("../x.zip"));
    client.setLocalFile(dir.file(QStringLiteral("x.zip")));
    try {
        client.download();
        FAIL() << "downloaded ../x.zip";
    } catch (const AppError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("not a plain file name"));
    }
}

TEST(FtpClient, HostNameThatIsNotAHostIsRefused)
{
    for (const char* host : {"", "evil.example/..", "user@host", "host#x", "host name"}) {
        FtpClient client;
        // Outside the try block: the setter has to accept any text, and the refusal has to come
        // from connect().
        client.setRemoteAddress(QString::fromLatin1(host));
        try {
            client.connect();
            FAIL() << host;
        } catch (const AppError& e) {
            EXPECT_EQ(e.number(), AppError::BadInput) << host;
        }
    }
}

} // namespace
