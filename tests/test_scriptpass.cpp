/*
 * Checks what a run of scripts over several databases reports: the closing message, CSV quoting,
 * the result grid and the release name. The grid test takes one grid through its life: history and
 * choices are set by hand, a first pass is recorded over them, the failed cells are read back, and
 * a second pass over just those cells is recorded on top. Its steps build on one another, so their
 * order matters.
 */
#include "multidb/scriptpass.h"

#include "platform/apperror.h"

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

TEST(ScriptPass, CsvFieldsAreQuotedAsTheStandardSaysAndFormulasAreDefused)
{
    // Two rules meet here. A leading =, +, -, @, tab or carriage return gets an apostrophe, and a
    // comma, semicolon, quote, tab or line break anywhere puts the field in quotes. The apostrophe
    // goes inside the quotes, so a leading tab gives "'<tab>=1+2". A blank before the = leaves the
    // field alone.
    const struct
    {
        const char* text;
        const char* field;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"=1+2", "'=1+2"},
        {"+1", "'+1"},
        {"-1", "'-1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
        {"a=b", "a=b"},
        {" =1", " =1"},
        {"\t=1+2", "\"'\t=1+2\""},
        {"\r=1+2", "\"'\r=1+2\""},
        {"a;=1+2", "\"a;=1+2\""},
        {"a;b", "\"a;b\""},
        {"a\t-1", "\"a\t-1\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(csvField(QString::fromUtf8(c.text)), QString::fromUtf8(c.field)) << c.text;
}

TEST(ScriptPass, APassFillsTheGridAndOnlyFailedCellsAreTakenAgain)
{
    Grid grid({"north", "gone", "south"}, {"1.sql", "2.ts", "3.sql"});
    EXPECT_EQ(cellText(grid, 0, 0), "new");
    grid.at(0, 2).history.state = PatchHistory::State::Changed;
    grid.at(2, 0).history.state = PatchHistory::State::Applied;
    grid.at(2, 1).history.state = PatchHistory::State::Interrupted;
    grid.at(2, 1).choice = DatabaseScripts::Choice::Skip; // the default: not shown
    // One flag per database covers its whole row, whatever the history of the single cells says.
    grid.unopened[1] = true;
    EXPECT_EQ(cellText(grid, 0, 2), "changed");
    EXPECT_EQ(cellText(grid, 1, 0), "could not open");
    EXPECT_EQ(cellText(grid, 2, 0), "applied");
    EXPECT_EQ(cellText(grid, 2, 1), "interrupted");
    grid.at(2, 0).choice = DatabaseScripts::Choice::Run;
    EXPECT_EQ(cellText(grid, 2, 0), "applied, run");
    EXPECT_EQ(choicesOf(grid).value("south").value("1.sql"), DatabaseScripts::Choice::Run);

    auto script = [](DatabaseScripts::Action action, int exitCode = 0) {
        DatabaseScripts::ScriptOutcome s;
        s.action = action;
        s.exitCode = exitCode;
        return s;
    };
    // The exit code stays 0 here, so the failure has to come from the import's error, whose number
    // 208 the cell shows.
    DatabaseScripts::ScriptOutcome failedImport = script(DatabaseScripts::Action::Import);
    failedImport.import.error = AppError(208, "Invalid object name 'nowhere'.");
    Pass pass;
    pass.databases.append({"north", true, {"1.sql", "2.ts", "3.sql"}, {}});
    pass.databases[0].scripts.scripts = {script(DatabaseScripts::Action::Query), failedImport,
                                         script(DatabaseScripts::Action::Query, 1)};
    pass.databases.append({"gone", false, {}, {}});
    // The pass ended in south after its first script.
    pass.databases.append({"south", true, {"1.sql", "2.ts", "3.sql"}, {}});
    // One outcome for three names: outcomes pair with names by position, and the names left over
    // become "not run".
    pass.databases[2].scripts.scripts = {script(DatabaseScripts::Action::Recorded)};
    record(grid, pass);
    const QStringList north{cellText(grid, 0, 0), cellText(grid, 0, 1), cellText(grid, 0, 2)};
    EXPECT_EQ(north, (QStringList{"ok", "failed (208)", "failed (1)"}));
    EXPECT_EQ(cellText(grid, 1, 2), "could not open");
    EXPECT_EQ(cellText(grid, 2, 0), "recorded");
    EXPECT_EQ(cellText(grid, 2, 1), "not run");
    EXPECT_EQ(failedDatabases(grid), QStringList{"north"});
    EXPECT_EQ(failedCells(grid).value("north"), (QStringList{"2.ts", "3.sql"}));

    // A rerun of north's failed cells: 2.ts goes through, 3.sql is skipped by its history.
    Pass again;
    // This pass lists two of the three scripts, so its first outcome belongs in the column of
    // 2.ts, not in column 0. The untouched 1.sql keeps its "ok".
    again.databases.append({"north", true, {"2.ts", "3.sql"}, {}});
    again.databases[0].scripts.scripts = {script(DatabaseScripts::Action::Import),
                                          script(DatabaseScripts::Action::NotRun)};
    record(grid, again);
    EXPECT_EQ(cellText(grid, 0, 0), "ok");
    EXPECT_EQ(cellText(grid, 0, 1), "ok");
    EXPECT_EQ(cellText(grid, 0, 2), "skipped");
    EXPECT_TRUE(failedCells(grid).isEmpty());
    EXPECT_EQ(gridCsv(grid),
              "Database,1.sql,2.ts,3.sql\r\nnorth,ok,ok,skipped\r\n"
              "gone,could not open,could not open,could not open\r\nsouth,recorded,not run,not run\r\n");
}

TEST(ScriptPass, TheReleaseIsTheScriptFolderName)
{
    EXPECT_EQ(releaseName("/srv/Release 7.1/ScriptUpdate"), "ScriptUpdate");
    // A trailing slash must not yield an empty name, and the bare root stays as it is.
    EXPECT_EQ(releaseName("/srv/Release 7.1/"), "Release 7.1");
    EXPECT_EQ(releaseName("/"), "/");
}
