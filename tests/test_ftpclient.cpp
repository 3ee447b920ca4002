#include "platform/apperror.h"
#include "platform/ftpclient.h"
#include "support/ftpserver.h"
#include "support/testenv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

// The library's codes the client passes on.
constexpr int kAccessDenied = 9; // CWD refused
constexpr int kLoginDenied = 67;

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    gen.fillRange(reinterpret_cast<quint32*>(data.data()), size / 4);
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
    data += QByteArray("\r\n\n\r\r\n\x1a\0\0\n", 10);
    return data + randomBytes(70000, 7);
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

class FtpClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_root = m_dir.filePath(QStringLiteral("root"));
        m_local = m_dir.filePath(QStringLiteral("local"));
        QDir().mkpath(m_root + QStringLiteral("/releases/x.zip"));
        QDir().mkpath(m_local);
        writeFile(m_root + QStringLiteral("/releases/a.zip"), awkwardBytes());
        writeFile(m_root + QStringLiteral("/releases/B.ZIP"), randomBytes(300000, 2));
        writeFile(m_root + QStringLiteral("/releases/notes.txt"), "not an archive\r\n");
        writeFile(m_root + QStringLiteral("/releases/Release 7.4 50%.zip"), "spaces and a percent sign");
    }

    FtpServer::Options options() const
    {
        FtpServer::Options o;
        o.root = m_root;
        return o;
    }

    void connectTo(FtpClient& client, const FtpServer& server,
                   const QString& folder = QStringLiteral("/releases"))
    {
        ASSERT_EQ(server.error(), QString());
        client.setRemoteAddress(server.address());
        client.setUserName(server.options().user);
        client.setPassword(server.options().password);
        client.connect();
        client.setRemoteDirectory(folder);
    }

    QStringList listZip(FtpClient& client)
    {
        QStringList names;
        client.list(QStringLiteral("*.zip"), [&](const QString& name, uint32_t) { names << name; });
        return names;
    }

    // Downloads name into the local folder; returns the path.
    QString fetch(FtpClient& client, const QString& name)
    {
        const QString path = m_local + u'/' + name;
        client.setRemoteFile(name);
        client.setLocalFile(path);
        client.download();
        return path;
    }

    QString served(const QString& name) const { return m_root + QStringLiteral("/releases/") + name; }

    QStringList localEntries() const
    {
        return QDir(m_local).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QTemporaryDir m_dir;
    QString m_root;
    QString m_local;
};

TEST_F(FtpClientTest, ListsMatchingNamesWithoutRegardToCaseFoldersIncluded)
{
    FtpServer server(options());
    FtpClient client;
    connectTo(client, server);
    EXPECT_EQ(sorted(listZip(client)), (QStringList{"B.ZIP", "Release 7.4 50%.zip", "a.zip", "x.zip"}));

    QStringList all;
    client.list(QStringLiteral("*.*"), [&](const QString& name, uint32_t) { all << name; });
    EXPECT_EQ(all.size(), 5);
}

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
        EXPECT_EQ(cwd.last(), QStringLiteral("CWD ") + path);
    }
}

TEST_F(FtpClientTest, MissingFolderRaisesTheServersRefusal)
{
    FtpServer server(options());
    FtpClient client;
    try {
        connectTo(client, server, QStringLiteral("/no such folder"));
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
    EXPECT_EQ(lastReceived, awkwardBytes().size());
    EXPECT_EQ(lastTotal, awkwardBytes().size());
    const QString b = fetch(client, QStringLiteral("B.ZIP"));
    EXPECT_EQ(readFile(fetch(client, QStringLiteral("Release 7.4 50%.zip"))), "spaces and a percent sign");

    EXPECT_EQ(readFile(a), readFile(served(QStringLiteral("a.zip"))));
    EXPECT_EQ(readFile(b), readFile(served(QStringLiteral("B.ZIP"))));
    EXPECT_EQ(sorted(localEntries()),
              (QStringList{"B.ZIP", "Release 7.4 50%.zip", "a.zip"})); // no temporary file left
    const QStringList commands = server.commands();
    EXPECT_EQ(commands.filter(QRegularExpression(QStringLiteral("^USER "))).size(), 1)
        << qPrintable(commands.join('\n'));
    EXPECT_TRUE(commands.contains(QStringLiteral("TYPE I")));
}

TEST_F(FtpClientTest, DownloadsAFileLargerThanFiftyMegabytes)
{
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
    EXPECT_EQ(QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256),
              QCryptographicHash::hash(big, QCryptographicHash::Sha256));
    EXPECT_EQ(lastTotal, big.size());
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
        EXPECT_FALSE(e.message().contains(QStringLiteral("secret"))) << qPrintable(e.message());
    }
}

TEST_F(FtpClientTest, DroppedTransferLeavesNothingAndTheNextDownloadWorks)
{
    FtpServer::Options o = options();
    o.dropFile = QStringLiteral("B.ZIP");
    o.dropAfter = 100000;
    FtpServer server(o);
    const QString target = m_local + QStringLiteral("/B.ZIP");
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

    const QString a = fetch(client, QStringLiteral("a.zip"));
    EXPECT_EQ(readFile(a), awkwardBytes());
}

TEST_F(FtpClientTest, FileGoneFromTheServerOrAFolderFailsCleanly)
{
    FtpServer server(options());
    FtpClient client;
    connectTo(client, server);
    listZip(client);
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
    EXPECT_TRUE(server.commands().contains(QStringLiteral("PROT P")));
}

TEST(FtpClient, PlainFileNames)
{
    struct Case
    {
        const char* name;
        bool plain;
    };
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
