#pragma once

#include "plog/Log.h"

// The control server's logger (1) at verbose (or the severity given) while a test reads every line it writes, and
// back to none at off() or when the guard goes, so that an assertion that fails in between
// leaves the tests after it quiet. Take LogLines<1> first: that creates the logger.
class VerboseControlLog {
public:
    explicit VerboseControlLog(plog::Severity severity = plog::verbose) { plog::get<1>()->setMaxSeverity(severity); }
    ~VerboseControlLog() { off(); }
    VerboseControlLog(const VerboseControlLog&) = delete;
    VerboseControlLog& operator=(const VerboseControlLog&) = delete;

    void off() { plog::get<1>()->setMaxSeverity(plog::none); }
};
