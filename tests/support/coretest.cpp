#include "support/coretest.h"

#include "core/common/appvalues.h"
#include "core/db/scriptrunner.h"
#include "core/db/sharedconnection.h"

#include <QDir>
#include <QFile>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace {

std::map<std::string, std::string> environmentNow()
{
    std::map<std::string, std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const size_t eq = entry.find('=');
        if (eq != std::string::npos)
            out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

// Puts the environment back as it was: variables a test set go, changed ones return.
void restoreEnvironment(const std::map<std::string, std::string>& before)
{
    const std::map<std::string, std::string> now = environmentNow();
    std::vector<std::string> added;
    for (const auto& [name, value] : now)
        if (!before.count(name))
            added.push_back(name);
    for (const std::string& name : added)
        ::unsetenv(name.c_str());
    for (const auto& [name, value] : before) {
        const auto it = now.find(name);
        if (it == now.end() || it->second != value)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
}

} // namespace

CoreTest::CoreTest()
    : m_environment(environmentNow()), m_currentFolder(QDir::currentPath()),
      m_home(QDir::tempPath() + QStringLiteral("/pu-home-XXXXXX"))
{
    resetCoreState();
    // A home and a settings store of this test's own: nothing stored by one test reaches the next.
    qputenv("HOME", m_home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (m_home.path() + QStringLiteral("/.config")).toLocal8Bit());
}

void CoreTest::TearDown()
{
    // Before the test's servers go: the connection closes while its peer still answers.
    releaseSharedConnection();
    EXPECT_FALSE(ScriptRunner::isRunning()) << "a script run outlived its test";
}

CoreTest::~CoreTest()
{
    resetCoreState();
    if (QDir::currentPath() != m_currentFolder)
        QDir::setCurrent(m_currentFolder);
    restoreEnvironment(m_environment);
}

void CoreTest::resetCoreState()
{
    app() = AppValues();
    releaseSharedConnection();
}

::testing::AssertionResult linkQueryTool(const QString& folder)
{
    const QString tool = QStringLiteral(PU_BIN_DIR "/OSQL");
    if (QFile::link(tool, folder + QStringLiteral("/OSQL")))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "cannot link " << tool.toStdString() << " into " << folder.toStdString();
}
