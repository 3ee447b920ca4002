/*
 * Checks how settings in files of sections and keys are read and written, through ReadIni,
 * WriteIni and ProfileFile. Each test makes its files in a temporary application folder, then
 * compares the values read or the whole file byte for byte. Reading is forgiving: a missing,
 * unreadable or oversized file gives an empty value. Writing is strict: it changes one line and
 * keeps the rest, or throws AppError and leaves the file as it was.
 */
#include "core/common/ini.h"
#include "platform/apperror.h"
#include "platform/profilefile.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>

#include <gtest/gtest.h>

#include <sys/stat.h>

TEST(ProfileFile, WritesNewFileAndReadsBack)
{
    TestAppFolder dir;
    const QString ini = dir.file("PatchSetup.ini");
    WriteIni("GENERAL", "HostName", "ftp.example", ini);
    EXPECT_EQ(ReadIni("general", "hostname", ini), "ftp.example");
    // The section and the key keep the spelling they were written with, although the read above
    // found them in lower case.
    EXPECT_EQ(readFile(ini), "[GENERAL]\r\nHostName=ftp.example\r\n");
}

TEST(ProfileFile, ReadRules)
{
    TestAppFolder dir;
    const QString ini = dir.file("a.ini");
    // The first HostName stands before any section, and the one behind a semicolon is a comment,
    // so neither counts. Of the two left in [ general ] the first wins, without the blanks around
    // it. The last line ends in a bare line feed and must be read all the same.
    writeFile(ini, "; comment\r\nHostName=outside\r\n[Other]\r\nHostName=other\r\n"
                   "  [ general ]  \r\n; HostName=commented\r\n  HostName  =  first value  \r\n"
                   "HOSTNAME=second\r\nEmpty=\r\nLong=" +
                       QByteArray(300, 'x') + "\r\nRemoteFolder=/rel\n");
    struct Case
    {
        const char* section;
        const char* key;
        QString expected;
    };
    // A value read through ReadIni is cut at 254 characters: the 300 x's come back as 254. An
    // empty key, a missing key and a missing section all read alike.
    const Case cases[] = {
        {"GENERAL", "hostname", "first value"},
        {"Other", "HostName", "other"},
        {"GENERAL", "Empty", ""},
        {"GENERAL", "Missing", ""},
        {"Nope", "HostName", ""},
        {"general", "Long", QString(254, 'x')},
        {"GENERAL", "remotefolder", "/rel"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadIni(c.section, c.key, ini), c.expected) << c.section << "/" << c.key;
    EXPECT_EQ(ReadIni("GENERAL", "HostName", dir.file("missing.ini")), "");
}

TEST(ProfileFile, WriteReplacesInPlaceAndKeepsEveryOtherLine)
{
    TestAppFolder dir;
    const QString ini = dir.file("a.ini");
    writeFile(ini, "; keep me\r\n[GENERAL]\r\nHostName=h\r\nRemoteFolder=old\r\n\r\n[Other]\r\nX=1\r\n");
    // The key is found whatever its case, and the line keeps its own spelling, RemoteFolder.
    WriteIni("general", "Remotefolder", "new", ini);
    // A new key goes behind the last key of its section, before the blank line that parts it from
    // the next.
    WriteIni("GENERAL", "UserName", "u", ini);
    // A new section goes to the end of the file, behind a blank line.
    WriteIni("Third", "K", "v", ini);
    EXPECT_EQ(readFile(ini), "; keep me\r\n[GENERAL]\r\nHostName=h\r\nRemoteFolder=new\r\nUserName=u\r\n\r\n"
                             "[Other]\r\nX=1\r\n\r\n[Third]\r\nK=v\r\n");
}

TEST(ProfileFile, BadFilesReadAsEmptyAndRefusedWritesLeaveFileWhole)
{
    TestAppFolder dir;
    // Steps of 31 taken modulo 256 start 0, 31, 62 and pass through all byte values, zeros and
    // line breaks included, because 31 is odd.
    QByteArray binary(4096, '\0');
    for (int i = 0; i < binary.size(); ++i)
        binary[i] = char(i * 31);
    writeFile(dir.file("binary.ini"), binary);
    writeFile(dir.file("nosection.ini"), "HostName=x\r\n");
    // One line of five megabytes without an end; the value is still found and cut at 254.
    writeFile(dir.file("longline.ini"), "[GENERAL]\r\nHostName=" + QByteArray(5 << 20, 'y'));
    EXPECT_EQ(ReadIni("GENERAL", "HostName", dir.file("binary.ini")), "");
    EXPECT_EQ(ReadIni("GENERAL", "HostName", dir.file("nosection.ini")), "");
    EXPECT_EQ(ReadIni("GENERAL", "HostName", dir.file("longline.ini")), QString(254, 'y'));

    const QString ro = dir.file("readonly.ini");
    writeFile(ro, "[GENERAL]\r\nHostName=old\r\n");
    ::chmod(QFile::encodeName(ro).constData(), 0444);
    // The folder can be written, so a rename over the file would succeed. The refusal has to come
    // from the file's own mode.
    EXPECT_THROW(WriteIni("GENERAL", "HostName", "new", ro), AppError);
    EXPECT_EQ(readFile(ro), "[GENERAL]\r\nHostName=old\r\n");

    const QString unreadable = dir.file("unreadable.ini");
    writeFile(unreadable, "[GENERAL]\r\nHostName=old\r\n");
    ::chmod(QFile::encodeName(unreadable).constData(), 0);
    if (::geteuid() != 0) // root reads every file
        EXPECT_EQ(ReadIni("GENERAL", "HostName", unreadable), "");

    // A line break in the value would turn the rest into a key of its own. It is refused before
    // the file is made.
    EXPECT_THROW(WriteIni("GENERAL", "HostName", "a\r\nInjected=1", dir.file("new.ini")), AppError);
    EXPECT_FALSE(QFile::exists(dir.file("new.ini")));
}

TEST(ProfileFile, ExactValuesWhenNotTrimmed)
{
    TestAppFolder dir;
    const QString ini = dir.file("s.ini");
    // The mode is given to a file that does not exist yet; the check below masks out the file type
    // and compares the permission bits.
    ProfileFile::write(ini, "GeneralSetting", "cPassword", "  two words; 'q' \"d\"  ", 0600);
    // With false as the last argument the blanks at both ends stay, as do the quotes and the
    // semicolon in the value.
    EXPECT_EQ(ProfileFile::read(ini, "generalsetting", "cpassword", -1, false), "  two words; 'q' \"d\"  ");
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(ini).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ProfileFile, Utf16FileIsReadAndWrittenBackAsUtf16WithItsMark)
{
    TestAppFolder dir;
    for (bool bigEndian : {false, true}) {
        // Builds the expected bytes with the mark put in front by hand, since the encoder does not
        // write one by default.
        auto utf16 = [&](const QString& text) {
            QStringEncoder encoder(bigEndian ? QStringConverter::Utf16BE : QStringConverter::Utf16LE);
            return (bigEndian ? QByteArray("\xFE\xFF") : QByteArray("\xFF\xFE")) + QByteArray(encoder(text));
        };
        const QString ini = dir.file(bigEndian ? "be.ini" : "le.ini");
        writeFile(ini, utf16(QStringLiteral("[GENERAL]\r\nHostName=h\u00f4te\r\nRemoteFolder=old\r\n")));
        EXPECT_EQ(ReadIni("GENERAL", "HostName", ini), QStringLiteral("h\u00f4te"));
        // The euro sign lies outside Latin-1, so writing the file back in a one-byte encoding
        // would lose it.
        WriteIni("GENERAL", "RemoteFolder", QStringLiteral("caf\u00e9/\u20ac"), ini);
        WriteIni("GENERAL", "UserName", "u", ini);
        EXPECT_EQ(readFile(ini),
                  utf16(QStringLiteral("[GENERAL]\r\nHostName=h\u00f4te\r\nRemoteFolder=caf\u00e9/\u20ac\r\n"
                                       "UserName=u\r\n")))
            << (bigEndian ? "big endian" : "little endian");
        EXPECT_EQ(ReadIni("GENERAL", "RemoteFolder", ini), QStringLiteral("caf\u00e9/\u20ac"));
    }
}

// A settings file that is a link is written through it: the file it points to
// is replaced beside itself and the link stays a link. A link to something
// that is not a file is refused, never replaced.
TEST(ProfileFile, WritesThroughALinkAndRefusesWhatIsNotAFile)
{
    TestAppFolder dir;
    QDir().mkpath(dir.file("shared"));
    const QString real = dir.file("shared/PatchSetup.ini");
    writeFile(real, "[GENERAL]\r\nHostName=old\r\n");
    ::chmod(QFile::encodeName(real).constData(), 0640);
    // A chain of two links, the first one relative.
    ASSERT_EQ(
        ::symlink(QFile::encodeName(real).constData(), QFile::encodeName(dir.file("middle.ini")).constData()),
        0);
    // The target is relative, so it must be resolved from the folder of the link and not from the
    // working directory.
    ASSERT_EQ(::symlink("middle.ini", QFile::encodeName(dir.file("PatchSetup.ini")).constData()), 0);
    WriteIni("GENERAL", "HostName", "new", dir.file("PatchSetup.ini"));
    WriteIni("GENERAL", "UserName", "u", dir.file("PatchSetup.ini"));
    EXPECT_EQ(readFile(real), "[GENERAL]\r\nHostName=new\r\nUserName=u\r\n");
    EXPECT_TRUE(QFileInfo(dir.file("PatchSetup.ini")).isSymLink());
    EXPECT_TRUE(QFileInfo(dir.file("middle.ini")).isSymLink());
    EXPECT_EQ(ReadIni("GENERAL", "UserName", dir.file("PatchSetup.ini")), "u");
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(real).constData(), &st), 0);
    // The replaced file takes over the old one's mode.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No temporary file is left, and the lock file lies beside the real file, not beside the link.
    EXPECT_EQ(QDir(dir.file("shared")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{"PatchSetup.ini", "PatchSetup.ini.lock"}));

    // A link whose file is not there yet: the file is made where it points.
    ASSERT_EQ(::symlink("shared/later.ini", QFile::encodeName(dir.file("later.ini")).constData()), 0);
    WriteIni("GENERAL", "HostName", "h", dir.file("later.ini"));
    EXPECT_EQ(readFile(dir.file("shared/later.ini")), "[GENERAL]\r\nHostName=h\r\n");
    EXPECT_TRUE(QFileInfo(dir.file("later.ini")).isSymLink());

    // A folder, a pipe (which would block a reader) and a loop of links.
    QDir().mkpath(dir.file("folder"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.file("pipe")).constData(), 0600), 0);
    ASSERT_EQ(::symlink("loop2.ini", QFile::encodeName(dir.file("loop1.ini")).constData()), 0);
    ASSERT_EQ(::symlink("loop1.ini", QFile::encodeName(dir.file("loop2.ini")).constData()), 0);
    // Each target is tried through a link and under its own name, so four paths in all must be
    // refused.
    for (const char* target : {"folder", "pipe"}) {
        const QString link = dir.file(QStringLiteral("%1.ini").arg(target));
        ASSERT_EQ(::symlink(target, QFile::encodeName(link).constData()), 0);
        for (const QString& path : {link, dir.file(target)}) {
            try {
                WriteIni("GENERAL", "HostName", "x", path);
                ADD_FAILURE() << "written: " << path.toStdString();
            } catch (const AppError& e) {
                EXPECT_TRUE(e.message().contains("not a regular file")) << e.message().toStdString();
            }
            // Reading gives empty and must also return at once, even for the pipe that nobody
            // writes to.
            EXPECT_EQ(ReadIni("GENERAL", "HostName", path), "");
        }
        EXPECT_TRUE(QFileInfo(link).isSymLink());
    }
    EXPECT_TRUE(QFileInfo(dir.file("folder")).isDir());
    EXPECT_THROW(WriteIni("GENERAL", "HostName", "x", dir.file("loop1.ini")), AppError);
    EXPECT_TRUE(QFileInfo(dir.file("loop1.ini")).isSymLink());
}

