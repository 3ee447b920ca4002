// The download job on its own, without a window: a real FTP server on loopback,
// real archives, and a report that records what the job says.
#include "core/common/errorlog.h"
#include "download/cgunzipfiles.h"
#include "download/extractasker.h"
#include "download/ftpsettings.h"
#include "download/releasedownload.h"
#include "platform/apperror.h"
#include "platform/fileops.h"
#include "platform/ftpclient.h"
#include "shell/window/prompt.h"
#include "support/ftpserver.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Kind = DownloadStep::Kind;

// Builds an archive with the zip tool from name/content pairs; extra options
// go before the archive name (for instance -P for a password).
void makeZip(const QString& zipPath, const QList<QPair<QString, QByteArray>>& entries,
             const QStringList& options = {})
{
    // Each entry becomes a real file under a temporary folder that is deleted on return, so an
    // entry name such as "Release 7.1/Report/R1.rpt" is also the path stored in the archive.
    QTemporaryDir staging;
    for (const auto& [name, data] : entries)
        writeFile(staging.filePath(name), data);
    QProcess zip;
    zip.setWorkingDirectory(staging.path());
    // Zipping "." from inside the staging folder keeps its own path out of the entry names. With
    // -r the folders get entries too, and the archive path must be absolute because the tool runs
    // in another folder.
    zip.start(QStringLiteral("zip"), QStringList{QStringLiteral("-q"), QStringLiteral("-r")} + options +
                                         QStringList{zipPath, QStringLiteral(".")});
    // A missing zip tool also ends here, since waitForFinished() returns false for a process that
    // never started. ASSERT leaves only this helper: the calling test is marked failed but carries
    // on.
    ASSERT_TRUE(zip.waitForFinished(60000));
    ASSERT_EQ(zip.exitCode(), 0) << zip.readAllStandardError().constData();
}

// Everything the job reported, in order.
class RecordingReport : public ReleaseDownload::Report
{
public:
    // The extraction's questions, to the asker a test gives.
    ExtractAsker* asker = nullptr;
    // With no asker set, both questions get the answer of an unattended run: nothing is replaced
    // and the password is null.
    Answer askReplace(const QString& name) override { return asker ? asker->askReplace(name) : Answer::No; }
    QString askPassword() override { return asker ? asker->askPassword() : QString(); }

public:
    void progress(const QString& line) override
    {
        lines << line;
        // The hook runs inside the job's own call, after the line is recorded and before the job
        // goes on, so a test can change files at an exact point of the run.
        if (onLine)
            onLine(line);
    }
    void transferProgress(const QString& name, qint64 received, qint64 total) override
    {
        // Sorts the calls into waits, starts and ends. An empty name means no file is in transfer.
        // Repeated calls for one file are folded: a.zip at 0/200, 0/200, 90/200 and 200/200 leaves
        // one "a.zip" in started and one "a.zip=200" in finished. A total of 0 never counts as
        // finished.
        if (name.isEmpty())
            ++waitsOutsideTransfer;
        else if (received == 0 && (started.isEmpty() || started.last() != name))
            started << name;
        else if (received == total && total > 0 && (finished.isEmpty() || !finished.last().startsWith(name)))
            finished << QStringLiteral("%1=%2").arg(name).arg(received);
    }
    void extractProgress(const QString& name, qint64 written, qint64 total) override
    {
        // One lock covers both lists, so the text and the byte count of a call land at the same
        // index even when two writers report together.
        const std::lock_guard lock(m_extracting);
        extracted << QStringLiteral("%1 %2/%3").arg(name).arg(written).arg(total);
        extractedBytes << written;
    }
    void error(const QString& routine, const AppError& error) override
    {
        // The number is the second word, which lets a test match routine and number by prefix and
        // leave the message text open.
        errors << QStringLiteral("%1 %2 %3").arg(routine).arg(error.number()).arg(error.message());
    }

