#include "streamer-udp.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <QHostAddress>
#include <QUdpSocket>

#include "log-throttle.h"
#include "platform/process-self.h"
#include "plog/Log.h"

namespace {
constexpr int kLog = 3;

struct Context {
    std::vector<char> data;
    QHostAddress address; // null when the host text was not an address
    int port = 0;
};
} // namespace

struct StreamerUdp::impl_t {
    explicit impl_t(DatagramWriter w) : writer(std::move(w)) {}

    bool stopRequested = false;
    std::atomic<int> packetSize{2048};
    std::atomic<int> retryCount{10};
    const DatagramWriter writer;
    std::thread worker;
    std::mutex mutex;
    std::condition_variable wakeUp;
    std::deque<Context> queue;
    // Guarded by mutex with the queue: what the queue holds, and what the bound threw
    // away since the worker last looked.
    size_t queuedBytes = 0;
    long long overflowDropped = 0;
    bool overflowReported = false;
    LogThrottle overflowWarnings;
    // Buffers the worker has sent, kept for send to copy into: a fresh allocation per
    // chunk costs page faults on one side and heap trims on the other at full rate.
    std::vector<std::vector<char>> spareBuffers;
    size_t spareBytes = 0;

    // With the mutex held, as every function here.
    void keepSpare(std::vector<char>& buffer)
    {
        if (spareBytes + buffer.capacity() > kMaxQueuedBytes)
            return;
        spareBytes += buffer.capacity();
        spareBuffers.push_back(std::move(buffer));
    }
    void reportOverflow()
    {
        if (overflowReported)
            return;
        overflowReported = true;
        // A target that never drains overflows the queue again with every batch.
        if (const auto suffix = overflowWarnings.pass()) {
            LOGW_(kLog) << "Send queue is full, dropping the oldest buffers" << *suffix;
        }
    }
};

StreamerUdp::StreamerUdp(DatagramWriter writer)
{
    if (_impl)
        throw std::logic_error("Assertion \"!_impl\" failed!");
    if (!writer) {
        writer = [](QUdpSocket& socket, const char* data, qint64 size, const QHostAddress& address, quint16 port) {
            return socket.writeDatagram(data, size, address, port);
        };
    }
    _impl = std::make_unique<impl_t>(std::move(writer));
    startWorker();
}

StreamerUdp::~StreamerUdp()
{
    stopWorker();
}

StreamerUdp::impl_t& StreamerUdp::impl() const
{
    if (!_impl)
        throw std::logic_error("Assertion \"_impl\" failed!");
    return *_impl;
}

void StreamerUdp::startWorker()
{
    {
        std::lock_guard<std::mutex> lock(impl().mutex);
        impl().stopRequested = false;
    }
    impl().worker = std::thread([this] { workerLoop(); });
}

void StreamerUdp::stopWorker()
{
    {
        std::lock_guard<std::mutex> lock(impl().mutex);
        impl().stopRequested = true;
        impl().wakeUp.notify_all();
    }
    if (impl().worker.joinable())
        impl().worker.join();
}

void StreamerUdp::send(const void* data, unsigned size, const char* host, int port)
{
    LOGV_(kLog) << "Sending data to port " << port << ", " << size << " bytes";
    if (size == 0)
        return; // nothing to cut, and it would not count against the queue bound
    impl_t& d = impl();
    if (size > kMaxQueuedBytes) {
        // It would push everything else out and still not fit: not worth a copy.
        std::lock_guard<std::mutex> lock(d.mutex);
        d.overflowDropped += size;
        d.reportOverflow();
        d.wakeUp.notify_all();
        return;
    }

    Context context;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.spareBuffers.empty()) {
            context.data = std::move(d.spareBuffers.back());
            d.spareBuffers.pop_back();
            d.spareBytes -= context.data.capacity();
        }
    }
    context.address = QHostAddress(QString::fromLatin1(host ? host : ""));
    context.port = port;
    const auto* bytes = static_cast<const char*>(data);
    context.data.assign(bytes, bytes + size);

    std::lock_guard<std::mutex> lock(d.mutex);
    d.queuedBytes += size;
    d.queue.push_back(std::move(context));
    // The network (or the receiver) is slower than the encoder: the oldest media is the
    // least useful, so it goes first.
    while (d.queuedBytes > kMaxQueuedBytes) {
        std::vector<char>& oldest = d.queue.front().data;
        d.queuedBytes -= oldest.size();
        d.overflowDropped += static_cast<long long>(oldest.size());
        d.keepSpare(oldest);
        d.queue.pop_front();
        d.reportOverflow();
    }
    d.wakeUp.notify_all();
}

