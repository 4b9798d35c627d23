#include <algorithm>
#include <string>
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

// The loop thread owns the stream, the default sink's names and the reconnection state; the
// caller's thread reaches them only under the loop's lock (Packet holds it while a packet is out).
class MonitorCapture::Impl {
public:
    explicit Impl(detail::Connection& connection) : connection(connection)
    {
        sinkQuery.onDone = [this] { onDefaultSink(); };
    }

    ~Impl()
    {
        detail::Connection::Lock lock(connection);
        closing = true;
        connection.cancelTimer(retryTimer);
        connection.cancelTimer(connectTimer);
        cancelSinkQuery();
        detail::dropStream(stream);
        connection.dropContext();
    }

    // A change of the default sink comes as a change of the server.
    void subscribe()
    {
        pa_context* context = connection.context();
        pa_context_set_subscribe_callback(context, &Impl::onServerChange, this);
        if (pa_operation* operation = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
            pa_operation_unref(operation);
    }

    // Records from `monitor` by its name. "@DEFAULT_MONITOR@" is not used: PipeWire's pulse
    // server takes it for the default input, which is a microphone on many PCs. The stream
    // may not be moved by the server either: when its sink goes, the server would move it to
    // the default input too; it fails instead, and the loop thread opens it anew.
    bool createStream(bool waitReady)
    {
        recording = false;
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
        int flags = PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE;
        if (!running)
            flags |= PA_STREAM_START_CORKED;
        if (pa_stream_connect_record(stream, monitor.c_str(), &attr, static_cast<pa_stream_flags_t>(flags)) < 0) {
            connection.setErrorFromContext("cannot record from " + monitor);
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

    // Asks which sink is the default; onDefaultSink() follows the answer. A question asked
    // while one is on its way is asked again after it, so the last answer is never stale.
    void askDefaultSink()
    {
        if (sinkQueryOperation) {
            askAgain = true;
            return;
        }
        sinkQueryOperation = connection.askDefaultSink(sinkQuery);
        if (!sinkQueryOperation && !stream)
            connectionLost();
    }

    void cancelSinkQuery()
    {
        askAgain = false;
        if (!sinkQueryOperation)
            return;
        pa_operation_cancel(sinkQueryOperation);
        pa_operation_unref(sinkQueryOperation);
        sinkQueryOperation = nullptr;
    }

    void onDefaultSink()
    {
        pa_operation_unref(sinkQueryOperation);
        sinkQueryOperation = nullptr;
        if (std::exchange(askAgain, false)) {
            askDefaultSink();
            return;
        }
        const detail::DefaultSink& found = sinkQuery.found;
        if (!sinkQuery.haveSink || found.monitor.empty()) {
            // A running stream stays where it is, and one whose sink went waits, until the
            // server names a new default; a reconnection tries again later (a server may be
            // up before its sinks are).
            if (!stream && !moving) {
                connection.setError("the sound server has no default sink with a monitor");
                connectionLost();
            }
            return;
        }
        if (stream && found.monitor == monitor)
            return;
        // Opened anew rather than moved: a stream that the server may not move stays off
        // every microphone.
        if (stream)
            moving = true;
        sinkName = found.name;
        monitor = found.monitor;
        detail::dropStream(stream);
        if (!createStream(false))
            connectionLost();
    }

    static void onServerChange(pa_context*, pa_subscription_event_type_t type, uint32_t, void* userdata)
    {
        auto* self = static_cast<Impl*>(userdata);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER && self->opened)
            self->askDefaultSink();
    }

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
        cancelSinkQuery();
        moving = false;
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
            // The stream follows once the default sink is known; the connect timer runs
            // until it is ready.
            subscribe();
            askDefaultSink();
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
        if (state == PA_STREAM_READY) {
            self->recording = true;
            self->connection.cancelTimer(self->connectTimer);
            self->applyCorked();
            if (std::exchange(self->lost, false)) {
                self->retryDelay = kFirstRetry;
                if (self->connectionHandler)
                    self->connectionHandler(true, {});
            }
            if (self->monitorHandler)
                self->monitorHandler(self->sinkName, self->monitor, std::exchange(self->moving, false));
        } else if (self->opened && !PA_STREAM_IS_GOOD(state)) {
            self->connection.setErrorFromContext("record stream");
            if (self->connection.isReady() && self->recording) {
                // Its sink went away (a headset unplugged) with the connection still up: on
                // to the monitor of the sink that is the default now.
                self->recording = false;
                self->moving = true;
                detail::dropStream(self->stream);
                self->askDefaultSink();
            } else {
                self->connectionLost();
            }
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
    detail::DefaultSinkQuery sinkQuery;
    pa_operation* sinkQueryOperation = nullptr;
    bool askAgain = false;
    // The default sink and its monitor that the stream records from (or is opened on).
    std::string sinkName;
    std::string monitor;
    bool moving = false;
    // The stream became ready: a failure after that is its sink's going, not the server's.
    bool recording = false;
    std::chrono::milliseconds retryDelay = kFirstRetry;
    uint32_t sampleRate = 0;
    bool opened = false;
    bool running = false;
    bool lost = false;
    bool closing = false;
    std::function<void()> readableHandler;
    std::function<void(bool, const std::string&)> connectionHandler;
    std::function<void(const std::string&, const std::string&, bool)> monitorHandler;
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
    m_impl->subscribe();
    detail::DefaultSink sink;
    if (!m_impl->connection.readDefaultSink(sink, kRequestTimeout))
        return false;
    if (sink.monitor.empty()) {
        m_impl->connection.setError("the default sink has no monitor");
        return false;
    }
    m_impl->sinkName = sink.name;
    m_impl->monitor = sink.monitor;
    if (!m_impl->createStream(true))
        return false;
    // From here on a lost connection is mended by the loop thread.
    Impl* impl = m_impl.get();
    m_impl->connection.setStateHandler([impl](pa_context_state_t state) { impl->onContextState(state); });
    m_impl->opened = true;
    // A change of the default sink while it was read and the stream opened came before
    // anyone listened: asked once more, the stream moves if the answer differs.
    m_impl->askDefaultSink();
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

void MonitorCapture::setMonitorHandler(
    std::function<void(const std::string& sink, const std::string& monitor, bool moved)> handler)
{
    detail::Connection::Lock lock(m_impl->connection);
    m_impl->monitorHandler = std::move(handler);
}

} // namespace platform::pulse
