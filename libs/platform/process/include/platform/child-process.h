#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A helper program started as our child and tied to our life: it runs in a process group
// of its own with only stdin/stdout/stderr open, and it is killed when this object goes,
// and by the kernel when our process dies in any way (even by SIGKILL). Its stdin is a
// lifeline pipe that reaches end-of-file when we are gone.
namespace platform {

// Threads: a keeper thread ("child-keeper") vforks the child, so that the kernel's
// parent-death signal follows this object's life and not a short-lived task's, and it
// waits for and reaps the child. The exit handler runs on the keeper thread. The other
// members may be called from any thread.
class ChildProcess {
public:
    using ExitHandler = std::function<void(int status)>;

    // Starts `path` (no PATH search) with argv[0] = path followed by `args`. Throws
    // std::system_error with the exec's errno when the program cannot be started.
    // `onExit` gets the wait status once the child has ended and been reaped.
    ChildProcess(const std::string& path, const std::vector<std::string>& args = {}, ExitHandler onExit = {});
    // Kills the whole process group when the child still runs, then reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // True when the child has ended, was reaped and its exit handler has run, within `timeout`.
    bool waitForExit(std::chrono::milliseconds timeout);
    bool hasExited() const;
    // The wait status, once the child has ended.
    std::optional<int> exitStatus() const;
    // SIGKILL to the child's process group while the child has not been reaped.
    void kill();

private:
    void keep();

    pid_t pid_ = -1;
    int lifeline_ = -1;
    ExitHandler onExit_;
    mutable std::mutex mutex_;
    std::condition_variable exited_;
    bool reaped_ = false;
    bool handled_ = false;
    int status_ = 0;
    std::thread keeper_;
};

// True while `pid` names a process that has not ended; a zombie that nobody reaps has
// ended. Any process of the machine, not only our children.
bool processRunning(pid_t pid);

// The folder of the running program (dirname of /proc/self/exe).
std::string executableDir();

} // namespace platform
