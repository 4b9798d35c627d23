#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "plog/Record.h"

namespace plog {

// Dropping the token releases the lock it stands for.
using LockToken = std::unique_ptr<void, void (*)(void*)>;
using LockFunction = std::function<LockToken()>;

// Threads: write() comes from any thread; each appender keeps its lines whole under
// getLock(), and setLock() may be called from any thread.
class IAppender {
public:
    IAppender() = default;
    virtual ~IAppender() = default;
    IAppender(const IAppender&) = delete;
    IAppender& operator=(const IAppender&) = delete;

    virtual void write(const Record& record) = 0;

    // Replaces the lock that write() takes; the console appenders of both programs
    // install the cross-process console lock here.
    void setLock(LockFunction lock)
    {
        std::lock_guard<std::mutex> guard(m_lockFunctionMutex);
        m_lock = std::move(lock);
    }

    LockToken getLock()
    {
        LockFunction lock;
        {
            std::lock_guard<std::mutex> guard(m_lockFunctionMutex);
            lock = m_lock;
        }
        if (lock) {
            if (LockToken token = lock())
                return token;
            // The installed lock is unavailable (the console lock file can't be opened):
            // lines of this process are still kept whole by the appender's own mutex.
        }
        m_mutex.lock();
        return LockToken(&m_mutex, [](void* m) { static_cast<std::mutex*>(m)->unlock(); });
    }

protected:
    std::mutex m_mutex;

private:
    std::mutex m_lockFunctionMutex;
    LockFunction m_lock;
};

} // namespace plog
