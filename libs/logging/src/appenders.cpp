/*
 * Writes log text to stdout through the platform helpers and to a log file through stdio. LogFile
 * opens its file lazily in append mode with close-on-exec. When the first open fails with ENOENT,
 * it creates the missing parent folder and tries once more. A failure is printed to stderr once,
 * then lines are dropped until setPath clears the state and closes the file.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "log-path.h"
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
        // As plog does, a missing folder is made; when it cannot be made, that is why the
        // file is missing too.
        std::error_code folderError;
        // folderError stays empty unless a folder was tried and could not be made.
        if (!m_file && errno == ENOENT) {
            if (const auto slash = m_path.rfind('/'); slash != std::string::npos && slash > 0)
                folderError = createLogFolder(m_path.substr(0, slash));
            if (!folderError)
                m_file = std::fopen(m_path.c_str(), "abe");
        }
        if (!m_file) {
            // errno is saved at once, before the calls below can change it.
            const int openError = errno;
            m_failed = true;
            // When the folder could not be made, its error explains the missing file better than
            // ENOENT does.
            const std::string reason =
                openError == ENOENT && folderError ? folderError.message() : std::strerror(openError);
            std::fprintf(stderr, "velmor: can't open log file %s: %s; its lines are dropped\n", m_path.c_str(),
                         reason.c_str());
            return false;
        }
    }
    // Seeking to the end and reading the position tells whether the file holds no bytes yet.
    isEmpty = std::fseek(m_file, 0, SEEK_END) == 0 && std::ftell(m_file) == 0;
    return true;
}

void LogFile::write(const std::string& bytes)
{
    if (m_file) {
        std::fwrite(bytes.data(), 1, bytes.size(), m_file);
        // Flushed per line, so lines reach the file instead of waiting in the stdio buffer.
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
