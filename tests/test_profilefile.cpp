#include "platform/apperror.h"
#include "platform/profilefile.h"
#include "shell/ini.h"
#include "support/testenv.h"

#include <QFile>
#include <QStringEncoder>

#include <gtest/gtest.h>

#include <sys/stat.h>

TEST(ProfileFile, WritesNewFileAndReadsBack)
{
    TestAppFolder dir;
    const QString ini = dir.file("PatchSetup.ini");
    WriteIni("GENERAL", "HostName", "ftp.example", ini);
    EXPECT_EQ(ReadIni("general", "hostname", ini), "ftp.example");
    EXPECT_EQ(readFile(ini), "[GENERAL]\r\nHostName=ftp.example\r\n");
}

TEST(ProfileFile, ReadRules)
{
    TestAppFolder dir;
    const QString ini = dir.file("a.ini");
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
    WriteIni("general", "Remotefolder", "new", ini);
    WriteIni("GENERAL", "UserName", "u", ini);
    WriteIni("Third", "K", "v", ini);
    EXPECT_EQ(readFile(ini), "; keep me\r\n[GENERAL]\r\nHostName=h\r\nRemoteFolder=new\r\nUserName=u\r\n\r\n"
                             "[Other]\r\nX=1\r\n\r\n[Third]\r\nK=v\r\n");
}

TEST(ProfileFile, BadFilesReadAsEmptyAndRefusedWritesLeaveFileWhole)
{
    TestAppFolder dir;
    QByteArray binary(4096, '\0');
    for (int i = 0; i < binary.size(); ++i)
        binary[i] = char(i * 31);
    writeFile(dir.file("binary.ini"), binary);
    writeFile(dir.file("nosection.ini"), "HostName=x\r\n");
    writeFile(dir.file("longline.ini"), "[GENERAL]\r\nHostName=" + QByteArray(5 << 20, 'y'));
    EXPECT_EQ(ReadIni("GENERAL", "HostName", dir.file("binary.ini")), "");
    EXPECT_EQ(ReadIni("GENERAL", "HostName", dir.file("nosection.ini")), "");
    EXPECT_EQ(ReadIni("GENERAL", "HostName", dir.file("longline.ini")), QString(254, 'y'));

    const QString ro = dir.file("readonly.ini");
    writeFile(ro, "[GENERAL]\r\nHostName=old\r\n");
    ::chmod(QFile::encodeName(ro).constData(), 0444);
    EXPECT_THROW(WriteIni("GENERAL", "HostName", "new", ro), AppError);
    EXPECT_EQ(readFile(ro), "[GENERAL]\r\nHostName=old\r\n");

    const QString unreadable = dir.file("unreadable.ini");
    writeFile(unreadable, "[GENERAL]\r\nHostName=old\r\n");
    ::chmod(QFile::encodeName(unreadable).constData(), 0);
    if (::geteuid() != 0) // root reads every file
        EXPECT_EQ(ReadIni("GENERAL", "HostName", unreadable), "");

    EXPECT_THROW(WriteIni("GENERAL", "HostName", "a\r\nInjected=1", dir.file("new.ini")), AppError);
    EXPECT_FALSE(QFile::exists(dir.file("new.ini")));
}

TEST(ProfileFile, ExactValuesWhenNotTrimmed)
{
    TestAppFolder dir;
    const QString ini = dir.file("s.ini");
    ProfileFile::write(ini, "GeneralSetting", "cPassword", "  two words; 'q' \"d\"  ", 0600);
    EXPECT_EQ(ProfileFile::read(ini, "generalsetting", "cpassword", -1, false), "  two words; 'q' \"d\"  ");
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(ini).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ProfileFile, Utf16FileIsReadAndWrittenBackAsUtf16WithItsMark)
{
    TestAppFolder dir;
    for (bool bigEndian : {false, true}) {
        auto utf16 = [&](const QString& text) {
            QStringEncoder encoder(bigEndian ? QStringConverter::Utf16BE : QStringConverter::Utf16LE);
            return (bigEndian ? QByteArray("\xFE\xFF") : QByteArray("\xFF\xFE")) + QByteArray(encoder(text));
        };
        const QString ini = dir.file(bigEndian ? "be.ini" : "le.ini");
        writeFile(ini, utf16(QStringLiteral("[GENERAL]\r\nHostName=h\u00f4te\r\nRemoteFolder=old\r\n")));
        EXPECT_EQ(ReadIni("GENERAL", "HostName", ini), QStringLiteral("h\u00f4te"));
        WriteIni("GENERAL", "RemoteFolder", QStringLiteral("caf\u00e9/\u20ac"), ini);
        WriteIni("GENERAL", "UserName", "u", ini);
        EXPECT_EQ(readFile(ini), utf16(QStringLiteral("[GENERAL]\r\nHostName=h\u00f4te\r\nRemoteFolder=caf\u00e9/\u20ac\r\n"
                                                      "UserName=u\r\n")))
            << (bigEndian ? "big endian" : "little endian");
        EXPECT_EQ(ReadIni("GENERAL", "RemoteFolder", ini), QStringLiteral("caf\u00e9/\u20ac"));
    }
}
