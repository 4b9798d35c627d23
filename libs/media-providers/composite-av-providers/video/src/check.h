#pragma once

#include <stdexcept>
#include <string>

// A broken call contract (a programming error, never outside input) throws, so the
// caller's boundary logs it instead of the process aborting.
#define VIDEO_CHECK(condition) \
    do { \
        if (!(condition)) \
            throw std::logic_error(std::string("Assertion \"") + #condition + "\" failed!"); \
    } while (false)
