#pragma once

#include <exception>
#include <functional>

#include "plog/Log.h"

namespace rpc::detail {

// Whether `filter` lets the connection on `socket` go on: without a filter every one does;
// a filter that throws stops it, as it cannot vouch for the other end.
inline bool filterAdmits(const std::function<bool(int socket)>& filter, int socket)
{
    if (!filter)
        return true;
    try {
        return filter(socket);
    } catch (const std::exception& e) {
        LOGE << "Exception caught: " << e.what();
        return false;
    }
}

} // namespace rpc::detail
