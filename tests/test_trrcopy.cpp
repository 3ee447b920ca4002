/*
 * Runs the TRRCOPY window against a local FTP server: connect, select archives, download, extract
 * and remove them, with failures and stops along the way. The fixture builds the archives and
 * writes the settings, which the window reads when it is made. Connecting and downloading happen
 * in a job's thread, so the tests turn the event loop until busy() ends. Boxes take their answers
 * from a queue that must be filled before the click that raises them. The later tests use a
 * listener that misbehaves and measure how long the window stays without answering.
 */
#include "core/common/appvalues.h"
#include "core/common/ini.h"
#include "download/cgunzipfiles.h"
#include "download/extractasker.h"
#include "download/ftpsettings.h"
#include "download/window/promptasker.h"
#include "download/window/trrcopy.h"
#include "shell/window/prompt.h"
#include "shell/window/trerr.h"
#include "support/ftpserver.h"
#include "support/testenv.h"
#include "support/windowtest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Entries = QList<QPair<QString, QByteArray>>;

// The fixed seed gives the same bytes in each run, so the extracted file can be compared with
// them. Random bytes hardly compress, which keeps an archive about as large as its content.
QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char(gen.generate());
    return data;
}

// Builds an archive with the zip tool at a compression level (0 keeps the entries uncompressed).
void makeZip(const QString& zipPath, const Entries& entries, int level = 6)
{
    // The entries are laid out as real files and zipped from inside that folder, so the archive
    // holds relative names such as "Release 7.2/Report/sales.rpt" and not the path of the
    // temporary folder.
    QTemporaryDir staging;
    for (const auto& [name, data] : entries)
        writeFile(staging.filePath(name), data);
    QProcess zip;
    zip.setWorkingDirectory(staging.path());
    // -r takes in the sub-folders, -X leaves out extra file attributes, and -q keeps the output to
    // errors, which the check below prints.
    zip.start(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("-X"),
                                      QStringLiteral("-%1").arg(level), zipPath, QStringLiteral(".")});
    // A failed ASSERT leaves only this helper; the calling test goes on and fails where it misses
    // the archive.
    ASSERT_TRUE(zip.waitForFinished(60000));
    ASSERT_EQ(zip.exitCode(), 0) << zip.readAllStandardError().constData();
}

// Turns the event loop until the window's job (connect or download run) has ended.
void finish(TRRCOPY& w, int limitMs = 120000)
{
    // The limit turns a job that hangs into a failed check instead of a test that does not end.
    QElapsedTimer t;
    t.start();
    // qWait() processes events, which a plain sleep would not, and what the job sends to the
    // window arrives as events.
    while (w.busy() && t.elapsed() < limitMs)
        QTest::qWait(5);
    EXPECT_FALSE(w.busy()) << "the job did not end within " << limitMs << " ms";
}

// The 20,000 random bytes make this archive far larger than the 4,000 bytes after which a later
// test drops its transfer. They are also compared with the extracted file.
const Entries kRel1 = {{"Release 7.1/ScriptUpdate/001_tables.sql", "CREATE TABLE T1 (A INT)\r\nGO\r\n"},
                       {"Release 7.1/ReceiptFormat/R1.rpt", randomBytes(20000, 11)}};
const Entries kRel2 = {{"Release 7.2/Report/sales.rpt", "sales report\r\n"}};

// Holds the folders and the server that a test needs. The server is not started in SetUp(),
// because tests differ in its options and in the folder they ask for.
class TrrcopyTest : public WindowTest
{
protected:
    void SetUp() override
    {
        m_root = m_ftp.filePath(QStringLiteral("root"));
        // A folder with an archive's name, for the listing test. The call also creates "releases"
        // itself, which has to exist before the zip tool writes into it.
        QDir().mkpath(served(QStringLiteral("x.zip")));
        QDir().mkpath(m_root + QStringLiteral("/empty"));
        makeZip(served(QStringLiteral("rel1.zip")), kRel1);
        makeZip(served(QStringLiteral("rel2.zip")), kRel2);
        // Served next to the archives to show that the list leaves out other files.
        writeFile(served(QStringLiteral("notes.txt")), "not an archive");
    }

    QString served(const QString& name) const { return m_root + QStringLiteral("/releases/") + name; }
    // A path below the download folder, or the folder itself without a name. It only builds the
    // path, so tests can also ask whether the folder exists.
    QString release(const QString& name = {}) const
    {
        return m_app.file(QStringLiteral("PatchRelease")) + (name.isEmpty() ? QString() : u'/' + name);
    }

    // Starts the server and writes its settings into "PatchSetup.ini".
    void startServer(FtpServer::Options o = {}, const QString& folder = QStringLiteral("releases"))
    {
        // Set here whatever the caller passed, so a test's options cannot point the server at
        // another folder.
        o.root = m_root;
        m_server = std::make_unique<FtpServer>(o);
        ASSERT_EQ(m_server->error(), QString());
        // The address is known only once the server listens, so the settings are written after it
        // is made. A window opened earlier would not show them.
        writeFtpSettings({m_server->address(), folder, o.user, o.password});
    }