    QStringList lines;
    QStringList started;
    QStringList finished;
    QStringList errors;
    QStringList extracted;
    QList<qint64> extractedBytes;
    std::mutex m_extracting; // the extraction's writers report from their own threads
    int waitsOutsideTransfer = 0;
    std::function<void(const QString&)> onLine;
};

// Answers the password question and counts what it was asked.
class PasswordAsker : public ExtractAsker
{
public:
    explicit PasswordAsker(QString password) : m_password(std::move(password)) {}
    Answer askReplace(const QString&) override
    {
        // Counting matters more than the answer here: a test expects zero, which shows that the
        // replace question never came up.
        ++replaceAsked;
        return Answer::No;
    }
    QString askPassword() override
    {
        ++passwordAsked;
        return m_password;
    }
    int replaceAsked = 0;
    int passwordAsked = 0;

private:
    QString m_password;
};

// Gives each test a served folder of archives, a running server and a job wired to a client and a
// recording report. Member order matters: the job is declared last and so destroyed first, before
// the client and the report it was built with, and the client goes before the server.
class ReleaseDownloadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The prompt record is static and outlives a test, so it is cleared here; otherwise a
        // prompt from an earlier test would break the checks that none was shown.
        Prompt::setTesting(true);
        Prompt::shown().clear();
        m_root = m_ftp.filePath(QStringLiteral("root"));
        QDir().mkpath(m_root + QStringLiteral("/releases"));
        makeZip(served(QStringLiteral("rel1.zip")),
                {{"Release 7.1/ScriptUpdate/001.sql", "CREATE TABLE T1 (A INT)\r\n"},
                 {"Release 7.1/Report/R1.rpt", QByteArray(30000, 'r')}});
        makeZip(served(QStringLiteral("rel2.zip")), {{"Release 7.2/SystemFile/DRIVER.INI", "[Driver]\r\n"}});
        makeZip(served(QStringLiteral("locked.zip")), {{"Release 7.3/ReceiptFormat/R.frm", "receipt"}},
                {QStringLiteral("-P"), QStringLiteral("secret")});
        // Present so that the listing has something to leave out: only names ending in .zip are
        // expected back.
        writeFile(served(QStringLiteral("notes.txt")), "not an archive");
        FtpServer::Options o;
        o.root = m_root;
        o.dropFile = QStringLiteral("dropped.zip");
        o.dropAfter = 100;
        // At 20000 bytes the file is far longer than the 100 set in dropAfter, so its download
        // cannot complete. Its content is no archive, which does not matter because unpacking is
        // never reached.
        writeFile(served(QStringLiteral("dropped.zip")), QByteArray(20000, 'd'));
        m_server = std::make_unique<FtpServer>(o);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with m_job
        // still null.
        ASSERT_EQ(m_server->error(), QString());
        m_job = std::make_unique<ReleaseDownload>(m_client, &m_report);
    }

    QString served(const QString& name) const { return m_root + QStringLiteral("/releases/") + name; }
    QString release(const QString& name = {}) const
    {
        return m_app.file(QStringLiteral("PatchRelease")) + (name.isEmpty() ? QString() : u'/' + name);
    }
    QStringList releaseEntries() const
    {
        // Hidden entries are included because leftovers such as ".pu-..." start with a dot and
        // would otherwise escape the checks for a clean folder.
        QStringList l = QDir(release()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        // The sort is case-sensitive, so capitals come first: "Release 7.4" stands before
        // "bad.zip" in the expected lists.
        l.sort();
        return l;
    }
    void connect(const QString& password)
    {
        const FtpServer::Options& o = m_server->options();
        m_job->connect(m_server->address(), o.user, password, QStringLiteral("releases"));
    }
    // For tests that go straight to run(): connecting does not create the download folder, so
    // makeFolder() has to follow.
    void connectAndPrepare()
    {
        connect(m_server->options().password);
        m_job->makeFolder();
    }

    TestAppFolder m_app;
    QTemporaryDir m_ftp;
    QString m_root;
    std::unique_ptr<FtpServer> m_server;
    FtpClient m_client;
    RecordingReport m_report;
    std::unique_ptr<ReleaseDownload> m_job;
};

