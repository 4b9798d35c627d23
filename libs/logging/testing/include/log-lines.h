#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plog/Appenders/LambdaAppender.h"
#include "plog/Init.h"
#include "plog/Log.h"

// The messages of logger `instanceId`, kept so that a test can look for a line. The first
// use creates that logger at verbose, so take it before the code under test logs.
// Threads: any thread logs into it; the lines are kept under one mutex, and waitFor() wakes
// on each new line.
template <int instanceId = 0>
class LogLines {
public:
    static LogLines& instance()
    {
        static LogLines lines;
        return lines;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& line : m_lines)
            out.push_back(line.text);
        return out;
    }

    // The lines logged at exactly `severity`.
    std::vector<std::string> linesAt(plog::Severity severity) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& line : m_lines)
            if (line.severity == severity)
                out.push_back(line.text);
        return out;
    }

    // How many lines are exactly `line`.
    std::size_t count(const std::string& line) const
    {
        std::size_t n = 0;
        for (const auto& l : lines())
            n += l == line ? 1 : 0;
        return n;
    }

    // The lines that contain `text`.
    std::vector<std::string> matching(const std::string& text) const
    {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.find(text) != std::string::npos)
                out.push_back(std::move(l));
        return out;
    }

    bool has(const std::string& text) const { return !matching(text).empty(); }

    // Waits until a line contains `text`; false when the time is up first.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_recorded.wait_for(lock, timeout, [&] {
            return std::any_of(m_lines.begin(), m_lines.end(),
                [&](const Line& line) { return line.text.find(text) != std::string::npos; });
        });
    }

private:
    LogLines()
    {
        plog::init<instanceId>(plog::verbose, std::make_shared<plog::LambdaAppender>([this](const plog::Record& r) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lines.push_back({r.getSeverity(), r.getMessage()});
            }
            m_recorded.notify_all();
        }));
    }

    struct Line {
        plog::Severity severity;
        std::string text;
    };

    mutable std::mutex m_mutex;
    std::condition_variable m_recorded; // notified after each line is kept
    std::vector<Line> m_lines;
};
