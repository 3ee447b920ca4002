#include "platform/allocator.h"

#include <cstdlib> // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace Allocator {

void returnLargeBlocks()
{
#if defined(__GLIBC__)
    // The C library's default limit, set explicitly: a limit that is set no longer moves.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

} // namespace Allocator
