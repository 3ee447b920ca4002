#pragma once

#include "support/testenv.h"

#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <string>

// The base of every test that touches a process-wide value of the core: the
// application values, the shared connection, the settings store, the
// environment and the current folder. Each test starts from the program's
// defaults and leaves them so behind, whatever it changed, so the suite runs
// whole in one process in any order.
//
// The reset runs in the constructor and again in the destructor: a fixture
// member built on top (a TestAppFolder) then already sees the defaults, and
// the values go back only after such members are gone.
class CoreTest : public ::testing::Test
{
protected:
    CoreTest();
    ~CoreTest() override;
    void TearDown() override;

    // This test's own home folder; its settings store lies beneath it.
    QString homeFolder() const { return m_home.path(); }

private:
    static void resetCoreState();

    std::map<std::string, std::string> m_environment;
    QString m_currentFolder;
    QTemporaryDir m_home;
};

// Links the real query tool into folder (the application folder), where the
// script runner looks for it first.
::testing::AssertionResult linkQueryTool(const QString& folder);
