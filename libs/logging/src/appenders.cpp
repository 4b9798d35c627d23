#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/console-lock.h"
#include "plog/Appenders/ConsoleAppender.h"
#include "plog/Appenders/RollingFileAppender.h"

namespace plog::util {

bool isStdoutTerminal()
{
    return platform::isStdoutTerminal();
}

void writeStdout(const std::string& text)
{
    platform::writeAll(STDOUT_FILENO, text.data(), text.size());
}

LogFile::~LogFile()
{
    if (m_file)
        std::fclose(m_file);
}

bool LogFile::ensureOpen(bool& isEmpty)
{
    isEmpty = false;
    if (!m_file) {
        if (m_failed)
            return false;
        m_file = std::fopen(m_path.c_str(), "abe");
        if (!m_file) {
            m_failed = true;
            std::fprintf(stderr, "velmor: can't open log file %s: %s; its lines are dropped\n", m_path.c_str(),
                         std::strerror(errno));
            return false;
        }
    }
    isEmpty = std::fseek(m_file, 0, SEEK_END) == 0 && std::ftell(m_file) == 0;
    return true;
}

void LogFile::write(const std::string& bytes)
{
    if (m_file) {
        std::fwrite(bytes.data(), 1, bytes.size(), m_file);
        std::fflush(m_file);
    }
}

void LogFile::setPath(std::string path)
{
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
    m_failed = false;
    m_path = std::move(path);
}

} // namespace plog::util
