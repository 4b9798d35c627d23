#pragma once

#include <functional>
#include <mutex>
#include <string>

// How screen-host's server loop comes to an end: "exit" from velmor-link, a termination
// signal, or velmor-link's connection dropping. The first request decides the exit code,
// so a connection that closes after "exit" cannot turn a clean end into a failure.
// Threads: any thread may request (the RPC thread, the signal thread, the RPC client's
// I/O thread); the main thread attaches and detaches the loop's stop function.
class ShutdownRequest {
public:
    // Logs `why` (info for code 0, warning otherwise) and stops the loop; a request
    // before attach() is kept and stops the loop as soon as it is attached.
    void request(int exitCode, const std::string& why);

    // An empty function detaches.
    void attach(std::function<void()> stopLoop);

    // The code of the first request; 0 when none came.
    int exitCode();

private:
    std::mutex m_mutex;
    std::function<void()> m_stopLoop;
    bool m_requested = false;
    int m_exitCode = 0;
};
