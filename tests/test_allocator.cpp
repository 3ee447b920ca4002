#include "platform/allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

TEST(Allocator, LargeBlocksAreGivenBackWhenFreed)
{
#if defined(__GLIBC__)
    Allocator::returnLargeBlocks();
    // Freeing a large block would raise the limit to its size: a later block of 256 KB would then
    // come from the heap and stay resident after it is freed.
    void* volatile large = std::malloc(8 << 20);
    std::free(large);
    const size_t before = mallinfo2().hblkhd;
    void* volatile block = std::malloc(256 << 10);
    const size_t during = mallinfo2().hblkhd;
    std::free(block);
    EXPECT_GE(during - before, size_t(256 << 10));
    EXPECT_EQ(mallinfo2().hblkhd, before);
#else
    GTEST_SKIP() << "not the GNU C library";
#endif
}
