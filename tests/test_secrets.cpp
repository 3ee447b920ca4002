// A password typed into the SQL windows never shows anywhere another user, a log
// or a stray file could give it away.
#include "core/common/appvalues.h"
#include "core/common/errorlog.h"
#include "core/common/ini.h"
#include "core/db/scriptrunner.h"
#include "download/ftpsettings.h"
#include "download/window/mmain.h"
#include "download/window/trrcopy.h"
#include "multidb/window/trgrid.h"
#include "multidb/window/trupdate.h"
#include "patch/window/trpreview.h"
#include "patch/window/trsql.h"
#include "platform/settingsstore.h"
#include "shell/window/filelist.h"
#include "shell/window/folderlist.h"
#include "shell/window/prompt.h"
#include "shell/window/trerr.h"
#include "support/tdsserver.h"
#include "support/testenv.h"
#include "support/windowtest.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <utility>

namespace {

const QString kNeedle = QStringLiteral("S3cr3t-Needle;'x");

// Every form in which the password would count as given away.
QList<QByteArray> needleForms()
{
    const QByteArray utf8 = kNeedle.toUtf8();
    QByteArray utf16(reinterpret_cast<const char*>(kNeedle.utf16()), kNeedle.size() * 2);
    return {utf8, utf8.toBase64(), utf16};
}

QString leakIn(const QByteArray& data)
{
    for (const QByteArray& form : needleForms())
        if (data.contains(form))
            return QString::fromLatin1(form.toBase64());
    return {};
}

// Watches the product while it runs: the batch file while it exists and the
// command line of every OSQL process, as any local user may read it.
class RunWatch
{
public:
    RunWatch(const QString& instance) : m_instance(instance.toUtf8())
    {
        m_timer.setInterval(2);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }

    QList<QByteArray> batchFiles;   // each distinct content seen
    QList<QByteArray> toolCommands; // each distinct OSQL command line seen, NULs as blanks
    QStringList leakingCommands;    // any command line that holds the password

private:
    void poll()
    {
        QFile batch(ScriptRunner::batchFilePath());
        if (batch.open(QIODevice::ReadOnly)) {
            const QByteArray content = batch.readAll();
            if (!content.isEmpty() && !batchFiles.contains(content))
                batchFiles.append(content);
        }
        for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            if (pid.isEmpty() || !pid[0].isDigit())
                continue;
            QFile cmdline(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
            if (!cmdline.open(QIODevice::ReadOnly))
                continue;
            QByteArray line = cmdline.readAll();
            line.replace('\0', ' ');
            if (!leakIn(line).isEmpty() && !leakingCommands.contains(QString::fromUtf8(line)))
                leakingCommands.append(QString::fromUtf8(line));
            // This test's tool only: other tests may run OSQL at the same time.
            if (line.contains("OSQL") && line.contains(m_instance) && !toolCommands.contains(line))
                toolCommands.append(line);
        }
    }

    QByteArray m_instance;
    QTimer m_timer;
};

// Every file under folder that holds the password, with the form found.
QStringList filesHoldingTheNeedle(const QString& folder, int* searched)
{
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).isSymLink())
            continue;
        ++*searched;
        const QString leak = leakIn(readFile(path));
        if (!leak.isEmpty())
            found << path + QStringLiteral(" (") + leak + u')';
    }
    return found;
}

unsigned modeOf(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class Secrets : public WindowTest
{
};

} // namespace