    std::unique_ptr<TRRCOPY> openConnected()
    {
        auto w = std::make_unique<TRRCOPY>();
        w->show();
        click(w.get(), "CCONNECT");
        finish(*w);
        // EXPECT, because ASSERT cannot be used in a function with a result. On failure the texts
        // of the boxes shown are printed.
        EXPECT_TRUE(w->ExeFrame->isEnabled()) << qPrintable(Prompt::shownTexts().join('|'));
        return w;
    }

    static QStringList sorted(QStringList l)
    {
        l.sort();
        return l;
    }

    // Adds to the selection and clears nothing. Each name must match exactly one row, so a missing
    // archive fails here and not later as a wrong count.
    static void select(TRRCOPY& w, const QStringList& names)
    {
        for (const QString& name : names) {
            const auto found = w.RemotefileList->findItems(name, Qt::MatchExactly);
            ASSERT_EQ(found.size(), 1) << qPrintable(name);
            found.first()->setSelected(true);
        }
    }

    void download(TRRCOPY& w, int answer = Prompt::Yes)
    {
        // Queued first, as the click itself raises "Start Download " and takes the answer.
        Prompt::queueAnswer(answer);
        click(&w, "CDOWN");
        finish(w);
    }

    QStringList releaseEntries() const
    {
        // Hidden entries are included, so a temporary file with a leading dot would be noticed as
        // well.
        return sorted(QDir(release()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }

    TestAppFolder m_app;
    QTemporaryDir m_ftp;
    QString m_root;
    // Declared after the folders and so destroyed before them: the server ends while the folder it
    // serves still exists.
    std::unique_ptr<FtpServer> m_server;
};

TEST_F(TrrcopyTest, OpensWithTheSettingsAndListsOnlyTheArchives)
{
    startServer();
    TRRCOPY w;
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Remote Download Patch Release Update"));
    // Checked before connecting: the fields are filled from the settings while the window is made.
    EXPECT_EQ(w.findChild<QLineEdit*>(QStringLiteral("TxtField2"))->text(), m_server->address());
    EXPECT_EQ(w.TxtField[3]->text(), QStringLiteral("releases"));
    EXPECT_EQ(w.TxtField[5]->text(), m_server->options().password); // protected in the file
    EXPECT_EQ(w.TxtField[5]->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(w.ExeFrame->isEnabled());
    EXPECT_EQ(w.downloadFolder(), release());

    click(&w, "CCONNECT");
    finish(w);
    EXPECT_TRUE(w.ExeFrame->isEnabled());
    // Matched without regard to case by the client; a folder named like an archive is listed too.
    EXPECT_EQ(sorted(lines(w.RemotefileList)), (QStringList{"rel1.zip", "rel2.zip", "x.zip"}));
    EXPECT_TRUE(Prompt::shown().isEmpty());
    // The settings hold "releases" without a slash; the window puts one in front for the command.
    EXPECT_TRUE(m_server->commands().contains(QStringLiteral("CWD /releases")));
}

TEST_F(TrrcopyTest, FolderTypedWithALeadingSlashBecomesTwoSlashes)
{
    startServer({}, QStringLiteral("/releases"));
    auto w = openConnected();
    // The slash is put in front of what was typed, whatever it begins with: "/releases" becomes
    // "//releases". The listing below still arrives.
    EXPECT_TRUE(m_server->commands().contains(QStringLiteral("CWD //releases")));
    EXPECT_EQ(w->RemotefileList->count(), 3);
}

TEST_F(TrrcopyTest, WrongPasswordFailsTheConnectionAndDisablesTheFrame)
{
    startServer();
    // Connects properly first, so the frame is enabled and the failed attempt has something to
    // disable.
    auto w = openConnected();
    w->TxtField[5]->setText(QStringLiteral("not the password"));
    click(w.get(), "CCONNECT");
    finish(*w);
    EXPECT_FALSE(w->ExeFrame->isEnabled());
    ASSERT_EQ(Prompt::shown().size(), 1);
    const Prompt::Shown& box = Prompt::shown().first();
    EXPECT_EQ(box.text, QStringLiteral("Fail Connection !!"));
    EXPECT_EQ(box.caption, QStringLiteral("Message"));
    EXPECT_EQ(box.icon, Prompt::Icon::Critical);
    EXPECT_EQ(box.buttons, Prompt::Buttons::Ok);
    // The list says why, without the password.
    const QStringList why = lines(w->List1);
    // Only the two lines of the failed attempt: what the first connect had written is no longer
    // there.
    ASSERT_EQ(why.size(), 2) << qPrintable(why.join(u'|'));
    EXPECT_EQ(why[0], QStringLiteral("Fail Connection !!"));
    // 530 is FTP's reply for a refused login. The wording comes from the client library, so either
    // the number or the word is accepted.
    EXPECT_TRUE(why[1].contains(QStringLiteral("530")) ||
                why[1].contains(QStringLiteral("Login"), Qt::CaseInsensitive))
        << why[1].toStdString();
    EXPECT_FALSE(why[1].contains(QStringLiteral("not the password")));
    // What was typed is used but never stored.
    EXPECT_EQ(readFtpSettings().password, m_server->options().password);
}

TEST_F(TrrcopyTest, DownloadsExtractsAndRemovesTheSelectedArchives)
{
    // Level 0 stores the data as it is, so about 52 MB cross the connection and there is time to
    // watch the window. The 7 extra bytes keep the size from being a multiple of any usual buffer.
    const QByteArray program = randomBytes(52 * 1024 * 1024 + 7, 5);
    makeZip(served(QStringLiteral("big.zip")), {{"Release 7.3/SystemFile/TILOTERM.EXE", program}}, 0);
    // Belongs to rel2.zip, which is not selected, so the run must leave this file as it is.
    writeFile(release(QStringLiteral("Release 7.2/Report/sales.rpt")), "an older copy");
    startServer();
    auto w = openConnected();
    select(*w, {QStringLiteral("big.zip"), QStringLiteral("rel1.zip")});

    // What the window does while an archive arrives.
    int maxProgress = 0;
    // Gathered over the whole run with |= and &=, so one wrong moment is enough to fail the check
    // at the end.
    bool buttonsEnabled = false, closed = false, exitEnabled = true;
    // Runs in the middle of the job, each time the bar moves. download() queues a single Yes,
    // which the start question uses up, so the questions raised by close() get No and the run goes
    // on.
    QObject::connect(w->ProgressBar1, &QProgressBar::valueChanged, [&](int value) {
        maxProgress = qMax(maxProgress, value);
        for (const char* name : {"CCONNECT", "CDOWN"})
            buttonsEnabled |= control<QPushButton>(w.get(), name)->isEnabled();
        exitEnabled &= w->Command1->isEnabled();
        closed |= w->close(); // asks to stop; the answer is No
    });
    // Events are processed while the run lasts: the window repaints and answers.
    int ticksWhileBusy = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ticksWhileBusy += w->busy() ? 1 : 0; });
    // An interval of 0 fires whenever the loop is idle, so ticks counted during the job show that
    // events were handled.
    ticker.start(0);
    download(*w);
    ticker.stop();

    ASSERT_GE(Prompt::shown().size(), 2);
    EXPECT_EQ(Prompt::shown().first().text, QStringLiteral("Start Download "));
    // How many stop questions there are depends on how often the bar moved, so all boxes after the
    // first are checked in a loop.
    for (qsizetype i = 1; i < Prompt::shown().size(); ++i)
        EXPECT_EQ(Prompt::shown()[i].text, QStringLiteral("Stop the download ?"));
    EXPECT_EQ(Prompt::shown().first().caption, QStringLiteral("Question"));
    EXPECT_EQ(app().messageBoxAnswer, Prompt::No); // the last question: go on
    QStringList expected{QStringLiteral("Releases are not checked: no release key is set.")};
    // Built from the order of the list and not from the order of select(), because the run follows
    // the rows.
    for (const QString& n : lines(w->RemotefileList)) {
        if (n != QStringLiteral("big.zip") && n != QStringLiteral("rel1.zip"))
            continue; // the run goes in list order
        expected << QStringLiteral("Downloading File [%1]...").arg(n)
                 << QStringLiteral("Unziping File [%1]...").arg(n)
                 << QStringLiteral("Removing File [%1]...").arg(n);
    }
    expected << QStringLiteral("2 File(s) downloaded");
    EXPECT_EQ(lines(w->List1), expected);

    EXPECT_EQ(releaseEntries(), (QStringList{"Release 7.1", "Release 7.2", "Release 7.3"}));
    EXPECT_EQ(readFile(release(QStringLiteral("Release 7.3/SystemFile/TILOTERM.EXE"))), program);
    EXPECT_EQ(readFile(release(QStringLiteral("Release 7.1/ReceiptFormat/R1.rpt"))), kRel1[1].second);
    EXPECT_EQ(readFile(release(QStringLiteral("Release 7.2/Report/sales.rpt"))), "an older copy");

    // The bar has to have reached its end at some time during the run.
    EXPECT_GE(maxProgress, w->ProgressBar1->maximum());
    EXPECT_GT(ticksWhileBusy, 0);
    // Stayed false, so neither button was enabled at any move of the bar. Further down they must
    // be enabled again.
    EXPECT_FALSE(buttonsEnabled);
    EXPECT_TRUE(exitEnabled);
    EXPECT_FALSE(closed);
    EXPECT_TRUE(w->isVisible());
    for (const char* name : {"CCONNECT", "CDOWN", "Command1"})
        EXPECT_TRUE(control<QPushButton>(w.get(), name)->isEnabled()) << name;
    // The connection of the listing served the downloads.
    EXPECT_EQ(m_server->commands().filter(QStringLiteral("USER ")).size(), 1);
}

TEST_F(TrrcopyTest, ExitDuringATransferStopsTheRunAndKeepsNothingPartial)
{
    makeZip(served(QStringLiteral("big.zip")),
            {{"Release 7.3/SystemFile/TILOTERM.EXE", randomBytes(52 * 1024 * 1024, 9)}}, 0);
    startServer();
    auto w = openConnected();
    select(*w, {QStringLiteral("big.zip")});
    // As the transfer begins: the window hears of it a moment after the job's thread,
    // so a stop asked once the bar moves could come after the last byte.
    bool asked = false;
    QObject::connect(w->List1->model(), &QAbstractItemModel::rowsInserted, [&] {
        // Stopping writes further lines to the list, which would come back here; the flag keeps
        // the question from being asked twice. The last line is checked, since others come before
        // the download.
        if (asked || !lines(w->List1).constLast().startsWith(QStringLiteral("Downloading File")))
            return;
        asked = true;
        // Queued right before the click, whose question takes it at once.
        Prompt::queueAnswer(Prompt::Yes);
        click(w.get(), "Command1");
    });
    download(*w);

    ASSERT_TRUE(asked);
    EXPECT_EQ(Prompt::shownTexts(), (QStringList{"Start Download ", "Stop the download ?"}));
    // A stopped run still ends with its count, and the archive's line gives the operator as the
    // reason.
    EXPECT_EQ(lines(w->List1), (QStringList{"Releases are not checked: no release key is set.",
                                            "Downloading File [big.zip]...",
                                            "Download failed [big.zip]: Stopped by the operator",
                                            "Download stopped.", "0 File(s) downloaded"}));
    // The names are joined before the search, so a temporary name that merely contains "big" is
    // found as well.
    EXPECT_FALSE(releaseEntries().join(u'|').contains(QStringLiteral("big")));
    EXPECT_FALSE(releaseEntries().contains(QStringLiteral("Release 7.3")));
    // During a run Exit only stops the run; the window stays open.
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(w->busy());
}

TEST_F(TrrcopyTest, NoneSelectedCountsZeroAndNoLeavesEverythingAsItWas)
{
    startServer();
    auto w = openConnected();
    // The question comes even with nothing selected, and a Yes then gives a run of zero archives.
    download(*w);
    EXPECT_EQ(Prompt::shownTexts(), QStringList{"Start Download "});
    EXPECT_EQ(lines(w->List1),
              (QStringList{"Releases are not checked: no release key is set.", "0 File(s) downloaded"}));

    select(*w, {QStringLiteral("rel1.zip")});
    download(*w, Prompt::No);
    EXPECT_EQ(app().messageBoxAnswer, Prompt::No);
    // The same two lines as before: after No the list is neither cleared nor added to. A run would
    // have counted one file.
    EXPECT_EQ(lines(w->List1),
              (QStringList{"Releases are not checked: no release key is set.", "0 File(s) downloaded"}));
    EXPECT_TRUE(QFileInfo(release()).isDir());
    EXPECT_TRUE(releaseEntries().isEmpty());
}

TEST_F(TrrcopyTest, EmptyListStillCreatesTheDownloadFolder)
{
    startServer({}, QStringLiteral("empty"));
    auto w = openConnected();
    ASSERT_EQ(w->RemotefileList->count(), 0);
    // Makes sure that connecting did not create the folder, so the next click has to be what does.
    ASSERT_FALSE(QFileInfo::exists(release()));
    // A bare click and not download(), because no question is raised here and a queued answer
    // would be left over. The folder exists as soon as the click returns.
    click(w.get(), "CDOWN");
    EXPECT_TRUE(QFileInfo(release()).isDir());
    EXPECT_TRUE(Prompt::shown().isEmpty());
    // Only what the connect said.
    EXPECT_EQ(lines(w->List1), QStringList{"Server certificate not checked"});
}

TEST_F(TrrcopyTest, DamagedArchiveIsKeptAndNotCounted)
{
    QByteArray damaged = readFile(served(QStringLiteral("rel1.zip")));
    // Inverts 64 bytes a third of the way in. R1.rpt with its random bytes makes up nearly the
    // whole archive, so they fall into its packed data. The file still arrives complete, and only
    // extraction can notice the damage.
    for (qsizetype i = damaged.size() / 3; i < damaged.size() / 3 + 64; ++i)
        damaged[i] = char(~damaged[i]);
    writeFile(served(QStringLiteral("bad.zip")), damaged);
    startServer();
    auto w = openConnected();
    select(*w, {QStringLiteral("bad.zip"), QStringLiteral("rel2.zip")});
    download(*w);

    const QStringList log = lines(w->List1);
    ASSERT_GE(log.size(), 3);
    const int at = int(log.indexOf(QStringLiteral("Unziping File [bad.zip]...")));
    // Covers both a missing line, where indexOf() gives -1, and the access to the line before it.
    ASSERT_GE(at, 1);
    EXPECT_EQ(log[at - 1], QStringLiteral("Downloading File [bad.zip]..."));
    EXPECT_TRUE(log[at + 1].startsWith(QStringLiteral("Unzip failed [bad.zip] (")))
        << qPrintable(log.join('\n'));
    // Removal follows a successful extraction only, so its line must be missing here, while
    // rel2.zip still goes through all its steps.
    EXPECT_FALSE(log.contains(QStringLiteral("Removing File [bad.zip]...")));
    EXPECT_EQ(log.last(), QStringLiteral("1 File(s) downloaded"));
    // The archive stays as it arrived: byte for byte what the server holds.
    EXPECT_EQ(readFile(release(QStringLiteral("bad.zip"))), damaged);
    EXPECT_TRUE(QFileInfo::exists(release(QStringLiteral("Release 7.2/Report/sales.rpt"))));
    EXPECT_FALSE(QFileInfo::exists(release(QStringLiteral("rel2.zip"))));
}

TEST_F(TrrcopyTest, NameThatIsNotAPlainFileNameIsNotDownloaded)
{
    startServer();
    auto w = openConnected();
    // As a hostile server could list it.
    w->RemotefileList->insertItem(0, QStringLiteral("../rel2.zip"));
    // The proper archive is selected as well, to show that the refused name does not end the run.
    select(*w, {QStringLiteral("../rel2.zip"), QStringLiteral("rel1.zip")});
    download(*w);

    const QStringList log = lines(w->List1);
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.value(1), QStringLiteral("Download failed [../rel2.zip]: not a plain file name"));
    EXPECT_EQ(log.last(), QStringLiteral("1 File(s) downloaded"));
    // Where the name would have led: "PatchRelease/../rel2.zip" is rel2.zip in the application's
    // folder.
    EXPECT_FALSE(QFileInfo::exists(m_app.file(QStringLiteral("rel2.zip"))));
    // No command names the file, so it was refused before the server was asked for it.
    EXPECT_TRUE(m_server->commands().filter(QStringLiteral("rel2")).isEmpty());
    EXPECT_EQ(releaseEntries(), QStringList{"Release 7.1"});
}

