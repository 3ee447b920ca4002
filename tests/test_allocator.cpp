#include <QProcess>

#include <gtest/gtest.h>

// In a process of its own (tools/largeblocks.cpp): in this one, room other tests left in the heap
// may serve any block asked for.
TEST(Allocator, LargeBlocksAreGivenBackWhenFreed)
{
    const QString tool = QStringLiteral(PU_BIN_DIR "/largeblocks");
    if (QProcess::execute(tool, {}) == 77)
        GTEST_SKIP() << "not the GNU C library's allocator";
    EXPECT_EQ(QProcess::execute(tool, {}), 0);
    // Left to the C library, the second block comes from the heap.
    EXPECT_EQ(QProcess::execute(tool, {QStringLiteral("--unset")}), 1);
}
