/*
 * Checks how PatchFiles brings a release, or a server's terminal files, into the application
 * folder. The tests build real source and target folders, run the copy with a callback that
 * gathers the progress lines, and then compare lines, names, contents and permissions. Failures
 * are forced with a missing folder or a read-only target and must surface as an AppError that
 * leaves the old file whole. The order of copying matters throughout, since it decides what has
 * been replaced when a copy stops.
 */
#include "core/release/patchfiles.h"
#include "platform/apperror.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

// Hands run a callback that appends to the list, so lines are kept in the order they were
// reported. An exception from run would lose them, which is why the failure tests gather lines in
// a list of their own.
QStringList collect(const std::function<void(const PatchFiles::Progress&)>& run)
{
    QStringList lines;
    run([&](const QString& line) { lines.append(line); });
    return lines;
}

// Sorted by name with regard to case, so "STOCK.RPT" comes before "Sales.rpt" in the expected
// lists. Subfolders are left out.
QStringList filesIn(const QString& dir)
{
    return QDir(dir).entryList(QDir::Files, QDir::Name);
}

} // namespace

TEST(PatchFiles, ScriptKind)
{
    // The expected kinds match the last three characters, trimmed and upper-cased. Hence "fixsql"
    // counts as SQL without a dot, "d.ts" keeps its dot as ".TS", and "g.ts " loses both the dot
    // and the blank.
    const struct
    {
        const char* entry;
        const char* kind;
    } cases[] = {
        {"/r/ScriptUpdate/a.sql", "SQL"},  {"/r/ScriptUpdate/b.SQL", "SQL"}, {"/r/ScriptUpdate/c.SqL", "SQL"},
        {"/r/ScriptUpdate/fixsql", "SQL"}, {"/r/ScriptUpdate/d.ts", ".TS"},  {"/r/ScriptUpdate/e.Ts", ".TS"},
        {"/r/ScriptUpdate/f.txt", "TXT"},  {"/r/ScriptUpdate/g.ts ", "TS"},  {"ts", "TS"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PatchFiles::scriptKind(QString::fromUtf8(c.entry)), QString::fromUtf8(c.kind)) << c.entry;
}

TEST(PatchFiles, ReleaseCopiesEachSubfolderIntoItsPlace)
{
    TestAppFolder app;
    QTemporaryDir rel;
    writeFile(rel.path() + "/ReceiptFormat/Rcpt01.frm", "r1");
    writeFile(rel.path() + "/ReceiptFormat/Rcpt02.frm", "r2");
    // Files are taken from the top level of a release subfolder, so this one and its folder must
    // not turn up in the target.
    writeFile(rel.path() + "/ReceiptFormat/Sub/deep.frm", "not copied");
    writeFile(rel.path() + "/Report/Sales.rpt", "sales");
    writeFile(rel.path() + "/Report/STOCK.RPT", "stock");
    writeFile(rel.path() + "/Report/readme.txt", "not a report");
    // The folder is found although its name is in lower case. Its files go straight into the
    // application folder, not into a subfolder.
    writeFile(rel.path() + "/systemfile/TILO.INI", "new ini");
    writeFile(rel.path() + "/ScriptUpdate/a.sql", "select 1");
    writeFile(app.file("tilo.ini"), "old ini");
    writeFile(app.file("keep.dat"), "keep");

    const QStringList lines = collect(
        [&](const PatchFiles::Progress& p) { PatchFiles::copyReleaseFiles(rel.path(), app.path(), p); });

    // The order of the lines is fixed by the copy and not by the order in which the folders were
    // made. ScriptUpdate adds no line and none of its files are copied.
    EXPECT_EQ(lines, (QStringList{"Copying Receipt Format...", "Copying Report Files...",
                                  "Copying system file..."}));
    EXPECT_EQ(filesIn(app.file("ReceiptFormat")), (QStringList{"Rcpt01.frm", "Rcpt02.frm"}));
    EXPECT_FALSE(QFileInfo::exists(app.file("ReceiptFormat/Sub")));
    EXPECT_EQ(filesIn(app.file("Report")), (QStringList{"STOCK.RPT", "Sales.rpt"}));
    // The system file replaces the existing one whatever the case of its name.
    EXPECT_EQ(readFile(app.file("tilo.ini")), "new ini");
    EXPECT_FALSE(QFileInfo::exists(app.file("TILO.INI")));
    EXPECT_EQ(readFile(app.file("keep.dat")), "keep");
    EXPECT_FALSE(QFileInfo::exists(app.file("ScriptUpdate")));
    EXPECT_FALSE(QFileInfo::exists(app.file("a.sql")));
}

TEST(PatchFiles, ReleaseLinesFollowTheSubfoldersThatExist)
{
    const struct
    {
        QStringList folders;
        QStringList lines;
    } cases[] = {
        {{}, {}},
        {{"SystemFile"}, {"Copying system file..."}},
        {{"Report"}, {"Copying Report Files..."}}, // holds no *.rpt: nothing copied, line still written
        {{"ReceiptFormat", "SystemFile"}, {"Copying Receipt Format...", "Copying system file..."}},
    };
    for (const auto& c : cases) {
        TestAppFolder app;
        QTemporaryDir rel;
        // The file gives the folder something to hold. Under Report it also shows that other types
        // are passed over.
        for (const QString& f : c.folders)
            writeFile(rel.path() + '/' + f + "/other.txt", "x");
        const QStringList lines = collect(
            [&](const PatchFiles::Progress& p) { PatchFiles::copyReleaseFiles(rel.path(), app.path(), p); });
        EXPECT_EQ(lines, c.lines) << c.folders.join(',').toStdString();
        // The Report folder is created in the target even when the release's own holds no report
        // to copy.
        EXPECT_EQ(QFileInfo::exists(app.file("Report")), c.folders.contains("Report"));
        EXPECT_FALSE(QFileInfo::exists(app.file("Report/other.txt")));
    }
}

TEST(PatchFiles, MissingReleaseFolderIsRefusedAndNotCreated)
{
    TestAppFolder app;
    const QString missing = app.file("NoSuchRelease");
    try {
        // The callback itself fails the test, so the refusal has to come before any progress is
        // reported.
        PatchFiles::copyReleaseFiles(missing, app.path(), [](const QString&) { FAIL(); });
        FAIL() << "no error";
    } catch (const AppError& e) {
        // The message must contain the path, so the user can see which folder was not found.
        EXPECT_TRUE(e.message().contains(missing)) << e.message().toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(missing));
}

TEST(PatchFiles, FailedCopyLeavesTheOldFileWholeAndStopsThere)
{
    TestAppFolder app;
    QTemporaryDir rel;
    writeFile(rel.path() + "/ReceiptFormat/R.frm", "receipt");
    writeFile(rel.path() + "/SystemFile/TILO.INI", "new");
    writeFile(app.file("TILO.INI"), "old");
    // A read-only target is what makes the copy fail. The receipt file, handled earlier, is still
    // copied.
    QFile::setPermissions(app.file("TILO.INI"), QFile::ReadOwner | QFile::ReadGroup);

    QStringList lines;
    EXPECT_THROW(
        PatchFiles::copyReleaseFiles(rel.path(), app.path(), [&](const QString& l) { lines.append(l); }),
        AppError);
    // The line for the system file is missing, so a progress line stands for a step that
    // succeeded.
    EXPECT_EQ(lines, QStringList{"Copying Receipt Format..."});
    EXPECT_EQ(readFile(app.file("TILO.INI")), "old");
    EXPECT_EQ(filesIn(app.path()), QStringList{"TILO.INI"}); // no temporary file left
}

TEST(PatchFiles, TerminalCopiesTheFilesThatExistInOrder)
{
    const QStringList all = PatchFiles::terminalFileNames();
    // The list also fixes the copying order, which the expected lines and the test for the first
    // failed copy rely on.
    ASSERT_EQ(all, (QStringList{"TILOTERM.EXE", "TMODULE.EXE", "DRIVER.INI", "KITFORM.INI", "SCRSETUP.INI"}));
    // All the files, a single one from the middle of the list, and none at all. Names absent on
    // the server are skipped without an error.
    const QStringList cases[] = {all, {"DRIVER.INI"}, {}};
    for (const QStringList& present : cases) {
        TestAppFolder app;
        QTemporaryDir server;
        for (const QString& name : present)
            writeFile(server.path() + '/' + name, "server " + name.toUtf8());
        writeFile(server.path() + "/OTHER.INI", "not a terminal file");
        writeFile(app.file("DRIVER.INI"), "old driver");
        writeFile(app.file("LOCAL.INI"), "local");

        const QStringList lines = collect([&](const PatchFiles::Progress& p) {
            PatchFiles::updateTerminalFiles(server.path(), app.path(), p);
        });

        // The progress line names the full path on the server, not the target.
        QStringList expected;
        for (const QString& name : present)
            expected.append("Copying Files...[" + server.path() + '/' + name + "]");
        EXPECT_EQ(lines, expected);
        for (const QString& name : present)
            EXPECT_EQ(readFile(app.file(name)), "server " + name.toUtf8());
        // A file the server lacks leaves the local one as it was.
        if (!present.contains("DRIVER.INI")) {
            EXPECT_EQ(readFile(app.file("DRIVER.INI")), "old driver");
        }
        EXPECT_EQ(readFile(app.file("LOCAL.INI")), "local");
        EXPECT_FALSE(QFileInfo::exists(app.file("OTHER.INI")));
    }
}

TEST(PatchFiles, TerminalFindsNamesWithoutRegardToCase)
{
    TestAppFolder app;
    QTemporaryDir server;
    writeFile(server.path() + "/tiloterm.exe", "new program");
    writeFile(app.file("TiloTerm.exe"), "old program");
    QFile::setPermissions(server.path() + "/tiloterm.exe",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const QStringList lines = collect([&](const PatchFiles::Progress& p) {
        PatchFiles::updateTerminalFiles(server.path() + '/', app.path(), p);
    });

    // The server path was passed with a trailing slash, yet the line holds a single one. It shows
    // the server's spelling of the name, while the target below keeps its own.
    EXPECT_EQ(lines, QStringList{"Copying Files...[" + server.path() + "/tiloterm.exe]"});
    EXPECT_EQ(filesIn(app.path()), QStringList{"TiloTerm.exe"});
    EXPECT_EQ(readFile(app.file("TiloTerm.exe")), "new program");
    // The right to execute comes over from the server's file together with its content.
    EXPECT_TRUE(QFileInfo(app.file("TiloTerm.exe")).isExecutable());
}

TEST(PatchFiles, TerminalStopsAtTheFirstFailedCopy)
{
    TestAppFolder app;
    QTemporaryDir server;
    for (const QString& name : PatchFiles::terminalFileNames())
        writeFile(server.path() + '/' + name, "new");
    // This is the second name in the list. TILOTERM.EXE is copied and reported before the failure,
    // and DRIVER.INI, the third, is not reached.
    writeFile(app.file("TMODULE.EXE"), "in use");
    QFile::setPermissions(app.file("TMODULE.EXE"), QFile::ReadOwner);

    QStringList lines;
    EXPECT_THROW(PatchFiles::updateTerminalFiles(server.path(), app.path(),
                                                 [&](const QString& l) { lines.append(l); }),
                 AppError);
    EXPECT_EQ(lines, QStringList{"Copying Files...[" + server.path() + "/TILOTERM.EXE]"});
    EXPECT_EQ(readFile(app.file("TMODULE.EXE")), "in use");
    EXPECT_FALSE(QFileInfo::exists(app.file("DRIVER.INI")));
}

// Enough files for the copy to run on several threads, of several sizes.
TEST(PatchFiles, ManyReleaseFilesArriveWholeWithTheirModes)
{
    TestAppFolder app;
    QTemporaryDir rel;
    // The extra 17 bytes keep the size off a round block boundary, so a copy in blocks has to
    // handle a short last piece.
    QByteArray big(3 * 1024 * 1024 + 17, '\0');
    // The pattern repeats after 251 bytes, which does not divide the usual block sizes, so a block
    // put in the wrong place changes the content.
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char(i * 131 % 251);
    for (int i = 0; i < 120; ++i) {
        const QString name = rel.path() + QStringLiteral("/SystemFile/F%1.DLL").arg(i, 3, 10, QChar(u'0'));
        // Files 0, 40 and 80 are the big ones. The others hold their number written that many
        // times, so file 12 has 24 bytes.
        writeFile(name, i % 40 == 0 ? big : QByteArray::number(i).repeated(i));
        if (i % 3 == 0)
            QFile::setPermissions(name, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    collect([&](const auto& p) { PatchFiles::copyReleaseFiles(rel.path(), app.path(), p); });
    EXPECT_EQ(filesIn(app.path()), filesIn(rel.path() + QStringLiteral("/SystemFile")));
    for (int i = 0; i < 120; ++i) {
        const QString name = QStringLiteral("F%1.DLL").arg(i, 3, 10, QChar(u'0'));
        const QString source = rel.path() + QStringLiteral("/SystemFile/") + name;
        ASSERT_EQ(readFile(app.file(name)), readFile(source)) << qPrintable(name);
        // Each third source file was made executable, so this would notice a copy that gives all
        // targets the same mode.
        EXPECT_EQ(QFileInfo(app.file(name)).permissions(), QFileInfo(source).permissions())
            << qPrintable(name);
    }
}

TEST(PatchFiles, FailureAmongManyFilesNamesTheFirstAndLeavesNoTemporaryFile)
{
    TestAppFolder app;
    QTemporaryDir rel;
    QStringList names;
    for (int i = 0; i < 200; ++i) {
        // Three digits with leading zeros make the order by name the same as the order by number,
        // on which the checks of first and later files depend.
        names << QStringLiteral("F%1.INI").arg(i, 3, 10, QChar(u'0'));
        writeFile(rel.path() + QStringLiteral("/SystemFile/") + names.last(), "new");
    }
    // Two neighbours and a distant one, so copies on several threads could meet them in any order.
    // The error must still name number 60.
    for (int i : {60, 61, 150}) {
        writeFile(app.file(names[i]), "old");
        QFile::setPermissions(app.file(names[i]), QFile::ReadOwner | QFile::ReadGroup);
    }
    try {
        PatchFiles::copyReleaseFiles(rel.path(), app.path(), [](const QString&) {});
        FAIL() << "a read-only target was replaced";
    } catch (const AppError& e) {
        EXPECT_EQ(e.number(), AppError::ReadOnlyTarget);
        EXPECT_TRUE(e.message().contains(names[60])) << qPrintable(e.message());
    }
    // The files before the first read-only target are all replaced, as they would be if copied one
    // after another.
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(readFile(app.file(names[i])), "new") << qPrintable(names[i]);
    for (int i : {60, 61, 150})
        EXPECT_EQ(readFile(app.file(names[i])), "old");
    // Nothing after the first read-only target was touched.
    for (int i = 62; i < names.size(); ++i)
        EXPECT_EQ(QFileInfo::exists(app.file(names[i])), i == 150) << qPrintable(names[i]);
    // Hidden files are listed as well, so a temporary file with a leading dot would be noticed.
    const QStringList left = QDir(app.path()).entryList(QDir::Files | QDir::Hidden);
    for (const QString& name : left)
        EXPECT_TRUE(names.contains(name)) << qPrintable(name);
}