TEST_F(TrrcopyTest, DroppedTransferIsLoggedAndTheNextArchiveStillArrives)
{
    FtpServer::Options o;
    // The server cuts this one transfer after 4,000 bytes, well before the end of an archive of
    // more than 20,000.
    o.dropFile = QStringLiteral("rel1.zip");
    o.dropAfter = 4000;
    startServer(o);
    auto w = openConnected();
    select(*w, {QStringLiteral("rel1.zip"), QStringLiteral("rel2.zip")});
    download(*w);

    QStringList log = lines(w->List1);
    const int at = int(log.indexOf(QStringLiteral("Downloading File [rel1.zip]...")));
    ASSERT_GE(at, 0) << qPrintable(log.join('\n'));
    // value() gives an empty text past the end of the list, so a missing line fails the check
    // instead of stopping the program.
    EXPECT_TRUE(log.value(at + 1).startsWith(QStringLiteral("Download failed [rel1.zip]: ")))
        << qPrintable(log.join('\n'));
    // The reason's wording belongs to the client library, so only its presence is checked: the
    // line must be longer than its fixed beginning.
    EXPECT_GT(log.value(at + 1).size(), QStringLiteral("Download failed [rel1.zip]: ").size());
    EXPECT_TRUE(log.contains(QStringLiteral("Removing File [rel2.zip]...")));
    EXPECT_EQ(log.last(), QStringLiteral("1 File(s) downloaded"));
    // No partial archive, no temporary file.
    EXPECT_EQ(releaseEntries(), QStringList{"Release 7.2"});
}

