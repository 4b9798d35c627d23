/*
 * Default behaviour for streamers that ignore a setting: packet size always reads 1024 and retry
 * count 1, whatever is set, while the stats handler is swapped and read under a mutex.
 */
#include "streamer-interface.h"

#include <utility>

void StreamerInterface::start(const std::vector<int>&) {}

void StreamerInterface::close() {}

void StreamerInterface::recheckPeers() {}

void StreamerInterface::setPacketSize(int) {}

int StreamerInterface::packetSize() const
{
    return 1024;
}

void StreamerInterface::setRetryCount(int) {}

int StreamerInterface::retryCount() const
{
    return 1;
}

void StreamerInterface::setStatsHandler(StatsHandler handler)
{
    std::lock_guard<std::mutex> lock(m_statsMutex);
    m_statsHandler = std::move(handler);
}

void StreamerInterface::notifyStats(int sent, int dropped)
{
    // The handler is copied under the lock and called after it is released, so a handler that
    // calls setStatsHandler does not deadlock.
    StatsHandler handler;
    {
        std::lock_guard<std::mutex> lock(m_statsMutex);
        handler = m_statsHandler;
    }
    if (handler)
        handler(sent, dropped);
}
