#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// Lets a warning that a peer can repeat at will through at its first occurrence and then at
// most once per period, so that a flood of bad datagrams costs a few lines instead of the
// disk. The line that gets through tells how many were left out since the previous one.
// Threads: one user at a time; it has no lock.
class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogThrottle(Clock::duration period = std::chrono::seconds(10)) : m_period(period) {}

    // Counts one occurrence. When a line is due now, returns the suffix to append to it:
    // empty when nothing was left out, else " (N similar left out)". Empty optional: leave
    // this occurrence out.
    std::optional<std::string> pass(Clock::time_point now = Clock::now())
    {
        if (m_last && now - *m_last < m_period) {
            ++m_leftOut;
            return std::nullopt;
        }
        m_last = now;
        const uint64_t leftOut = m_leftOut;
        m_leftOut = 0;
        if (leftOut == 0)
            return std::string();
        return " (" + std::to_string(leftOut) + " similar left out)";
    }

private:
    Clock::duration m_period;
    std::optional<Clock::time_point> m_last;
    uint64_t m_leftOut = 0;
};