// A misbehaving FTP server on 127.0.0.1, made of plain sockets so that it needs
// nothing from the window's event loop.
class HostileListener
{
public:
    enum class Kind
    {
        NeverGreets,      // accepts the connection and says nothing
        GreetsThenSilent, // sends its greeting, then answers nothing
        QueueFull,        // never accepts, and its accept queue is full: connection requests are dropped
    };

    // A constructor cannot use ASSERT, so a failure is kept in m_error and the test checks error()
    // before it goes on.
    explicit HostileListener(Kind kind)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Cleared to zero, port included, so the system picks a free port at bind() and tests
        // running side by side do not collide.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, kind == Kind::QueueFull ? 0 : 8) != 0) {
            m_error = QStringLiteral("no loopback listener: %1").arg(errno);
            return;
        }
        // Asks which port was picked, since address() has to name it.
        socklen_t size = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        if (kind == Kind::QueueFull)
            fillQueue(address);
        else
            m_thread = std::thread([this, kind] { serve(kind == Kind::GreetsThenSilent); });
    }

    ~HostileListener()
    {
        // The order matters. The thread uses m_fd and adds to m_held without a lock, so it must
        // have ended before the sockets are closed and the vector is read.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : m_held)
            ::close(fd);
        if (m_fd >= 0)
            ::close(m_fd);
    }

    const QString& error() const { return m_error; }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }

