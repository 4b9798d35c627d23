#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <pulse/pulseaudio.h>

#include "platform/pulse-audio.h"

namespace platform::pulse::detail {

// The default sink as the server describes it.
struct DefaultSink {
    SinkFormat format;
    std::string name;
    std::string monitor;
};

// One question for the default sink. The asker keeps it alive until it is done or its
// operation is cancelled; onDone runs on the loop thread once the answer is complete.
struct DefaultSinkQuery {
    DefaultSink found;
    bool haveSink = false;
    bool done = false;
    std::function<void()> onDone;
};

// One threaded libpulse loop and the context on it. Callbacks run on the loop thread with the
// loop's lock held; any other thread takes Lock before it touches a libpulse object.
// The owner frees its streams before this object goes.
class Connection {
public:
    explicit Connection(const char* threadName);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    class Lock {
    public:
        explicit Lock(Connection& connection) : m_loop(connection.m_loop) { pa_threaded_mainloop_lock(m_loop); }
        ~Lock() { pa_threaded_mainloop_unlock(m_loop); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* m_loop;
    };

    void lock() { pa_threaded_mainloop_lock(m_loop); }
    void unlock() { pa_threaded_mainloop_unlock(m_loop); }
    pa_mainloop_api* api() const { return m_api; }
    pa_context* context() const { return m_context; }
    bool isReady() const { return m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY; }

    // The rest is called with the lock held.

    // Drops the current context and starts a new connection; progress reaches stateHandler
    // (on the loop thread). False when the attempt cannot even begin.
    bool beginConnect(std::function<void(pa_context_state_t)> stateHandler);
    void dropContext();
    void setStateHandler(std::function<void(pa_context_state_t)> stateHandler) { m_stateHandler = std::move(stateHandler); }
    // Connects and waits for the outcome.
    bool connect(std::chrono::milliseconds timeout);
    // Sends the question; nullptr (and the error set) when it cannot be asked.
    pa_operation* askDefaultSink(DefaultSinkQuery& query);
    bool readDefaultSink(DefaultSink& sink, std::chrono::milliseconds timeout);
    // Waits for a stream to leave its connecting states; false unless it became ready.
    bool waitStreamReady(pa_stream* stream, std::chrono::milliseconds timeout);
    // Waits for an operation to finish; cancels it on time-out. False unless it completed.
    bool waitOperation(pa_operation* operation, std::chrono::milliseconds timeout);

    // Waits, releasing the lock meanwhile, until done() holds or the time is up.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    void signal() { pa_threaded_mainloop_signal(m_loop, 0); }
    // Runs handler on the loop thread after delay; returns the event for cancelTimer.
    pa_time_event* startTimer(std::chrono::milliseconds delay, pa_time_event_cb_t handler, void* userdata);
    void cancelTimer(pa_time_event*& event);

    void setError(std::string text) { m_lastError = std::move(text); }
    void setErrorFromContext(const std::string& what);
    std::string lastError() const;

private:
    static void onContextState(pa_context* context, void* userdata);

    pa_threaded_mainloop* m_loop = nullptr;
    pa_mainloop_api* m_api = nullptr;
    pa_context* m_context = nullptr;
    std::function<void(pa_context_state_t)> m_stateHandler;
    std::string m_lastError;
};

// A stream's frames of the given format in bytes, for buffer sizes.
inline uint32_t bytesFor(uint32_t frames, uint32_t channels, uint32_t bytesPerSample)
{
    return frames * channels * bytesPerSample;
}

// Detaches the callbacks and disconnects and frees the stream; lock held.
void dropStream(pa_stream*& stream);

} // namespace platform::pulse::detail
