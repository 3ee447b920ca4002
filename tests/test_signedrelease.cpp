/*
 * Follows signed releases from the archive to the store, using the real zip, patchsign and
 * patchupdate programs, a test FTP server and the product's windows. SignedReleaseBase makes the
 * keys, signs archives and writes PatchSetup.ini, which tells the code under test which keys and
 * sequence numbers count. SignedDownload builds on it to fetch archives through ReleaseDownload,
 * and SignedFolder to apply an unpacked release through TRSQL, TerminalUpdate or the command.
 * Settings are written before the step that reads them, and the older files are put in place
 * before the run, so a refusal can be shown by its message and by those files being unchanged.
 * TlsWindow stands apart and tests the certificate check of the download window's connect.
 */
#include "core/common/appvalues.h"
#include "core/release/checktexts.h"
#include "core/release/releasecheck.h"
#include "download/ftpsettings.h"
#include "download/releasedownload.h"
#include "download/window/trrcopy.h"
#include "patch/terminalupdate.h"
#include "patch/window/trpreview.h"
#include "patch/window/trsql.h"
#include "platform/apperror.h"
#include "platform/ftpclient.h"
#include "platform/updatelock.h"
#include "shell/window/prompt.h"
#include "shell/window/trerr.h"
#include "support/coretest.h"
#include "support/filesizelimit.h"
#include "support/ftpserver.h"
#include "support/testenv.h"
#include "support/toolrun.h"
#include "support/windowtest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

namespace RS = ReleaseSignature;

// An archive made with the zip tool from name/content pairs.
void makeZip(const QString& zipPath, const QList<QPair<QString, QByteArray>>& entries)
{
    // The files are zipped from inside the staging folder, so the paths in the archive begin with
    // the release folder, as in R7/ScriptUpdate/01.sql, and not with the temporary folder.
    QTemporaryDir staging;
    for (const auto& [name, data] : entries)
        writeFile(staging.filePath(name), data);
    const ToolRun r =
        runTool(QStringLiteral("zip"),
                {QStringLiteral("-q"), QStringLiteral("-r"), zipPath, QStringLiteral(".")}, staging.path());
    // A failed ASSERT in a helper returns from the helper only; the calling test goes on and then
    // fails over the missing archive.
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
}

QStringList entries(const QString& folder)
{
    // Hidden entries and folders count too, so a forgotten staging folder with a leading dot shows
    // up. The sort goes by character code, capitals first: "SystemFile" comes before
    // "release.sig".
    QStringList l = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    l.sort();
    return l;
}

// The release R7 every test signs: scripts, a report and a system file.
const QList<QPair<QString, QByteArray>> kR7 = {{"R7/ScriptUpdate/01.sql", "select 1\n"},
                                               {"R7/ScriptUpdate/02.sql", "update t set a = 1\n"},
                                               {"R7/Report/Day.rpt", "report"},
                                               {"R7/SystemFile/TILO.INI", "[TILO]\n"}};

// Keys made with patchsign; PatchSetup.ini in a test application folder.
class SignedReleaseBase
{
protected:
    SignedReleaseBase()
    {
        // keygen writes the secret key to the given path and prints the public one, which is kept
        // in pub for settings(). EXPECT is used because ASSERT cannot return from a constructor.
        for (const char* name : {"old", "new", "stranger"}) {
            const ToolRun r = patchsign({QStringLiteral("keygen"), key(name)});
            EXPECT_EQ(r.code, 0) << r.err.toStdString();
            // All patchsign output is gathered so that a test can search it for secret keys later.
            outputs << r.out << r.err;
            pub[name] = r.out.trimmed();
        }
    }
    QString key(const char* name) const
    {
        return m_keys.filePath(QLatin1String(name) + QStringLiteral(".key"));
    }
    void sign(const char* keyName, const QString& archive, int sequence)
    {
        // The signature lands beside the archive as <archive>.sig and covers the archive's name as
        // well as its content, so a test that copies it to another name gets a rename refusal.
        const ToolRun r = patchsign({QStringLiteral("sign"), QStringLiteral("--key"), key(keyName),
                                     QStringLiteral("--sequence"), QString::number(sequence), archive});
        outputs << r.out << r.err;
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
    }
    void settings(const QString& keys, const QString& sequence = {}, const QByteArray& more = {})
    {
        // The file is written anew on each call: a sequence left out is gone, not kept from the
        // call before. The lines in more fall under [GENERAL], the only section.
        QByteArray text = "[GENERAL]\nReleaseKeys=" + keys.toUtf8() + "\n";
        if (!sequence.isEmpty())
            text += "ReleaseSequence=" + sequence.toUtf8() + "\n";
        writeFile(m_app.file(QStringLiteral("PatchSetup.ini")), text + more);
    }
    QString release(const QString& name = {}) const
    {
        return m_app.file(QStringLiteral("PatchRelease")) + (name.isEmpty() ? QString() : u'/' + name);
    }
    // The secret lines of the key files: no output or log may hold them.
    QStringList secrets() const
    {
        QStringList s;
        // Forty characters of the second line are enough to search for. If that line were missing,
        // the result would be an empty string, which every text contains, so the search would fail
        // rather than pass unnoticed.
        for (const char* name : {"old", "new", "stranger"})
            s << QString::fromLatin1(readFile(key(name)).split('\n').value(1).left(40));
        return s;
    }

    TestAppFolder m_app;
    QTemporaryDir m_keysDir;
    // Initialised from m_keysDir, so it has to stay declared after it.
    QDir m_keys{m_keysDir.path()};
    QMap<QString, QString> pub;
    QStringList outputs;
};

// Keeps what the download reports, and lets a test step in halfway through a run by way of
// afterCheck.
class Recording : public ReleaseDownload::Report
{
public:
    void progress(const QString& line) override
    {
        lines << line;
        // This line is reported when the archive has passed its check and is not yet unpacked. The
        // hook runs inside the call, so the download waits until it returns.
        if (line.startsWith(QStringLiteral("Signed release ")) && afterCheck)
            afterCheck();
    }
    void error(const QString& routine, const AppError& error) override
    {
        errors << routine + u':' + error.message();
    }
    QStringList lines;
    QStringList errors;
    std::function<void()> afterCheck; // runs once the archive has passed its check
};