TEST_F(Secrets, APasswordAppearsNowhereInTheClear)
{
    TestAppFolder appDir;
    ASSERT_TRUE(linkQueryTool(appDir.path()));
    const QString login = QStringLiteral("clerk");
    TdsTestServer server(QStringLiteral(R"({"logins": [{"name": "clerk", "password": "%1"}],
        "databases": [{"name": "store", "setup": "CREATE TABLE t (a INT);"}]})")
                             .arg(QString(kNeedle).replace(u'"', QStringLiteral("\\\""))));
    ASSERT_TRUE(server.started()) << server.error().toStdString();

    // Each run has a script for the query tool that lasts long enough to be
    // watched, and an import with a statement the server rejects, so the error
    // log gets a report.
    const QByteArray sql = "WAITFOR DELAY '00:00:01'\r\nGO\r\nINSERT INTO t VALUES (1)\r\nGO\r\n";
    const QByteArray ts = "<INSERT INTO t VALUES (2)>\r\n<INSERT INTO nowhere VALUES (3)>\r\n";
    const QString rel = appDir.file("PatchRelease/R1");
    writeFile(rel + "/ScriptUpdate/01_wait.sql", sql);
    writeFile(rel + "/ScriptUpdate/02_rows.ts", ts);
    // Other bytes than the release's copy, so a history of the release does not pass it over.
    writeFile(appDir.file("scripts/01_wait.sql"), sql + "\r\n");
    writeFile(appDir.file("scripts/02_rows.ts"), ts);

    RunWatch watch(server.instance());

    // Update Server.
    {
        app().runMode = QStringLiteral("S");
        TRSQL w;
        w.show();
        w.cFolder->setText(rel);
        w.CServer->setText(server.instance());
        w.ConnTable->setText(QStringLiteral("store"));
        w.CLogin->setText(login);
        w.CPassword->setText(kNeedle);
        QTest::mouseClick(w.CCONNECT, Qt::LeftButton);
        ASSERT_EQ(w.Label4->text(), "Connected");
        whenModalOpens<TRPREVIEW>([](TRPREVIEW* preview) { preview->CContinue->click(); });
        Prompt::queueAnswer(Prompt::Yes);
        QTest::mouseClick(w.CExecute, Qt::LeftButton);
        EXPECT_FALSE(w.isVisible());
    }
    // Update Script for Multi Databases, with the settings the last connect stored.
    {
        TRUPDATE w;
        w.show();
        EXPECT_EQ(w.CPassword->text(), kNeedle);
        QTest::mouseClick(w.CCONNECT, Qt::LeftButton);
        ASSERT_EQ(w.List1->count(), 1);
        w.List1->item(0)->setCheckState(Qt::Checked);
        w.Dir1->setPath(appDir.file("scripts"));
        for (int i = 0; i < w.File1->count(); ++i)
            w.File1->item(i)->setSelected(true);
        // Continue in the grid before the run, Close in the grid of its results.
        whenModalOpens<TRGRID>([](TRGRID* grid) {
            grid->CCONTINUE->click();
            whenModalOpens<TRGRID>([](TRGRID* results) { results->CCLOSE->click(); });
        });
        Prompt::queueAnswer(Prompt::Yes);
        QTest::mouseClick(w.CRUN, Qt::LeftButton);
    }
    // FTP Maintenance keeps a login too.
    writeFtpSettings(
        {QStringLiteral("127.0.0.1"), QStringLiteral("rel"), QStringLiteral("store01"), kNeedle});

    // The runs happened as meant, so the search below has something to search.
    QString error;
    const QJsonArray rows = server.sqlite("store", "SELECT a FROM t ORDER BY a", &error);
    EXPECT_EQ(rows, QJsonArray({QJsonArray({1}), QJsonArray({1}), QJsonArray({2}), QJsonArray({2})}))
        << error.toStdString();
    EXPECT_EQ(reportedErrors().size(), 2) << "one rejected statement in each run";
    const QString runLog = ScriptRunner::runLogPath();
    const QString errLog = ErrorLog::filePath(QDateTime::currentDateTime());
    EXPECT_TRUE(readFile(runLog).contains("exit status 0")) << runLog.toStdString();
    EXPECT_TRUE(readFile(errLog).contains("nowhere")) << errLog.toStdString();
    ASSERT_GE(watch.batchFiles.size(), 2) << "the batch file was seen while each script ran";
    ASSERT_GE(watch.toolCommands.size(), 2) << "the query tool was seen while each script ran";
    for (const QByteArray& command : watch.toolCommands)
        EXPECT_TRUE(command.contains(" -U clerk ")) << command.toStdString();

    for (const QByteArray& content : watch.batchFiles) {
        EXPECT_TRUE(
            content.startsWith(ScriptRunner::shellQuote(appDir.file("OSQL")).toUtf8() + " -U 'clerk'"))
            << content.toStdString();
        EXPECT_EQ(leakIn(content), QString()) << "batch file: " << content.toStdString();
    }
    EXPECT_EQ(watch.leakingCommands, QStringList{});
    int searched = 0;
    for (const QString& folder : {appDir.path(), QDir::homePath(), qEnvironmentVariable("XDG_CONFIG_HOME")})
        EXPECT_EQ(filesHoldingTheNeedle(folder, &searched), QStringList{}) << folder.toStdString();
    EXPECT_GE(searched, 6) << "settings, key, FTP settings, both logs and the scripts";

    // The files that keep a protected password, and its key, are this user's alone.
    const QString config = QFileInfo(SettingsStore::filePath()).absolutePath();
    for (const QString& path :
         {SettingsStore::filePath(), config + QStringLiteral("/secret.key"), ftpSettingsPath()})
        EXPECT_EQ(modeOf(path), 0600u) << path.toStdString();
}

