#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace platform::testing {

// A program that a test started as a plain child, and the first line it printed (a pid or
// a port it reports). The test kills and reaps it.
struct StartedProgram {
    pid_t pid = -1;
    std::string firstLine;
};

// Forks and execs `path` with `args`, its standard output in a pipe, and waits for its
// first line. pid stays -1 when the program cannot be forked; firstLine is empty when it
// printed nothing before closing its output.
inline StartedProgram startReadingFirstLine(const std::string& path, const std::vector<std::string>& args = {})
{
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    StartedProgram started;
    int out[2];
    if (::pipe(out) != 0)
        return started;
    started.pid = ::fork();
    if (started.pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::unique_ptr<FILE, int (*)(FILE*)> stream(::fdopen(out[0], "r"), &::fclose);
    if (!stream) {
        ::close(out[0]);
        return started;
    }
    char line[256] = {};
    if (started.pid > 0 && std::fgets(line, sizeof line, stream.get()))
        started.firstLine = line;
    return started;
}

} // namespace platform::testing
