#pragma once

#include <functional>
#include <mutex>
#include <vector>

// Delivers encoded media chunks to a destination port (UDP: to host:port; TCP: to the
// clients connected to our own listener on port).
// Threads: the statistics handler is called on the thread that sends (the UDP worker,
// the Qt main thread for TCP); it is guarded so that it may be replaced at any time.
class StreamerInterface {
public:
    using StatsHandler = std::function<void(int sent, int dropped)>;

    StreamerInterface() = default;
    virtual ~StreamerInterface() = default;
    StreamerInterface(const StreamerInterface&) = delete;
    StreamerInterface& operator=(const StreamerInterface&) = delete;

    virtual void start(const std::vector<int>& ports);
    // host: a literal address text. The bytes are copied or written before it returns.
    virtual void send(const void* data, unsigned size, const char* host, int port) = 0;
    virtual void close();
    // The admission rule may have changed: connected clients that it no longer admits are
    // cut off. Only the TCP mode has clients.
    virtual void recheckPeers();
    virtual void setPacketSize(int size);
    virtual int packetSize() const;
    virtual void setRetryCount(int count);
    virtual int retryCount() const;

    void setStatsHandler(StatsHandler handler);

protected:
    void notifyStats(int sent, int dropped);

private:
    std::mutex m_statsMutex;
    StatsHandler m_statsHandler;
};
