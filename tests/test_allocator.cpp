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
    // Freeing a large block would raise the limit to its size (up to 32 MB): a later block a
    // little smaller would then grow the heap and stay resident after it is freed. Sizes near
    // that top, so that no room left in the heap by other tests can serve the second block.
    void* volatile large = std::malloc(30 << 20);
    std::free(large);
    const size_t before = mallinfo2().hblkhd;
    void* volatile block = std::malloc(28 << 20);
    const size_t during = mallinfo2().hblkhd;
    std::free(block);
    EXPECT_GE(during - before, size_t(28 << 20));
    EXPECT_EQ(mallinfo2().hblkhd, before);
#else
    GTEST_SKIP() << "not the GNU C library";
#endif
}
