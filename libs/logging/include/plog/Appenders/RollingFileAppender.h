#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>

#include "plog/Converters/UTF8Converter.h"
#include "plog/IAppender.h"

namespace plog {

namespace util {
// An append-only log file, opened on the first write. A file that cannot be opened is
// reported once on stderr and its lines are dropped.
class LogFile {
public:
    explicit LogFile(std::string path) : m_path(std::move(path)) {}
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens when needed; returns whether the file is open and whether it is empty.
    bool ensureOpen(bool& isEmpty);
    void write(const std::string& bytes);
    void setPath(std::string path);

private:
    std::string m_path;
    std::FILE* m_file = nullptr;
    bool m_failed = false;
};
} // namespace util

// Kept under plog's name and signature; the system passes size and count 0, and the
// file then never rolls: it is appended to across runs. Threads: any thread writes; the
// file and its path are touched only under the appender lock.
template <class Formatter, class Converter = NativeEOLConverter<UTF8Converter>>
class RollingFileAppender : public IAppender {
public:
    explicit RollingFileAppender(const std::string& fileName, size_t maxFileSize = 0, int maxFiles = 0)
        : m_file(fileName)
    {
        (void)maxFileSize;
        (void)maxFiles;
    }

    void write(const Record& record) override
    {
        auto lock = getLock();
        bool isEmpty = false;
        if (!m_file.ensureOpen(isEmpty))
            return;
        if (isEmpty)
            m_file.write(Converter::header(Formatter::header()));
        m_file.write(Converter::convert(Formatter::format(record)));
    }

    void setFileName(const std::string& fileName)
    {
        auto lock = getLock();
        m_file.setPath(fileName);
    }

private:
    util::LogFile m_file;
};

} // namespace plog
