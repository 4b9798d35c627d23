/*
 * Wraps one libpulse threaded main loop and at most one context in Connection, and gives
 * ServerClient its public calls. The waiting helpers sleep in pa_threaded_mainloop_wait, which
 * libpulse requires to be called with the loop lock held and which releases that lock while
 * asleep; ServerClient's methods take it with Lock before calling in. Loop-thread callbacks wake a
 * sleeper with signal(). Every wait goes through waitUntil, which arms a loop timer so that the
 * wait ends after its timeout even if the server never answers. Failures are kept as text in
 * m_lastError; only a loop that cannot be created or started throws.
 */
#include "pulse-connection.h"

#include <memory>
#include <stdexcept>
#include <sys/time.h>

namespace platform::pulse::detail {

namespace {

// Shows up as the client name in the server's lists.
constexpr const char* kClientName = "velmor-link";

} // namespace

// The loop thread runs from here on, so every later call must take the lock. If starting fails,
// the loop is freed before throwing, because the destructor does not run after a throwing
// constructor.
Connection::Connection(const char* threadName)
{
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop)
        throw std::runtime_error("Condition \"pa_threaded_mainloop_new()\" failed!");
    pa_threaded_mainloop_set_name(m_loop, threadName);
    m_api = pa_threaded_mainloop_get_api(m_loop);
    if (pa_threaded_mainloop_start(m_loop) < 0) {
        pa_threaded_mainloop_free(m_loop);
        throw std::runtime_error("Condition \"pa_threaded_mainloop_start()\" failed!");
    }
}

// The context is dropped under the lock while the loop still runs; only then is the loop stopped
// and freed.
Connection::~Connection()
{
    {
        Lock lock(*this);
        dropContext();
    }
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

bool Connection::beginConnect(std::function<void(pa_context_state_t)> stateHandler)
{
    // Any earlier context is dropped first with its callbacks cleared, so its late state changes
    // cannot reach the new handler.
    dropContext();
    m_stateHandler = std::move(stateHandler);
    m_context = pa_context_new(m_api, kClientName);
    if (!m_context) {
        m_lastError = "cannot create a sound server context";
        return false;
    }
    pa_context_set_state_callback(m_context, &Connection::onContextState, this);
    // Never start a server of our own: a missing server is reported, not papered over.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        setErrorFromContext("cannot connect to the sound server");
        return false;
    }
    return true;
}

void Connection::dropContext()
{
    if (!m_context)
        return;
    // Callbacks are cleared before disconnecting, so the disconnect's own state changes call
    // nothing back.
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
}

void Connection::onContextState(pa_context* context, void* userdata)
{
    auto* self = static_cast<Connection*>(userdata);
    if (context != self->m_context)
        return;
    const pa_context_state_t state = pa_context_get_state(context);
    // The text is set before the handler runs, so a handler that reacts to the failure can read
    // lastError().
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
        self->setErrorFromContext("sound server connection");
    if (self->m_stateHandler)
        self->m_stateHandler(state);
    // Wakes any waitUntil on the loop, whatever the state.
    self->signal();
}

bool Connection::connect(std::chrono::milliseconds timeout)
{
    // No handler is given; the wait below reads the state itself.
    if (!beginConnect(nullptr))
        return false;
    // Ends on READY, on any failed or terminated state, or on a missing context; settled is false
    // only if the timeout came first.
    const bool settled = waitUntil([this] { return !m_context || !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context))
                                                   || pa_context_get_state(m_context) == PA_CONTEXT_READY; },
        timeout);
    if (isReady())
        return true;
    // A failure keeps the text that onContextState set; only a timeout gets its own message.
    if (!settled)
        m_lastError = "sound server connection timed out";
    return false;
}

pa_operation* Connection::askDefaultSink(DefaultSinkQuery& query)
{
    if (!isReady()) {
        m_lastError = "not connected to the sound server";
        return nullptr;
    }
    // The query is reset so that a reused one starts clean. The callback runs once per sink with
    // eol 0 and once more at the end, where done is set and onDone runs.
    query.found = {};
    query.haveSink = query.done = false;
    pa_operation* operation = pa_context_get_sink_info_by_name(m_context, "@DEFAULT_SINK@",
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
            auto* q = static_cast<DefaultSinkQuery*>(userdata);
            if (info && eol == 0) {
                q->found.format = {info->sample_spec.rate, info->sample_spec.channels};
                q->found.name = info->name ? info->name : "";
                q->found.monitor = info->monitor_source_name ? info->monitor_source_name : "";
                // A sink that reports rate 0 or 0 channels counts as no sink at all.
                q->haveSink = q->found.format.sampleRate != 0 && q->found.format.channels != 0;
                return;
            }
            q->done = true;
            if (q->onDone)
                q->onDone();
        },
        &query);
    if (!operation)
        setErrorFromContext("cannot ask for the default sink");
    return operation;
}