class SignedDownload : public CoreTest, protected SignedReleaseBase
{
protected:
    // Every test starts with r7.zip on the server, signed with the "new" key at sequence 7.
    // Whether it is accepted then depends on the settings the test writes.
    void SetUp() override
    {
        m_root = m_ftp.filePath(QStringLiteral("root"));
        QDir().mkpath(m_root + QStringLiteral("/releases"));
        makeZip(served(QStringLiteral("r7.zip")), kR7);
        sign("new", served(QStringLiteral("r7.zip")), 7);
        FtpServer::Options o;
        o.root = m_root;
        m_server = std::make_unique<FtpServer>(o);
        ASSERT_EQ(m_server->error(), QString());
        m_job = std::make_unique<ReleaseDownload>(m_client, &m_report);
    }
    QString served(const QString& name) const { return m_root + QStringLiteral("/releases/") + name; }
    QStringList connectAndList()
    {
        const FtpServer::Options& o = m_server->options();
        // run() needs these steps done first: the connection, then the local folder for releases.
        // The list is sorted because a server may name its files in any order.
        m_job->connect(m_server->address(), o.user, o.password, QStringLiteral("releases"));
        m_job->makeFolder();
        QStringList listed = m_job->list();
        listed.sort();
        return listed;
    }
    // An older unpack of R7, with a file the new release no longer has.
    void olderUnpack()
    {
        // Two marks tell the releases apart: 01.sql says "select 0" here and "select 1" in R7, and
        // STALE.DLL survives only if the new release is unpacked over the old folder instead of
        // replacing it.
        writeFile(release(QStringLiteral("R7/ScriptUpdate/01.sql")), "select 0\n");
        writeFile(release(QStringLiteral("R7/SystemFile/STALE.DLL")), "stale");
    }

    QTemporaryDir m_ftp;
    QString m_root;
    std::unique_ptr<FtpServer> m_server;
    FtpClient m_client;
    Recording m_report;
    // Declared last so that it is destroyed first, while the client and the report it was given
    // still exist.
    std::unique_ptr<ReleaseDownload> m_job;
};

} // namespace

TEST_F(SignedDownload, SignedArchiveReplacesTheOlderFolderWholeAndRaisesTheSequence)
{
    // Head office rotated its key: the store trusts both, the archive bears the second.
    settings(pub["old"] + QStringLiteral(" , ") + pub["new"], QStringLiteral("6"));
    olderUnpack();
    EXPECT_EQ(connectAndList(), QStringList{"r7.zip"}); // the .sig is not offered

    // The installed sequence is 6 and the archive bears 7, so it is not older and may be unpacked.
    const DownloadResult result = m_job->run({QStringLiteral("r7.zip")});
    EXPECT_EQ(result.log, (QStringList{"Downloading File [r7.zip]...", "Signed release R7, sequence 7",
                                       "Unziping File [r7.zip]...", "Removing File [r7.zip]...",
                                       "1 File(s) downloaded"}));
    EXPECT_EQ(result.count, 1);
    EXPECT_TRUE(m_report.errors.isEmpty()) << m_report.errors.join('\n').toStdString();
    // Nothing left beside the release: no archive, no signature, no staging folder.
    EXPECT_EQ(entries(release()), QStringList{"R7"});
    EXPECT_EQ(entries(release(QStringLiteral("R7"))),
              (QStringList{"Report", "ScriptUpdate", "SystemFile", "release.sig"}));
    // STALE.DLL is gone, so the folder was exchanged as a whole and not merged.
    EXPECT_EQ(entries(release(QStringLiteral("R7/SystemFile"))), QStringList{"TILO.INI"});
    EXPECT_EQ(readFile(release(QStringLiteral("R7/ScriptUpdate/01.sql"))), "select 1\n");
    // The signature is kept byte for byte in the release folder, where later checks of that folder
    // read it.
    EXPECT_EQ(readFile(release(QStringLiteral("R7/release.sig"))),
              readFile(served(QStringLiteral("r7.zip.sig"))));
    EXPECT_EQ(readReleaseSequence(), 7u);
    // The kept manifest checks the folder it came with.
    EXPECT_EQ(ReleaseCheck::checkRelease(release(QStringLiteral("R7"))).outcome,
              ReleaseCheck::Outcome::Checked);
}

// The archive replaced on disk between its check and its extraction: what was unpacked is refused
// before it replaces anything.
TEST_F(SignedDownload, AnArchiveReplacedAfterItsCheckIsNotUnpacked)
{
    settings(pub["new"], QStringLiteral("6"));
    olderUnpack();
    connectAndList();
    // The same file names as R7 with one script changed, so only a comparison of contents can tell
    // the two archives apart.
    QList<QPair<QString, QByteArray>> tampered = kR7;
    tampered[0].second = "drop table t\n";
    const QString other = m_ftp.filePath(QStringLiteral("tampered.zip"));
    makeZip(other, tampered);
    // The archive as it arrived, before it is unpacked.
    const QString arrived = release(QStringLiteral(".archive.unchecked"));
    // Runs between the check and the unpacking. An ASSERT that fails here ends the lambda, not the
    // test.
    m_report.afterCheck = [&] {
        ASSERT_TRUE(QFile::remove(arrived));
        ASSERT_TRUE(QFile::copy(other, arrived));
    };
    const DownloadResult result = m_job->run({QStringLiteral("r7.zip")});
    // The archive had already passed its own check, so this refusal has to come from comparing the
    // unpacked files with the signed manifest.
    EXPECT_EQ(result.count, 0);
    ASSERT_EQ(m_report.errors.size(), 1);
    EXPECT_TRUE(
        m_report.errors[0].contains(QStringLiteral("The unpacked release differs from its signature")))
        << m_report.errors[0].toStdString();
    EXPECT_TRUE(m_report.errors[0].contains(QStringLiteral("ScriptUpdate/01.sql")))
        << m_report.errors[0].toStdString();
    // The older release stays whole and nothing is left beside it.
    EXPECT_EQ(readFile(release(QStringLiteral("R7/ScriptUpdate/01.sql"))), "select 0\n");
    EXPECT_FALSE(entries(release()).join('|').contains(QStringLiteral(".unpack")));
}

