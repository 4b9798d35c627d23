#include "platform/child-process.h"
#include "platform/launch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <future>
#include <system_error>

namespace platform {

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    void closeRead()
    {
        if (read >= 0)
            close(read);
        read = -1;
    }
    void closeWrite()
    {
        if (write >= 0)
            close(write);
        write = -1;
    }
    int releaseWrite()
    {
        int fd = write;
        write = -1;
        return fd;
    }
};

// Runs in the vforked child, in the parent's memory and on its stack: only system calls
// that write nothing of ours, until exec or _exit.
[[noreturn]] void execChild(char* const* argv, pid_t parent, int lifelineRead, int statusWrite)
{
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);  // the parent died before the request took hold
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // Moved clear of 0-3 first: when some of our standard descriptors are closed, the
    // pipes themselves sit there.
    lifelineRead = fcntl(lifelineRead, F_DUPFD_CLOEXEC, 10);
    statusWrite = fcntl(statusWrite, F_DUPFD_CLOEXEC, 10);
    if (lifelineRead < 0 || statusWrite < 0)
        _exit(127);
    // The status pipe sits at 3 (close-on-exec) and everything above it is closed.
    if (dup2(lifelineRead, 0) < 0 || dup3(statusWrite, 3, O_CLOEXEC) < 0)
        _exit(127);
    // stdout and stderr lead somewhere even when ours do not, so that a file the helper
    // opens later never becomes its stdout.
    for (int fd = 1; fd <= 2; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            continue;
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || (null != fd && dup2(null, fd) < 0))
            _exit(127);
        if (null != fd)
            close(null);
    }
    close_range(4, UINT_MAX, 0);
    execv(argv[0], argv);
    const int error = errno;
    (void)!write(3, &error, sizeof error);
    _exit(127);
}

} // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args, ExitHandler onExit)
    : onExit_(std::move(onExit))
{
    std::vector<std::string> argv;
    argv.push_back(path);
    argv.insert(argv.end(), args.begin(), args.end());

    // (pid, errno); shared, as the keeper goes on after the constructor has returned.
    auto started = std::make_shared<std::promise<std::pair<pid_t, int>>>();
    auto result = started->get_future();
    keeper_ = std::thread([this, argv = std::move(argv), started]() mutable {
        pthread_setname_np(pthread_self(), "child-keeper");
        Pipe lifeline, status;
        std::vector<char*> raw;
        for (auto& arg : argv)
            raw.push_back(arg.data());
        raw.push_back(nullptr);

        const pid_t parent = getpid();
        // vfork: the child borrows our memory until it execs instead of a copy of it. A
        // fork would mark every page of velmor-link copy-on-write, and the next writes to
        // them (the first stream start on the new helper, on the main thread) would fault
        // page by page. execChild makes only system calls and never returns.
        const pid_t pid = vfork();
        if (pid < 0) {
            started->set_value({-1, errno});
            return;
        }
        if (pid == 0)
            execChild(raw.data(), parent, lifeline.read, status.write);

        setpgid(pid, pid);  // also here, so that kill() reaches the group at once
        lifeline.closeRead();
        status.closeWrite();
        int execError = 0;
        ssize_t got;
        do {
            got = read(status.read, &execError, sizeof execError);
        } while (got < 0 && errno == EINTR);
        if (got > 0) {
            waitpid(pid, nullptr, 0);
            started->set_value({-1, execError ? execError : EIO});
            return;
        }
        pid_ = pid;
        lifeline_ = lifeline.releaseWrite();
        started->set_value({pid, 0});
        keep();
    });
    const auto [pid, error] = result.get();
    if (pid < 0) {
        keeper_.join();
        throw std::system_error(error, std::generic_category(), "cannot start " + path);
    }
}

void ChildProcess::keep()
{
    // Wait without reaping, so that kill() never hits a recycled pid.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        status_ = status;
    }
    if (onExit_)
        onExit_(status);
    {
        // Waiters return only after the handler, so they see what it did.
        std::lock_guard<std::mutex> lock(mutex_);
        handled_ = true;
    }
    exited_.notify_all();
}

ChildProcess::~ChildProcess()
{
    if (lifeline_ >= 0)
        close(lifeline_);
    kill();
    if (keeper_.joinable())
        keeper_.join();
}

bool ChildProcess::waitForExit(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return exited_.wait_for(lock, timeout, [this] { return handled_; });
}

bool ChildProcess::hasExited() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return reaped_;
}

std::optional<int> ChildProcess::exitStatus() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reaped_)
        return std::nullopt;
    return status_;
}

void ChildProcess::kill()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (reaped_ || pid_ <= 0)
        return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

bool processRunning(pid_t pid)
{
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH))
        return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno != ENOENT;
    char text[512];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return true;
    text[got] = '\0';
    const char* end = std::strrchr(text, ')');
    return !(end && end[1] == ' ' && end[2] == 'Z');
}

std::string executableDir()
{
    std::string text;
    try {
        text = executablePath();
    } catch (const std::system_error&) {
        return ".";
    }
    const auto slash = text.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : text.substr(0, slash));
}

} // namespace platform
