/*
 * Plays silence on the server's default PulseAudio sink through one playback stream on the shared
 * detail::Connection. open builds a stream of 32-bit float frames in the sink's rate and channel
 * count, connects it corked and waits until it is ready. freeFrames reports how many whole frames
 * the server will take now, writeZeros fills that room with zeros in memory the server lends, and
 * start and stop uncork and cork the stream. Every public call holds the loop's lock for its whole
 * run, and all but open fail, with the connection's error set, while the stream or context is not
 * ready.
 */
#include <algorithm>
#include <cstring>

#include "platform/pulse-audio.h"
#include "pulse-connection.h"

namespace platform::pulse {

namespace {

// Longest wait for a server answer: the stream becoming ready in open, and each cork or uncork.
constexpr auto kRequestTimeout = std::chrono::seconds(5);
// Samples are PA_SAMPLE_FLOAT32LE, 4 bytes each, so a stereo frame takes 8 bytes.
constexpr uint32_t kBytesPerSample = 4;

} // namespace

// The loop thread only runs libpulse's own work here; the renderer's thread does the rest
// under the loop's lock.
class SilencePlayer::Impl {
public:
    explicit Impl(detail::Connection& connection) : connection(connection) {}

    // Takes the lock itself and frees the stream before dropping the context, so the stream never
    // outlives the context it was made on.
    ~Impl()
    {
        detail::Connection::Lock lock(connection);
        detail::dropStream(stream);
        connection.dropContext();
    }

    // Checks the stream, the context and the stream's own state; on any failure the error is
    // recorded under "playback stream" through setErrorFromContext.
    bool streamReady()
    {
        if (stream && connection.isReady() && pa_stream_get_state(stream) == PA_STREAM_READY)
            return true;
        connection.setErrorFromContext("playback stream");
        return false;
    }

    bool setCorked(bool corked)
    {
        if (!streamReady())
            return false;
        // The new operation goes straight to waitOperation, which waits for the server's
        // confirmation and cancels the operation after kRequestTimeout.
        return connection.waitOperation(pa_stream_cork(stream, corked ? 1 : 0, nullptr, nullptr), kRequestTimeout);
    }