TEST_F(SignedDownload, EachArchiveThatFailsItsCheckIsRefusedWithItsLineAndNothingUnpacked)
{
    settings(pub["old"] + u',' + pub["new"], QStringLiteral("6"));
    olderUnpack();
    const QByteArray zip = readFile(served(QStringLiteral("r7.zip")));
    const QByteArray sig = readFile(served(QStringLiteral("r7.zip.sig")));
    // Puts an archive on the server with the signature given; nullopt leaves it without any .sig
    // file.
    auto serve = [&](const char* name, const QByteArray& archive,
                     const std::optional<QByteArray>& signature) {
        writeFile(served(QLatin1String(name)), archive);
        if (signature)
            writeFile(served(QLatin1String(name) + QStringLiteral(".sig")), *signature);
    };
    QByteArray flipped = zip;
    // One bit in the middle is turned over, which leaves size and signature as they were. The
    // manifest also names r7.zip instead of flipped.zip, yet the expected line is a failed check,
    // so that failure is reported ahead of the wrong name.
    flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x01);
    serve("flipped.zip", flipped, sig);
    QByteArray edited = sig;
    // The sequence is raised after signing, so the text no longer fits its signature. If it were
    // believed, 9 would pass as newer than the installed 6.
    edited.replace("Sequence: 7\n", "Sequence: 9\n");
    serve("edited.zip", zip, edited);
    serve("unsigned.zip", zip, std::nullopt);
    makeZip(served(QStringLiteral("stranger.zip")), kR7);
    // A sound signature, but from a key that ReleaseKeys does not list.
    sign("stranger", served(QStringLiteral("stranger.zip")), 7);
    makeZip(served(QStringLiteral("r5.zip")), {{"R5/ScriptUpdate/01.sql", "select 5\n"}});
    // Trusted key and right name; only the sequence counts against it, 5 being below the installed
    // 6.
    sign("new", served(QStringLiteral("r5.zip")), 5);
    // A "signature" larger than any manifest: refused by its size, its data never asked for.
    serve("huge.zip", zip, QByteArray(ReleaseSignature::kMaxManifestBytes + 1, 'x'));
    // The signed r7.zip served under another name, its .sig renamed with it.
    serve("Urgent_Fix_9.zip", zip, sig);
    // names and refusals run in parallel: the refusal at an index belongs to the archive at the
    // same index, so a new case needs an entry in both.
    const QStringList names{"flipped.zip", "edited.zip", "stranger.zip",    "unsigned.zip",
                            "r5.zip",      "huge.zip",   "Urgent_Fix_9.zip"};
    const QStringList refusals{"Signature check failed [flipped.zip]",
                               "Signature check failed [edited.zip]",
                               "Signature check failed [stranger.zip]",
                               "Not signed [unsigned.zip]",
                               "Older release refused [r5.zip] (sequence 5, installed 6)",
                               "Signature check failed [huge.zip]",
                               "Renamed release refused [Urgent_Fix_9.zip] (signed under the name r7.zip)"};
    connectAndList();
    const DownloadResult result = m_job->run(names);

    QStringList expected;
    // Each refused archive leaves exactly two log lines, with no "Unziping" or "Removing" line
    // between or after them.
    for (qsizetype i = 0; i < names.size(); ++i)
        expected << QStringLiteral("Downloading File [%1]...").arg(names[i]) << refusals[i];
    expected << QStringLiteral("0 File(s) downloaded");
    EXPECT_EQ(result.log, expected);
    EXPECT_EQ(result.count, 0);
    ASSERT_EQ(result.archives.size(), names.size());
    for (const ArchiveOutcome& a : result.archives) {
        SCOPED_TRACE(a.name.toStdString());
        EXPECT_FALSE(a.counted);
        ASSERT_FALSE(a.steps.isEmpty());
        // The check is the last step recorded: after it fails, no later step is tried for that
        // archive.
        EXPECT_EQ(a.steps.last().kind, DownloadStep::Kind::Check);
        EXPECT_FALSE(a.steps.last().ok);
        EXPECT_FALSE(a.steps.last().message.isEmpty());
    }
    // The older unpack stays as it was; nothing received is kept.
    EXPECT_EQ(entries(release()), QStringList{"R7"});
    EXPECT_EQ(entries(release(QStringLiteral("R7/SystemFile"))), QStringList{"STALE.DLL"});
    EXPECT_EQ(readFile(release(QStringLiteral("R7/ScriptUpdate/01.sql"))), "select 0\n");
    // Still 6, although one of the archives claimed 9: a refused archive never moves the sequence.
    EXPECT_EQ(readReleaseSequence(), 6u);
    // The unsigned one was never fetched, only asked for its signature.
    EXPECT_TRUE(m_server->commands().filter(QStringLiteral("RETR unsigned.zip")).isEmpty());
    EXPECT_TRUE(m_server->commands().filter(QStringLiteral("RETR huge.zip")).isEmpty()); // nor its .sig

    // Neither a secret key nor the FTP password reached any output or log.
    const QString all =
        (outputs + result.log + m_report.lines + m_report.errors + m_server->commands()).join('\n') +
        QString::fromUtf8(readFile(m_app.file(QStringLiteral("PatchSetup.ini"))));
    for (const QString& secret : secrets())
        EXPECT_FALSE(all.contains(secret));
    EXPECT_FALSE(all.contains(m_server->options().password));
}

// The new release unpacks beside the old folder: an unpack that fails leaves the old one whole.
TEST_F(SignedDownload, UnpackThatFailsLeavesTheOlderFolderAsItWas)
{
    settings(pub["new"], QStringLiteral("6"));
    olderUnpack();
    // 400000 equal bytes shrink to an archive of less than 50000, so it fits under the limit of
    // 100000 set below while the unpacked file does not. It holds a folder R7, so a successful
    // unpack would replace the older one.
    makeZip(served(QStringLiteral("big.zip")),
            {{"R7/ScriptUpdate/01.sql", "select 1\n"}, {"R7/SystemFile/BIG.DAT", QByteArray(400000, 'a')}});
    sign("new", served(QStringLiteral("big.zip")), 7);
    // Makes sure that the limit hits the unpacking and not the download.
    ASSERT_LT(QFileInfo(served(QStringLiteral("big.zip"))).size(), 50000);
    connectAndList();
    DownloadResult result;
    {
        // The inner block ends the limit object's life before the checks that follow.
        const FileSizeLimit limit(100000); // the archive arrives, its big file does not fit
        result = m_job->run({QStringLiteral("big.zip")});
    }
    ASSERT_GE(result.log.size(), 2);
    // The line before the last, as the log closes with the count of files.
    EXPECT_TRUE(result.log[result.log.size() - 2].startsWith(QStringLiteral("Unzip failed [big.zip] (")))
        << result.log.join('\n').toStdString();
    EXPECT_EQ(result.count, 0);
    EXPECT_EQ(entries(release()), QStringList{"R7"});
    EXPECT_EQ(entries(release(QStringLiteral("R7/SystemFile"))), QStringList{"STALE.DLL"});
    EXPECT_EQ(readFile(release(QStringLiteral("R7/ScriptUpdate/01.sql"))), "select 0\n");
    // The sequence is raised only by a release that got into place: the signature with 7 was good,
    // but 6 stays.
    EXPECT_EQ(readReleaseSequence(), 6u);
}