bool Connection::readDefaultSink(DefaultSink& sink, std::chrono::milliseconds timeout)
{
    DefaultSinkQuery query;
    // Here onDone only wakes the waiter; this function keeps the operation and unrefs it.
    query.onDone = [this] { signal(); };
    pa_operation* operation = askDefaultSink(query);
    if (!operation)
        return false;
    const bool finished = waitUntil([&query] { return query.done; }, timeout);
    // A timed-out request is cancelled before unref, so that its callback cannot later write into
    // query, which lives on this stack frame.
    if (!finished)
        pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (!finished) {
        m_lastError = "the sound server did not describe its default sink in time";
        return false;
    }
    if (!query.haveSink) {
        m_lastError = "the sound server has no default sink";
        return false;
    }
    sink = query.found;
    return true;
}

bool Connection::waitStreamReady(pa_stream* stream, std::chrono::milliseconds timeout)
{
    // Any state after creating ends the wait, whether ready or failed. The stream's own state
    // callback must call signal() for an early wake, as MonitorCapture's does.
    waitUntil([stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING
                                && pa_stream_get_state(stream) != PA_STREAM_UNCONNECTED; },
        timeout);
    if (pa_stream_get_state(stream) == PA_STREAM_READY)
        return true;
    setErrorFromContext("the sound server refused the stream");
    return false;
}

bool Connection::waitOperation(pa_operation* operation, std::chrono::milliseconds timeout)
{
    if (!operation) {
        setErrorFromContext("sound server request");
        return false;
    }
    // Wakes the waiter when the operation leaves RUNNING; it is cleared before unref so that
    // nothing reaches this Connection after return.
    pa_operation_set_state_callback(operation, [](pa_operation*, void* userdata) {
        static_cast<Connection*>(userdata)->signal();
    }, this);
    const bool finished = waitUntil(
        [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeout);
    if (!finished)
        pa_operation_cancel(operation);
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    // Tells apart a request the server finished without success from one that timed out and was
    // cancelled.
    if (!done)
        m_lastError = finished ? "the sound server request failed" : "the sound server did not answer in time";
    return done;
}

bool Connection::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    // expired and expiry live on this frame, and the timer is cancelled before return. A wake for
    // another reason only loops again.
    bool expired = false;
    struct Expiry {
        bool* expired;
        Connection* self;
    } expiry{&expired, this};
    pa_time_event* timer = startTimer(timeout, [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        auto* e = static_cast<Expiry*>(userdata);
        *e->expired = true;
        e->self->signal();
    }, &expiry);
    while (!done() && !expired)
        pa_threaded_mainloop_wait(m_loop);
    cancelTimer(timer);
    // Checked once more, so a condition met just as the timer fired still counts as done.
    return done();
}

pa_time_event* Connection::startTimer(std::chrono::milliseconds delay, pa_time_event_cb_t handler, void* userdata)
{
    struct timeval when;
    pa_gettimeofday(&when);
    // Milliseconds times PA_USEC_PER_MSEC gives microseconds: 5000 ms adds 5,000,000 µs to now.
    pa_timeval_add(&when, static_cast<pa_usec_t>(delay.count()) * PA_USEC_PER_MSEC);
    return m_api->time_new(m_api, &when, handler, userdata);
}

void Connection::cancelTimer(pa_time_event*& event)
{
    // The pointer is taken by reference and cleared, so a second cancel or a timer never started
    // does nothing.
    if (!event)
        return;
    m_api->time_free(event);
    event = nullptr;
}

void Connection::setErrorFromContext(const std::string& what)
{
    // Without a context, the text reports connection refused.
    const int code = m_context ? pa_context_errno(m_context) : PA_ERR_CONNECTIONREFUSED;
    m_lastError = what + ": " + pa_strerror(code);
}

std::string Connection::lastError() const
{
    return m_lastError;
}

void dropStream(pa_stream*& stream)
{
    if (!stream)
        return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    // Only a stream in a good state is disconnected; the reference is dropped either way and the
    // caller's pointer cleared.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

} // namespace platform::pulse::detail

namespace platform::pulse {

namespace {
constexpr auto kSinkQueryTimeout = std::chrono::seconds(5);
}

ServerClient::ServerClient(const char* threadName) : m_connection(std::make_unique<detail::Connection>(threadName)) {}

ServerClient::~ServerClient() = default;

bool ServerClient::connect(std::chrono::milliseconds timeout)
{
    // The lock is held for the whole call; the waits inside release it while they sleep.
    detail::Connection::Lock lock(*m_connection);
    return m_connection->connect(timeout);
}

bool ServerClient::readDefaultSink(SinkFormat& format)
{
    detail::Connection::Lock lock(*m_connection);
    detail::DefaultSink sink;
    if (!m_connection->readDefaultSink(sink, kSinkQueryTimeout))
        return false;
    format = sink.format;
    return true;
}

std::string ServerClient::lastError() const
{
    detail::Connection::Lock lock(*m_connection);
    return m_connection->lastError();
}

} // namespace platform::pulse
