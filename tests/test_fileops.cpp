#include "platform/fileops.h"

#include "platform/apperror.h"
#include "platform/workerpool.h"
#include "support/fifowatchdog.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The id of a process that has ended and been reaped.
QByteArray deadPid()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return QByteArray::number(child);
}

QStringList entries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                               QDir::Name);
}

} // namespace

TEST(FileOps, PatternsMatchWithoutRegardToCase)
{
    const struct
    {
        const char* name;
        const char* pattern;
        bool matches;
    } cases[] = {
        {"REPORT.RPT", "*.rpt", true},
        {"Readme", "*.*", true},
        {"a.sql", " *.SQL ", true},
        {"a.sql.bak", "*.sql", false},
        {"ab.ts", "a?.ts", true},
        {"a.ts", "a?.ts", false},
        {"Été.RPT", "été.rpt", true},
        // A '*' in a name (allowed here, not on Windows) is an ordinary character.
        {"*a.txt", "*.txt", true},
        {"x*y.dat", "x*", true},
        {"*", "?", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileOps::matches(QString::fromUtf8(c.name), QString::fromUtf8(c.pattern)), c.matches)
            << c.name << " / " << c.pattern;
}

// A name is found as on disk without regard to case, the exact one first, else the first of
// a sorted listing; a dangling link counts. The one-off search and the listing read once for
// thousands of names agree, among thousands of other names.
TEST(FileOps, NamesAreFoundAsOnDiskWithoutRegardToCase)
{
    QTemporaryDir dir;
    const QString d = dir.path();
    for (const char* name : {"Report.RPT", "a.dll", "A.DLL", "Été.ini"}) {
        QFile f(d + "/" + QString::fromUtf8(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(d + "/Gone.ini").constData()), 0);
    for (int i = 0; i < 3000; ++i) {
        QFile f(d + QStringLiteral("/SYS%1.DLL").arg(i, 5, 10, QChar(u'0')));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const struct
    {
        const char* asked;
        const char* found;
    } cases[] = {
        {"report.rpt", "Report.RPT"}, {"a.dll", "a.dll"},
        {"A.DLL", "A.DLL"},           {"a.DLL", "A.DLL"},
        {"ÉTÉ.INI", "Été.ini"},       {"gone.INI", "Gone.ini"},
        {"Gone.ini", "Gone.ini"},     {"sys02999.dll", "SYS02999.DLL"},
        {"missing.dll", ""},
    };
    FileOps::FolderEntries listed;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        const QString asked = QString::fromUtf8(c.asked);
        EXPECT_EQ(FileOps::findEntry(d, asked), QString::fromUtf8(c.found));
        EXPECT_EQ(listed.find(d, asked), QString::fromUtf8(c.found));
    }
}

// The longest name a folder allows still gets its temporary file: every
// replace names it ".pu-<pid>-<random>", whatever the target's name.
TEST(FileOps, LongestNamesAreReplacedThroughAShortTemporaryName)
{
    QTemporaryDir dir;
    const QString name = QString(251, u'n') + QStringLiteral(".rpt");
    ASSERT_EQ(QFile::encodeName(name).size(), 255);
    const QString source = dir.filePath("src/" + name);
    writeFile(source, "new report");
    const QString target = dir.filePath("out/" + name);
    writeFile(target, "old report");

    FileOps::copyAtomic(source, target);
    EXPECT_EQ(readFile(target), "new report");
    FileOps::writeAtomic(target, "written");
    EXPECT_EQ(readFile(target), "written");
    // Written in pieces: all of them, or, when the maker fails half-way, none and no leftover.
    FileOps::writeAtomicInPieces(target, [](const FileOps::PieceWriter& write) {
        write("in ");
        write("pieces");
    });
    EXPECT_EQ(readFile(target), "in pieces");
    EXPECT_THROW(FileOps::writeAtomicInPieces(target,
                                              [](const FileOps::PieceWriter& write) {
                                                  write("half");
                                                  throw AppError(AppError::BadInput, "stopped");
                                              }),
                 AppError);
    EXPECT_EQ(readFile(target), "in pieces");
    EXPECT_EQ(entries(dir.filePath("out")), QStringList{name});
    {
        FileOps::StreamedFile out(target);
        ASSERT_TRUE(out.write("streamed", 8)) << out.errorString().toStdString();
        const QStringList during = entries(dir.filePath("out"));
        ASSERT_EQ(during.size(), 2);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\.pu-%1-[0-9a-f]{16}$").arg(::getpid()))
                        .match(during[0])
                        .hasMatch())
            << during[0].toStdString();
        out.commit();
    }
    EXPECT_EQ(readFile(target), "streamed");
    EXPECT_EQ(entries(dir.filePath("out")), QStringList{name});
}

// What a killed writer left goes with the next save or download into its
// folder, in today's form and in the forms of earlier versions; a temporary
// file of a writer still at work stays.
TEST(FileOps, SavesClearWhatKilledWritersLeft)
{
    const QString dead = QString::fromLatin1(deadPid());
    const QString pid = QString::number(::getpid());
    const std::function<void(const QString&)> saves[] = {
        [](const QString& path) { FileOps::writeAtomic(path, "[GeneralSetting]\n"); },
        [](const QString& path) {
            FileOps::StreamedFile out(path);
            ASSERT_TRUE(out.write("archive", 7));
            out.commit();
        },
    };
    for (const auto& save : saves) {
        QTemporaryDir dir;
        const QStringList live = {".TLSQL.ini.tmp-" + pid + "-1", ".pu-" + pid + "-0123456789abcdef"};
        for (const QString& name :
             QStringList{".pu-" + dead + "-0123456789abcdef", ".TLSQL.ini.tmp-" + dead + "-3",
                         ".tmp-" + dead + "-4", ".puz" + dead + "-5"} +
                 live)
            writeFile(dir.filePath(name), "half");
        // Not temporary files: another program's names that look alike.
        const QStringList others = {".pu-notes", ".pu-" + dead, ".pu-" + dead + "-x.txt"};
        for (const QString& name : others)
            writeFile(dir.filePath(name), "keep");
        save(dir.filePath("TLSQL.ini"));
        QStringList expected = live + others + QStringList{QStringLiteral("TLSQL.ini")};
        expected.sort();
        EXPECT_EQ(entries(dir.path()), expected);
    }
    // Earlier versions' six random letters carried no process id; only a save of
    // that very file clears them, as one file had one writer then.
    QTemporaryDir dir;
    writeFile(dir.filePath(".TLSQL.ini.tmp-Ab3xYz"), "half");
    FileOps::writeAtomic(dir.filePath("TLSQL.ini"), "[GeneralSetting]\n");
    EXPECT_EQ(entries(dir.path()), QStringList{"TLSQL.ini"});
}

TEST(WorkerPool, ReportsComeBackInQueueOrder)
{
    WorkerPool<int> pool(4, 3);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> onCaller{0};
    for (int i = 0; i < 40; ++i) {
        pool.submit([i, caller, &onCaller](unsigned worker) -> std::optional<int> {
            EXPECT_LT(worker, 4u);
            onCaller += std::this_thread::get_id() == caller;
            // Early jobs take longest, so later ones finish first.
            std::this_thread::sleep_for(std::chrono::milliseconds(i < 4 ? 30 : 1));
            return i % 3 == 0 ? std::optional<int>(i) : std::nullopt;
        });
    }
    std::vector<int> reports;
    while (pool.outstanding() > 0) {
        for (int r : pool.takeNext())
            reports.push_back(r);
    }
    EXPECT_EQ(reports, (std::vector<int>{0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36, 39}));
    EXPECT_EQ(onCaller, 0);

    // With no threads each job runs on the calling thread, inside submit.
    WorkerPool<int> here(0);
    here.submit([caller](unsigned worker) -> std::optional<int> {
        return std::this_thread::get_id() == caller && worker == 0 ? 1 : 0;
    });
    EXPECT_EQ(here.takeReady(), std::vector<int>{1});
    EXPECT_EQ(here.outstanding(), 0u);
}

TEST(FileOps, OnlyRegularFilesAreListedOrCopiedAndNothingElseIsOpened)
{
    QTemporaryDir src, dst;
    writeFile(src.path() + "/A.TXT", "a");
    writeFile(src.path() + "/Z.TXT", "z");
    const QString fifo = src.path() + "/PIPE.TXT";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    ASSERT_TRUE(QFile::link("missing", src.path() + "/GONE.TXT"));
    ASSERT_TRUE(QFile::link("A.TXT", src.path() + "/LINK.TXT"));
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray sockPath = QFile::encodeName(src.path() + "/SOCK.TXT");
    ASSERT_LT(size_t(sockPath.size()), sizeof(addr.sun_path));
    std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

    const QStringList regular{"A.TXT", "LINK.TXT", "Z.TXT"};
    const QStringList others{"GONE.TXT", "PIPE.TXT", "SOCK.TXT"};
    QStringList listedOthers;
    EXPECT_EQ(FileOps::listFiles(src.path(), "*.txt", &listedOthers), regular);
    EXPECT_EQ(listedOthers, others);
    EXPECT_EQ(FileOps::listFiles(src.path(), "*.*"), regular);
    EXPECT_EQ(FileOps::listNonFolders(src.path(), "*.TXT"),
              (QStringList{"A.TXT", "GONE.TXT", "LINK.TXT", "PIPE.TXT", "SOCK.TXT", "Z.TXT"}));
    for (const QString& name : regular)
        EXPECT_TRUE(FileOps::isRegularFile(src.path() + u'/' + name)) << qPrintable(name);
    for (const QString& name : others + QStringList{"MISSING.TXT", ""})
        EXPECT_FALSE(FileOps::isRegularFile(src.path() + u'/' + name)) << qPrintable(name);

    // Each waited on the FIFO for ever: the listing held it and the copy opened it first.
    int copied = -1;
    QStringList skipped;
    EXPECT_TRUE(finishesWithin(std::chrono::seconds(10), {fifo}, [&] {
        copied = FileOps::copyMatching(src.path(), "*.*", dst.path(), {},
                                       [&](const QString& name) { skipped << name; });
    })) << "the copy waited on the FIFO";
    EXPECT_EQ(copied, 3);
    EXPECT_EQ(skipped, others);
    EXPECT_EQ(entries(dst.path()), regular);
    EXPECT_EQ(readFile(dst.path() + "/LINK.TXT"), "a");

    EXPECT_TRUE(finishesWithin(std::chrono::seconds(10), {fifo}, [&] {
        try {
            FileOps::copyAtomic(fifo, dst.path() + "/X.TXT");
            ADD_FAILURE() << "a FIFO was copied";
        } catch (const AppError& e) {
            EXPECT_TRUE(e.message().contains("not a regular file")) << qPrintable(e.message());
        }
    })) << "the copy waited on the FIFO";
    EXPECT_EQ(entries(dst.path()), regular);
    ::close(sock);
}

// A temporary file last written before the system started is a leftover whatever process
// now has the id its name carries (ids start again after a reboot); one written since by a
// live process is kept, unless the caller holds the update lock of a folder only it writes in.
TEST(FileOps, LeftoverTemporaryFilesGoByTheirAgeNotTheirProcessId)
{
    QTemporaryDir dir;
    const QString beforeBoot = dir.filePath(".pu-1-00000000000000aa");
    const QString live = dir.filePath(QStringLiteral(".pu-%1-00000000000000bb").arg(::getpid()));
    const QString notOurs = dir.filePath(".profile");
    for (const QString& f : {beforeBoot, live, notOurs})
        writeFile(f, "x");
    // A year ago: before any boot of a test machine.
    struct timespec times[2] = {{::time(nullptr) - 365 * 86400, 0}, {::time(nullptr) - 365 * 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(beforeBoot).constData(), times, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(notOurs).constData(), times, 0), 0);
    FileOps::removeLeftoverTemps(dir.path());
    EXPECT_EQ(entries(dir.path()), (QStringList{".profile", QFileInfo(live).fileName()}));
    FileOps::removeLeftoverTemps(dir.path(), FileOps::Writers::Any);
    EXPECT_EQ(entries(dir.path()), QStringList{".profile"});
}

// A swap cut between its renames or after them, as a kill leaves it: the old folder or the
// new one is whole afterwards, and no staging folder is left; a link in one is not followed.
TEST(FileOps, AReleaseSwapCutByAKillIsFinishedOrUndone)
{
    QTemporaryDir dir, outside;
    writeFile(outside.filePath("keep.txt"), "keep");
    for (const bool renamedFresh : {false, true}) {
        SCOPED_TRACE(renamedFresh ? "after both renames" : "between the renames");
        const QString folder = dir.filePath(renamedFresh ? "after" : "between");
        writeFile(folder + "/Rel/a.txt", "old");
        const QString staging = folder + "/" + FileOps::stagingPrefix() + "x1y2z3";
        writeFile(staging + "/Rel/a.txt", "new");
        ASSERT_TRUE(QFile::link(outside.path(), staging + "/Rel/link"));
        // The swap's steps, up to the kill.
        QDir().mkpath(staging + "/.replaced");
        ASSERT_TRUE(QDir().rename(folder + "/Rel", staging + "/.replaced/Rel"));
        if (renamedFresh)
            ASSERT_TRUE(QDir().rename(staging + "/Rel", folder + "/Rel"));
        EXPECT_EQ(FileOps::removeStagingLeftovers(folder), renamedFresh ? QStringList() : QStringList{"Rel"});
        EXPECT_EQ(readFile(folder + "/Rel/a.txt"), renamedFresh ? "new" : "old");
        EXPECT_EQ(entries(folder), QStringList{"Rel"});
        EXPECT_EQ(readFile(outside.filePath("keep.txt")), "keep");
    }
    // The swap itself: the old one replaced whatever the case of its name.
    const QString folder = dir.filePath("whole");
    writeFile(folder + "/REL/a.txt", "old");
    const QString staging = folder + "/" + FileOps::stagingPrefix() + "abcdef";
    writeFile(staging + "/Rel/a.txt", "new");
    FileOps::swapFolder(staging, staging + "/Rel", folder, "Rel");
    FileOps::removeTree(staging);
    EXPECT_EQ(entries(folder), QStringList{"Rel"});
    EXPECT_EQ(readFile(folder + "/Rel/a.txt"), "new");
}