// A setting that names no valid key refuses every archive rather than checking none;
// a sequence that is not a number refuses too, naming the setting.
TEST_F(SignedDownload, KeysOrSequenceThatCannotBeReadRefuseEveryArchive)
{
    // The setting is not empty, so checking is on, but no entry can confirm a signature. That
    // differs from having no keys at all, where releases are unpacked unchecked.
    settings(QStringLiteral("not-a-key"));
    connectAndList();
    DownloadResult result = m_job->run({QStringLiteral("r7.zip")});
    EXPECT_EQ(result.log, (QStringList{"ReleaseKeys holds 1 entry that is not a release key",
                                       "Downloading File [r7.zip]...", "Signature check failed [r7.zip]",
                                       "0 File(s) downloaded"}));
    // The second run uses the same connection and still sees the new settings, so they are read
    // for each run.
    settings(pub["new"], QStringLiteral("seven"));
    result = m_job->run({QStringLiteral("r7.zip")});
    ASSERT_EQ(result.log.size(), 3);
    EXPECT_TRUE(
        result.log[1].startsWith(QStringLiteral("Older release refused [r7.zip] (ReleaseSequence in ")))
        << result.log[1].toStdString();
    EXPECT_FALSE(QFileInfo::exists(release(QStringLiteral("R7"))));
    EXPECT_TRUE(entries(release()).isEmpty());
}

TEST_F(SignedDownload, WithoutKeysTheRunSaysSoOnceAndUnpacksAsBefore)
{
    // Without a ReleaseKeys line there is nothing to check against.
    writeFile(m_app.file(QStringLiteral("PatchSetup.ini")), "[GENERAL]\nHostName=x\n");
    connectAndList();
    const DownloadResult result = m_job->run({QStringLiteral("r7.zip")});
    EXPECT_EQ(result.log, (QStringList{"Releases are not checked: no release key is set.",
                                       "Downloading File [r7.zip]...", "Unziping File [r7.zip]...",
                                       "Removing File [r7.zip]...", "1 File(s) downloaded"}));
    // This line comes from the connect, before run(), so it is in the report but not in the log of
    // the run.
    EXPECT_EQ(m_report.lines.first(), QStringLiteral("Server certificate not checked"));
    EXPECT_EQ(entries(release()), QStringList{"R7"});
    // The server does offer r7.zip.sig, but an unchecked signature is not kept, as it would make
    // the folder look like a signed release.
    EXPECT_FALSE(QFileInfo::exists(release(QStringLiteral("R7/release.sig"))));
}

TEST_F(SignedDownload, DownloadCommandSaysWhichArchivesWereRefusedAndExitsFour)
{
    const FtpServer::Options& o = m_server->options();
    // The password is left out of the file and handed over in the environment instead. No sequence
    // is set, so r7.zip cannot count as older.
    settings(pub["new"], {},
             "HostName=" + m_server->address().toUtf8() +
                 "\nRemoteFolder=releases\nUserName=" + o.user.toUtf8() + "\n");
    // The same bytes as r7.zip twice more: once without a signature, once with the signature that
    // names r7.zip.
    writeFile(served(QStringLiteral("unsigned.zip")), readFile(served(QStringLiteral("r7.zip"))));
    writeFile(served(QStringLiteral("renamed.zip")), readFile(served(QStringLiteral("r7.zip"))));
    writeFile(served(QStringLiteral("renamed.zip.sig")), readFile(served(QStringLiteral("r7.zip.sig"))));
    const QString program = m_app.file(QStringLiteral("patchupdate"));
    // The program is copied into the test's folder so that it works with the PatchSetup.ini there.
    ASSERT_TRUE(QFile::copy(QStringLiteral(PU_BIN_DIR "/patchupdate"), program));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATCHUPDATE_FTP_PASSWORD"), o.password);
    p.setProcessEnvironment(env);
    p.start(program, {QStringLiteral("download"), QStringLiteral("--all"), QStringLiteral("--yes"),
                      QStringLiteral("--json")});
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    // One refused archive is enough for exit code 4, even though r7.zip was installed in the same
    // run.
    EXPECT_EQ(p.exitCode(), 4) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("Not signed [unsigned.zip]"))) << err.toStdString();
    EXPECT_TRUE(
        err.contains(QStringLiteral("Renamed release refused [renamed.zip] (signed under the name r7.zip)")))
        << err.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("\"refused\": 2"))) << out.toStdString();
    EXPECT_EQ(entries(release()), QStringList{"R7"}); // the signed one is in
    EXPECT_FALSE((err + out).contains(o.password));
}

namespace {

// A release folder as a verified download leaves it: unpacked, its manifest as release.sig.
class SignedFolder : public WindowTest, protected SignedReleaseBase
{
protected:
    QString unpacked(const QList<QPair<QString, QByteArray>>& files, const QString& top, bool withSig = true)
    {
        // The counter gives each archive its own name, R71.zip and R72.zip for two calls with R7.
        // The folder inside is still R7, and that is the name later checks of the folder go by.
        const QString zip = m_work.filePath(top + QString::number(++m_zips) + QStringLiteral(".zip"));
        makeZip(zip, files);
        sign("new", zip, 7);
        QDir().mkpath(release());
        // unzip asks before it overwrites a file, so a caller that unpacks the same folder again
        // has to remove it first.
        const ToolRun r =
            runTool(QStringLiteral("unzip"), {QStringLiteral("-q"), zip, QStringLiteral("-d"), release()});
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        // Without this copy the folder counts as unsigned, although its archive was signed.
        if (withSig)
            QFile::copy(zip + QStringLiteral(".sig"), release(top + QStringLiteral("/release.sig")));
        return release(top);
    }
    QTemporaryDir m_work;
    int m_zips = 0;
};

// Stands in for the operator: it records the questions and errors and answers from the two flags.
class TerminalSteps : public TerminalUpdate::Steps
{
public:
    void progress(const QString& line) override { lines << line; }
    bool ask(Question question, const QString& text) override
    {
        asked << text;
        // The plain confirmation is always given. An unsigned or older set is turned down unless
        // the test sets the flag for it, so a refusal is the default.
        return question == Question::Confirm || (question == Question::Unsigned && copyUnsigned) ||
               (question == Question::Older && copyOlder);
    }
    bool copyUnsigned = false;
    bool copyOlder = false;
    QStringList asked;
    void error(const QString&, const AppError& error) override { errors << error.message(); }
    QStringList lines;
    QStringList errors;
};

} // namespace