TEST_F(ReleaseDownloadTest, ListsTheArchivesAndRunsEachToTheEnd)
{
    EXPECT_EQ(m_job->downloadFolder(), release());
    connect(m_server->options().password);
    QStringList seen;
    // The callback sees each name as it is found, and the returned list must hold the same names
    // in the same order.
    const QStringList listed = m_job->list([&](const QString& name, uint32_t) { seen << name; });
    EXPECT_EQ(listed, seen);
    // Sorted only for this comparison, since the order in which the server lists a folder is not
    // part of what is tested.
    QStringList sorted = listed;
    sorted.sort();
    EXPECT_EQ(sorted, (QStringList{"dropped.zip", "locked.zip", "rel1.zip", "rel2.zip"}));
    EXPECT_TRUE(m_server->commands().contains(QStringLiteral("CWD /releases")));
    EXPECT_GT(m_report.waitsOutsideTransfer, 0);

    // Connecting and listing must leave the disk untouched; the folder appears only with
    // makeFolder().
    ASSERT_FALSE(QFileInfo::exists(release()));
    m_job->makeFolder();
    ASSERT_TRUE(QFileInfo(release()).isDir());
    // The names are given in the reverse of their sorted order, so the log below shows that the
    // run follows the caller's order.
    const DownloadResult result = m_job->run({QStringLiteral("rel2.zip"), QStringLiteral("rel1.zip")});

    const QStringList expected{"Releases are not checked: no release key is set.",
                               "Downloading File [rel2.zip]...",
                               "Unziping File [rel2.zip]...",
                               "Removing File [rel2.zip]...",
                               "Downloading File [rel1.zip]...",
                               "Unziping File [rel1.zip]...",
                               "Removing File [rel1.zip]...",
                               "2 File(s) downloaded"};
    EXPECT_EQ(result.log, expected);
    // The certificate line goes to the report but is not part of the run's own log, hence the one
    // extra line in front.
    EXPECT_EQ(m_report.lines, QStringList{"Server certificate not checked"} + expected);
    EXPECT_EQ(result.count, 2);
    ASSERT_EQ(result.archives.size(), 2);
    for (const ArchiveOutcome& a : result.archives) {
        SCOPED_TRACE(a.name.toStdString());
        EXPECT_TRUE(a.counted);
        EXPECT_EQ(a.localFile, release(a.name));
        // Measured on the served copy, because the local archive has already been removed by its
        // third step.
        EXPECT_EQ(a.bytes, QFileInfo(served(a.name)).size());
        // Has to be an ASSERT: the loop below indexes three steps and would run past a shorter
        // list.
        ASSERT_EQ(a.steps.size(), 3);
        const Kind kinds[] = {Kind::Download, Kind::Unzip, Kind::Remove};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(a.steps[i].kind, kinds[i]);
            EXPECT_TRUE(a.steps[i].ok) << a.steps[i].message.toStdString();
        }
    }
    EXPECT_EQ(m_report.started, (QStringList{"rel2.zip", "rel1.zip"}));
    EXPECT_EQ(m_report.finished, (QStringList{QStringLiteral("rel2.zip=%1").arg(result.archives[0].bytes),
                                              QStringLiteral("rel1.zip=%1").arg(result.archives[1].bytes)}));
    EXPECT_TRUE(m_report.errors.isEmpty());
    // Both archives are gone and only the unpacked releases remain.
    EXPECT_EQ(releaseEntries(), (QStringList{"Release 7.1", "Release 7.2"}));
    EXPECT_EQ(readFile(release(QStringLiteral("Release 7.1/Report/R1.rpt"))), QByteArray(30000, 'r'));
    // The listing's connection served the downloads.
    EXPECT_EQ(m_server->commands().filter(QStringLiteral("USER ")).size(), 1);
    EXPECT_TRUE(Prompt::shown().isEmpty());
}

