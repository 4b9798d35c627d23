#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

// One LogThrottle for each kind of warning that one source (a peer's connection) can
// repeat, so that a flood of one kind does not hide the first line of another. Kinds are
// the code's own texts, never a peer's, so there are few of them.
// Threads: one user at a time; it has no lock.
class LogThrottles {
public:
    explicit LogThrottles(LogThrottle::Clock::duration period = std::chrono::seconds(10)) : m_period(period) {}

    // LogThrottle::pass for the throttle of `kind`.
    std::optional<std::string> pass(std::string_view kind, LogThrottle::Clock::time_point now = LogThrottle::Clock::now())
    {
        auto it = m_throttles.find(kind);
        if (it == m_throttles.end())
            it = m_throttles.emplace(std::string(kind), LogThrottle(m_period)).first;
        return it->second.pass(now);
    }

private:
    LogThrottle::Clock::duration m_period;
    std::map<std::string, LogThrottle, std::less<>> m_throttles;
};
