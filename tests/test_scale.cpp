// Large runs finish, and memory stays flat however large they are.
#include "core/common/appvalues.h"
#include "multidb/window/trgrid.h"
#include "multidb/window/trupdate.h"
#include "patch/window/trpreview.h"
#include "patch/window/trsql.h"
#include "shell/window/filelist.h"
#include "shell/window/folderlist.h"
#include "shell/window/prompt.h"
#include "shell/window/trerr.h"
#include "support/tdsserver.h"
#include "support/testenv.h"
#include "support/windowtest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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

// Memory figures mean nothing under AddressSanitizer, which keeps freed memory
// aside to catch late uses, and everything runs a few times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

void expectFlat(qint64 peakGrowthMb, qint64 limitMb)
{
    if (!kSanitized) {
        EXPECT_LT(peakGrowthMb, limitMb) << "peak grew by " << peakGrowthMb << " MB";
    }
}

// Resident memory now, with the peak reset to it, so that a later VmHWM tells
// the growth from here on and not the set-up's.
qint64 residentFromHere()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
    clear.close();
    return statusKb("VmRSS");
}

class Scale : public WindowTest
{
};

} // namespace

TEST_F(Scale, MultiDatabaseRunOverFiveHundredDatabases)
{
    TestAppFolder appFolder;
    ASSERT_TRUE(linkQueryTool(appFolder.path()));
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

    const qint64 before = residentFromHere();
    // Continue in the grid before the run, Close in the grid of its results.
    whenModalOpens<TRGRID>([](TRGRID* grid) {
        grid->CCONTINUE->click();
        whenModalOpens<TRGRID>([](TRGRID* results) { results->CCLOSE->click(); });
    });
    Prompt::queueAnswer(Prompt::Yes);
    QTest::mouseClick(w.CRUN, Qt::LeftButton);
    const qint64 peakGrowthMb = (statusKb("VmHWM") - before) / 1024;

    EXPECT_EQ(Prompt::shownTexts().last(), "Patching Completed.");
    EXPECT_EQ(w.ListLog->count(), kDatabases * 3);
    QString error;
    const QJsonArray last = server.sqlite("store499", "SELECT a FROM t ORDER BY rowid", &error);
    EXPECT_EQ(last.size(), 2) << error.toStdString();
#ifndef __SANITIZE_ADDRESS__ // the sanitizer's quarantine keeps freed memory resident
    expectFlat(peakGrowthMb, 64);
#else
    (void)peakGrowthMb;
#endif
}

namespace {

// Writes data to path with plain system calls: fast enough for files by the hundred thousand.
bool writeSmallFile(const QByteArray& path, const QByteArray& data)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, data.constData(), size_t(data.size())) == data.size();
    return ::close(fd) == 0 && ok;
}

QByteArray smallFileContent(int i)
{
    return "file " + QByteArray::number(i) + "\r\n";
}

} // namespace

// The window keeps repainting during a copy of a hundred thousand files, and
// every one of them arrives.
TEST_F(Scale, ReleaseOfAHundredThousandFiles)
{
    TestAppFolder appFolder;
    constexpr int kFiles = 100000;
    const QString system = appFolder.file("PatchRelease/R1/SystemFile");
    ASSERT_TRUE(QDir().mkpath(system));
    for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(
            writeSmallFile(QFile::encodeName(system + QStringLiteral("/F%1.DAT").arg(i, 6, 10, QChar(u'0'))),
                           smallFileContent(i)));
    app().runMode = QStringLiteral("S");
    TRSQL w;
    w.cFolder->setText(appFolder.file("PatchRelease/R1"));
    w.show();

    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 longestGap = 0;
    int ticks = 0;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, clock.elapsed() - lastTick);
        lastTick = clock.elapsed();
        ++ticks;
    });
    timer.start();
    const qint64 before = residentFromHere();
    clock.start();
    EXPECT_TRUE(w.CopyReleaseFiles());
    const qint64 took = clock.elapsed();
    longestGap = std::max(longestGap, took - lastTick);
    const qint64 peakGrowthMb = (statusKb("VmHWM") - before) / 1024;
    timer.stop();

    EXPECT_TRUE(reportedErrors().isEmpty());
    EXPECT_EQ(w.List1->item(w.List1->count() - 1)->text(), "Copying system file...");
    int arrived = 0;
    for (int i = 0; i < kFiles; ++i)
        arrived += readFile(appFolder.file(QStringLiteral("F%1.DAT").arg(i, 6, 10, QChar(u'0')))) ==
                   smallFileContent(i);
    EXPECT_EQ(arrived, kFiles);
    expectFlat(peakGrowthMb, 64);
    // A busy machine may delay one event round now and then, never for long.
    EXPECT_LT(longestGap, kSanitized ? 1500 : 500) << ticks << " timer events in " << took << " ms";
    EXPECT_GT(ticks, took / 250) << ticks << " timer events in " << took << " ms";
    std::cerr << kFiles << " files copied in " << took << " ms, peak memory growth " << peakGrowthMb
              << " MB, " << ticks << " timer events, longest gap " << longestGap << " ms\n";
}

