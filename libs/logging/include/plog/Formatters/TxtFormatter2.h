#pragma once

#include <string>

#include "plog/Record.h"

namespace plog {

// "[ 1.234 +12  t+12 ] INFO  [#5] [Class::method@179] message\n", indented two spaces
// per scope level of the logging thread.
class TxtFormatter2 {
public:
    static std::string header() { return std::string(); }
    static std::string format(const Record& record);
};

} // namespace plog
