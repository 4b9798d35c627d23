/*
 * Formats one record as a text line: the scope indent, three fixed-width timing columns, severity,
 * thread number, and the trimmed function with its line, followed by the message.
 */
#include "plog/Formatters/TxtFormatter2.h"

#include <iomanip>
#include <sstream>

#include "util-ex.h"

namespace plog {

std::string TxtFormatter2::format(const Record& record)
{
    std::ostringstream ss;
    ss.fill(' ');

    for (int32_t i = 0; i < UtilEx::getIndent(); ++i)
        ss << "  ";

    const uint64_t sinceStart = record.getTimeSinceStart();
    // Example: 1234 ms since start prints "[ 1.234", with seconds padded to two characters and
    // milliseconds zero-filled to three.
    ss << "[" << std::right << std::setw(2) << sinceStart / 1000 << ".";
    ss << std::right << std::setfill('0') << std::setw(3) << sinceStart % 1000 << std::setfill(' ');

    const uint64_t sinceLast = record.getTimeSinceLast();
    // A gap over three seconds prints "max" instead of a number, and zero leaves the column blank.
    if (sinceLast > 3000)
        ss << " max ";
    else if (sinceLast != 0)
        ss << " +" << std::left << std::setw(3) << sinceLast;
    else
        ss << "     ";

    const uint64_t inScope = record.getTimeInScope();
    if (inScope > 3000)
        ss << "  max ";
    else if (inScope != 0)
        ss << " t+" << std::left << std::setw(3) << inScope;
    else
        ss << "      ";
    ss << "] ";

    ss << std::left << std::setw(5) << severityToString(record.getSeverity()) << " ";
    // The thread's own number, offset by the process-wide base set with setThreadNumberBase.
    const auto thread = static_cast<uint32_t>(UtilEx::getThreadNumber() + UtilEx::getThreadNumberBase());
    ss << "[#" << thread << "] ";
    ss << "[" << record.getFunc() << "@" << record.getLine() << "] ";
    ss << record.getMessage() << "\n";
    return ss.str();
}

} // namespace plog
