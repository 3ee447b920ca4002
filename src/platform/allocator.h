#pragma once

// How the C library's allocator serves this process.
namespace Allocator {

// Blocks of 128 KB and more are mapped on their own and given back to the system as soon as they
// are freed. The C library would otherwise raise that limit after the first such block is freed,
// and the large passing buffers of a run (a manifest's text, a list of many thousand files as it
// grows) would stay in its heap, resident, long after they were let go. Called first thing in
// main(), before any thread starts.
void returnLargeBlocks();

} // namespace Allocator