namespace {

// Answers the release preview that opens before "Confirm to Execute ?".
void continuePreview()
{
    // Has to be set up before the click that opens the preview, because the click does not return
    // while that dialog is open.
    whenModalOpens<TRPREVIEW>([](TRPREVIEW* preview) { preview->CContinue->click(); });
}

} // namespace

TEST_F(SignedFolder, StartChecksEveryFileTheUpdateWouldUseBeforeItAsks)
{
    settings(pub["new"]);
    const QString folder = release(QStringLiteral("R7"));
    // R7 carries a TILO.INI of its own, so the text "before" shows afterwards that no system file
    // was copied.
    writeFile(m_app.file(QStringLiteral("TILO.INI")), "before");
    app().runMode = QStringLiteral("S");

    struct Case
    {
        const char* what;
        std::function<void()> change;
        QString named; // the file the error names; empty: the check passes
    };
    // One case for each way a folder can differ from its manifest: a file changed, a file added, a
    // file missing. Each change is made after the unpacking, and the error has to name the file.
    const Case cases[] = {
        {"as signed", [] {}, {}},
        {"a script changed",
         [&] { writeFile(folder + QStringLiteral("/ScriptUpdate/02.sql"), "drop table t\n"); },
         QStringLiteral("ScriptUpdate/02.sql")},
        {"a system file added", [&] { writeFile(folder + QStringLiteral("/SystemFile/EVIL.DLL"), "x"); },
         QStringLiteral("SystemFile/EVIL.DLL")},
        {"a signed report removed", [&] { QFile::remove(folder + QStringLiteral("/Report/Day.rpt")); },
         QStringLiteral("Report/Day.rpt")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case begins with a fresh unpack; otherwise the change of the case before would
        // still be there.
        QDir(folder).removeRecursively();
        unpacked(kR7, QStringLiteral("R7"));
        c.change();
        Prompt::resetForTests();
        reportedErrors().clear();
        TRSQL w;
        w.cFolder->setText(folder);
        // The button is enabled by hand, without a connection, which works because the signature
        // check and the questions come first.
        w.CExecute->setEnabled(true);
        // The No answers "Confirm to Execute ?", so even the passing case applies nothing. In the
        // other cases the question is never reached.
        Prompt::queueAnswer(Prompt::No);
        if (c.named.isEmpty())
            continuePreview();
        click(&w, "CExecute");
        if (c.named.isEmpty()) {
            EXPECT_TRUE(reportedErrors().isEmpty());
            EXPECT_EQ(Prompt::shownTexts(), QStringList{"Confirm to Execute ?"});
            continue;
        }
        ASSERT_EQ(reportedErrors().size(), 1);
        EXPECT_EQ(reportedErrors()[0].routine, QStringLiteral("checkReleaseSignature"));
        EXPECT_TRUE(reportedErrors()[0].message.contains(c.named))
            << reportedErrors()[0].message.toStdString();
        // The refusal comes before any question, so the operator is never asked to confirm a
        // release that cannot be applied.
        EXPECT_TRUE(Prompt::shownTexts().isEmpty()) << Prompt::shownTexts().join('|').toStdString();
        EXPECT_EQ(readFile(m_app.file(QStringLiteral("TILO.INI"))), "before");
        EXPECT_TRUE(lines(w.List1).isEmpty());
    }
}

// Applied under another name, the history and backups would carry the wrong release.
TEST_F(SignedFolder, StartRefusesAReleaseFolderRenamedAfterSigning)
{
    settings(pub["new"]);
    app().runMode = QStringLiteral("S");
    const QString renamed = release(QStringLiteral("Release 1"));
    // The files stay as signed; only the folder's name no longer agrees with the R7 in the
    // manifest.
    ASSERT_TRUE(QDir().rename(unpacked(kR7, QStringLiteral("R7")), renamed));
    TRSQL w;
    w.cFolder->setText(renamed);
    w.CExecute->setEnabled(true);
    click(&w, "CExecute");
    ASSERT_EQ(reportedErrors().size(), 1);
    EXPECT_EQ(reportedErrors()[0].routine, QStringLiteral("checkReleaseSignature"));
    EXPECT_TRUE(reportedErrors()[0].message.contains(
        QStringLiteral("The release folder Release 1 was signed under the name R7")))
        << reportedErrors()[0].message.toStdString();
    EXPECT_TRUE(Prompt::shownTexts().isEmpty()) << Prompt::shownTexts().join('|').toStdString();
    // This test put no TILO.INI into the application folder, so the file would exist only if the
    // release had been applied.
    EXPECT_FALSE(QFileInfo::exists(m_app.file(QStringLiteral("TILO.INI"))));
}

TEST_F(SignedFolder, UnsignedReleaseIsAppliedOnlyWhenTheOperatorSaysSo)
{
    settings(pub["new"]);
    const QString folder = unpacked({{"R8/SystemFile/TILO.INI", "[TILO]\n"}}, QStringLiteral("R8"), false);
    app().runMode = QStringLiteral("S");
    // -1 stands for a run in which no answer is queued for the question about the missing
    // signature.
    for (int answer : {-1, int(Prompt::No), int(Prompt::Yes)}) {
        SCOPED_TRACE(answer);
        Prompt::resetForTests();
        TRSQL w;
        w.cFolder->setText(folder);
        w.CExecute->setEnabled(true);
        if (answer != -1)
            Prompt::queueAnswer(answer);
        Prompt::queueAnswer(Prompt::No); // "Confirm to Execute ?"
        // Only a Yes gets as far as the preview.
        if (answer == Prompt::Yes)
            continuePreview();
        click(&w, "CExecute");
        ASSERT_FALSE(Prompt::shown().isEmpty());
        EXPECT_EQ(Prompt::shown()[0].text, QStringLiteral("This release is not signed. Apply it anyway ?"));
        // No is the preset button, so pressing Enter by habit does not apply an unsigned release.
        EXPECT_EQ(Prompt::shown()[0].buttons, Prompt::Buttons::YesNoDefaultNo);
        // Both sides have to agree: the second question appears after a Yes and must not appear
        // otherwise.
        EXPECT_EQ(Prompt::shownTexts().contains(QStringLiteral("Confirm to Execute ?")),
                  answer == Prompt::Yes);
    }
    // Without keys nothing is asked.
    settings({});
    Prompt::resetForTests();
    TRSQL w;
    w.cFolder->setText(folder);
    w.CExecute->setEnabled(true);
    continuePreview();
    click(&w, "CExecute");
    EXPECT_EQ(Prompt::shownTexts(), QStringList{"Confirm to Execute ?"});
}

TEST_F(SignedFolder, TerminalFilesAreCheckedOnlyWhereTheServerPathHoldsARelease)
{
    settings(pub["new"]);
    // T1 plays the server path: the two files lie directly in it, together with its release.sig.
    const QString server =
        unpacked({{"T1/TILOTERM.EXE", "program"}, {"T1/DRIVER.INI", "[DRIVER]\n"}}, QStringLiteral("T1"));
    writeFile(m_app.file(QStringLiteral("DRIVER.INI")), "before");

    {
        TerminalSteps steps;
        TerminalUpdate update(server, m_app.path(), steps);
        EXPECT_TRUE(update.updateTerminalFiles()) << steps.errors.join('\n').toStdString();
        EXPECT_EQ(readFile(m_app.file(QStringLiteral("DRIVER.INI"))), "[DRIVER]\n");
    }
    // Puts the local file back, so that a copy made in the next block would show. The blocks build
    // on one another and must keep their order.
    writeFile(m_app.file(QStringLiteral("DRIVER.INI")), "before");
    writeFile(server + QStringLiteral("/TILOTERM.EXE"), "another program");
    {
        TerminalSteps steps;
        TerminalUpdate update(server, m_app.path(), steps);
        EXPECT_FALSE(update.updateTerminalFiles());
        EXPECT_TRUE(update.result().refused);
        ASSERT_EQ(steps.errors.size(), 1);
        EXPECT_TRUE(steps.errors[0].contains(QStringLiteral("TILOTERM.EXE")));
        // One changed file holds back the whole set: DRIVER.INI still agrees with the signature
        // and is not copied either.
        EXPECT_TRUE(update.result().copied.isEmpty());
        // "program" is what the first block copied, not the changed text on the server.
        EXPECT_EQ(readFile(m_app.file(QStringLiteral("TILOTERM.EXE"))), "program");
        EXPECT_EQ(readFile(m_app.file(QStringLiteral("DRIVER.INI"))), "before");
    }
    // Without release.sig, keys set: nothing is copied unless the operator says so.
    QFile::remove(server + QStringLiteral("/release.sig"));
    {
        TerminalSteps steps;
        TerminalUpdate update(server, m_app.path(), steps);
        EXPECT_FALSE(update.updateTerminalFiles());
        EXPECT_TRUE(update.result().refused);
        // A missing signature leads to a question, whereas a failed one was refused outright
        // above. The default answer of TerminalSteps is no.
        EXPECT_EQ(steps.asked, QStringList{TerminalUpdate::unsignedQuestion()});
        EXPECT_EQ(readFile(m_app.file(QStringLiteral("TILOTERM.EXE"))), "program");
    }
    {
        TerminalSteps steps;
        steps.copyUnsigned = true;
        TerminalUpdate update(server, m_app.path(), steps);
        EXPECT_TRUE(update.updateTerminalFiles());
        // With consent the files are copied as they are, and the first line of progress says that
        // they were not checked.
        EXPECT_EQ(steps.lines.value(0), QStringLiteral("Terminal files not checked."));
        EXPECT_EQ(readFile(m_app.file(QStringLiteral("TILOTERM.EXE"))), "another program");
    }
}

namespace {

// "patchupdate apply" in a store folder of its own, with the keys in its PatchSetup.ini.
class SignedApplyCommand : public SignedFolder
{
protected:
    ToolRun apply(const QString& folder, const QStringList& more = {})
    {
        const QString program = m_app.file(QStringLiteral("patchupdate"));
        // Copied on the first call only: QFile::copy fails when the target already exists, and a
        // test calls apply() several times.
        if (!QFileInfo::exists(program)) {
            EXPECT_TRUE(QFile::copy(QStringLiteral(PU_BIN_DIR "/patchupdate"), program));
        }
        return runTool(program, QStringList{QStringLiteral("apply"), QStringLiteral("--release"), folder,
                                            QStringLiteral("--yes")} +
                                    more);
    }
};

} // namespace

TEST_F(SignedApplyCommand, RefusesAReleaseThatFailsItsCheckAndAnUnsignedOneUnlessAllowed)
{
    settings(pub["new"]);
    const QString signedFolder = unpacked(kR7, QStringLiteral("R7"));
    const QString unsignedFolder =
        unpacked({{"R8/SystemFile/TILO.INI", "[TILO]\n"}}, QStringLiteral("R8"), false);

    // Past the check, the command wants its login: refused for that (2), not for the signature.
    ToolRun r = apply(signedFolder);
    EXPECT_EQ(r.code, 2) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("No SQL Server name"))) << r.err.toStdString();
    // The same exit code 2 as for the signed folder: the flag lifts the demand for a signature,
    // and the command stops at the missing login.
    r = apply(unsignedFolder, {QStringLiteral("--allow-unsigned")});
    EXPECT_EQ(r.code, 2) << r.err.toStdString();

    r = apply(unsignedFolder);
    EXPECT_EQ(r.code, 4) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("--allow-unsigned"))) << r.err.toStdString();

    // A folder signed as R7 is not applied as another release.
    const QString renamed = release(QStringLiteral("R9"));
    ASSERT_TRUE(QDir().rename(signedFolder, renamed));
    // --allow-unsigned is passed on purpose here and in the next case: it covers a missing
    // signature, not one that contradicts the folder.
    r = apply(renamed, {QStringLiteral("--allow-unsigned")});
    EXPECT_EQ(r.code, 4) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("The release folder R9 was signed under the name R7")))
        << r.err.toStdString();
    // The right name is restored, so that the next refusal can only come from the changed script.
    ASSERT_TRUE(QDir().rename(renamed, signedFolder));

    writeFile(signedFolder + QStringLiteral("/ScriptUpdate/01.sql"), "drop table price\n");
    r = apply(signedFolder, {QStringLiteral("--allow-unsigned")});
    EXPECT_EQ(r.code, 4) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("ScriptUpdate/01.sql differs from the signed release")))
        << r.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(m_app.file(QStringLiteral("TILO.INI"))));
}