private:
    void serve(bool greet)
    {
        while (!m_stop) {
            // Waits at most 20 ms at a time, so the thread soon sees m_stop. A blocking accept()
            // would leave the destructor waiting in join().
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int fd = ::accept(m_fd, nullptr, nullptr);
            if (fd < 0)
                continue;
            if (greet) {
                // The size less one leaves out the literal's closing NUL. The result of the write
                // is dropped on purpose: a client that has gone already does not matter here.
                const char hello[] = "220 Store FTP ready\r\n";
                (void)!::write(fd, hello, sizeof hello - 1);
            }
            m_held.push_back(fd); // open and silent until the test ends
        }
    }

    // Connections that are never accepted, until one no longer completes.
    void fillQueue(const sockaddr_in& address)
    {
        // How many connections fit depends on the system, so they are added until one hangs, with
        // 64 as the upper limit.
        for (int i = 0; i < 64; ++i) {
            // Non-blocking, so that connect() returns at once with EINPROGRESS instead of waiting
            // for a connection that will not complete.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            // Kept before anything else can go wrong, so the destructor closes it on each way out
            // of the loop.
            m_held.push_back(fd);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
                continue;
            if (errno != EINPROGRESS)
                break;
            // A connection that completes becomes writable. Nothing within 300 ms means that its
            // request was dropped, which is the state wanted.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 300) == 0)
                return; // the queue is full
        }
        // Reached when all 64 connections completed or one failed in another way; the test then
        // stops at its check of error().
        m_error = QStringLiteral("the accept queue did not fill");
    }

    int m_fd = -1;
    int m_port = 0;
    QString m_error;
    std::vector<int> m_held;
    // Set by the destructor and read by the thread, hence atomic.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The longest time the event loop went without turning, sampled by a 20 ms
