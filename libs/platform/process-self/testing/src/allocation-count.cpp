#include "platform/allocation-count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// 0 while no one counts.
std::atomic<std::size_t> g_threshold{0};
std::atomic<int> g_count{0};

void* allocate(std::size_t size) noexcept
{
    const std::size_t threshold = g_threshold.load(std::memory_order_relaxed);
    if (threshold != 0 && size >= threshold)
        g_count.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}

void* allocateOrThrow(std::size_t size)
{
    if (void* block = allocate(size))
        return block;
    throw std::bad_alloc();
}

} // namespace

namespace platform::testing {

LargeAllocations::LargeAllocations(std::size_t bytes)
{
    g_count = 0;
    g_threshold = bytes;
}

LargeAllocations::~LargeAllocations()
{
    g_threshold = 0;
}

int LargeAllocations::count() const
{
    return g_count;
}

} // namespace platform::testing

// Every plain form of new and delete, so that a block is always freed by the allocator
// that made it (a sanitizer checks the pairs). The aligned forms stay the library's own.
void* operator new(std::size_t size)
{
    return allocateOrThrow(size);
}
void* operator new[](std::size_t size)
{
    return allocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete[](void* block) noexcept
{
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept
{
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    std::free(block);
}
