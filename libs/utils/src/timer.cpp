/*
 * Implements Timer's worker thread and IdGenerator's counter. start launches a thread that runs
 * Impl::run, which waits one interval on a condition variable and then calls the callback while
 * holding `mutex`. stop sets stopRequested under stateMutex, wakes the waiter and joins, so even a
 * long interval ends promptly. The destructor calls stop before impl_ is freed, which keeps the
 * raw Impl pointer held by the thread valid.
 */
#include <pthread.h>

#include <atomic>
#include <thread>

#include "utils.h"

struct Timer::Impl {
    std::function<void()> callback;
    std::chrono::milliseconds interval;
    std::mutex mutex;              // held around each callback
    std::mutex stateMutex;         // guards stopRequested for the wait
    std::condition_variable wake;
    bool stopRequested = false;
    std::thread thread;

    void run()
    {
        pthread_setname_np(pthread_self(), "vl-timer");
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(stateMutex);
                // With the predicate, wait_for returns true only when stop was requested; a
                // spurious wake-up or a plain time-out returns false and falls through to the
                // callback.
                if (wake.wait_for(lock, interval, [this] { return stopRequested; }))
                    return;
            }
            // stateMutex is already released here, so stop can set the flag while a callback runs;
            // stop's join then waits for that call to finish.
            std::lock_guard<std::mutex> lock(mutex);
            if (callback)
                callback();
        }
    }
};

Timer::Timer(std::function<void()> callback, std::chrono::milliseconds interval)
    : impl_(std::make_unique<Impl>())
{
    impl_->callback = std::move(callback);
    impl_->interval = interval;
}

Timer::~Timer()
{
    stop();
}

void Timer::start()
{
    // A joinable thread means the timer is running, because stop always joins; a second start is
    // therefore ignored.
    if (impl_->thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(impl_->stateMutex);
        // The flag is cleared so that a timer stopped earlier can be started again.
        impl_->stopRequested = false;
    }
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

void Timer::stop()
{
    if (!impl_->thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(impl_->stateMutex);
        impl_->stopRequested = true;
    }
    impl_->wake.notify_all();
    impl_->thread.join();
}

struct IdGenerator::Impl {
    std::atomic<uint64_t> counter{0};
};

IdGenerator::IdGenerator()
    : impl_(std::make_unique<Impl>())
{
}

IdGenerator::~IdGenerator() = default;

uint64_t IdGenerator::next()
{
    // fetch_add returns the previous value, so ids start at 1; its atomicity alone keeps the ids
    // distinct across threads.
    return impl_->counter.fetch_add(1, std::memory_order_relaxed) + 1;
}
