#pragma once

namespace platform {

// Hands the heap's free pages back to the system (glibc keeps what a burst of small
// blocks left behind for its own reuse, in every arena). Costs a walk over the free
// lists, a few milliseconds after a large burst: call it after such a burst, not often.
void returnFreedMemory();

} // namespace platform