// A key file cut short (a full disk, a bad copy) must not lock the operator out.
TEST_F(Secrets, DamagedKeyIsSetAsideReplacedAndReportedOnce)
{
    TestAppFolder appDir;
    SettingsStore::writePassword(QStringLiteral("cPassword"), QStringLiteral("old secret"));
    writeFtpSettings({QStringLiteral("127.0.0.1"), QStringLiteral("rel"), QStringLiteral("store01"),
                      QStringLiteral("ftp secret")});
    const QString key = QFileInfo(SettingsStore::filePath()).absolutePath() + QStringLiteral("/secret.key");
    const QByteArray original = readFile(key);
    ASSERT_EQ(original.size(), 32);
    ASSERT_TRUE(QFile::resize(key, 16));

    // The first reading says why the stored password is gone; later ones read it as empty.
    try {
        SettingsStore::readPassword(QStringLiteral("cPassword"));
        FAIL() << "no word about the damaged key";
    } catch (const AppError& e) {
        EXPECT_EQ(e.number(), 7002);
        for (const char* word : {"damaged", "replaced", "typed again"})
            EXPECT_TRUE(e.message().contains(QLatin1String(word))) << e.message().toStdString();
    }
    EXPECT_EQ(readFile(key + QStringLiteral(".damaged")), original.left(16));
    const QByteArray replaced = readFile(key);
    EXPECT_EQ(replaced.size(), 32);
    EXPECT_NE(replaced, original);
    EXPECT_EQ(modeOf(key), 0600u);
    EXPECT_EQ(SettingsStore::readPassword(QStringLiteral("cPassword")), QString());
    const FtpSettings ftp = readFtpSettings();
    EXPECT_FALSE(ftp.passwordError.has_value());
    EXPECT_EQ(ftp.password, QString());

    SettingsStore::writePassword(QStringLiteral("cPassword"), QStringLiteral("typed again"));
    EXPECT_EQ(SettingsStore::readPassword(QStringLiteral("cPassword")), QStringLiteral("typed again"));
    EXPECT_EQ(readFile(key), replaced);
}

