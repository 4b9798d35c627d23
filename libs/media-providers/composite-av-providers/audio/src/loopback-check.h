#pragma once

#include <stdexcept>
#include <string>

namespace loopback {

// A broken invariant of the loopback provider: a programming error, reported like the
// other providers' assertions.
inline void check(bool condition, const char* text)
{
    if (!condition)
        throw std::logic_error(std::string("Assertion \"") + text + "\" failed!");
}

} // namespace loopback
