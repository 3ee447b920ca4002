// The extraction's questions without a window: with no asker set, the safe
// answers apply and nothing is shown.
#include "download/cgunzipfiles.h"
#include "download/codemodule.h"
#include "download/extractasker.h"
#include "shell/window/prompt.h"
#include "support/testenv.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Agrees to every replacement and gives the password the archives here are locked with. Both
// questions raise the same count, so asked tells how often this asker was consulted, not for what.
class CountingAsker : public ExtractAsker
{
public:
    Answer askReplace(const QString&) override
    {
        ++asked;
        return Answer::Yes;
    }
    QString askPassword() override
    {
        ++asked;
        return QStringLiteral("secret");
    }
    int asked = 0;
};

class ExtractAskerTest : public ::testing::Test
{
protected:
    // Only a.txt exists in the target beforehand, so it alone can raise the overwrite question.
    // The list of shown prompts is reached through a static call and is emptied so that entries
    // from an earlier test cannot count.
    void SetUp() override
    {
        Prompt::setTesting(true);
        Prompt::shown().clear();
        writeFile(src("a.txt"), "new a");
        writeFile(src("b.txt"), "new b");
        writeFile(out("a.txt"), "old a");
    }

    QString src(const QString& name) const { return m_dir.path() + QStringLiteral("/src/") + name; }
    QString out(const QString& name = {}) const { return m_dir.path() + QStringLiteral("/out/") + name; }
    QString archive() const { return m_dir.path() + QStringLiteral("/a.zip"); }

    // Runs inside src so that the entries are stored as bare file names. A failed assertion here
    // leaves only this helper, not the test that called it.
    void zip(const QStringList& options)
    {
        QProcess p;
        p.setWorkingDirectory(m_dir.path() + QStringLiteral("/src"));
        p.start(QStringLiteral("zip"),
                QStringList{QStringLiteral("-q")} + options +
                    QStringList{archive(), QStringLiteral("a.txt"), QStringLiteral("b.txt")});
        ASSERT_TRUE(p.waitForFinished(60000));
        ASSERT_EQ(p.exitCode(), 0);
    }

    QTemporaryDir m_dir;
};

TEST_F(ExtractAskerTest, WithoutAnAskerTheExistingFileStaysAndNoPasswordIsGiven)
{
    ASSERT_EQ(ExtractAsker::current(), nullptr);
    zip({});
    CGUnzipFiles ask;
    ask.setPromptOverwrite(true);
    EXPECT_EQ(ask.Unzip(archive(), out()), 0);
    EXPECT_EQ(readFile(out("a.txt")), "old a");
    EXPECT_EQ(readFile(out("b.txt")), "new b");

    // The archive is still there from the first call, so zip replaces both entries with encrypted
    // ones.
    zip({QStringLiteral("-P"), QStringLiteral("secret")});
    // The first extraction wrote b.txt; unless it goes, its absence could not show that the locked
    // archive gave nothing.
    QFile::remove(out("b.txt"));
    CGUnzipFiles locked;
    EXPECT_NE(locked.Unzip(archive(), out()), 0);
    EXPECT_TRUE(CodeModule::passwordRefused());
    EXPECT_FALSE(QFile::exists(out("b.txt")));
    EXPECT_TRUE(Prompt::shown().isEmpty());
}

TEST_F(ExtractAskerTest, AScopeSetsTheAskerAndPutsThePreviousOneBack)
{
    zip({QStringLiteral("-P"), QStringLiteral("secret")});
    // Declared ahead of the scopes, so both askers outlive the scopes that are given their
    // addresses.
    CountingAsker outer, inner;
    {
        const ExtractAsker::Scope a(&outer);
        {
            const ExtractAsker::Scope b(&inner);
            CGUnzipFiles z;
            z.setPromptOverwrite(true);
            EXPECT_EQ(z.Unzip(archive(), out()), 0);
            EXPECT_EQ(readFile(out("a.txt")), "new a");
        }
        // Ending the inner scope must bring back outer, not null; null returns only when the outer
        // scope ends too.
        EXPECT_EQ(ExtractAsker::current(), &outer);
    }
    EXPECT_EQ(ExtractAsker::current(), nullptr);
    EXPECT_EQ(outer.asked, 0);
    EXPECT_GE(inner.asked, 2); // the password, then the existing a.txt
    EXPECT_TRUE(Prompt::shown().isEmpty());
}

} // namespace
