#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "plog/IAppender.h"
#include "plog/Record.h"
#include "plog/Severity.h"

namespace plog {

// screen-host's console appender: a formatter function chosen at run time and one
// console colour for each severity, given as console text attributes (low four bits the
// text colour: 1 blue, 2 green, 4 red, 8 bright; the next four the background). On a
// terminal they become ANSI SGR codes sent in the same write() as the line, under the
// appender lock; elsewhere the line goes out bare. Any thread may write.
class ColorConsoleAppender2 : public IAppender {
public:
    using Formatter = std::function<std::string(const Record&)>;
    using ColorMap = std::unordered_map<Severity, int>;

    explicit ColorConsoleAppender2(Formatter formatter);
    // The terminal test is done once; this form fixes its answer (tests, pipes to a pager).
    ColorConsoleAppender2(Formatter formatter, bool isTerminal);

    void setAllColors(int attribute);
    ColorMap getColors() const;

    void write(const Record& record) override;

    // The SGR sequence for a console text attribute; a zero background keeps the
    // terminal's own, as the console keeps its background under a text colour.
    static std::string attributeToAnsi(int attribute);

private:
    Formatter m_formatter;
    bool m_isTerminal;
    mutable std::mutex m_colorsMutex;
    ColorMap m_colors;
};

} // namespace plog
