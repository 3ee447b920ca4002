#include "platform/apperror.h"
#include "shell/ini.h"
#include "support/testenv.h"

#include <gtest/gtest.h>

TEST(ProfileFile, WritesNewFileAndReadsBack)
{
    TestAppFolder dir;
    const QString ini = dir.file("PatchSetup.ini");
    WriteIni("GENERAL", "HostName", "ftp.example", ini);
    EXPECT_EQ(ReadIni("general", "hostname", ini), "ftp.example");
    EXPECT_EQ(readFile(ini), "[GENERAL]\r\nHostName=ftp.example\r\n");
}
