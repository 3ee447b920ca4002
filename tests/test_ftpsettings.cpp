/*
 * Puts a settings file into a fresh TestAppFolder, reads it back with readFtpSettings and compares
 * the time limits field by field. The second test saves a login over an existing file first, so it
 * covers the merge as well.
 */
#include "download/ftpsettings.h"
#include "support/testenv.h"

#include <gtest/gtest.h>

TEST(FtpSettings, TimeLimitsAreReadByHandWithDefaultsForWhatIsMissingOrWrong)
{
    struct Case
    {
        const char* lines; // of section [GENERAL]
        int connect, stall, speed, speedTime;
    };
    // Zero is kept as a value. A negative, empty, fractional, hexadecimal or too large entry gives
    // its own field the default: 99999999999 does not fit a 32-bit int, so 60 is expected.
    const Case cases[] = {
        {"", 15, 30, 1024, 60},
        {"ConnectTimeout=5\r\nStallTimeout=0\r\nMinimumSpeed=2048\r\nMinimumSpeedTime=10\r\n", 5, 0, 2048,
         10},
        {"connecttimeout = 7\nSTALLTIMEOUT=8\n", 7, 8, 1024, 60},
        {"ConnectTimeout=-1\nStallTimeout=abc\nMinimumSpeed=\nMinimumSpeedTime=99999999999\n", 15, 30, 1024,
         60},
        {"ConnectTimeout=2.5\nStallTimeout=0x10\n", 15, 30, 1024, 60},
    };
    for (const Case& c : cases) {
        TestAppFolder dir;
        // With no lines nothing is written, so the defaults must hold without them.
        if (*c.lines)
            writeFile(ftpSettingsPath(), QByteArray("[GENERAL]\r\nHostName=h\r\n") + c.lines);
        const FtpSettings s = readFtpSettings();
        EXPECT_EQ(s.connectTimeout, c.connect) << c.lines;
        EXPECT_EQ(s.stallTimeout, c.stall) << c.lines;
        EXPECT_EQ(s.minimumSpeed, c.speed) << c.lines;
        EXPECT_EQ(s.minimumSpeedTime, c.speedTime) << c.lines;
    }
}

TEST(FtpSettings, SavingTheLoginKeepsTheTimeLimitsWrittenByHand)
{
    TestAppFolder dir;
    writeFile(ftpSettingsPath(), "[GENERAL]\r\nStallTimeout=9\r\nHostName=old\r\n");
    writeFtpSettings(
        {QStringLiteral("host"), QStringLiteral("rel"), QStringLiteral("user"), QStringLiteral("pw")});
    const FtpSettings s = readFtpSettings();
    EXPECT_EQ(s.hostName, QStringLiteral("host"));
    EXPECT_EQ(s.stallTimeout, 9);
    EXPECT_EQ(s.connectTimeout, 15);
}