// What a run killed half-way leaves: a swap cut between its two renames (the old release
// only inside the staging folder), one cut after them, an unpack cut short and temporary
// files, whatever process id their names carry. The next run, holding the lock, leaves the
// old or the new release whole and no leftover.
TEST_F(ReleaseDownloadTest, ARunFinishesOrUndoesWhatAKilledRunLeft)
{
    connectAndPrepare();
    // Cut between the renames: the old release moved aside, the new one still staged.
    const QString cutBefore = release(FileOps::stagingPrefix() + "aaaaaa");
    // Both versions sit in staging and no "Release 6.1" is in place, so the run must undo the
    // swap: "old 6.1" comes back and "new 6.1" is dropped.
    writeFile(cutBefore + "/.replaced/Release 6.1/SystemFile/TILO.INI", "old 6.1");
    writeFile(cutBefore + "/Release 6.1/SystemFile/TILO.INI", "new 6.1");
    // Cut after them: the new release in place, the old one still in the staging folder.
    const QString cutAfter = release(FileOps::stagingPrefix() + "bbbbbb");
    // Here the release is already in place, so the run must finish the swap: "new 6.2" stays and
    // the copy under .replaced is discarded.
    writeFile(cutAfter + "/.replaced/Release 6.2/SystemFile/TILO.INI", "old 6.2");
    writeFile(release("Release 6.2/SystemFile/TILO.INI"), "new 6.2");
    // Cut while unpacking, with a link in it to a folder that must survive.
    QTemporaryDir outside;
    // Clearing the staging folder has to remove the link itself; following it would delete this
    // file.
    writeFile(outside.filePath("keep.txt"), "keep");
    const QString unpacking = release(FileOps::stagingPrefix() + "cccccc");
    writeFile(unpacking + "/Release 7.9/part.bin", "half");
    ASSERT_TRUE(QFile::link(outside.path(), unpacking + "/Release 7.9/link"));
    // Temporary files: of a live process (ours) and of one whose id has since been reused.
    const QString temp = release(QStringLiteral(".pu-%1-0123456789abcdef").arg(::getpid()));
    // The name carries the id of the running test, so a cleanup that spared files of live
    // processes would leave it behind and fail the last check.
    writeFile(temp, "partial archive");

    // The archive asked for holds Release 7.2, which none of the leftovers touch, so whatever
    // happens to them comes from the run's cleanup and not from unpacking.
    const DownloadResult result = m_job->run({QStringLiteral("rel2.zip")});
    EXPECT_TRUE(result.log.contains("Release put back whole [Release 6.1]: its replacement was cut short"))
        << result.log.join('\n').toStdString();
    EXPECT_EQ(readFile(release("Release 6.1/SystemFile/TILO.INI")), "old 6.1");
    EXPECT_EQ(readFile(release("Release 6.2/SystemFile/TILO.INI")), "new 6.2");
    EXPECT_EQ(readFile(outside.filePath("keep.txt")), "keep");
    EXPECT_EQ(releaseEntries(), (QStringList{"Release 6.1", "Release 6.2", "Release 7.2"}));
}

TEST_F(ReleaseDownloadTest, WrongPasswordFailsTheConnection)
{
    EXPECT_THROW(connect(QStringLiteral("not the password")), AppError);
}