// timer while the window's job runs (up to the first turn after it ended).
struct LoopWatch
{
    // The timer's callback keeps references to this object and to the window. Declare the watch
    // after the window, so that it is destroyed first.
    explicit LoopWatch(TRRCOPY& w)
    {
        QObject::connect(&timer, &QTimer::timeout, [this, &w] {
            // restart() gives the time since the last tick and begins the next measurement. With a
            // tick due every 20 ms, a gap of 150 means that the loop stood still for about 130 ms.
            const qint64 gap = since.restart();
            if (w.busy() || wasBusy)
                worst = qMax(worst, gap);
            // Remembered for the next tick, so a gap that began during the job counts even if the
            // job ended within it.
            wasBusy = w.busy();
        });
        since.start();
        timer.start(20);
    }

    QTimer timer;
    QElapsedTimer since;
    qint64 worst = 0;
    bool wasBusy = false;
};

// Both limits are in seconds and go into the settings file. Call it after writeFtpSettings() and
// before the window starts its job.
void setTimeLimits(int connect, int stall)
{
    WriteIni(QStringLiteral("GENERAL"), QStringLiteral("ConnectTimeout"), QString::number(connect),
             ftpSettingsPath(), 0600, true);
    WriteIni(QStringLiteral("GENERAL"), QStringLiteral("StallTimeout"), QString::number(stall),
             ftpSettingsPath(), 0600, true);
}

TEST_F(TrrcopyTest, AServerThatNeverAnswersFailsTheConnectionAfterItsLimitWhileTheWindowAnswers)
{
    // In each case the limit under test is 1 s and the other one is much longer, so both the time
    // taken and the reason given show which of them ended the job.
    struct Case
    {
        const char* what;
        HostileListener::Kind kind;
        int connect;
        int stall;
        QString reason;
    };
    const Case cases[] = {
        {"accepts and never greets", HostileListener::Kind::NeverGreets, 1, 30,
         QStringLiteral("No connection to the server within 1 s")},
        {"greets and goes silent", HostileListener::Kind::GreetsThenSilent, 15, 1,
         QStringLiteral("No reply from the server for 1 s")},
        {"accept queue full", HostileListener::Kind::QueueFull, 1, 30,
         QStringLiteral("No connection to the server within 1 s")},
    };
    for (const Case& c : cases) {
        // The record of boxes is shared by the whole test, and each case expects exactly one box.
        Prompt::resetForTests();
        HostileListener server(c.kind);
        ASSERT_EQ(server.error(), QString()) << c.what;
        writeFtpSettings({server.address(), QStringLiteral("releases"), QStringLiteral("tilo"),
                          QStringLiteral("Pa55 word")});
        setTimeLimits(c.connect, c.stall);
        TRRCOPY w;
        w.show();
        // Made before the click, so a connect that blocks the window's own thread shows up as a
        // long gap.
        LoopWatch watch(w);
        QElapsedTimer took;
        took.start();
        click(&w, "CCONNECT");
        // Holds only if the click returns while the connect is still going on.
        EXPECT_TRUE(w.busy()) << c.what << ": the connect did not go to the job's thread";
        EXPECT_FALSE(w.CCONNECT->isEnabled()) << c.what;
        EXPECT_TRUE(w.Command1->isEnabled()) << c.what;
        // Longer than the 8 s allowed below, so a slow job is reported with its time.
        finish(w, 20000);
        const qint64 elapsed = took.elapsed();

        // Leaves room for a few late ticks of 20 ms, but not for a wait of 1 s on the window's
        // thread.
        EXPECT_LT(watch.worst, 100) << c.what << ": the window did not answer for " << watch.worst << " ms";
        // At least 0.9 s, so the limit was really waited for, with a little room for rounding.
        // Less than 8 s, so it was not the other limit of 15 or 30 s that ended the job.
        EXPECT_GE(elapsed, 900) << c.what;
        EXPECT_LT(elapsed, 8000) << c.what;
        EXPECT_FALSE(w.ExeFrame->isEnabled()) << c.what;
        EXPECT_TRUE(w.CCONNECT->isEnabled()) << c.what;
        EXPECT_EQ(Prompt::shownTexts(), QStringList{"Fail Connection !!"}) << c.what;
        const QStringList log = lines(w.List1);
        ASSERT_EQ(log.size(), 2) << c.what << ": " << qPrintable(log.join(u'|'));
        EXPECT_EQ(log[0], QStringLiteral("Fail Connection !!")) << c.what;
        EXPECT_TRUE(log[1].contains(c.reason)) << c.what << ": " << qPrintable(log[1]);
    }
}