// A profile file over 16 MB is not read into memory: reads give empty, and a
// write that would rewrite it, or make a file that large, is refused.
TEST(ProfileFile, FilesOverSixteenMegabytesAreRefused)
{
    TestAppFolder dir;
    const QString big = dir.file("big.ini");
    // A line is 2 + 98 + 2 = 102 bytes. The limit of 16777216 divided by that gives 164482, and
    // one line more makes 16777266, just over it.
    const QByteArray filler = "; " + QByteArray(98, 'f') + "\r\n";
    QByteArray content =
        "[GENERAL]\r\nHostName=old\r\n" + filler.repeated(16 * 1024 * 1024 / filler.size() + 1);
    ASSERT_GT(content.size(), 16 * 1024 * 1024);
    writeFile(big, content);
    // HostName is on the second line, yet nothing is read: the size of the file decides.
    EXPECT_EQ(ReadIni("GENERAL", "HostName", big), "");
    try {
        WriteIni("GENERAL", "HostName", "new", big);
        ADD_FAILURE() << "written";
    } catch (const AppError& e) {
        EXPECT_TRUE(e.message().contains("16 MB")) << e.message().toStdString();
    }
    EXPECT_EQ(QFileInfo(big).size(), content.size());

    const QString small = dir.file("small.ini");
    WriteIni("GENERAL", "HostName", "h", small);
    // The value alone is as large as the limit, so the finished file would be over it. The small
    // file must stay as it was.
    EXPECT_THROW(ProfileFile::write(small, "GENERAL", "Huge", QString(16 * 1024 * 1024, u'v')), AppError);
    EXPECT_EQ(readFile(small), "[GENERAL]\r\nHostName=h\r\n");
}
