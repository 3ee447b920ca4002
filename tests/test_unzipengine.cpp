#include "download/cgunzipfiles.h"
#include "platform/unzipengine.h"
#include "support/filesizelimit.h"
#include "support/testenv.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

uint32_t crc32Of(const QByteArray& data)
{
    uint32_t c = 0xffffffffu;
    for (unsigned char b : data) {
        c ^= b;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

// Raw deflate data, as a zip entry stores it.
QByteArray deflated(const QByteArray& data)
{
    const QByteArray z = qCompress(data, 9); // 4-byte size, zlib header, data, Adler-32
    return z.mid(6, z.size() - 10);
}

// One entry of a hand-made archive: the bytes as stored and what the
// directory says about them, true or not.
struct RawEntry
{
    QByteArray name;
    QByteArray stored;
    uint16_t method = 0; // 0 stored, 8 deflated
    uint64_t size = 0;   // declared size
    uint32_t crc = 0;
    uint32_t unixMode = 0; // 0: made on DOS
    int sharedWith = -1;   // >= 0: no local entry of its own, the directory points at that entry's

    static RawEntry file(const QByteArray& name, const QByteArray& data, bool deflate = false)
    {
        return {name, deflate ? deflated(data) : data, uint16_t(deflate ? 8 : 0), uint64_t(data.size()),
                crc32Of(data)};
    }
};

void put16(QByteArray& out, uint32_t v)
{
    out.append(char(v & 0xff)).append(char((v >> 8) & 0xff));
}

void put32(QByteArray& out, uint32_t v)
{
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// The archive bytes, written the way the directory claims, whether libzip
// would write such an archive or not. Sizes above 4 GiB are not needed here.
QByteArray rawZip(const std::vector<RawEntry>& entries)
{
    QByteArray out, central;
    std::vector<uint32_t> offsets;
    for (const RawEntry& e : entries) {
        if (e.sharedWith >= 0) {
            offsets.push_back(offsets.at(size_t(e.sharedWith)));
            continue;
        }
        offsets.push_back(uint32_t(out.size()));
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, 0);
        put16(out, e.method);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, e.crc);
        put32(out, uint32_t(e.stored.size()));
        put32(out, uint32_t(e.size));
        put16(out, uint32_t(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += e.stored;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const RawEntry& e = entries[i];
        const RawEntry& data = e.sharedWith >= 0 ? entries[size_t(e.sharedWith)] : e;
        put32(central, 0x02014b50);
        put16(central, e.unixMode ? 0x0314 : 0x0014);
        put16(central, 20);
        put16(central, 0);
        put16(central, data.method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, data.crc);
        put32(central, uint32_t(data.stored.size()));
        put32(central, uint32_t(data.size));
        put16(central, uint32_t(e.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, e.unixMode << 16);
        put32(central, offsets[i]);
        central += e.name;
    }
    const uint32_t centralOffset = uint32_t(out.size());
    out += central;
    if (entries.size() >= 0xffff) { // the entry count needs the zip64 end record
        const uint32_t end64 = uint32_t(out.size());
        put32(out, 0x06064b50);
        put32(out, 44), put32(out, 0);
        put16(out, 45), put16(out, 45), put32(out, 0), put32(out, 0);
        put32(out, uint32_t(entries.size())), put32(out, 0);
        put32(out, uint32_t(entries.size())), put32(out, 0);
        put32(out, uint32_t(central.size())), put32(out, 0);
        put32(out, centralOffset), put32(out, 0);
        put32(out, 0x07064b50);
        put32(out, 0), put32(out, end64), put32(out, 0), put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, uint32_t(std::min<size_t>(entries.size(), 0xffff)));
    put16(out, uint32_t(std::min<size_t>(entries.size(), 0xffff)));
    put32(out, uint32_t(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
}

std::string g_printed;
std::vector<std::string> g_listed;
int g_services = 0;
int g_stopAt = -1;

int print(char* buffer, unsigned long size)
{
    g_printed.append(buffer, size);
    return 0;
}

void message(uint64_t size, uint64_t, unsigned, unsigned, unsigned, unsigned year, unsigned, unsigned,
             char flag, const char* name, const char* method, unsigned long, char encrypted)
{
    g_listed.push_back(std::string(name) + " " + std::to_string(size) + " " + std::to_string(year) + " " +
                       method + " [" + flag + encrypted + "]");
}

int service(const char*, unsigned long)
{
    return ++g_services == g_stopAt ? 1 : 0;
}

class UnzipEngineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_printed.clear();
        g_listed.clear();
        g_services = 0;
        g_stopAt = -1;
        QProcess p;
        p.setWorkingDirectory(m_dir.path());
        p.start("python3",
                {"-c", "import zipfile\n"
                       "z = zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_DEFLATED)\n"
                       "z.comment = b'Release 7.1'\n"
                       "z.writestr(zipfile.ZipInfo('Report/', (2021, 3, 4, 5, 6, 8)), '')\n"
                       "z.writestr(zipfile.ZipInfo('Report/day.rpt', (2021, 3, 4, 5, 6, 8)), 'day')\n"
                       "z.writestr(zipfile.ZipInfo('Report/week.rpt', (2021, 3, 4, 5, 6, 8)), 'week')\n"
                       "z.writestr(zipfile.ZipInfo('ScriptUpdate/a.sql', (2021, 3, 4, 5, 6, 8)), 'go')\n"});
        ASSERT_TRUE(p.waitForFinished(30000));
        ASSERT_EQ(p.exitCode(), 0);
        m_zip = QFile::encodeName(m_dir.path() + "/a.zip");
        m_out = QFile::encodeName(m_dir.path() + "/out");
        m_opt = {};
        m_opt.MessageLevel = 2;
        m_opt.HonorDirectories = 1;
        m_opt.OverWriteFiles = 1;
        m_opt.CaseSensitive = 1;
        m_opt.ZipFileName = m_zip.constData();
        m_opt.ExtractDir = m_out.constData();
        m_fn = {};
        m_fn.print = &print;
        m_fn.message = &message;
        m_fn.service = &service;
    }

    int32_t run(std::vector<const char*> include = {}, std::vector<const char*> exclude = {})
    {
        std::vector<char*> in, ex;
        for (const char* s : include)
            in.push_back(const_cast<char*>(s));
        for (const char* s : exclude)
            ex.push_back(const_cast<char*>(s));
        return Wiz_SingleEntryUnzip(int(in.size()), in.data(), int(ex.size()), ex.data(), &m_opt, &m_fn);
    }
    QStringList written() const
    {
        QStringList out;
        for (const QString& d : QDir(QString::fromUtf8(m_out)).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            for (const QString& f : QDir(QString::fromUtf8(m_out) + u'/' + d).entryList(QDir::Files))
                out << d + u'/' + f;
        return out;
    }

    // Makes bytes the archive of the next run.
    void useArchive(const QByteArray& bytes)
    {
        m_zip = QFile::encodeName(m_dir.path() + "/raw.zip");
        QFile f(QString::fromUtf8(m_zip));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
        f.close();
        m_opt.ZipFileName = m_zip.constData();
    }
    // Every name below the extraction folder, hidden ones included.
    QStringList outNames() const
    {
        QStringList names;
        QDirIterator it(QString::fromUtf8(m_out),
                        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            names << QDir(QString::fromUtf8(m_out)).relativeFilePath(it.next());
        names.sort();
        return names;
    }

    QTemporaryDir m_dir;
    QByteArray m_zip, m_out;
    UnzipEngine::Options m_opt;
    UnzipEngine::UserFunctions m_fn;
};

} // namespace

TEST_F(UnzipEngineTest, SelectionListingPrintingAndStopping)
{
    // Include / exclude wildcards, with and without regard to case.
    m_opt.CaseSensitive = 0;
    EXPECT_EQ(run({"report/*"}, {"*WEEK*"}), 0);
    EXPECT_EQ(written(), QStringList{"Report/day.rpt"});
    QDir(QString::fromUtf8(m_out)).removeRecursively();
    m_opt.CaseSensitive = 1;
    EXPECT_EQ(run({"report/*", "ScriptUpdate/*"}), UnzipEngine::NoMatch);
    EXPECT_EQ(written(), QStringList{"ScriptUpdate/a.sql"});
    EXPECT_NE(g_printed.find("filename not matched:  report/*"), std::string::npos);
    QDir(QString::fromUtf8(m_out)).removeRecursively();

    // Listing: one report per entry, nothing written; the info fields filled in.
    m_opt.ExtractList = 1;
    EXPECT_EQ(run(), 0);
    EXPECT_FALSE(QDir(QString::fromUtf8(m_out)).exists());
    EXPECT_EQ(g_listed, (std::vector<std::string>{
                            "Report/ 0 2021 Stored [/ ]", "Report/day.rpt 3 2021 Stored [  ]",
                            "Report/week.rpt 4 2021 Stored [  ]", "ScriptUpdate/a.sql 2 2021 Stored [  ]"}));
    EXPECT_EQ(m_fn.NumMembers, 4u);
    EXPECT_EQ(m_fn.TotalSize, 9u);
    EXPECT_EQ(m_fn.cchComment, 11u);
    m_opt.ExtractList = 0;

    // Contents and comment to the print callback instead of the disk.
    g_printed.clear();
    m_opt.WriteToStdOut = 1;
    m_opt.DisplayComment = 1;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(g_printed, "Release 7.1\ndayweekgo");
    EXPECT_FALSE(QDir(QString::fromUtf8(m_out)).exists());
    m_opt.WriteToStdOut = 0;
    m_opt.DisplayComment = 0;

    // The service callback stops the extraction before its third entry.
    g_services = 0;
    g_stopAt = 3;
    EXPECT_EQ(run(), UnzipEngine::UserAbort);
    EXPECT_EQ(written(), QStringList{"Report/day.rpt"});

    // No option record at all.
    EXPECT_EQ(Wiz_SingleEntryUnzip(0, nullptr, 0, nullptr, nullptr, nullptr), UnzipEngine::InvalidOptions);
}

// Without regard to case every letter folds, not only ASCII ones, and '?' is one character.
TEST_F(UnzipEngineTest, SelectionWithoutRegardToCaseFoldsEveryLetter)
{
    QProcess p;
    p.setWorkingDirectory(m_dir.path());
    p.start("python3", {"-c", "import zipfile\n"
                              "z = zipfile.ZipFile('b.zip', 'w')\n"
                              "z.writestr('ÉTÉ/Menu.rpt', 'menu')\n"
                              "z.writestr('Hiver/Menu.rpt', 'winter')\n"});
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0);
    const QByteArray zip = QFile::encodeName(m_dir.path() + "/b.zip");
    m_opt.ZipFileName = zip.constData();
    m_opt.CaseSensitive = 0;
    for (const char* pattern : {"été/*", "?t?/menu.RPT"}) {
        QDir(QString::fromUtf8(m_out)).removeRecursively();
        EXPECT_EQ(run({pattern}), 0) << pattern << ": " << g_printed;
        EXPECT_EQ(written(), QStringList{QStringLiteral("ÉTÉ/Menu.rpt")}) << pattern;
    }
}

// An entry with more data than its directory declares is stopped one byte past
// the declared size: its temporary file never grows beyond it (the file-size
// limit would stop a writer that went on) and the old file stays.
TEST_F(UnzipEngineTest, EntryLongerThanDeclaredStopsAtTheDeclaredSize)
{
    const QByteArray data(4 << 20, 'x');
    for (bool deflate : {false, true}) {
        SCOPED_TRACE(deflate ? "deflated" : "stored");
        RawEntry e = RawEntry::file("f.bin", data, deflate);
        e.size = 100;
        useArchive(rawZip({e, RawEntry::file("g.txt", "fine")}));
        QDir(QString::fromUtf8(m_out)).removeRecursively();
        QDir().mkpath(QString::fromUtf8(m_out));
        writeFile(QString::fromUtf8(m_out) + "/f.bin", "old");
        g_printed.clear();

        const int32_t status = [&] {
            const FileSizeLimit limit(1 << 20);
            return run();
        }();

        EXPECT_EQ(status, UnzipEngine::BadArchive) << g_printed;
        EXPECT_NE(g_printed.find("f.bin: more data than the archive's directory declares"), std::string::npos)
            << g_printed;
        EXPECT_EQ(outNames(), (QStringList{"f.bin", "g.txt"})) << "no temporary file left";
        EXPECT_EQ(readFile(QString::fromUtf8(m_out) + "/f.bin"), "old");
        EXPECT_EQ(readFile(QString::fromUtf8(m_out) + "/g.txt"), "fine");
    }
}

// Files go to the writers many at a time: a damaged entry in the middle of
// such a batch keeps its old file whole, is reported by its own name in entry
// order, and the files around it are written all the same.
TEST_F(UnzipEngineTest, DamagedEntriesInTheMiddleOfABatch)
{
    std::vector<RawEntry> entries;
    for (int i = 0; i < 40; ++i)
        entries.push_back(RawEntry::file("d/f" + QByteArray::number(i).rightJustified(2, '0') + ".txt",
                                         "new " + QByteArray::number(i).repeated(50), i % 2 == 1));
    entries[9].crc ^= 1;                                                         // deflated, wrong CRC
    entries[14].stored = entries[14].stored.left(entries[14].stored.size() / 2); // stored, cut short
    entries[21].stored.chop(3);                                                  // deflated, stream cut short
    useArchive(rawZip(entries));
    const QString dir = QString::fromUtf8(m_out) + "/d";
    QDir().mkpath(dir);
    for (const char* name : {"f09.txt", "f14.txt", "f21.txt", "f30.txt"})
        writeFile(dir + "/" + name, "old and whole");

    EXPECT_EQ(run(), UnzipEngine::BadArchive) << g_printed;

    const size_t crc = g_printed.find("error:  d/f09.txt: bad CRC");
    const size_t cut = g_printed.find("error:  d/f14.txt: size does not match the archive's directory");
    const size_t stream = g_printed.find("error:  d/f21.txt: ");
    EXPECT_NE(crc, std::string::npos) << g_printed;
    EXPECT_NE(cut, std::string::npos) << g_printed;
    EXPECT_NE(stream, std::string::npos) << g_printed;
    EXPECT_TRUE(crc < cut && cut < stream) << g_printed;
    EXPECT_EQ(std::count(g_printed.begin(), g_printed.end(), '\n'), 3) << g_printed;
    for (int i = 0; i < 40; ++i) {
        const QString name = "f" + QString::number(i).rightJustified(2, u'0') + ".txt";
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(readFile(dir + "/" + name), i == 9 || i == 14 || i == 21
                                                  ? QByteArray("old and whole")
                                                  : "new " + QByteArray::number(i).repeated(50));
    }
    EXPECT_EQ(outNames().size(), 41) << "no temporary file left: " << outNames().join(' ').toStdString();
}

namespace {

uint64_t g_free = UINT64_MAX;

uint64_t reportedFreeSpace(const char*)
{
    return g_free;
}

} // namespace

// Archives whose declared contents would fill the disk are refused before
// anything is written: entries sharing their data, entries claiming far more
// than their data, and archives larger than the room left.
TEST_F(UnzipEngineTest, ArchivesThatWouldFillTheDiskWriteNothing)
{
    const QByteArray zeros(4 << 20, '\0');
    std::vector<RawEntry> shared{RawEntry::file("f0.bin", QByteArray(64 << 10, 'x'))};
    for (int i = 1; i < 100; ++i) {
        RawEntry e = shared[0];
        e.name = "f" + QByteArray::number(i) + ".bin";
        e.sharedWith = 0;
        shared.push_back(e);
    }
    std::vector<RawEntry> lying{RawEntry::file("a.txt", "a"), RawEntry::file("zeros.bin", zeros, true)};
    lying[1].size = uint64_t(1) << 30;
    std::vector<RawEntry> large;
    for (int i = 0; i < 3; ++i)
        large.push_back(
            RawEntry::file("f" + QByteArray::number(i) + ".bin", QByteArray(600 << 10, 'y'), true));

    struct Case
    {
        const char* name;
        std::vector<RawEntry> entries;
        int32_t maxExpansion;
        uint64_t free;
        int32_t status;
        const char* printed;
    };
    const Case cases[] = {
        {"one stream shared by a hundred entries", shared, 0, UINT64_MAX, UnzipEngine::BadArchive,
         "entries overlap in the archive"},
        {"1 GiB declared from 4 KiB", lying, 0, UINT64_MAX, UnzipEngine::BadArchive,
         "zeros.bin: declares 1073741824 bytes from"},
        {"more than the free space", large, 0, 1 << 20, UnzipEngine::DiskFull,
         "not enough room: needs 1843200 bytes, free 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useArchive(rawZip(c.entries));
        QDir(QString::fromUtf8(m_out)).removeRecursively();
        g_printed.clear();
        g_free = c.free;
        UnzipEngine::setFreeSpaceProbe(&reportedFreeSpace);
        m_opt.MaxExpansion = c.maxExpansion;
        EXPECT_EQ(run(), c.status) << g_printed;
        UnzipEngine::setFreeSpaceProbe(nullptr);
        EXPECT_NE(g_printed.find(c.printed), std::string::npos) << g_printed;
        EXPECT_EQ(outNames(), QStringList()) << "nothing written";
    }

    // Sound archives of the same kinds go through: zeros deflated as far as
    // deflate goes (about 1030 to 1, above the default bound), and an archive
    // that just fits.
    m_opt.MaxExpansion = 0;
    for (const auto& entries : {std::vector<RawEntry>{RawEntry::file("zeros.bin", zeros, true)}, large}) {
        useArchive(rawZip(entries));
        QDir(QString::fromUtf8(m_out)).removeRecursively();
        g_free = entries.size() == 1 ? uint64_t(zeros.size()) : 1843200;
        UnzipEngine::setFreeSpaceProbe(&reportedFreeSpace);
        EXPECT_EQ(run(), UnzipEngine::Ok) << g_printed;
        UnzipEngine::setFreeSpaceProbe(nullptr);
        EXPECT_EQ(outNames().size(), int(entries.size()));
    }
}

// A refused entry costs the same however many were refused before it, and the
// printed text handed out keeps its last megabyte.
TEST_F(UnzipEngineTest, ManyRefusedEntriesTakeLinearTime)
{
    constexpr int kEntries = 200000;
    std::vector<RawEntry> entries;
    entries.reserve(kEntries + 1);
    for (int i = 0; i < kEntries; ++i)
        entries.push_back(RawEntry::file("../e" + QByteArray::number(i).rightJustified(6, '0'), {}));
    entries.push_back(RawEntry::file("last.txt", "last"));
    useArchive(rawZip(entries));

    QElapsedTimer clock;
    clock.start();
    CGUnzipFiles z;
    EXPECT_EQ(z.Unzip(QString::fromUtf8(m_zip), QString::fromUtf8(m_out)), UnzipEngine::Warning);
    const qint64 took = clock.elapsed();
    // About a second; the quadratic text took a quarter of an hour.
    EXPECT_LT(took, 30000);
    const QString printed = z.GetLastMessage();
    EXPECT_LE(printed.size(), 1 << 20);
    EXPECT_GT(printed.size(), (1 << 20) - 100);
    EXPECT_TRUE(printed.endsWith(
        QStringLiteral("skipped \"../e199999\": path leads outside the extraction folder\n")))
        << printed.right(200).toStdString();
    EXPECT_EQ(outNames(), QStringList{"last.txt"});
    std::cerr << kEntries << " refused entries in " << took << " ms\n";
}

namespace {

// Swaps out/sub for a link to an outside folder before the entry numbered g_swapAt.
std::string g_swapRoot;
int g_swapAt = -1;

int swapService(const char*, unsigned long)
{
    if (++g_services == g_swapAt) {
        const std::string sub = g_swapRoot + "/out/sub";
        EXPECT_EQ(::rename(sub.c_str(), (sub + ".moved").c_str()), 0);
        EXPECT_EQ(::symlink((g_swapRoot + "/outside").c_str(), sub.c_str()), 0);
    }
    return 0;
}

} // namespace

// A folder swapped for a link while the extraction runs sends nothing through
// the link: the files go on into the folder that was opened, or are refused.
TEST_F(UnzipEngineTest, FolderSwappedForALinkDuringExtractionSendsNothingOutside)
{
    std::vector<RawEntry> entries;
    for (int i = 0; i < 3000; ++i)
        entries.push_back(
            RawEntry::file("sub/f" + QByteArray::number(i) + ".txt", "file " + QByteArray::number(i)));
    for (int i = 0; i < 100; ++i)
        entries.push_back(RawEntry::file("sub/deep" + QByteArray::number(i) + "/g.txt", "deep"));
    useArchive(rawZip(entries));
    g_swapRoot = m_dir.path().toStdString();
    QDir().mkpath(m_dir.path() + "/outside");
    m_fn.service = &swapService;
    for (int at : {2, 1500, 3050}) {
        SCOPED_TRACE(at);
        QDir(QString::fromUtf8(m_out)).removeRecursively();
        g_services = 0;
        g_swapAt = at;
        g_printed.clear();
        const int32_t status = run();
        EXPECT_TRUE(status == UnzipEngine::Ok || status == UnzipEngine::Warning) << status << g_printed;
        EXPECT_TRUE(QDir(m_dir.path() + "/outside").isEmpty()) << "written through the link";
        EXPECT_TRUE(QFileInfo(QString::fromUtf8(m_out) + "/sub").isSymLink());
        const QStringList moved = QDir(QString::fromUtf8(m_out) + "/sub.moved").entryList(QDir::Files);
        EXPECT_GE(moved.size(), 1);
        EXPECT_EQ(
            std::count_if(moved.begin(), moved.end(), [](const QString& n) { return n.startsWith(u'.'); }),
            0);
    }
    m_fn.service = &service;
}

namespace {

qint64 statusKb(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    f.open(QIODevice::ReadOnly);
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field)) + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

// The extraction's own state per entry stays small: libzip holds the central
// directory, once per thread that reads the archive. A few minutes: PU_SCALE=1 runs it.
TEST_F(UnzipEngineTest, TwoHundredThousandEntriesInLittleMemory)
{
    if (qEnvironmentVariable("PU_SCALE") != QStringLiteral("1"))
        GTEST_SKIP() << "set PU_SCALE=1 to run it";
    constexpr int kEntries = 200000;
    std::vector<RawEntry> entries;
    entries.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i)
        entries.push_back(RawEntry::file("Release/d" + QByteArray::number(i % 200) + "/file" +
                                             QByteArray::number(i).rightJustified(6, '0') + ".dat",
                                         "x"));
    useArchive(rawZip(entries));
    entries.clear();
    entries.shrink_to_fit();
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
    clear.close();
    const qint64 before = statusKb("VmRSS:");
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(run(), UnzipEngine::Ok) << g_printed.substr(0, 1000);
    const qint64 growthMb = (statusKb("VmHWM:") - before) / 1024;
    std::cerr << kEntries << " entries in " << clock.elapsed() << " ms, peak memory growth " << growthMb
              << " MB\n";
#ifndef __SANITIZE_ADDRESS__ // the sanitizer's quarantine keeps freed memory resident
    EXPECT_LT(growthMb, 150);
#endif
}