// Each archive that fails stops at its own step, is logged, and the run goes on.
TEST_F(ReleaseDownloadTest, AFailingArchiveStopsAtItsStepAndTheRunGoesOn)
{
    // One stored entry with bytes flipped in the middle of its data: a CRC error.
    makeZip(served(QStringLiteral("bad.zip")), {{"Release 7.4/Report/big.rpt", QByteArray(20000, 'x')}},
            {QStringLiteral("-0")});
    // Option -0 stores the 20000 bytes uncompressed, so the middle of the file is sure to be entry
    // data. Compressed, they would shrink to a few dozen bytes and the 64 flipped ones would hit
    // the headers, giving an unreadable archive instead of a CRC error.
    QByteArray damaged = readFile(served(QStringLiteral("bad.zip")));
    for (qsizetype i = damaged.size() / 2; i < damaged.size() / 2 + 64; ++i)
        damaged[i] = char(~damaged[i]);
    writeFile(served(QStringLiteral("bad.zip")), damaged);
    connectAndPrepare();
    // The archive turns read-only between its log line and its removal.
    m_report.onLine = [&](const QString& line) {
        // Done this late so that download and unpacking still succeed. POSIX lets a read-only file
        // be deleted when its folder is writable, so the refusal has to come from a look at the
        // file's own mode.
        if (line == QStringLiteral("Removing File [rel2.zip]..."))
            QFile::setPermissions(release(QStringLiteral("rel2.zip")), QFileDevice::ReadOwner);
    };
    // Each name fails at a different point or for a different reason. The one that unpacks comes
    // last, which shows that four failures before it do not end the run.
    const DownloadResult result =
        m_job->run({QStringLiteral("../rel2.zip"), QStringLiteral("dropped.zip"), QStringLiteral("bad.zip"),
                    QStringLiteral("locked.zip"), QStringLiteral("rel2.zip")});

    struct Expected
    {
        Kind lastKind;
        bool lastOk;
        // -1 leaves the number unchecked, as for the dropped transfer; 0 means the step failed by
        // its status and not through an error.
        int32_t errorNumber;
        int32_t status;
        // An archive counts once it is unpacked, so the failed removal of rel2.zip still gives a
        // count of 1.
        bool counted;
        QString failureLine; // empty: none
    };
    const Expected expected[] = {
        {Kind::Name, false, AppError::BadInput, 0, false,
         "Download failed [../rel2.zip]: not a plain file name"},
        {Kind::Download, false, -1, 0, false, "Download failed [dropped.zip]: "},
        {Kind::Unzip, false, 0, 2, false, "Unzip failed [bad.zip] (status 2)"},
        // Without an asker no password is given: the entry is skipped, its folders made.
        {Kind::Unzip, false, 0, 1, false, "Unzip failed [locked.zip] (status 1)"},
        {Kind::Remove, false, AppError::ReadOnlyTarget, 0, true,
         "Remove failed [rel2.zip]: the file is read-only"},
    };
    ASSERT_EQ(result.archives.size(), 5);
    for (int i = 0; i < 5; ++i) {
        const ArchiveOutcome& a = result.archives[i];
        const Expected& e = expected[i];
        SCOPED_TRACE(a.name.toStdString());
        ASSERT_FALSE(a.steps.isEmpty());
        // Every step but the last must have succeeded. For rel2.zip that is the download and the
        // unzip; for "../rel2.zip", with a single step, the loop does not run.
        for (qsizetype s = 0; s + 1 < a.steps.size(); ++s)
            EXPECT_TRUE(a.steps[s].ok);
        const DownloadStep& last = a.steps.last();
        EXPECT_EQ(last.kind, e.lastKind);
        EXPECT_EQ(last.ok, e.lastOk);
        if (e.errorNumber != -1) {
            EXPECT_EQ(last.errorNumber, e.errorNumber);
        }
        EXPECT_FALSE(last.message.isEmpty());
        EXPECT_EQ(last.status, e.status);
        EXPECT_EQ(a.counted, e.counted);
        // Matched by prefix, because the text after "Download failed [dropped.zip]: " comes from
        // the broken transfer and is not fixed here.
        const auto line = std::find_if(result.log.begin(), result.log.end(),
                                       [&](const QString& l) { return l.startsWith(e.failureLine); });
        EXPECT_NE(line, result.log.end()) << result.log.join('\n').toStdString();
    }
    EXPECT_EQ(result.count, 1);
    EXPECT_EQ(result.log.last(), QStringLiteral("1 File(s) downloaded"));
    EXPECT_EQ(m_report.lines, QStringList{"Server certificate not checked"} + result.log);
    // Kept for a look: the damaged and the locked archive, and the read-only one.
    EXPECT_EQ(releaseEntries().join('|'), "Release 7.2|Release 7.3|Release 7.4|bad.zip|locked.zip|rel2.zip");
    // The folder is listed above but the file is absent: skipping a locked entry must not leave an
    // empty or garbled file in its place.
    EXPECT_FALSE(QFileInfo::exists(release(QStringLiteral("Release 7.3/ReceiptFormat/R.frm"))));
    // This is where "../rel2.zip" would have landed, one level above the download folder.
    EXPECT_FALSE(QFileInfo::exists(m_app.file(QStringLiteral("rel2.zip"))));
    // Failures of single archives reach the caller through the result and the log lines, not
    // through Report::error.
    EXPECT_TRUE(m_report.errors.isEmpty());
    EXPECT_TRUE(Prompt::shown().isEmpty());
}

