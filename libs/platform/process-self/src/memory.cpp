#include "platform/memory.h"

#include <malloc.h>

namespace platform {

void returnFreedMemory()
{
    malloc_trim(0);
}

bool returnLargeBlocksWhenFreed()
{
    // A fixed bound also fixes the trim threshold (128 KiB), so an arena's free top goes
    // back as well instead of waiting for a threshold that grew with the largest block.
    return mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes) == 1;
}

} // namespace platform
