#pragma once

#include <csignal>
#include <functional>
#include <thread>

// Settings of the running process itself: its tie to its parent, signals, thread names.
namespace platform {

// Names the calling thread for ps, top and debuggers (the kernel keeps 15 characters).
void setCurrentThreadName(const char* name);

// Writes go to sockets and pipes whose reader may be gone; EPIPE is handled where it
// happens instead of killing the process.
void ignoreSigpipe();

// SIGTERM, SIGINT and SIGHUP, the signals by which a user, a terminal or a service manager
// asks a program to end, less those whose action is to be ignored. Whoever started us that
// way (nohup, a shell's background job without job control, `trap '' HUP`) meant them to
// stay ignored; that action is kept across an exec, and nothing here changes it. A blocked
// signal is queued even when its action is to ignore it, so one of these must never be
// blocked or read from a signalfd.
sigset_t terminationSignalSet();

// Blocks those signals in the calling thread, and so in every thread it creates and every
// program it execs: they stay pending until a handler reads them. Call it before anything
// sets a termination signal's action. Throws std::system_error.
void holdTerminationSignals();

// With no session bus to find (DBUS_SESSION_BUS_ADDRESS unset or empty, and no socket
// $XDG_RUNTIME_DIR/bus), the D-Bus library that Qt's X11 platform and tray use forks and
// runs dbus-launch to start a bus, and the caller's main thread waits for its answer with
// no time limit: a child that hangs (or, in a many-threaded process, one that stalls
// between fork and exec) holds the program before its event loop, for good, and leaves a
// bus daemon behind when it works. This sets the address to one that fails at once in that
// case only, so the program goes on without a session bus (as it does where dbus-launch
// is not installed). Returns whether it did. Call it before the application object exists.
bool avoidSessionBusAutolaunch();

// Asks the kernel to send `signal` to this process when the thread that created it ends.
// Returns false when the request failed or the parent went away while it was being made,
// so the signal will never come and the caller should end by itself. (A parent that
// was gone before the call cannot be told from a new one; the caller's own hand-shake
// with its parent has to catch that.)
bool exitWithParent(int signal = SIGTERM);

// Turns SIGTERM, SIGINT and SIGHUP (those not ignored) into a call of `handler` (with the
// signal number) on a named thread of its own, so that the handler may take locks and stop
// servers.
// Construct it before any other thread starts: the signals are blocked in the creating
// thread and every thread created after it. A second signal, or a shutdown that takes
// longer than `graceMs` after the first, ends the process at once with 128 + signal. The
// parent-death signal of exitWithParent, which a many-threaded parent's death sends several
// times, counts as one signal, also once this object is gone.
class TerminationSignals {
public:
    explicit TerminationSignals(std::function<void(int)> handler, int graceMs = 3000);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    void run();

    std::function<void(int)> m_handler;
    int m_graceMs;
    int m_signalFd = -1;
    int m_wakeFd = -1;
    std::thread m_thread;
};

} // namespace platform