TEST_F(ReleaseDownloadTest, TheAskerAnswersOnlyWhileTheJobExtracts)
{
    connectAndPrepare();
    PasswordAsker asker(QStringLiteral("secret"));
    m_report.asker = &asker;
    const DownloadResult result = m_job->run({QStringLiteral("locked.zip")});
    EXPECT_EQ(result.count, 1);
    // One question is enough for the archive, and the given password matches the one it was made
    // with.
    EXPECT_EQ(asker.passwordAsked, 1);
    EXPECT_EQ(asker.replaceAsked, 0); // the default options replace without asking
    EXPECT_EQ(readFile(release(QStringLiteral("Release 7.3/ReceiptFormat/R.frm"))), "receipt");
    // The current asker is global to the extraction code, so one left set would go on answering
    // for later extractions outside the job.
    EXPECT_EQ(ExtractAsker::current(), nullptr);
}

TEST_F(ReleaseDownloadTest, ExtractionReportsTheBytesWrittenOfTheArchivesTotal)
{
    QList<QPair<QString, QByteArray>> entries;
    qint64 total = 0;
    for (int i = 0; i < 40; ++i) {
        // Each size differs by one byte, so a skipped or doubled entry changes the sum: 40 *
        // 300000 + (0 + ... + 39) = 12000780.
        entries.append(
            {QStringLiteral("Release 8/part%1.dat").arg(i), QByteArray(300000 + i, char('a' + i % 26))});
        total += entries.last().second.size();
    }
    const QString zip = m_ftp.filePath(QStringLiteral("parts.zip"));
    makeZip(zip, entries);
    m_job->makeFolder();
    // Unpacking works on a local path, so this test never connects to the server.
    ASSERT_TRUE(m_job->Zip_UnzipFile(zip, release() + u'/').ok);

    // At least one report must fall between the opening 0 and the closing total. Being an ASSERT,
    // it also guards first() and last() against an empty list.
    ASSERT_GE(m_report.extracted.size(), 3) << qPrintable(m_report.extracted.join(u'|'));
    EXPECT_EQ(m_report.extracted.first(), QStringLiteral("parts.zip 0/%1").arg(total));
    EXPECT_EQ(m_report.extracted.last(), QStringLiteral("parts.zip %1/%1").arg(total));
    // Equal neighbours pass, but a count that goes back fails, which is what writers reporting out
    // of turn would cause.
    EXPECT_TRUE(std::is_sorted(m_report.extractedBytes.begin(), m_report.extractedBytes.end()));
    // Nothing more once the archive is done.
    m_report.extracted.clear();
    makeZip(m_ftp.filePath(QStringLiteral("quiet.zip")), {{"q.txt", "q"}});
    // Unpacks without the job, so a progress hook still installed from the call above would show
    // up as an entry here.
    CGUnzipFiles().Unzip(m_ftp.filePath(QStringLiteral("quiet.zip")), release() + u'/');
    EXPECT_TRUE(m_report.extracted.isEmpty());
}

