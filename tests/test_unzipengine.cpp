#include "platform/unzipengine.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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