namespace {

// An import file of count statements through the patch update window's import
// on the shared connection: every statement arrives and memory stays flat.
void importStatements(int count)
{
    TestAppFolder appFolder;
    TdsTestServer server(R"({"databases": [{"name": "store", "setup": "CREATE TABLE t (a INT);"}]})");
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    const QString path = appFolder.file("ScriptUpdate/rows.ts");
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        for (int i = 1; i <= count; ++i)
            file.write("<INSERT INTO t \r\nVALUES (" + QByteArray::number(i) + ")>\r\n");
        ASSERT_TRUE(file.flush());
    }
    app().runMode = QStringLiteral("S");
    TRSQL w;
    w.CServer->setText(server.instance());
    w.ConnTable->setText(QStringLiteral("store"));
    w.CLogin->setText(server.defaultLogin());
    w.CPassword->setText(server.defaultPassword());
    w.OpenDSN();
    ASSERT_EQ(w.Label4->text(), "Connected");

    const qint64 before = residentFromHere();
    QElapsedTimer clock;
    clock.start();
    w.EzInsertFile(path);
    const qint64 took = clock.elapsed();
    const qint64 peakGrowthMb = (statusKb("VmHWM") - before) / 1024;

    EXPECT_TRUE(reportedErrors().isEmpty()) << reportedErrors().value(0).message.toStdString();
    QString error;
    const QJsonArray rows = server.sqlite("store", "SELECT COUNT(*), SUM(a) FROM t", &error);
    ASSERT_EQ(rows.size(), 1) << error.toStdString();
    EXPECT_EQ(rows[0][0].toDouble(), count);
    EXPECT_EQ(rows[0][1].toDouble(), double(count) * (count + 1) / 2);
    expectFlat(peakGrowthMb, 32);
    std::cerr << count << " statements imported in " << took << " ms, peak memory growth " << peakGrowthMb
              << " MB\n";
}

} // namespace

TEST_F(Scale, ImportFileOfAHundredThousandStatements)
{
    importStatements(100000);
}

// About five minutes: run by the ctest entry scale_million_statements when PU_SCALE=1 is set.
TEST_F(Scale, DISABLED_ImportFileOfAMillionStatements)
{
    if (qEnvironmentVariable("PU_SCALE") != QStringLiteral("1"))
        GTEST_SKIP() << "set PU_SCALE=1 to run it";
    importStatements(1000000);
}

// Start's reading of a release whose names differ in case from the installed files: one name map
// per folder, so it takes time in proportion to the files, and the window repaints throughout.
TEST_F(Scale, PreviewOfFilesNamedInAnotherCaseIsLinearAndTheWindowKeepsPainting)
{
    TestAppFolder appFolder;
    constexpr int kFiles = 16000;
    const QString system = appFolder.file("PatchRelease/R1/SystemFile");
    ASSERT_TRUE(QDir().mkpath(system));
    for (int i = 0; i < kFiles; ++i) {
        const QString name = QStringLiteral("F%1.DAT").arg(i, 6, 10, QChar(u'0'));
        ASSERT_TRUE(writeSmallFile(QFile::encodeName(system + u'/' + name), smallFileContent(i)));
        ASSERT_TRUE(writeSmallFile(QFile::encodeName(appFolder.file(name.toLower())), "old"));
    }
    app().runMode = QStringLiteral("S");
    TRSQL w;
    w.cFolder->setText(appFolder.file("PatchRelease/R1"));
    w.CExecute->setEnabled(true);
    w.show();

    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 longestGap = 0;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, clock.elapsed() - lastTick);
        lastTick = clock.elapsed();
    });
    qint64 shownAfter = -1;
    int rows = 0;
    whenModalOpens<TRPREVIEW>([&](TRPREVIEW* preview) {
        shownAfter = clock.elapsed();
        longestGap = std::max(longestGap, shownAfter - lastTick);
        rows = preview->GridFiles->rowCount();
        preview->reject();
    });
    timer.start();
    clock.start();
    QTest::mouseClick(w.CExecute, Qt::LeftButton);
    timer.stop();

    EXPECT_EQ(rows, kFiles);
    EXPECT_GE(shownAfter, 0);
    EXPECT_LT(shownAfter, kSanitized ? 30000 : 5000)
        << "reading " << kFiles << " files took " << shownAfter << " ms";
    EXPECT_LT(longestGap, kSanitized ? 1500 : 500) << "the window stood still for " << longestGap << " ms";
    // Cancelled: nothing was copied.
    EXPECT_EQ(readFile(appFolder.file("f000001.dat")), "old");
    std::cerr << kFiles << " files read for the preview in " << shownAfter << " ms, longest gap "
              << longestGap << " ms\n";
}
