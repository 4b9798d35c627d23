#pragma once

#include <exception>
#include <string>

// The text of the exception that `call` throws, or an empty text when it returns, so a
// test can compare contract violations against their exact messages in one line.
template <class F>
std::string errorOf(F&& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}
