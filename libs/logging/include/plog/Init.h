#pragma once

#include <memory>
#include <utility>

#include "plog/Logger.h"

namespace plog {

// The first call creates logger N with the given severity; later calls keep that
// severity and only add the appender.
template <int instanceId>
Logger<instanceId>& init(Severity maxSeverity, std::shared_ptr<IAppender> appender = nullptr)
{
    static Logger<instanceId> logger(maxSeverity);
    g_logger<instanceId>.store(&logger, std::memory_order_release);
    if (appender)
        logger.addAppender(std::move(appender));
    return logger;
}

template <int instanceId, class Appender>
Logger<instanceId>& init(Severity maxSeverity, std::shared_ptr<Appender> appender)
{
    return init<instanceId>(maxSeverity, std::static_pointer_cast<IAppender>(std::move(appender)));
}

} // namespace plog
