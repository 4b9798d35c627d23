/*
 * Writes formatted records to stdout, coloured with ANSI escapes only when stdout is a terminal.
 * Colours are kept per severity as console attribute bytes, with text in the low nibble and
 * background in the high nibble. The map is guarded by m_colorsMutex, every severity starts at
 * attribute 0, and attributeToAnsi translates an attribute on each write. The line is fully built
 * before getLock() is taken, so only the write itself runs under the lock.
 */
#include "plog/Appenders/ColorConsoleAppender2.h"

#include <utility>

#include "plog/Appenders/ConsoleAppender.h"

namespace plog {

namespace {

ColorConsoleAppender2::ColorMap uniformColors(int attribute)
{
    ColorConsoleAppender2::ColorMap colors;
    for (Severity s : {fatal, error, warning, info, debug, verbose})
        colors[s] = attribute;
    return colors;
}

// Console colour bits are blue 1, green 2, red 4; ANSI numbers them red 1, green 2, blue 4.
int ansiIndex(int nibble)
{
    // Example: nibble 1 (blue) becomes ANSI 4 and nibble 4 (red) becomes 1; the bright bit 8 is
    // handled by the caller.
    return ((nibble & 4) ? 1 : 0) | (nibble & 2) | ((nibble & 1) ? 4 : 0);
}

} // namespace

ColorConsoleAppender2::ColorConsoleAppender2(Formatter formatter)
    : ColorConsoleAppender2(std::move(formatter), util::isStdoutTerminal())
{
}

ColorConsoleAppender2::ColorConsoleAppender2(Formatter formatter, bool isTerminal)
    : m_formatter(std::move(formatter)), m_isTerminal(isTerminal), m_colors(uniformColors(0))
{
}

void ColorConsoleAppender2::setAllColors(int attribute)
{
    std::lock_guard<std::mutex> guard(m_colorsMutex);
    m_colors = uniformColors(attribute);
}

ColorConsoleAppender2::ColorMap ColorConsoleAppender2::getColors() const
{
    std::lock_guard<std::mutex> guard(m_colorsMutex);
    return m_colors;
}

std::string ColorConsoleAppender2::attributeToAnsi(int attribute)
{
    const int text = attribute & 0x0F;
    const int background = (attribute >> 4) & 0x0F;
    // Example: attribute 0x1E gives text 0xE, which is bright (90) plus ansiIndex 3 for 93, and
    // background 1, which is 40 plus 4 for 44, so "\x1B[93;44m".
    std::string sgr = "\x1B[" + std::to_string(((text & 8) ? 90 : 30) + ansiIndex(text));
    // Background 0 adds nothing, so attribute 0 gives just "\x1B[30m".
    if (background != 0)
        sgr += ";" + std::to_string(((background & 8) ? 100 : 40) + ansiIndex(background));
    return sgr + "m";
}

void ColorConsoleAppender2::write(const Record& record)
{
    // Without a formatter, the bare message and a newline are written.
    std::string line = m_formatter ? m_formatter(record) : std::string(record.getMessage()) + "\n";
    if (m_isTerminal) {
        // A severity without an entry (none) is written uncoloured rather than guessed.
        int attribute = -1;
        {
            std::lock_guard<std::mutex> guard(m_colorsMutex);
            if (auto it = m_colors.find(record.getSeverity()); it != m_colors.end())
                attribute = it->second;
        }
        if (attribute >= 0) {
            // The reset goes before the line end so that a background never runs into the next line.
            const bool endsWithNewline = !line.empty() && line.back() == '\n';
            if (endsWithNewline)
                line.pop_back();
            line = attributeToAnsi(attribute) + line + "\x1B[0m" + (endsWithNewline ? "\n" : "");
        }
    }
    auto lock = getLock();
    util::writeStdout(line);
}

} // namespace plog
