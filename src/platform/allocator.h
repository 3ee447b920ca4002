#pragma once

// How the C library's allocator serves this process.
namespace Allocator {

// Blocks of 128 KB and more that the heap has no room for are mapped on their own, rather than
// grown into it, and given back to the system as soon as they are freed. The C library would
// otherwise raise that limit to the size of the largest block freed, and the large passing
// buffers of a run (a manifest's text, a list of many thousand files as it grows) would grow its
// heap and stay resident long after they were let go. Called first thing in main(), before any
// thread starts.
void returnLargeBlocks();

} // namespace Allocator