void StreamerUdp::setPacketSize(int size)
{
    impl().packetSize = size;
}

int StreamerUdp::packetSize() const
{
    return impl().packetSize;
}

void StreamerUdp::setRetryCount(int count)
{
    impl().retryCount = count;
}

int StreamerUdp::retryCount() const
{
    return impl().retryCount;
}

void StreamerUdp::workerLoop()
{
    platform::setCurrentThreadName("vl-udp-streamer");
    try {
        QUdpSocket socket;
        std::deque<Context> batch;
        std::vector<std::vector<char>> spent;
        for (;;) {
            long long overflowDropped = 0;
            {
                std::unique_lock<std::mutex> lock(impl().mutex);
                for (auto& buffer : spent)
                    impl().keepSpare(buffer);
                spent.clear();
                impl().wakeUp.wait(lock, [this] {
                    return impl().stopRequested || !impl().queue.empty() || impl().overflowDropped > 0;
                });
                if (impl().stopRequested)
                    return;
                std::swap(batch, impl().queue);
                impl().queuedBytes = 0;
                std::swap(overflowDropped, impl().overflowDropped);
                impl().overflowReported = false;
            }

            int sent = 0;
            int dropped = 0;
            while (!batch.empty()) {
                const Context& context = batch.front();
                const auto size = static_cast<unsigned>(context.data.size());
                if (context.address.isNull() || context.port < 1 || context.port > 65535) {
                    // Not a literal address: Qt would send it to the local host instead.
                    dropped += static_cast<int>(size);
                } else {
                    sendDatagramNow(socket, context.data.data(), size, context.address,
                                    static_cast<quint16>(context.port), &sent, &dropped);
                }
                spent.push_back(std::move(batch.front().data));
                batch.pop_front();
            }
            // What the bound threw away while the worker was held up can pass what an int holds.
            notifyStats(sent, static_cast<int>(std::min<long long>(overflowDropped + dropped, INT32_MAX)));
        }
    } catch (const std::exception& e) {
        LOGE_(kLog) << "Exception caught: " << e.what();
    }
}

void StreamerUdp::sendDatagramNow(QUdpSocket& socket, const char* data, unsigned size, const QHostAddress& address,
                                  quint16 port, int* sent, int* dropped)
{
    LOGV_(kLog) << "Send datagram: before";
    int ownSent = 0;
    int ownDropped = 0;
    int& sentTotal = sent ? *sent : ownSent;
    int& droppedTotal = dropped ? *dropped : ownDropped;

    unsigned offset = 0;
    int attemptsLeft = impl().retryCount;
    while (offset < size) {
        // At least one byte per datagram: a zero size would never finish the buffer.
        const unsigned packet = static_cast<unsigned>(std::max(1, impl().packetSize.load()));
        const unsigned chunk = std::min(packet, size - offset);
        const qint64 written = impl().writer(socket, data + offset, chunk, address, port);
        --attemptsLeft;
        if (written == -1 && attemptsLeft > 0)
            continue;
        if (written == -1) {
            droppedTotal += static_cast<int>(chunk);
        } else {
            sentTotal += static_cast<int>(written);
            droppedTotal += static_cast<int>(chunk - written);
        }
        offset += chunk;
        attemptsLeft = impl().retryCount;
    }
    LOGV_(kLog) << "Send datagram: after";
}