TEST_F(ReleaseDownloadTest, AStopAskedBeforeAConnectEndsItAtOnceUntilCleared)
{
    // The request is made while nothing runs and has to be remembered: connect() must honour it
    // and not reset it on entry.
    m_job->requestStop();
    try {
        m_job->connect(m_server->address(), m_server->options().user, m_server->options().password,
                       QStringLiteral("releases"));
        ADD_FAILURE() << "connected although asked to stop";
    } catch (const AppError& e) {
        EXPECT_EQ(e.number(), AppError::UserAbort) << qPrintable(e.message());
    }
    m_job->clearStop();
    m_job->connect(m_server->address(), m_server->options().user, m_server->options().password,
                   QStringLiteral("releases"));
    // A listing that works shows that the aborted attempt left the client fit for a new
    // connection.
    EXPECT_TRUE(m_job->list().contains(QStringLiteral("rel1.zip")));
}

TEST_F(ReleaseDownloadTest, AnErrorWhileExtractingIsReportedAsZipUnzipFile)
{
    m_job->makeFolder();
    // The name holds a NUL character, at which a C-style path would end and become just "a". The
    // error must come back as a failed step and not as an exception.
    const DownloadStep step = m_job->Zip_UnzipFile(
        release(QStringLiteral("a") + QChar(0) + QStringLiteral("b.zip")), release() + u'/');
    EXPECT_FALSE(step.ok);
    EXPECT_EQ(step.kind, Kind::Unzip);
    // The failure is an error and not an unzip result, so the status stays 0 and errorNumber
    // carries the reason.
    EXPECT_EQ(step.status, 0);
    EXPECT_EQ(step.errorNumber, AppError::BadInput);
    ASSERT_EQ(m_report.errors.size(), 1);
    EXPECT_TRUE(m_report.errors[0].startsWith(QStringLiteral("Zip_UnzipFile 5 ")))
        << m_report.errors[0].toStdString();
}

} // namespace

// A server that takes the connection and never greets: the time limit ends the connect,
// and the reason reaches the day's error log as well as the caller.
TEST_F(ReleaseDownloadTest, ATimeLimitThatEndsAConnectGoesToTheErrorLog)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 from the initializer, so the system picks a free one; getsockname()
    // below reads it back.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing calls accept(): the system completes connections for the queue by itself, so the
    // client gets through and then waits for a greeting that never comes.
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);

    FtpClient client;
    // Uses its own job with a null report, which shows that the error log is written without a
    // report to pass the error to.
    ReleaseDownload job(client, nullptr);
    FtpSettings limits;
    limits.connectTimeout = 1;
    // The limits have to be set before connect(), which is the call they are meant to end.
    job.setTimeLimits(limits);
    try {
        job.connect(QStringLiteral("127.0.0.1:%1").arg(ntohs(address.sin_port)), QStringLiteral("u"),
                    QStringLiteral("secret"), QStringLiteral("rel"));
        ADD_FAILURE() << "a silent server was taken for a connection";
    } catch (const AppError& e) {
        EXPECT_EQ(e.number(), FtpClient::TimeLimitError);
        const QByteArray log = readFile(ErrorLog::filePath(QDateTime::currentDateTime()));
        EXPECT_TRUE(log.contains(e.message().toUtf8())) << log.toStdString();
        // The password was handed to connect(), so this checks that the logged reason does not
        // carry it along.
        EXPECT_FALSE(log.contains("secret"));
    }
    ::close(listener);
}
