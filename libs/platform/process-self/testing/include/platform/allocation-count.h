#pragma once

#include <cstddef>

namespace platform::testing {

// Counts the blocks of at least `bytes` that operator new makes, on any thread, while it
// lives: what a test binary that links velmor-platform-allocation-count can ask of the
// memory a piece of code makes, which an address compared cannot tell (a block freed and
// made again often comes back at the same address). One at a time.
class LargeAllocations {
public:
    explicit LargeAllocations(std::size_t bytes);
    ~LargeAllocations();
    LargeAllocations(const LargeAllocations&) = delete;
    LargeAllocations& operator=(const LargeAllocations&) = delete;

    int count() const;
};

} // namespace platform::testing
