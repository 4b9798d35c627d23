#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace platform::testing {

// A program that a test started as a plain child, and the first line it printed (a pid or
// a port it reports). The test kills and reaps it.
struct StartedProgram {
    pid_t pid = -1;
    std::string firstLine;
    // Why there is no line, for the test's failure message; empty when there is one.
    std::string problem;
};

// Generous even on a loaded machine: a program that has not printed its line by then is
// not going to.
inline constexpr std::chrono::seconds kFirstLineBound{60};

// Forks and execs `path` with `args`, its standard output in a pipe and `input` on its
// standard input, and waits for its first line, at most `bound`. Without a line, `problem`
// says why; a program that did not print one in time is killed and reaped (pid -1 then),
// as is one that ended without a line.
inline StartedProgram startReadingFirstLine(const std::string& path, const std::vector<std::string>& args = {},
                                            const std::string& input = {},
                                            std::chrono::milliseconds bound = kFirstLineBound)
{
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    StartedProgram started;
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        started.problem = "no pipe for " + path;
        return started;
    }
    if (::pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        started.problem = "no pipe for " + path;
        return started;
    }
    // Written before the fork, while this process still holds the read end (no SIGPIPE can
    // come), and only when it fits the pipe's buffer, so the write never waits for the child.
    const int capacity = input.empty() ? 0 : ::fcntl(in[1], F_GETPIPE_SZ);
    size_t written = 0;
    while (written < input.size() && capacity >= 0 && input.size() <= static_cast<size_t>(capacity)) {
        const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    if (written < input.size()) {
        for (int fd : {out[0], out[1], in[0], in[1]})
            ::close(fd);
        started.problem = "cannot hand the input to " + path;
        return started;
    }
    started.pid = ::fork();
    if (started.pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(in[0], STDIN_FILENO);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    if (started.pid < 0) {
        ::close(out[0]);
        ::close(in[1]);
        started.problem = "cannot fork for " + path;
        return started;
    }
    ::close(in[1]);

    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool ended = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd ready{out[0], POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            break;
        char byte;
        const ssize_t n = ::read(out[0], &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ended = true;
            break;
        }
        started.firstLine += byte;
        if (byte == '\n') {
            ::close(out[0]);
            return started;
        }
    }
    ::close(out[0]);

    std::string name = path;
    for (const auto& arg : args)
        name += " " + arg;
    int status = 0;
    bool reaped = false;
    // A program that closed its output is ending, or has ended.
    for (int i = 0; ended && !reaped && i < 500; ++i) {
        reaped = ::waitpid(started.pid, &status, WNOHANG) == started.pid;
        if (!reaped)
            ::usleep(10000);
    }
    if (!reaped) {
        ::kill(started.pid, SIGKILL);
        ::waitpid(started.pid, &status, 0);
        started.problem = name + (ended ? " closed its output without a line"
                                        : " printed no line within " + std::to_string(bound.count()) + " ms");
    } else if (WIFEXITED(status)) {
        started.problem = name + " ended with exit status " + std::to_string(WEXITSTATUS(status)) +
                          " without printing a line (its own messages are above)";
    } else {
        started.problem = name + " was ended by signal " + std::to_string(WTERMSIG(status)) + " without printing a line";
    }
    if (!started.firstLine.empty())
        started.problem += " (it printed \"" + started.firstLine + "\" without a line end)";
    started.pid = -1;
    return started;
}

} // namespace platform::testing
