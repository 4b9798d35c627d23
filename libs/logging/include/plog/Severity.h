/*
 * Orders severities from none to verbose, and names each for a log line's severity column.
 */
#pragma once

namespace plog {

enum Severity { none = 0, fatal = 1, error = 2, warning = 3, info = 4, debug = 5, verbose = 6 };

inline const char* severityToString(Severity severity)
{
    switch (severity) {
    case fatal: return "FATAL";
    case error: return "ERROR";
    case warning: return "WARN";
    case info: return "INFO";
    case debug: return "DEBUG";
    case verbose: return "VERB";
    // none, or any unlisted value, reads NONE.
    default: return "NONE";
    }
}

} // namespace plog
