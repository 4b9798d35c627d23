/*
 * Writes log text to stdout or to a log file through POSIX descriptors, with every write going
 * through writeAll. LogFile opens its file lazily in ensureOpen, in append mode and created if
 * missing, and tells the caller whether the file is still empty. A failed open is printed to
 * stderr once and remembered, so later lines are dropped without retrying until setPath clears the
 * state and closes any open descriptor.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plog/Appenders/ConsoleAppender.h"
#include "plog/Appenders/RollingFileAppender.h"

namespace plog::util {

namespace {

void writeAll(int fd, const std::string& text)
{
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            // A write cut short by a signal is retried; any other error drops the rest of the
            // text.
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace

bool isStdoutTerminal()
{
    return ::isatty(STDOUT_FILENO) == 1;
}

void writeStdout(const std::string& text)
{
    writeAll(STDOUT_FILENO, text);
}

LogFile::~LogFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool LogFile::ensureOpen(bool& isEmpty)
{
    isEmpty = false;
    if (m_fd < 0) {
        if (m_failed)
            return false;
        m_fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd < 0) {
            m_failed = true;
            std::fprintf(stderr, "velmor: can't open log file %s: %s; its lines are dropped\n", m_path.c_str(),
                         std::strerror(errno));
            return false;
        }
    }
    struct stat st {};
    isEmpty = ::fstat(m_fd, &st) == 0 && st.st_size == 0;
    return true;
}

void LogFile::write(const std::string& bytes)
{
    if (m_fd >= 0)
        writeAll(m_fd, bytes);
}

void LogFile::setPath(std::string path)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_failed = false;
    m_path = std::move(path);
}

} // namespace plog::util