    detail::Connection& connection;
    pa_stream* stream = nullptr;
    // Bytes per frame, channels * 4; it is set together with the stream, and the divisions in
    // freeFrames and writeZeros only run after streamReady has found a stream.
    uint32_t frameBytes = 0;
};

// The base class is constructed before members, so connection() is usable when Impl takes its
// reference.
SilencePlayer::SilencePlayer() : ServerClient("vl-pa-silence"), m_impl(std::make_unique<Impl>(connection())) {}

SilencePlayer::~SilencePlayer() = default;

bool SilencePlayer::open(const SinkFormat& format, uint32_t bufferFrames)
{
    detail::Connection::Lock lock(m_impl->connection);
    auto& connection = m_impl->connection;
    // Refuses an open before the context is ready and a second open; a failed open drops its
    // stream, so open can be tried again.
    if (!connection.isReady() || m_impl->stream) {
        connection.setError("not connected, or the stream is open already");
        return false;
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format.sampleRate, static_cast<uint8_t>(format.channels)};
    pa_channel_map map;
    if (!pa_sample_spec_valid(&spec) || !pa_channel_map_init_auto(&map, format.channels, PA_CHANNEL_MAP_DEFAULT)) {
        connection.setError("the sink's format cannot be played");
        return false;
    }
    pa_stream* stream = pa_stream_new(connection.context(), "velmor-link silence", &spec, &map);
    if (!stream) {
        connection.setErrorFromContext("cannot create the playback stream");
        return false;
    }
    // Stored before connecting, so dropStream can free it on every later failure path.
    m_impl->stream = stream;
    m_impl->frameBytes = format.channels * kBytesPerSample;
    // Each state change wakes the thread waiting in waitStreamReady; the lambda captures nothing,
    // so it converts to libpulse's plain callback pointer.
    pa_stream_set_state_callback(stream, [](pa_stream*, void* userdata) {
        static_cast<detail::Connection*>(userdata)->signal();
    }, &connection);
    pa_buffer_attr attr;
    // Target and maximum length both hold bufferFrames frames, e.g. 1024 stereo frames give 1024 *
    // 2 * 4 = 8192 bytes; the fields set to (uint32_t)-1 are left to the server.
    attr.maxlength = attr.tlength = detail::bytesFor(bufferFrames, format.channels, kBytesPerSample);
    attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
    // Starts corked, so nothing plays until start(); "@DEFAULT_SINK@" asks for the server's
    // current default sink.
    if (pa_stream_connect_playback(stream, "@DEFAULT_SINK@", &attr, PA_STREAM_START_CORKED, nullptr, nullptr) < 0) {
        connection.setErrorFromContext("cannot play on the default sink");
        detail::dropStream(m_impl->stream);
        return false;
    }
    // On a time-out or a failed connect the stream is dropped, returning the player to its
    // unopened state.
    if (!connection.waitStreamReady(stream, kRequestTimeout)) {
        detail::dropStream(m_impl->stream);
        return false;
    }
    return true;
}

bool SilencePlayer::freeFrames(uint32_t& frames)
{
    detail::Connection::Lock lock(m_impl->connection);
    if (!m_impl->streamReady())
        return false;
    // Bytes the server accepts right now; (size_t)-1 is libpulse's failure value.
    const size_t bytes = pa_stream_writable_size(m_impl->stream);
    if (bytes == static_cast<size_t>(-1)) {
        m_impl->connection.setErrorFromContext("playback stream");
        return false;
    }
    // Whole frames only, e.g. 100 writable bytes with 8-byte frames give 12 frames.
    frames = static_cast<uint32_t>(bytes / m_impl->frameBytes);
    return true;
}

bool SilencePlayer::writeZeros(uint32_t frames)
{
    detail::Connection::Lock lock(m_impl->connection);
    if (!m_impl->streamReady())
        return false;
    const size_t frameBytes = m_impl->frameBytes;
    // Multiplied in size_t, so a large frame count does not wrap in 32 bits.
    size_t rest = static_cast<size_t>(frames) * frameBytes;
    while (rest > 0) {
        // The server lends its own memory, so no buffer of ours is needed for the zeros.
        void* data = nullptr;
        // Asks for the whole remainder; the server may lend less, and bytes comes back as what it
        // lent.
        size_t bytes = rest;
        if (pa_stream_begin_write(m_impl->stream, &data, &bytes) < 0 || !data) {
            m_impl->connection.setErrorFromContext("playback stream");
            return false;
        }
        // Trimmed to whole frames within what is still owed, e.g. 20 lent bytes with 8-byte frames
        // write 16.
        bytes = std::min(bytes, rest) / frameBytes * frameBytes;
        // A loan smaller than one frame is handed back and the loop ends; the call still returns
        // true with those frames unwritten.
        if (bytes == 0) {
            pa_stream_cancel_write(m_impl->stream);
            break;
        }
        std::memset(data, 0, bytes);
        // Passing the lent pointer hands the memory back without a copy; PA_SEEK_RELATIVE appends
        // after the previous write.
        if (pa_stream_write(m_impl->stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            m_impl->connection.setErrorFromContext("playback stream");
            return false;
        }
        rest -= bytes;
    }
    return true;
}

// Uncorking lets the server play the queued zeros; stop corks the stream again through the same
// wait.
bool SilencePlayer::start()
{
    detail::Connection::Lock lock(m_impl->connection);
    return m_impl->setCorked(false);
}

bool SilencePlayer::stop()
{
    detail::Connection::Lock lock(m_impl->connection);
    return m_impl->setCorked(true);
}

} // namespace platform::pulse
