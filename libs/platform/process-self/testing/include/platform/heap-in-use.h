#pragma once

#include <malloc.h>

#include <cstddef>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own figure (declared here: GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace platform::testing {

// The bytes of the blocks the process holds right now, whichever allocator serves it:
// glibc's (its arenas and the blocks mapped of their own) or a sanitizer's, which keeps
// glibc's figures at zero. What a piece of code really holds shows as the difference
// across its work; freed blocks that wait in a sanitizer's quarantine are not counted.
inline std::size_t heapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// A figure of the process's status in KiB ("VmRSS", "RssAnon"), or -1 when it has none.
inline long statusKiB(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    const std::string prefix = field + ":";
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

} // namespace platform::testing
