#pragma once

namespace platform {

// Hands the heap's free pages back to the system (glibc keeps what a burst of small
// blocks left behind for its own reuse, in every arena). Costs a walk over the free
// lists, a few milliseconds after a large burst: call it after such a burst, not often.
void returnFreedMemory();

// Every block from kLargeBlockBytes up gets a mapping of its own, which goes back to the
// system when the block is freed, whichever thread frees it. Left to itself, glibc raises
// that bound to the size of the largest such block freed so far (up to 32 MiB), and from
// then on carves frames and codec pictures out of the per-thread arenas, which keep what
// was freed: each stream restart on fresh threads then leaves megabytes behind in some
// arena. The price is a page fault per page of each large block made, so large blocks
// must be made once per format or per run, never per frame. Call before the first thread
// starts; returns false when the allocator refused.
constexpr int kLargeBlockBytes = 256 * 1024;
bool returnLargeBlocksWhenFreed();

} // namespace platform
