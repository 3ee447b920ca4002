#include "multidb/scriptpass.h"

#include "platform/apperror.h"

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

namespace {

// Records what the pass asks for; database "gone" cannot be opened, "x.sql" fails with status 1.
struct Recorder : Steps
{
    QStringList calls;
    QStringList scripts{QStringLiteral("x.sql"), QStringLiteral("y.ts"), QStringLiteral("z.txt")};
    bool throwOnSql = false;

    bool openData(const QString& db) override
    {
        calls << QStringLiteral("open ") + db;
        return db != QLatin1String("gone");
    }
    void closeData() override { calls << QStringLiteral("close"); }
    QStringList selectedScripts() override { return scripts; }
    QString scriptFolder() override { return QStringLiteral("/s"); }
    int runSql(const QString& db, const QString& path) override
    {
        calls << QStringLiteral("sql ") + db + u' ' + path;
        if (throwOnSql)
            throw AppError(AppError::ProcessStart, QStringLiteral("cannot start"));
        return 1;
    }
    bool importFile(const QString& path) override
    {
        calls << QStringLiteral("ts ") + path;
        return false;
    }
    void log(const QString& line) override { calls << QStringLiteral("log ") + line; }
};

} // namespace

TEST(ScriptPass, UnopenedDatabaseIsLoggedAndThePassGoesOn)
{
    Recorder r;
    r.scripts = {QStringLiteral("x.sql")};
    const Tally t = run({QStringLiteral("gone"), QStringLiteral("b")}, r);
    EXPECT_EQ(r.calls, (QStringList{"open gone", "log Fail to Open Database : gone", "open b", "log Open Database : b",
                                    "log Updating Script File..[x.sql]", "sql b /s/x.sql",
                                    "log Script failed [x.sql] (exit code 1)", "close"}));
    EXPECT_EQ(t.unopenedDatabases, 1);
    EXPECT_EQ(t.failedScripts, 1);
}

TEST(ScriptPass, FailedImportCountsAndOtherKindsAreOnlyLogged)
{
    Recorder r;
    r.scripts = {QStringLiteral("y.ts"), QStringLiteral("z.txt")};
    const Tally t = run({QStringLiteral("a")}, r);
    EXPECT_EQ(r.calls, (QStringList{"open a", "log Open Database : a", "log Updating Script File..[y.ts]", "ts /s/y.ts",
                                    "log Updating Script File..[z.txt]", "close"}));
    EXPECT_EQ(t.failedScripts, 1);
}

TEST(ScriptPass, RunnerFailureClosesTheDatabaseAndEndsThePass)
{
    Recorder r;
    r.throwOnSql = true;
    EXPECT_THROW(run({QStringLiteral("a"), QStringLiteral("b")}, r), AppError);
    EXPECT_EQ(r.calls.last(), QStringLiteral("close"));
    EXPECT_FALSE(r.calls.contains(QStringLiteral("open b")));
}
