// Run by the allocator's test in a process of its own: a fresh heap, with no room left in it by
// other tests that could serve the blocks asked for. Exits 0 when a large block was mapped on its
// own after a larger one was freed, 1 when it came from the heap; "--unset" leaves the limit to
// the C library, to show the difference.
#include "platform/allocator.h"

#include <cstdlib>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

// The sanitizers bring an allocator of their own, which the C library's setting does not reach.
#if defined(__SANITIZE_ADDRESS__)
#define PU_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PU_OWN_ALLOCATOR 1
#endif
#endif

int main(int argc, char** argv)
{
#if defined(__GLIBC__) && !defined(PU_OWN_ALLOCATOR)
    if (!(argc > 1 && std::strcmp(argv[1], "--unset") == 0))
        Allocator::returnLargeBlocks();
    // Freeing a large block would raise the limit to its size: a later block a little smaller
    // would then grow the heap and stay resident after it is freed.
    void* volatile large = std::malloc(8 << 20);
    std::free(large);
    const size_t before = mallinfo2().hblkhd;
    void* volatile block = std::malloc(4 << 20);
    const size_t during = mallinfo2().hblkhd;
    std::free(block);
    return during - before >= size_t(4 << 20) && mallinfo2().hblkhd == before ? 0 : 1;
#else
    (void)argc;
    (void)argv;
    return 77; // not the GNU C library's allocator
#endif
}
