/*
 * Test helpers: tempDir makes a fresh directory under /tmp, readFile returns a file's whole
 * contents as bytes, and StdoutCapture redirects file descriptor 1 into an unlinked temporary file
 * until text() or destruction puts the saved descriptor back.
 */
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

inline std::string tempDir()
{
    char tmpl[] = "/tmp/velmor-logging.XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    // When mkdtemp fails it returns null, and /tmp itself is handed back instead.
    return dir ? dir : "/tmp";
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sends stdout to a temporary file for the life of the object and hands back what arrived.
class StdoutCapture {
public:
    StdoutCapture()
    {
        char path[] = "/tmp/velmor-console.XXXXXX";
        // The file is unlinked at once, so it vanishes when m_fd is closed and only this object
        // can read it.
        m_fd = ::mkstemp(path);
        ::unlink(path);
        // Flushing first keeps anything already buffered for stdout out of the capture.
        std::fflush(stdout);
        m_saved = ::dup(STDOUT_FILENO);
        ::dup2(m_fd, STDOUT_FILENO);
    }
    ~StdoutCapture()
    {
        restore();
        ::close(m_fd);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string text()
    {
        restore();
        std::string all;
        char buf[4096];
        ssize_t n;
        ::lseek(m_fd, 0, SEEK_SET);
        while ((n = ::read(m_fd, buf, sizeof buf)) > 0)
            all.append(buf, size_t(n));
        return all;
    }

private:
    void restore()
    {
        if (m_saved >= 0) {
            std::fflush(stdout);
            ::dup2(m_saved, STDOUT_FILENO);
            ::close(m_saved);
            m_saved = -1;
        }
    }
    int m_fd = -1;
    int m_saved = -1;
};
