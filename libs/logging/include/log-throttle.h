#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "plog/Log.h"

namespace plog {
// A line that its throttle let through: the text it starts with, and the note that ends
// it (empty, or how many of its kind were left out before it).
struct DueLine {
    std::string head;
    std::string tail;
};
} // namespace plog

// Writes a line that a peer can cause when `due` (an std::optional<plog::DueLine>, asked
// only when the logger takes the severity at all) holds one: its head, then what the
// caller streams after the macro, then its tail. The text is written once, as the head:
//     PLOG_DUE_(1, plog::info, protocol->line(plog::info, "Cmd: set protocol version")) << ", " << v;
#define PLOG_DUE_(instanceId, severity, due) \
    IF_PLOG_(instanceId, severity) \
    if (const std::optional<plog::DueLine> plogDue_ = (due); !plogDue_) { \
        ; \
    } else \
        (*plog::get<instanceId>()) += \
            plog::Record(severity, __PRETTY_FUNCTION__, __LINE__, __FILE__, nullptr, instanceId) \
                .withTail(plogDue_->tail) \
                .ref() \
            << plogDue_->head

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
        return takeLeftOut(m_leftOut);
    }

    // The suffix of a line that gets through after `leftOut` were left out; resets the count.
    static std::string takeLeftOut(uint64_t& leftOut)
    {
        const uint64_t count = leftOut;
        leftOut = 0;
        return count == 0 ? std::string() : " (" + std::to_string(count) + " similar left out)";
    }

private:
    Clock::duration m_period;
    std::optional<Clock::time_point> m_last;
    uint64_t m_leftOut = 0;
};

// The lines that peers can repeat at will (reconnecting as often as they like, from as
// many addresses as they have), throttled over all their connections: each kind of line
// (a text of the code's own, never a peer's, so there are few kinds) gets through at most
// once per period for one host, and for at most `hostsPerPeriod` hosts together, so that
// neither reconnecting nor a range of source addresses starts a kind afresh. A flood of
// one kind does not hold back the first line of another, nor another host's first line
// while the bound has room. The line that gets through tells how many of its kind were
// left out since the previous one. Memory: at most `hostsPerPeriod` hosts per kind.
// Threads: one user at a time; it has no lock.
class PeerLogThrottles {
public:
    using Clock = LogThrottle::Clock;

    explicit PeerLogThrottles(Clock::duration period = std::chrono::seconds(10), size_t hostsPerPeriod = 4)
        : m_period(period)
        , m_hostsPerPeriod(hostsPerPeriod)
    {
    }

    // Counts one line of `kind` caused by `host`; the result as LogThrottle::pass.
    std::optional<std::string> pass(std::string_view kind, std::string_view host, Clock::time_point now = Clock::now())
    {
        auto it = m_kinds.find(kind);
        if (it == m_kinds.end())
            it = m_kinds.emplace(std::string(kind), Kind()).first;
        Kind& k = it->second;
        for (auto recent = k.recent.begin(); recent != k.recent.end();) {
            if (now - recent->second >= m_period)
                recent = k.recent.erase(recent);
            else
                ++recent;
        }
        if (k.recent.size() >= m_hostsPerPeriod || k.recent.find(host) != k.recent.end()) {
            ++k.leftOut;
            return std::nullopt;
        }
        k.recent.emplace(std::string(host), now);
        return LogThrottle::takeLeftOut(k.leftOut);
    }

    // A line of `kind` at `severity` for logger `instanceId`, caused by `host`: due as
    // `pass` says, starting with `kind`. Info lines are throttled only as long as the
    // logger leaves debug lines out: from there on the user asked for every line.
    template <int instanceId>
    std::optional<plog::DueLine> line(plog::Severity severity, std::string_view kind, std::string_view host,
                                      Clock::time_point now = Clock::now())
    {
        const auto* logger = plog::get<instanceId>();
        if (!logger || !logger->checkSeverity(severity))
            return std::nullopt;
        std::optional<std::string> tail;
        if (severity >= plog::info && logger->checkSeverity(plog::debug))
            tail.emplace();
        else
            tail = pass(kind, host, now);
        if (!tail)
            return std::nullopt;
        return plog::DueLine{std::string(kind), std::move(*tail)};
    }

private:
    struct Kind {
        // The hosts that got a line of this kind within the last period, and when.
        std::map<std::string, Clock::time_point, std::less<>> recent;
        uint64_t leftOut = 0;
    };

    Clock::duration m_period;
    size_t m_hostsPerPeriod;
    std::map<std::string, Kind, std::less<>> m_kinds;
};
