#include "multidb/scriptpass.h"

#include <gtest/gtest.h>

using namespace ScriptPass;

TEST(ScriptPass, KindIsTheLastThreeCharactersTrimmedAndUpperCased)
{
    const struct
    {
        const char* name;
        const char* kind;
    } cases[] = {
        {"a.sql", "SQL"}, {"b.SQL", "SQL"}, {"c.Sql", "SQL"}, {"d.ts", ".TS"}, {"e.TS", ".TS"},
        {"f.txt", "TXT"}, {"g.mysql", "SQL"}, {"ts", "TS"}, {"h.s ", ".S"}, {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scriptKind(QString::fromUtf8(c.name)), QString::fromUtf8(c.kind)) << c.name;
}

TEST(ScriptPass, CompletionMessageCountsWhatWentWrongOnASecondLine)
{
    EXPECT_EQ(completionMessage({}), QStringLiteral("Patching Completed."));
    EXPECT_EQ(completionMessage({1, 0}), QStringLiteral("Patching Completed.\n1 database could not be opened."));
    EXPECT_EQ(completionMessage({2, 3}),
              QStringLiteral("Patching Completed.\n2 databases could not be opened. 3 scripts failed."));
    EXPECT_EQ(completionMessage({0, 1}), QStringLiteral("Patching Completed.\n1 script failed."));
}