// Signed in place at head office, without an archive: checked at the store as a download's is.
TEST_F(SignedApplyCommand, FolderAndTerminalSetSignedWithSignReleaseAreChecked)
{
    settings(pub["new"]);
    const QString folder = release(QStringLiteral("R9"));
    // mid(2) drops the "R7" in front: "R7/Report/Day.rpt" becomes "/Report/Day.rpt" under the
    // folder R9.
    for (const auto& [name, data] : kR7)
        writeFile(folder + name.mid(2), data);
    // Signs the folder itself and leaves release.sig inside it, so no archive or unpacking is
    // involved. Sequence 9 is used for both targets.
    auto signRelease = [this](const QString& target) {
        const ToolRun r = patchsign({QStringLiteral("sign-release"), QStringLiteral("--key"), key("new"),
                                     QStringLiteral("--sequence"), QStringLiteral("9"), target});
        outputs << r.out << r.err;
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
    };
    signRelease(folder);
    EXPECT_EQ(ReleaseCheck::checkRelease(folder).outcome, ReleaseCheck::Outcome::Checked);
    ToolRun r = apply(folder);
    EXPECT_EQ(r.code, 2) << r.err.toStdString(); // past the check, wanting its login
    // A script added after signing is refused as well: the manifest has to list every file the
    // update would use, not just match those it lists.
    writeFile(folder + QStringLiteral("/ScriptUpdate/03.sql"), "drop table price\n");
    r = apply(folder);
    EXPECT_EQ(r.code, 4) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("ScriptUpdate/03.sql is not part of the signed release")))
        << r.err.toStdString();

    // The terminal set of a server path, checked under whatever name the store reaches it by.
    const QString signedAs = m_work.filePath(QStringLiteral("TERMINAL"));
    writeFile(signedAs + QStringLiteral("/TILOTERM.EXE"), "program");
    writeFile(signedAs + QStringLiteral("/DRIVER.INI"), "[DRIVER]\n");
    signRelease(signedAs);
    const QString server = m_work.filePath(QStringLiteral("store-mount"));
    // A release folder with a new name is refused by apply, but the terminal set passes, since
    // each store may mount the server path under its own name.
    ASSERT_TRUE(QDir().rename(signedAs, server));
    {
        TerminalSteps steps;
        TerminalUpdate update(server, m_app.path(), steps);
        EXPECT_TRUE(update.updateTerminalFiles()) << steps.errors.join('\n').toStdString();
        EXPECT_EQ(readFile(m_app.file(QStringLiteral("TILOTERM.EXE"))), "program");
    }
    writeFile(server + QStringLiteral("/DRIVER.INI"), "[DRIVER]\nPort=9\n");
    {
        TerminalSteps steps;
        TerminalUpdate update(server, m_app.path(), steps);
        EXPECT_FALSE(update.updateTerminalFiles());
        ASSERT_EQ(steps.errors.size(), 1);
        EXPECT_TRUE(steps.errors[0].contains(QStringLiteral("DRIVER.INI"))) << steps.errors[0].toStdString();
    }
}

