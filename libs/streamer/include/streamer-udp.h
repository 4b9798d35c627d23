#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <QtGlobal>

#include "streamer-interface.h"

class QHostAddress;
class QUdpSocket;

// Sends every chunk as UDP datagrams of at most packetSize() bytes to host:port. send
// only queues a copy; a worker thread that lives as long as the object sends, retries
// refused datagrams at once and reports the bytes of each batch to the stats handler.
// The queue holds at most kMaxQueuedBytes: beyond that the oldest buffers are dropped
// and counted as dropped. Sent buffers, up to as many bytes again, are kept for reuse.
// Threads: send from any thread; the "vl-udp-streamer" worker owns the socket, sends
// and calls the stats handler; the mutex guards only the queue and the stop flag.
class StreamerUdp : public StreamerInterface {
public:
    static constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;

    // Sends one datagram; -1 when the socket refused it. The default writes to the socket;
    // tests put a writer in front that fails on demand.
    using DatagramWriter = std::function<qint64(QUdpSocket& socket, const char* data, qint64 size,
                                                const QHostAddress& address, quint16 port)>;

    explicit StreamerUdp(DatagramWriter writer = {});
    ~StreamerUdp() override;

    void send(const void* data, unsigned size, const char* host, int port) override;
    void setPacketSize(int size) override;
    int packetSize() const override;
    void setRetryCount(int count) override;
    int retryCount() const override;

private:
    void startWorker();
    void stopWorker();
    void workerLoop();
    void sendDatagramNow(QUdpSocket& socket, const char* data, unsigned size, const QHostAddress& address,
                         quint16 port, int* sent, int* dropped);

    struct impl_t;
    impl_t& impl() const;
    std::unique_ptr<impl_t> _impl;
};
