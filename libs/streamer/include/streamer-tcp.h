#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QtGlobal>

#include "streamer-interface.h"

class QHostAddress;

// The TCP mode: start opens a listener per stream port, and every chunk is written as
// raw bytes to every client connected to the port of its kind. Only peers that the
// allow rule admits are served; a client whose unsent backlog passes kMaxClientBacklog
// is disconnected (bytes are never dropped from the middle of a stream).
// Threads: everything runs on the Qt thread that owns the object (the main thread);
// there is no lock, and the stats handler is called there.
class StreamerTcp : public StreamerInterface {
public:
    static constexpr qint64 kMaxClientBacklog = 4 * 1024 * 1024;
    static constexpr int kMaxClientsPerPort = 16;

    // Decides whether a connecting peer may receive the stream. IPv4-mapped IPv6
    // addresses are handed over as IPv4. Without a rule nobody is admitted.
    using PeerFilter = std::function<bool(const QHostAddress& peer)>;

    StreamerTcp();
    ~StreamerTcp() override;

    void start(const std::vector<int>& ports) override;
    void send(const void* data, unsigned size, const char* host, int port) override;
    void close() override;
    void recheckPeers() override;

    void setPeerFilter(PeerFilter filter);
    // The clients of one port, or of all ports when port is 0 or below.
    int clientsCount(int port) const;
    // The port the listener for `port` is bound to (differs for port 0), 0 when none.
    quint16 serverPort(int port) const;

private:
    bool prepareServer(int port);

    struct impl_t;
    impl_t& impl() const;
    std::unique_ptr<impl_t> _impl;
};
