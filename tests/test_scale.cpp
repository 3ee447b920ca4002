// Large runs finish, and memory stays flat however large they are.
#include "multidb/trupdate.h"
#include "shell/filelist.h"
#include "shell/folderlist.h"
#include "shell/prompt.h"
#include "support/tdsserver.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Resident and peak resident memory of this process, in kB.
qint64 statusKb(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    f.open(QIODevice::ReadOnly);
    const QRegularExpression re(QStringLiteral("^%1:\\s+(\\d+) kB").arg(QLatin1String(field)),
                                QRegularExpression::MultilineOption);
    return re.match(QString::fromLatin1(f.readAll())).captured(1).toLongLong();
}

} // namespace

TEST(Scale, MultiDatabaseRunOverFiveHundredDatabases)
{
    Prompt::setTesting(true);
    TestAppFolder appFolder;
    ASSERT_TRUE(QFile::link(QStringLiteral(PU_BIN_DIR "/OSQL"), appFolder.file("OSQL")));
    constexpr int kDatabases = 500;
    QJsonArray databases;
    for (int i = 0; i < kDatabases; ++i)
        databases.append(QJsonObject{{"name", QStringLiteral("store%1").arg(i, 3, 10, QChar(u'0'))},
                                     {"state", 0},
                                     {"setup", "CREATE TABLE t(a TEXT);"}});
    TdsTestServer server(QString::fromUtf8(QJsonDocument(QJsonObject{{"databases", databases}}).toJson()));
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    writeFile(appFolder.file("scripts/1.sql"), "INSERT INTO t VALUES ('sql')\nGO\n");
    writeFile(appFolder.file("scripts/2.ts"), "<INSERT INTO t VALUES ('ts')>\r\n");

    TRUPDATE w;
    w.show();
    w.CServer->setText(server.instance());
    w.CLogin->setText(server.defaultLogin());
    w.CPassword->setText(server.defaultPassword());
    QTest::mouseClick(w.CCONNECT, Qt::LeftButton);
    ASSERT_EQ(w.List1->count(), kDatabases);
    w.Dir1->setPath(appFolder.file("scripts"));
    for (int i = 0; i < w.List1->count(); ++i)
        w.List1->item(i)->setCheckState(Qt::Checked);
    for (int i = 0; i < w.File1->count(); ++i)
        w.File1->item(i)->setSelected(true);

    const qint64 before = statusKb("VmRSS");
    Prompt::queueAnswer(Prompt::Yes);
    QTest::mouseClick(w.CRUN, Qt::LeftButton);
    const qint64 peakGrowthMb = (statusKb("VmHWM") - before) / 1024;

    EXPECT_EQ(Prompt::shownTexts().last(), "Patching Completed.");
    EXPECT_EQ(w.ListLog->count(), kDatabases * 3);
    QString error;
    const QJsonArray last = server.sqlite("store499", "SELECT a FROM t ORDER BY rowid", &error);
    EXPECT_EQ(last.size(), 2) << error.toStdString();
#ifndef __SANITIZE_ADDRESS__ // the sanitizer's quarantine keeps freed memory resident
    EXPECT_LT(peakGrowthMb, 64) << "peak grew by " << peakGrowthMb << " MB";
#else
    (void)peakGrowthMb;
#endif
}
