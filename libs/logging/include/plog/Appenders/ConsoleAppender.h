#pragma once

#include <string>

#include "plog/IAppender.h"

namespace plog {

namespace util {
bool isStdoutTerminal();
// Writes the whole buffer to stdout, retrying short writes; errors drop the line.
void writeStdout(const std::string& text);
} // namespace util

// Threads: any thread writes; lines are formatted outside the lock and leave under it.
template <class Formatter>
class ConsoleAppender : public IAppender {
public:
    void write(const Record& record) override
    {
        const std::string line = Formatter::format(record);
        auto lock = getLock();
        util::writeStdout(line);
    }
};

// Colours by severity, as ANSI codes and only on a terminal; the codes and the line
// leave in one write() under the lock so that two processes never mix them. Any thread
// may write.
template <class Formatter>
class ColorConsoleAppender : public IAppender {
public:
    ColorConsoleAppender() : m_isTerminal(util::isStdoutTerminal()) {}

    void write(const Record& record) override
    {
        std::string text = Formatter::format(record);
        if (m_isTerminal)
            text = colorFor(record.getSeverity()) + text + "\x1B[0m\x1B[0K";
        auto lock = getLock();
        util::writeStdout(text);
    }

private:
    static std::string colorFor(Severity severity)
    {
        switch (severity) {
        case fatal: return "\x1B[97m\x1B[41m";
        case error: return "\x1B[91m";
        case warning: return "\x1B[93m";
        case debug:
        case verbose: return "\x1B[96m";
        default: return "";
        }
    }

    bool m_isTerminal;
};

} // namespace plog
