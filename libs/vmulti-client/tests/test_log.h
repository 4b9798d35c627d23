/*
 * Collects every message logged to plog logger 0 in a process-wide list that tests can clear,
 * copy, or search for exact matches. The first call to instance installs the capturing appender. A
 * mutex guards the list because the appender and the accessors may run on different threads.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plog/Appenders/LambdaAppender.h"
#include "plog/Log.h"

// Captures the messages of logger 0 so that a test can look for a line.
class TestLog {
public:
    static TestLog& instance()
    {
        // The function-local static makes plog::init run once, on first use.
        static TestLog log;
        return log;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    size_t count(const std::string& line) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts whole-line matches only, so a substring does not count.
        return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
    }

private:
    TestLog()
    {
        auto appender = std::make_shared<plog::LambdaAppender>([this](const plog::Record& r) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(r.getMessage());
        });
        plog::init<0>(plog::verbose, appender);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};