namespace {

// Gives the window a PatchSetup.ini for whichever server a case needs, as one test talks to two of
// them.
class TlsWindow : public WindowTest
{
protected:
    // PatchSetup.ini for server, with the TLS lines given.
    void settings(const FtpServer& server, const QByteArray& tls)
    {
        const FtpServer::Options& o = server.options();
        writeFile(m_app.file(QStringLiteral("PatchSetup.ini")),
                  "[GENERAL]\nHostName=" + server.address().toUtf8() + "\nRemoteFolder=releases\nUserName=" +
                      o.user.toUtf8() + "\nPassword=" + o.password.toUtf8() + "\n" + tls);
    }
    TestAppFolder m_app;
    QTemporaryDir m_root;
};

} // namespace

TEST_F(TlsWindow, RequiredTlsThatFailsItsCheckEndsTheConnectWithTheReason)
{
    QDir().mkpath(m_root.filePath(QStringLiteral("releases")));
    writeFile(m_root.filePath(QStringLiteral("releases/r.zip")), "zip");
    FtpServer::Options o;
    o.root = m_root.path();
    // Built before o.tls is set, so this server offers no TLS and the next one does.
    FtpServer plain(o);
    o.tls = true;
    FtpServer tls(o);
    // The two error texts are joined, so one comparison shows that both servers started.
    ASSERT_EQ(plain.error() + tls.error(), QString());

    struct Case
    {
        const FtpServer* server;
        QByteArray tls;
        QStringList list; // List1 after Connect
    };
    // With TlsCheck=1 the connect fails both on an untrusted certificate and on a server without
    // TLS. With 0 the same TLS server is accepted, and the window notes that nothing was checked.
    const Case cases[] = {
        {&tls, "TlsCheck=1\n", {"Fail Connection !!", "Certificate not trusted"}},
        {&plain, "TlsCheck=1\n", {"Fail Connection !!", "Server offers no TLS"}},
        {&tls, "TlsCheck=0\n", {"Server certificate not checked"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tls.toStdString() + c.list.join('|').toStdString());
        settings(*c.server, c.tls);
        Prompt::resetForTests();
        // The TLS server serves two cases and its command record goes on growing, so only what
        // comes after this mark belongs to the current one.
        const qsizetype before = c.server->commands().size();
        TRRCOPY w;
        w.show();
        click(&w, "CCONNECT");
        // The connect runs on the window's job thread: turn the event loop until it has ended.
        QElapsedTimer waited;
        waited.start();
        // The time limit turns a connect that hangs into a failed check instead of a test that
        // never ends.
        while (w.busy() && waited.elapsed() < 60000)
            QTest::qWait(5);
        EXPECT_EQ(lines(w.List1), c.list);
        // In the table above a successful connect leaves one line and a failed one leaves two.
        const bool connected = c.list.size() == 1;
        EXPECT_EQ(w.ExeFrame->isEnabled(), connected);
        EXPECT_EQ(Prompt::shownTexts(), connected ? QStringList() : QStringList{"Fail Connection !!"});
        if (!connected) {
            const QStringList sent = c.server->commands().mid(before);
            // The connect has to stop before the login: once PASS was sent, the password would
            // already have reached a server that failed the check.
            EXPECT_TRUE(sent.filter(QStringLiteral("PASS")).isEmpty()) << sent.join('|').toStdString();
        }
    }
}

// A signed release older than the one applied (sequence 7 where 9 was applied): the window asks,
// the command needs --allow-older, Update Terminal asks; No changes nothing.
TEST_F(SignedApplyCommand, AnOlderReleaseIsRefusedUnlessTheOperatorSaysSo)
{
    // AppliedSequence records what was applied to the store; ReleaseSequence, used by the download
    // tests, records what was downloaded.
    settings(pub["new"], {}, "AppliedSequence=9\n");
    const QString folder = unpacked(kR7, QStringLiteral("R7"));
    writeFile(m_app.file(QStringLiteral("TILO.INI")), "before");
    const QString question = QStringLiteral(
        "This release is older than the one applied (sequence 7, applied 9). Apply it anyway ?");

    app().runMode = QStringLiteral("S");
    for (const Prompt::Answer answer : {Prompt::No, Prompt::Yes}) {
        Prompt::resetForTests();
        TRSQL w;
        w.cFolder->setText(folder);
        w.CExecute->setEnabled(true);
        // The answers are used up in the order of the questions: first the one about the older
        // release, then, after a Yes and the preview, the final confirmation.
        Prompt::queueAnswer(answer);
        if (answer == Prompt::Yes) {
            continuePreview();
            // The last No keeps the release from being applied, so TILO.INI must still say
            // "before" in both rounds.
            Prompt::queueAnswer(Prompt::No);
        }
        click(&w, "CExecute");
        const QStringList expected =
            answer == Prompt::Yes ? QStringList{question, "Confirm to Execute ?"} : QStringList{question};
        EXPECT_EQ(Prompt::shownTexts(), expected);
        EXPECT_EQ(readFile(m_app.file(QStringLiteral("TILO.INI"))), "before");
    }

    ToolRun r = apply(folder);
    EXPECT_EQ(r.code, 4) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("Older release refused (sequence 7, applied 9)")))
        << r.err.toStdString();
    // The refusal names the flag that would allow it, so the operator can tell how to go on.
    EXPECT_TRUE(r.err.contains(QStringLiteral("--allow-older"))) << r.err.toStdString();
    // Allowed, it goes on to its login.
    r = apply(folder, {QStringLiteral("--allow-older")});
    // Code 2 instead of 4 shows that the sequence no longer stops it and only the login is
    // missing.
    EXPECT_EQ(r.code, 2) << r.err.toStdString();

    const QString server =
        unpacked({{"T1/TILOTERM.EXE", "program"}, {"T1/DRIVER.INI", "[DRIVER]\n"}}, QStringLiteral("T1"));
    // The refused round has to come first: it expects no TILOTERM.EXE, and the second round copies
    // it.
    for (const bool allow : {false, true}) {
        TerminalSteps steps;
        steps.copyOlder = allow;
        TerminalUpdate update(server, m_app.path(), steps);
        EXPECT_EQ(update.updateTerminalFiles(), allow);
        EXPECT_TRUE(steps.asked.contains(question)) << steps.asked.join('|').toStdString();
        EXPECT_EQ(QFileInfo::exists(m_app.file(QStringLiteral("TILOTERM.EXE"))), allow);
    }
    // Never lowered by an older release applied on purpose.
    EXPECT_EQ(readAppliedSequence(), 9u);
}

