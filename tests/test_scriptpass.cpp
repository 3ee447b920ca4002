#include "multidb/scriptpass.h"

#include <gtest/gtest.h>

using namespace ScriptPass;

TEST(ScriptPass, CompletionMessageCountsWhatWentWrongOnASecondLine)
{
    EXPECT_EQ(completionMessage({}), QStringLiteral("Patching Completed."));
    EXPECT_EQ(completionMessage({1, 0}),
              QStringLiteral("Patching Completed.\n1 database could not be opened."));
    EXPECT_EQ(completionMessage({2, 3}),
              QStringLiteral("Patching Completed.\n2 databases could not be opened. 3 scripts failed."));
    EXPECT_EQ(completionMessage({0, 1}), QStringLiteral("Patching Completed.\n1 script failed."));
}
