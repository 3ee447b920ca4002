// Faults in the middle of a write: nothing half-written is ever left in place
// of a good file.
#include "core/common/appvalues.h"
#include "download/cgunzipfiles.h"
#include "download/ftpsettings.h"
#include "download/window/trrcopy.h"
#include "patch/window/trpreview.h"
#include "patch/window/trsql.h"
#include "platform/apperror.h"
#include "platform/fileops.h"
#include "platform/settingsstore.h"
#include "shell/window/prompt.h"
#include "shell/window/trerr.h"
#include "support/filesizelimit.h"
#include "support/ftpserver.h"
#include "support/testenv.h"
#include "support/windowtest.h"

#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

namespace {

// Names of everything in a folder, hidden entries included, so that a leftover temporary file
// shows up even under a dotted name. The sort is case-sensitive and puts capitals first:
// TILOTERM.EXE comes before server, and expected lists must be written in that order.
QStringList allEntries(const QString& dir)
{
    QStringList out;
    for (const QFileInfo& fi :
         QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        out << fi.fileName();
    out.sort();
    return out;
}

class Faults : public WindowTest
{
};

} // namespace

TEST_F(Faults, DiskFullDuringExtractionKeepsTheOldFileWhole)
{
    TestAppFolder dir;
    const QString out = dir.file("PatchRelease");
    QDir().mkpath(out + "/Release/SystemFile");
    writeFile(out + "/Release/SystemFile/TILO.INI", "old settings\r\n");
    // At 4 MiB this file is four times the limit set below, so writing it out must fail partway,
    // after the extraction has begun.
    writeFile(dir.file("src/Release/SystemFile/TILO.INI"), QByteArray(4 << 20, 'n'));
    QProcess zip;
    zip.setWorkingDirectory(dir.file("src"));
    zip.start("zip", {"-qr", dir.file("rel.zip"), "Release"});
    ASSERT_TRUE(zip.waitForFinished() && zip.exitCode() == 0);

    // Declared outside the block so that the limit is lifted before the result and the files are
    // checked.
    int32_t status;
    {
        FileSizeLimit limit(1 << 20);
        CGUnzipFiles unzip;
        status = unzip.Unzip(dir.file("rel.zip"), out);
    }
    EXPECT_EQ(status, 50) << "disk full";
    EXPECT_EQ(readFile(out + "/Release/SystemFile/TILO.INI"), "old settings\r\n");
    // An exact listing, so an unfinished temporary file beside the old one fails the test as well.
    EXPECT_EQ(allEntries(out + "/Release/SystemFile"), QStringList({"TILO.INI"}));
}

TEST_F(Faults, DiskFullDuringACopyKeepsTheOldFileWhole)
{
    TestAppFolder dir;
    writeFile(dir.file("TILOTERM.EXE"), "old program");
    writeFile(dir.file("server/TILOTERM.EXE"), QByteArray(3 << 20, 'p'));
    {
        FileSizeLimit limit(1 << 20);
        EXPECT_THROW(FileOps::copyAtomic(dir.file("server/TILOTERM.EXE"), dir.file("TILOTERM.EXE")),
                     AppError);
    }
    EXPECT_EQ(readFile(dir.file("TILOTERM.EXE")), "old program");
    // The source folder and the old program are all that may remain; a partial copy under another
    // name would show here.
    EXPECT_EQ(allEntries(dir.path()), QStringList({"TILOTERM.EXE", "server"}));
}

// The program killed at any moment while it saves: every value reads as its old
// or its new one, never as a half-written file.
TEST_F(Faults, KilledWhileSavingSettingsLeavesOldOrNewValues)
{
    TestAppFolder dir;
    const QString tool = QStringLiteral(PU_BIN_DIR "/demo-setup");
    ASSERT_TRUE(QFile::exists(tool));
    // Every value carries its run number and a tail of 200 v's. For run 7 cServer becomes server7
    // followed by the tail, so a reader can tell which run wrote a value and whether its end is
    // missing.
    auto args = [&](int n) {
        const QString v = QString::number(n) + QString(200, 'v');
        return QStringList{
            dir.path(),         "cServer=server" + v, "ConnTable=db" + v,        "cLogin=login" + v,
            "cPassword=pw" + v, "HostName=host" + v,  "RemoteFolder=folder" + v, "UserName=user" + v,
            "Password=ftp" + v};
    };
    // Run 0 is left to finish, so each value already has a complete old form before the first
    // kill.
    QProcess first;
    first.start(tool, args(0));
    ASSERT_TRUE(first.waitForFinished(10000));
    ASSERT_EQ(first.exitCode(), 0) << first.readAllStandardError().toStdString();

    // Gives the run that wrote a value, or -1 if the prefix, the number or the full tail is
    // missing. With the prefix server, server7 plus the tail is 207 characters long; 207 - 6 - 200
    // leaves one character, and the result is 7.
    auto generation = [](const QString& value, const QString& prefix) {
        if (!value.startsWith(prefix) || !value.endsWith(QString(200, 'v')))
            return -1;
        bool ok = false;
        int n = value.mid(prefix.size(), value.size() - prefix.size() - 200).toInt(&ok);
        return ok ? n : -1;
    };
    int killed = 0;
    for (int n = 1; n <= 40; ++n) {
        QProcess p;
        p.start(tool, args(n));
        ASSERT_TRUE(p.waitForStarted());
        // The pause is drawn from 1000 up to just under 30000 microseconds, so over the 40 runs
        // the kill lands at different moments of the save.
        QThread::usleep(QRandomGenerator::global()->bounded(1000, 30000));
        if (p.state() == QProcess::Running) {
            p.kill();
            ++killed;
        }
        // The values are read only once the process has ended, so it cannot still be writing them.
        p.waitForFinished();
        struct Value
        {
            QString text;
            const char* prefix;
        };
        const FtpSettings ftp = readFtpSettings();
        const Value values[] = {
            {SettingsStore::read("cServer"), "server"},
            {SettingsStore::read("ConnTable"), "db"},
            {SettingsStore::read("cLogin"), "login"},
            {SettingsStore::readPassword("cPassword"), "pw"},
            {ftp.hostName, "host"},
            {ftp.remoteFolder, "folder"},
            {ftp.userName, "user"},
            {ftp.password, "ftp"},
        };
        for (const Value& v : values) {
            const int g = generation(v.text, QString::fromLatin1(v.prefix));
            // Any whole value from run 0 to run n passes, not just the last two: if runs 5 and 6
            // both die before writing a value, it still dates from run 4. A damaged value gives -1
            // and fails. Each value is judged alone, so different values may come from different
            // runs.
            EXPECT_TRUE(g == n || g == n - 1 || (g >= 0 && g < n))
                << v.prefix << " after run " << n << ": " << v.text.left(40).toStdString();
        }
    }
    EXPECT_GT(killed, 0);
    // The next complete save clears what killed saves left behind.
    QProcess last;
    last.start(tool, args(41));
    ASSERT_TRUE(last.waitForFinished(10000));
    // The folder of the settings file and the application folder may differ, so both are searched
    // for leftovers.
    for (const QString& folder : {QFileInfo(SettingsStore::filePath()).absolutePath(), dir.path()})
        EXPECT_FALSE(allEntries(folder).join(' ').contains(".pu-")) << folder.toStdString();
}

TEST_F(Faults, DiskFullDuringADownloadKeepsTheOldArchiveAndTheWindowUsable)
{
    TestAppFolder dir;
    QTemporaryDir ftpRoot;
    // Stored, so the big archive is big on the wire too.
    writeFile(ftpRoot.filePath("src/Big/SystemFile/TILOTERM.EXE"), QByteArray(3 << 20, 'b'));
    writeFile(ftpRoot.filePath("src/Small/Report/a.rpt"), "small report");
    QDir().mkpath(ftpRoot.filePath("root/rel"));
    for (const char* name : {"Big", "Small"}) {
        QProcess zip;
        zip.setWorkingDirectory(ftpRoot.filePath("src"));
        zip.start("zip", {"-qr0", ftpRoot.filePath(QStringLiteral("root/rel/%1.zip").arg(name)), name});
        ASSERT_TRUE(zip.waitForFinished() && zip.exitCode() == 0);
    }
    FtpServer::Options o;
    o.root = ftpRoot.filePath("root");
    FtpServer server(o);
    ASSERT_EQ(server.error(), QString());
    writeFtpSettings({server.address(), "rel", o.user, o.password});
    // Has the name of the archive about to be downloaded, so the failing download has something to
    // spoil.
    writeFile(dir.file("PatchRelease/Big.zip"), "an older download");

    TRRCOPY w;
    w.show();
    click(&w, "CCONNECT");
    // The wait runs events so that the window can make progress, and gives up after about 30
    // seconds, 6000 turns of 5 ms, instead of hanging.
    for (int i = 0; i < 6000 && w.busy(); ++i)
        QTest::qWait(5);
    auto* remote = control<QListWidget>(&w, "RemotefileList");
    ASSERT_EQ(remote->count(), 2);
    for (int i = 0; i < remote->count(); ++i)
        remote->item(i)->setSelected(true);
    {
        FileSizeLimit limit(1 << 20);
        // Queued before the click, so the answer is ready when the question comes.
        Prompt::queueAnswer(Prompt::Yes);
        click(&w, "CDOWN");
        // The wait has to stay inside this block: leaving it ends the limit, and the large
        // download could then succeed.
        for (int i = 0; i < 12000 && w.busy(); ++i) // the run goes on off the window's thread
            QTest::qWait(5);
    }
    const QString all = lines(&w, "List1").join('\n');
    EXPECT_TRUE(all.contains("Download failed [Big.zip]: ")) << all.toStdString();
    // The failure of Big.zip must not stop the batch; Small.zip is still fetched and counted.
    EXPECT_TRUE(all.contains("1 File(s) downloaded")) << all.toStdString();
    EXPECT_EQ(readFile(dir.file("PatchRelease/Big.zip")), "an older download");
    EXPECT_EQ(readFile(dir.file("PatchRelease/Small/Report/a.rpt")), "small report");
    // Small.zip itself is absent: after a good download only its extracted folder remains. Big.zip
    // is the older file checked above.
    EXPECT_EQ(allEntries(dir.file("PatchRelease")), QStringList({"Big.zip", "Small"}));
    EXPECT_TRUE(control<QPushButton>(&w, "Command1")->isEnabled());
    EXPECT_TRUE(control<QPushButton>(&w, "CDOWN")->isEnabled());
}

// The disk fills up in the middle of a release copy started from the patch
// update window: the old files stay whole, nothing half-written takes a final
// name, and the window can be used again.
TEST_F(Faults, DiskFullDuringAReleaseCopyKeepsOldFilesWholeAndTheWindowUsable)
{
    TestAppFolder dir;
    const QString rel = dir.file("PatchRelease/R1");
    writeFile(rel + "/ReceiptFormat/Rcpt01.frm", "new receipt");
    // Both programs exceed the 1 MiB limit, while the receipt and DRIVER.INI are a few bytes each.
    // This lets one run contain copies that succeed and one that fails.
    writeFile(rel + "/SystemFile/TILOTERM.EXE", QByteArray(3 << 20, 'p'));
    writeFile(rel + "/SystemFile/TMODULE.EXE", QByteArray(3 << 20, 'm'));
    writeFile(rel + "/SystemFile/DRIVER.INI", "new driver");
    writeFile(dir.file("TILOTERM.EXE"), "old program");
    app().runMode = QStringLiteral("S");
    TRSQL w;
    w.show();
    w.cFolder->setText(rel);
    w.CExecute->setEnabled(true); // as after a connect
    {
        FileSizeLimit limit(1 << 20);
        // Must be set up before the click, because the preview is modal and the click cannot
        // return until something closes it.
        whenModalOpens<TRPREVIEW>([](TRPREVIEW* preview) { preview->CContinue->click(); });
        Prompt::queueAnswer(Prompt::Yes);
        w.CExecute->click();
    }
    // Nothing waits after the click, so the copy must be over when it returns. This check stops
    // the test on failure, since the next lines read the first entry.
    ASSERT_EQ(reportedErrors().size(), 1);
    EXPECT_EQ(reportedErrors()[0].routine, "CopyReleaseFiles");
    // In name order: DRIVER.INI fits, TILOTERM.EXE does not, TMODULE.EXE is never begun.
    EXPECT_TRUE(reportedErrors()[0].message.contains(dir.file("TILOTERM.EXE")))
        << reportedErrors()[0].message.toStdString();
    EXPECT_EQ(readFile(dir.file("TILOTERM.EXE")), "old program");
    // Files copied before the failure keep their new content; the release is not rolled back.
    // SystemFile contents land directly in the application folder, while ReceiptFormat keeps its
    // subfolder.
    EXPECT_EQ(readFile(dir.file("DRIVER.INI")), "new driver");
    EXPECT_EQ(readFile(dir.file("ReceiptFormat/Rcpt01.frm")), "new receipt");
    const QStringList left = allEntries(dir.path());
    // No old TMODULE.EXE existed, so finding one would mean the copy went on after the error.
    EXPECT_FALSE(left.contains("TMODULE.EXE")) << left.join(' ').toStdString();
    EXPECT_FALSE(left.join(' ').contains(".pu-")) << left.join(' ').toStdString();
    EXPECT_FALSE(w.running());
    EXPECT_TRUE(w.isVisible());
    for (QPushButton* b : {w.CExit, w.CExecute, w.Command1, w.CCONNECT})
        EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
    // Closing through the button shows that the window still responds, beyond the buttons merely
    // being enabled.
    w.CExit->click();
    EXPECT_FALSE(w.isVisible());
}