// With keys set, terminal files without a release.sig are copied only on --allow-unsigned.
TEST_F(SignedApplyCommand, TerminalRefusesUnsignedFilesUnlessAllowed)
{
    settings(pub["new"]);
    // Unpacked without release.sig, and with keys set that is reason enough to refuse, whatever
    // the files contain.
    const QString server = unpacked({{"T2/TILOTERM.EXE", "tampered"}, {"T2/DRIVER.INI", "[DRIVER]\n"}},
                                    QStringLiteral("T2"), false);
    const QString program = m_app.file(QStringLiteral("patchupdate"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(PU_BIN_DIR "/patchupdate"), program));
    const QStringList args{QStringLiteral("terminal"), QStringLiteral("--from"), server,
                           QStringLiteral("--yes")};
    ToolRun r = runTool(program, args);
    EXPECT_EQ(r.code, 4) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("--allow-unsigned"))) << r.err.toStdString();
    // --yes answers the ordinary confirmation only; it does not stand for consent to unsigned
    // files.
    EXPECT_FALSE(QFileInfo::exists(m_app.file(QStringLiteral("TILOTERM.EXE"))));
    r = runTool(program, args + QStringList{QStringLiteral("--allow-unsigned")});
    // Unlike apply, the terminal command needs no login, so once allowed it runs to the end and
    // returns 0.
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(readFile(m_app.file(QStringLiteral("TILOTERM.EXE"))), "tampered");
}

// The download holds the application folder's update lock itself: while another update holds
// it, the run does nothing and says why.
TEST_F(SignedDownload, ARunWhileAnotherUpdateHoldsTheFolderDoesNothing)
{
    settings(pub["new"], QStringLiteral("6"));
    connectAndList();
    // Taken after connecting and listing, which do not need the lock; run() does. The lock refuses
    // a second holder even within the same process, so no other program is needed here.
    const UpdateLock other(app().appFolder);
    ASSERT_TRUE(other.held());
    const DownloadResult result = m_job->run({QStringLiteral("r7.zip")});
    // The reason is in refusal and not in an archive's outcome, because the run ends before it
    // looks at any archive.
    EXPECT_TRUE(result.refusal.startsWith(QStringLiteral("Another update is running")))
        << result.refusal.toStdString();
    EXPECT_TRUE(result.archives.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(release(QStringLiteral("R7"))));
}
