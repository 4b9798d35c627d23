#include <algorithm>
#include <utility>

#include "platform/pulse-audio.h"
#include "pulse-connection.h"

namespace platform::pulse {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLongestRetry{2000};
constexpr uint32_t kFrameBytes = MonitorCapture::channels * MonitorCapture::bytesPerSample;

} // namespace

// The loop thread owns the stream and the reconnection state; the caller's thread reaches
// them only under the loop's lock (Packet holds it while a packet is out).
class MonitorCapture::Impl {
public:
    explicit Impl(detail::Connection& connection) : connection(connection) {}

    ~Impl()
    {
        detail::Connection::Lock lock(connection);
        closing = true;
        connection.cancelTimer(retryTimer);
        connection.cancelTimer(connectTimer);
        detail::dropStream(stream);
        connection.dropContext();
    }

    bool createStream(bool waitReady)
    {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sampleRate, static_cast<uint8_t>(channels)};
        pa_channel_map map;
        pa_channel_map_init_stereo(&map);
        stream = pa_stream_new(connection.context(), "velmor-link loopback", &spec, &map);
        if (!stream) {
            connection.setErrorFromContext("cannot create the record stream");
            return false;
        }
        pa_stream_set_state_callback(stream, &Impl::onStreamState, this);
        pa_stream_set_read_callback(stream, &Impl::onReadable, this);
        // Fragments of 10 ms keep notifications close to the sound; at most five seconds wait
        // in the server when nobody reads.
        pa_buffer_attr attr;
        attr.maxlength = sampleRate * kFrameBytes * 5;
        attr.fragsize = sampleRate / 100 * kFrameBytes;
        attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
        int flags = PA_STREAM_ADJUST_LATENCY;
        if (!running)
            flags |= PA_STREAM_START_CORKED;
        if (pa_stream_connect_record(stream, "@DEFAULT_MONITOR@", &attr, static_cast<pa_stream_flags_t>(flags)) < 0) {
            connection.setErrorFromContext("cannot record from the default monitor");
            detail::dropStream(stream);
            return false;
        }
        if (waitReady && !connection.waitStreamReady(stream, kRequestTimeout)) {
            detail::dropStream(stream);
            return false;
        }
        return true;
    }

    // Loop thread from here on.

    void connectionLost()
    {
        if (closing || retryTimer)
            return;
        if (!lost) {
            lost = true;
            const std::string reason = connection.lastError();
            if (connectionHandler)
                connectionHandler(false, reason);
        }
        connection.cancelTimer(connectTimer);
        detail::dropStream(stream);
        // A context that is still on its way must not come up behind the next attempt's back.
        connection.dropContext();
        retryTimer = connection.startTimer(retryDelay, &Impl::onRetry, this);
        retryDelay = std::min(retryDelay * 2, kLongestRetry);
    }

    static void onRetry(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata)
    {
        auto* self = static_cast<Impl*>(userdata);
        self->connection.cancelTimer(self->retryTimer);
        if (!self->connection.beginConnect([self](pa_context_state_t state) { self->onContextState(state); })) {
            self->connectionLost();
            return;
        }
        // A server that takes the connection and never answers is given up like a lost one.
        self->connectTimer = self->connection.startTimer(kRequestTimeout, &Impl::onConnectTimeout, self);
    }

    static void onConnectTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata)
    {
        auto* self = static_cast<Impl*>(userdata);
        self->connection.cancelTimer(self->connectTimer);
        self->connection.setError("sound server connection timed out");
        self->connectionLost();
    }

    void onContextState(pa_context_state_t state)
    {
        if (state == PA_CONTEXT_READY) {
            connection.cancelTimer(connectTimer);
            if (!createStream(false))
                connectionLost();
        } else if (!PA_CONTEXT_IS_GOOD(state)) {
            connectionLost();
        }
    }

    static void onStreamState(pa_stream* s, void* userdata)
    {
        auto* self = static_cast<Impl*>(userdata);
        if (s != self->stream)
            return;
        const pa_stream_state_t state = pa_stream_get_state(s);
        if (state == PA_STREAM_READY)
            self->applyCorked();
        if (state == PA_STREAM_READY && self->lost) {
            self->lost = false;
            self->retryDelay = kFirstRetry;
            if (self->connectionHandler)
                self->connectionHandler(true, {});
        } else if (self->opened && !PA_STREAM_IS_GOOD(state)) {
            self->connection.setErrorFromContext("record stream");
            self->connectionLost();
        }
        self->connection.signal();
    }

    static void onReadable(pa_stream*, size_t, void* userdata)
    {
        auto* self = static_cast<Impl*>(userdata);
        if (self->readableHandler)
            self->readableHandler();
    }

    // A reconnected stream is created in the state asked for then; start() or stop() may
    // have come while it was still on its way.
    void applyCorked()
    {
        const int corked = pa_stream_is_corked(stream);
        if (corked < 0 || (corked == 1) != running)
            return;
        if (pa_operation* operation = pa_stream_cork(stream, running ? 0 : 1, nullptr, nullptr))
            pa_operation_unref(operation);
    }

    bool setCorked(bool corked)
    {
        running = !corked;
        if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY)
            return true; // applied by applyCorked() once the stream is ready
        return connection.waitOperation(pa_stream_cork(stream, corked ? 1 : 0, nullptr, nullptr), kRequestTimeout);
    }

    void release(Packet& packet)
    {
        if (packet.m_peeked && stream)
            pa_stream_drop(stream);
        connection.unlock();
    }

    void take(Packet& packet)
    {
        connection.lock();
        packet.m_owner = this;
        if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY)
            return;
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
            return;
        packet.m_peeked = true;
        packet.m_data = data;
        packet.m_frames = static_cast<uint32_t>(bytes / kFrameBytes);
    }

    detail::Connection& connection;
    pa_stream* stream = nullptr;
    pa_time_event* retryTimer = nullptr;
    pa_time_event* connectTimer = nullptr;
    std::chrono::milliseconds retryDelay = kFirstRetry;
    uint32_t sampleRate = 0;
    bool opened = false;
    bool running = false;
    bool lost = false;
    bool closing = false;
    std::function<void()> readableHandler;
    std::function<void(bool, const std::string&)> connectionHandler;
};