TEST_F(TrrcopyTest, ClosingWhileConnectingStopsTheJobAndThenCloses)
{
    HostileListener server(HostileListener::Kind::NeverGreets);
    ASSERT_EQ(server.error(), QString());
    writeFtpSettings(
        {server.address(), QStringLiteral("releases"), QStringLiteral("tilo"), QStringLiteral("Pa55 word")});
    // Both limits are 30 s, so an end within 3 s can only come from the request to stop.
    setTimeLimits(30, 30);
    {
        TRRCOPY w;
        w.show();
        click(&w, "CCONNECT");
        ASSERT_TRUE(w.busy());
        // Gives the job time to connect and to be waiting for the greeting when the window is
        // closed.
        QTest::qWait(200);
        QElapsedTimer took;
        took.start();
        EXPECT_FALSE(w.close()); // not yet: the job is asked to stop first
        EXPECT_TRUE(w.isVisible());
        finish(w, 10000);
        EXPECT_LT(took.elapsed(), 3000);
        // The window remembers that it was asked to close and does so once the job has ended,
        // without a second call.
        EXPECT_FALSE(w.isVisible());
        // Unlike a download run, a connect is stopped without a question, and the stop is not
        // reported as a failed connection.
        EXPECT_TRUE(Prompt::shown().isEmpty()) << qPrintable(Prompt::shownTexts().join(u'|'));
    }
    // Destroyed by its owner in the middle of a connect: the job ends first.
    auto w = std::make_unique<TRRCOPY>();
    w->show();
    click(w.get(), "CCONNECT");
    ASSERT_TRUE(w->busy());
    QTest::qWait(100);
    QElapsedTimer took;
    took.start();
    // The destructor has to wait for the job's thread, so the time of this call shows how fast the
    // job gives up.
    w.reset();
    EXPECT_LT(took.elapsed(), 3000);
    QTest::qWait(50); // nothing the job sent arrives at the window that is gone
}

TEST_F(TrrcopyTest, ExtractionRunsOffTheWindowsThreadWithItsProgressShown)
{
    // Text-like data: it packs about four to one and takes a while to unpack.
    Entries entries;
    // Four letters need 2 of a byte's 8 bits, hence the four to one. The block is 1 MB, far beyond
    // the 32 KB that zip's usual method looks back, so repeating it does not make it pack better.
    QByteArray block(1 << 20, Qt::Uninitialized);
    QRandomGenerator gen(3);
    for (char& ch : block)
        ch = char('a' + gen.bounded(4));
    // Six files of 8 MB, 48 MB to write in all.
    for (int i = 0; i < 6; ++i)
        entries.append({QStringLiteral("Release 8.0/Data/part%1.dat").arg(i), block.repeated(8)});
    // Level 1 is the fastest, as packing is not what is tested here.
    makeZip(served(QStringLiteral("large.zip")), entries, 1);
    startServer();
    auto w = openConnected();
    select(*w, {QStringLiteral("large.zip")});

    LoopWatch watch(*w);
    bool extracting = false;
    QList<int> extractProgress;
    QObject::connect(w->List1->model(), &QAbstractItemModel::rowsInserted, [&] {
        // True only while the newest line is the "Unziping File" one, which separates the
        // extraction's moves of the bar from those of the download.
        extracting = lines(w->List1).constLast().startsWith(QStringLiteral("Unziping File"));
    });
    QObject::connect(w->ProgressBar1, &QProgressBar::valueChanged, [&](int value) {
        if (extracting)
            extractProgress << value;
    });
    download(*w);

    EXPECT_EQ(lines(w->List1).constLast(), QStringLiteral("1 File(s) downloaded"));
    EXPECT_EQ(readFile(release(QStringLiteral("Release 8.0/Data/part5.dat"))), entries.last().second);
    EXPECT_LT(watch.worst, 100) << "the window did not answer for " << watch.worst << " ms";
    // The bar moves by the bytes written, from the start to the end of the archive.
    QList<int> between;
    // Leaves out 0 and 1000, the two ends of the bar, which would be reached even if it jumped
    // from start to finish.
    for (int v : extractProgress)
        if (v > 0 && v < 1000)
            between << v;
    // Several values in between show that it moves during the extraction; the next check shows
    // that it does not go back.
    EXPECT_GE(between.size(), 5) << qPrintable(QString::number(extractProgress.size()));
    EXPECT_TRUE(std::is_sorted(between.begin(), between.end()));
    EXPECT_TRUE(extractProgress.contains(1000));
}