TEST_F(Secrets, ConnectWithADamagedKeyStoresTheLoginAndTheOtherPasswordIsReportedOnce)
{
    Prompt::setTesting(true);
    TestAppFolder appDir;
    TdsTestServer server;
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    writeFtpSettings({QStringLiteral("127.0.0.1"), QStringLiteral("rel"), QStringLiteral("store01"),
                      QStringLiteral("ftp secret")});
    const QString key = QFileInfo(SettingsStore::filePath()).absolutePath() + QStringLiteral("/secret.key");
    ASSERT_TRUE(QFile::resize(key, 16));

    {
        app().runMode = QStringLiteral("S");
        TRSQL w;
        w.show();
        w.cFolder->setText(appDir.path());
        w.CServer->setText(server.instance());
        w.ConnTable->setText(QStringLiteral("store"));
        w.CLogin->setText(TdsTestServer::defaultLogin());
        w.CPassword->setText(TdsTestServer::defaultPassword());
        QTest::mouseClick(w.CCONNECT, Qt::LeftButton);
        EXPECT_EQ(w.Label4->text(), "Connected");
    }
    EXPECT_EQ(SettingsStore::readPassword(QStringLiteral("cPassword")), TdsTestServer::defaultPassword());
    const FtpSettings ftp = readFtpSettings();
    ASSERT_TRUE(ftp.passwordError.has_value());
    EXPECT_EQ(ftp.passwordError->number(), 7002);
    EXPECT_EQ(ftp.password, QString());
    EXPECT_FALSE(readFtpSettings().passwordError.has_value());
    EXPECT_TRUE(QFileInfo::exists(key + QStringLiteral(".damaged")));
}

// Each window that reads a stored password at load says once why it is gone.
TEST_F(Secrets, EachWindowShowsTheDamagedKeyOnceInItsErrorWindow)
{
    Prompt::setTesting(true);
    TestAppFolder appDir;
    const QString key = QFileInfo(SettingsStore::filePath()).absolutePath() + QStringLiteral("/secret.key");
    const std::pair<const char*, std::function<void()>> windows[] = {
        {"TRSQL",
         [] {
             app().runMode = QStringLiteral("S");
             TRSQL w;
         }},
        {"TRUPDATE", [] { TRUPDATE w; }},
        {"MMAIN", [] { MMAIN w; }},
        {"TRRCOPY", [] { TRRCOPY w; }},
    };
    for (const auto& [name, open] : windows) {
        SettingsStore::writePassword(QStringLiteral("cPassword"), QStringLiteral("db secret"));
        writeFtpSettings({QStringLiteral("127.0.0.1"), QStringLiteral("rel"), QStringLiteral("store01"),
                          QStringLiteral("ftp secret")});
        ASSERT_TRUE(QFile::resize(key, 16));
        reportedErrors().clear();
        open();
        ASSERT_EQ(reportedErrors().size(), 1) << name;
        EXPECT_EQ(reportedErrors()[0].code, 7002) << name;
        EXPECT_EQ(reportedErrors()[0].window, QLatin1String(name));
    }
}

// A file holding a login is readable by its user only, even one made by hand or left 0644 earlier.
TEST_F(Secrets, FilesHoldingALoginBecomeOwnerOnlyWhateverModeTheyHad)
{
    TestAppFolder appDir;
    writeFile(ftpSettingsPath(), "[GENERAL]\r\nHostName=ftp.example\r\n");
    QFile::setPermissions(ftpSettingsPath(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    writeFile(SettingsStore::filePath(), "[GeneralSetting]\r\ncServer=s\r\n");
    QFile::setPermissions(SettingsStore::filePath(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);

    writeFtpSettings({QStringLiteral("127.0.0.1"), QStringLiteral("rel"), QStringLiteral("store01"),
                      QStringLiteral("ftp secret")});
    SettingsStore::writePassword(QStringLiteral("cPassword"), QStringLiteral("db secret"));
    for (const QString& path : {ftpSettingsPath(), SettingsStore::filePath()})
        EXPECT_EQ(modeOf(path), 0600u) << path.toStdString();
    // Other profile files keep the mode they had.
    const QString other = appDir.file("other.ini");
    writeFile(other, "[A]\r\n");
    QFile::setPermissions(other, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    WriteIni("A", "b", "c", other);
    EXPECT_EQ(modeOf(other), 0644u);
}