MonitorCapture::Packet::Packet(Packet&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr))
    , m_data(other.m_data)
    , m_frames(std::exchange(other.m_frames, 0))
    , m_peeked(std::exchange(other.m_peeked, false))
{
}

MonitorCapture::Packet::~Packet()
{
    if (m_owner)
        m_owner->release(*this);
}

MonitorCapture::MonitorCapture() : ServerClient("vl-pa-capture"), m_impl(std::make_unique<Impl>(connection())) {}

MonitorCapture::~MonitorCapture() = default;

bool MonitorCapture::open(uint32_t sampleRate)
{
    detail::Connection::Lock lock(m_impl->connection);
    if (!m_impl->connection.isReady() || m_impl->stream) {
        m_impl->connection.setError("not connected, or the stream is open already");
        return false;
    }
    m_impl->sampleRate = sampleRate;
    if (!m_impl->createStream(true))
        return false;
    // From here on a lost connection is mended by the loop thread.
    Impl* impl = m_impl.get();
    m_impl->connection.setStateHandler([impl](pa_context_state_t state) { impl->onContextState(state); });
    m_impl->opened = true;
    return true;
}

bool MonitorCapture::start()
{
    detail::Connection::Lock lock(m_impl->connection);
    return m_impl->setCorked(false);
}

bool MonitorCapture::stop()
{
    detail::Connection::Lock lock(m_impl->connection);
    return m_impl->setCorked(true);
}

MonitorCapture::Packet MonitorCapture::nextPacket()
{
    Packet packet;
    m_impl->take(packet);
    return packet;
}

uint32_t MonitorCapture::readableFrames()
{
    detail::Connection::Lock lock(m_impl->connection);
    if (!m_impl->stream || pa_stream_get_state(m_impl->stream) != PA_STREAM_READY)
        return 0;
    const size_t bytes = pa_stream_readable_size(m_impl->stream);
    return bytes == static_cast<size_t>(-1) ? 0 : static_cast<uint32_t>(bytes / kFrameBytes);
}

void MonitorCapture::setReadableHandler(std::function<void()> handler)
{
    detail::Connection::Lock lock(m_impl->connection);
    m_impl->readableHandler = std::move(handler);
}

void MonitorCapture::setConnectionHandler(std::function<void(bool, const std::string&)> handler)
{
    detail::Connection::Lock lock(m_impl->connection);
    m_impl->connectionHandler = std::move(handler);
}

} // namespace platform::pulse
