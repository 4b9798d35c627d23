#include "platform/allocator-calls.h"

#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>

namespace {

std::atomic<int> g_bound{-1};
std::atomic<bool> g_boundTaken{false};
std::atomic<int> g_trims{0};

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

// These stand in for the C library's (or the sanitizer's) own in this binary, and hand
// each call on to it.
extern "C" int mallopt(int parameter, int value)
{
    static const auto real = next<int (*)(int, int)>("mallopt");
    const int result = real ? real(parameter, value) : 0;
    if (parameter == M_MMAP_THRESHOLD) {
        g_bound = value;
        g_boundTaken = result == 1;
    }
    return result;
}

extern "C" int malloc_trim(std::size_t pad)
{
    static const auto real = next<int (*)(std::size_t)>("malloc_trim");
    ++g_trims;
    return real ? real(pad) : 0;
}

namespace platform::testing {

int askedLargeBlockBound()
{
    return g_bound;
}

bool largeBlockBoundTaken()
{
    return g_boundTaken;
}

int trimsAsked()
{
    return g_trims;
}

} // namespace platform::testing