TEST_F(TrrcopyTest, ThePasswordOfAnEncryptedArchiveIsAskedInFrontOfTheWindowDuringARun)
{
    QTemporaryDir staging;
    writeFile(staging.filePath(QStringLiteral("Release 9/Report/locked.rpt")), "locked report");
    QProcess zip;
    zip.setWorkingDirectory(staging.path());
    // Calls the zip tool itself, since makeZip() has no way to pass a password (-P).
    zip.start(QStringLiteral("zip"), {QStringLiteral("-qr"), QStringLiteral("-P"), QStringLiteral("secret"),
                                      served(QStringLiteral("locked.zip")), QStringLiteral(".")});
    ASSERT_TRUE(zip.waitForFinished(60000) && zip.exitCode() == 0);
    startServer();
    auto w = openConnected();
    select(*w, {QStringLiteral("locked.zip")});
    // Texts typed into a box have a queue of their own, next to the Yes that download() queues for
    // the start question.
    Prompt::queueInput(QStringLiteral("secret"));
    download(*w);

    // One password box, raised after the start question and so during the run.
    EXPECT_EQ(Prompt::shownTexts(), (QStringList{"Start Download ", "Please Enter The Password!"}));
    EXPECT_EQ(readFile(release(QStringLiteral("Release 9/Report/locked.rpt"))), "locked report");
    EXPECT_EQ(lines(w->List1).constLast(), QStringLiteral("1 File(s) downloaded"));
}

TEST_F(TrrcopyTest, AReplaceQuestionFromTheJobsThreadIsAskedOnTheWindowsThread)
{
    // Lies outside the served folder: this test needs no server and calls the extraction directly,
    // with a thread of its own as the job.
    const QString zip = m_ftp.filePath(QStringLiteral("one.zip"));
    makeZip(zip, {{"Report/sales.rpt", "the new report\r\n"}});
    // The file has to exist already, or there would be nothing to ask about.
    writeFile(release(QStringLiteral("Report/sales.rpt")), "an older copy");
    TRRCOPY w;
    w.show();
    // Made on the window's thread and only then used by the job, whose questions it passes on.
    PromptAsker asker(&w);

    // Real boxes: the window's thread must show and answer them.
    Prompt::setTesting(false);
    QStringList asked;
    bool onWindowThread = true;
    QTimer answerer;
    // The box runs its own event loop, in which this timer still fires. It looks every 10 ms for
    // an open box and presses Yes.
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        asked << box->text();
        // The timer belongs to the window's thread and so runs there; the box must belong to the
        // same thread.
        onWindowThread &= box->thread() == QThread::currentThread();
        box->button(QMessageBox::Yes)->click();
    });
    answerer.start(10);
    std::atomic<bool> done{false};
    // A plain variable is enough: the job writes it, and it is read only after join().
    int32_t status = -1;
    std::thread job([&] {
        // Made inside the job, before Unzip(), and kept until the call has returned, so that
        // questions raised during the extraction find the asker.
        const ExtractAsker::Scope asking(&asker);
        CGUnzipFiles unzip;
        // Not overwriting, but asking, is the setting under which an existing file leads to a
        // question.
        unzip.setOverWriteFiles(false);
        unzip.setPromptOverwrite(true);
        status = unzip.Unzip(zip, release() + u'/');
        done = true;
    });
    // The loop has to turn before join(): the job waits for an answer that only this thread can
    // give, and joining at once would leave both waiting. The limit is about 10 s.
    for (int i = 0; i < 2000 && !done; ++i)
        QTest::qWait(5);
    job.join();
    // Back to test mode now that the real box has been answered.
    Prompt::setTesting(true);

    EXPECT_EQ(status, 0);
    // Exactly one question for the one existing file, naming it as the archive does.
    EXPECT_EQ(asked, QStringList{"Overwrite Report/sales.rpt?"});
    EXPECT_TRUE(onWindowThread);
    EXPECT_EQ(readFile(release(QStringLiteral("Report/sales.rpt"))), "the new report\r\n");
}

} // namespace
