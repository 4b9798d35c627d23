#pragma once

#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "plog/IAppender.h"

namespace plog {

template <int instanceId>
class Logger;

template <int instanceId>
inline std::atomic<Logger<instanceId>*> g_logger{nullptr};

// Threads: any thread writes and adds appenders; writers read a snapshot of the appender
// list, so only adders take m_appendersMutex.
template <int instanceId>
class Logger : public IAppender {
public:
    explicit Logger(Severity maxSeverity = none) : m_maxSeverity(maxSeverity) {}

    // Records made during the rest of the program's exit (by a static object destroyed
    // later) find no logger instead of a destroyed one.
    ~Logger() override
    {
        Logger* self = this;
        g_logger<instanceId>.compare_exchange_strong(self, nullptr);
    }

    Logger& addAppender(std::shared_ptr<IAppender> appender)
    {
        assert(appender.get() != this && "appender.get() != this");
        std::lock_guard<std::mutex> guard(m_appendersMutex);
        auto next = std::make_shared<std::vector<std::shared_ptr<IAppender>>>(*m_appenders);
        next->push_back(std::move(appender));
        std::atomic_store(&m_appenders, std::shared_ptr<const std::vector<std::shared_ptr<IAppender>>>(next));
        return *this;
    }

    // The logger does not own an appender added by plain pointer.
    Logger& addAppender(IAppender* appender)
    {
        return addAppender(std::shared_ptr<IAppender>(appender, [](IAppender*) {}));
    }

    Severity getMaxSeverity() const { return m_maxSeverity.load(std::memory_order_relaxed); }
    void setMaxSeverity(Severity severity) { m_maxSeverity.store(severity, std::memory_order_relaxed); }
    bool checkSeverity(Severity severity) const { return severity <= getMaxSeverity(); }

    void write(const Record& record) override
    {
        if (!checkSeverity(record.getSeverity()))
            return;
        auto appenders = std::atomic_load(&m_appenders);
        for (const auto& appender : *appenders)
            appender->write(record);
    }

    void operator+=(const Record& record) { write(record); }

private:
    std::atomic<Severity> m_maxSeverity;
    std::mutex m_appendersMutex;
    // Copied on change so that writers never hold a lock while appenders run.
    std::shared_ptr<const std::vector<std::shared_ptr<IAppender>>> m_appenders =
        std::make_shared<const std::vector<std::shared_ptr<IAppender>>>();
};

template <int instanceId>
inline Logger<instanceId>* get()
{
    return g_logger<instanceId>.load(std::memory_order_acquire);
}

} // namespace plog
