/*
 * Builds a per-user lock-file path and holds an exclusive flock on it for the life of a FileLock;
 * the destructor releases it. The file also checks whether stdout is a terminal and writes buffers
 * out in full.
 */
#include "platform/console-lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

std::string FileLock::pathFor(const std::string& name)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    // The runtime folder counts only when it exists and is a directory.
    if (runtime && *runtime && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode))
        return std::string(runtime) + "/" + name + ".lock";
    std::string data;
    if (const char* xdgData = std::getenv("XDG_DATA_HOME"); xdgData && *xdgData)
        data = xdgData;
    else if (const char* home = std::getenv("HOME"); home && *home)
        data = std::string(home) + "/.local/share";
    else
        return std::string(); // no per-user folder: a shared one would let another user hold the lock
    const std::string folder = data + "/VelmorLink";
    ::mkdir(data.c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    return folder + "/" + name + ".lock";
}

FileLock::FileLock(const std::string& name)
{
    const std::string path = pathFor(name);
    if (path.empty())
        return;
    // O_NOFOLLOW refuses a symbolic link as the lock file; O_CLOEXEC keeps the descriptor out of
    // children.
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0)
        return;
    while (::flock(m_fd, LOCK_EX) != 0) {
        // A signal only interrupts the wait; any other error leaves the lock not held.
        if (errno != EINTR) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
    }
}

FileLock::~FileLock()
{
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
}

bool isStdoutTerminal()
{
    return ::isatty(STDOUT_FILENO) == 1;
}

void writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // A short write advances past the bytes written and loops for the rest.
        data += n;
        size -= static_cast<size_t>(n);
    }
}

} // namespace platform
