/*
 * Implements the Client around one asio io_context that runs on its own thread. A caller thread
 * packs a request, registers a Pending promise under a fresh id and posts the buffer to the I/O
 * thread. The I/O thread writes queued buffers one at a time, feeds received bytes to
 * MessageReader, and onMessage fulfils the promise whose id matches. drop() closes the socket,
 * fails every pending promise with ConnectionError and may run the disconnect handler. The mutex
 * covers the state that callers and the I/O thread share: the connected flag, the queued byte
 * count, the pending map and the handler.
 */
#include "rpc/client.h"

#include <pthread.h>

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <asio.hpp>

#include "plog/Log.h"
#include "util-ex.h"
#include "message-reader.h"
#include "socket-filter.h"

namespace rpc {

namespace {

using asio::ip::tcp;
using BufferPtr = std::shared_ptr<msgpack::sbuffer>;


} // namespace

struct Client::Impl {
    // The name is kept so that an RpcError can say which function failed. The entry is held
    // through a shared_ptr so that onMessage can take it out of the map under the lock and fulfil
    // it after unlocking.
    struct Pending {
        std::string name;
        std::promise<msgpack::object_handle> promise;
    };

    // The work guard keeps io.run() from returning while nothing is queued, so the I/O thread
    // lives until the guard is reset.
    explicit Impl(std::size_t maxMessageSize)
        : work(asio::make_work_guard(io)), socket(io), reader(maxMessageSize), maxMessageSize(maxMessageSize)
    {
    }

    void connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                 const ServerFilter& serverFilter);
    void read();
    void onMessage(msgpack::object_handle message);
    void write(BufferPtr buffer);
    void writeFront();
    // On the I/O thread: closes the socket and fails everything pending.
    void drop(const std::string& why, bool notify);
    BufferPtr pack(const std::string& name, const msgpack::sbuffer& packedArgs, bool notification, uint32_t id);

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    tcp::socket socket;
    std::thread ioThread;
    detail::MessageReader reader;
    const std::size_t maxMessageSize;

    // I/O thread only.
    std::deque<BufferPtr> queue;

    std::mutex mutex;  // guards everything below
    // Set once the connect succeeds and cleared by drop; callers test it under the mutex before
    // queueing anything.
    bool connected = false;
    // Bytes accepted from callers but not yet written: callers add to it, each finished write
    // subtracts, and drop sets it to zero.
    std::size_t queuedBytes = 0;
    std::map<uint32_t, std::shared_ptr<Pending>> pending;
    std::function<void()> disconnectHandler;
    // Atomic so that calls may take ids without the mutex; it starts at 1 and wraps around as a
    // uint32_t.
    std::atomic<uint32_t> nextId{1};
};

void Client::Impl::connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                           const ServerFilter& serverFilter)
{
    std::error_code ec;
    // A literal IP address skips the resolver; a host name may resolve to several endpoints, which
    // async_connect tries in turn.
    auto address = asio::ip::make_address(host, ec);
    std::vector<tcp::endpoint> endpoints;
    if (!ec) {
        endpoints.emplace_back(address, port);
    } else {
        tcp::resolver resolver(io);
        for (const auto& entry : resolver.resolve(host, std::to_string(port), ec))
            endpoints.push_back(entry.endpoint());
        if (ec || endpoints.empty())
            throw ConnectionError("rpc: cannot resolve '" + host + "'");
    }

    struct Outcome {
        std::error_code ec;
        bool refused = false;
    };
    // The outcome is handed from the I/O thread to this blocked thread through the promise; the
    // shared_ptr keeps it valid in every lambda copy.
    auto done = std::make_shared<std::promise<Outcome>>();
    auto result = done->get_future();
    auto timer = std::make_shared<asio::steady_timer>(io);
    asio::post(io, [this, done, timer, endpoints, timeout, &serverFilter] {
        // When the timer expires it closes the socket, which makes the pending async_connect
        // finish with operation_aborted.
        timer->expires_after(timeout);
        timer->async_wait([this, timer](std::error_code timerEc) {
            if (!timerEc) {
                std::error_code ignored;
                socket.close(ignored);
            }
        });
        // The caller waits for the outcome, so serverFilter is still there.
        auto connected = [this, done, timer, &serverFilter](std::error_code connectEc, const tcp::endpoint&) {
            timer->cancel();
            // The timer may fire just as the connection succeeds. The socket is then closed
            // although connect reported no error, so this case is treated as a time-out.
            if (!connectEc && !socket.is_open())
                connectEc = asio::error::timed_out;
            // The filter sees only an established socket and runs on the I/O thread before
            // anything is sent.
            const bool refused = !connectEc && !detail::filterAdmits(serverFilter, socket.native_handle());
            done->set_value({connectEc, refused});
        };
        asio::async_connect(socket, endpoints, connected);
    });
    const Outcome outcome = result.get();
    ec = outcome.ec;
    if (ec || outcome.refused) {
        // The close is posted so that the socket is only touched on the I/O thread.
        asio::post(io, [this] {
            std::error_code ignored;
            socket.close(ignored);
        });
        if (outcome.refused) {
            throw ConnectionError("rpc: refused the server at " + host + ":" + std::to_string(port)
                                  + ": it does not belong to this user");
        }
        // operation_aborted is what the timer's close produces, so both it and timed_out are
        // reported as "timed out".
        const bool timedOut = ec == asio::error::operation_aborted || ec == asio::error::timed_out;
        throw ConnectionError("rpc: cannot connect to " + host + ":" + std::to_string(port) + ": "
                              + (timedOut ? std::string("timed out") : ec.message()));
    }
    {
        // Set before the first read is posted, so a drop on that read finds the flag set and
        // notifies the handler.
        std::lock_guard<std::mutex> lock(mutex);
        connected = true;
    }
    asio::post(io, [this] {
        std::error_code ignored;
        // no_delay disables Nagle's algorithm, so small requests go out without waiting to be
        // merged.
        socket.set_option(tcp::no_delay(true), ignored);
        read();
    });
}

void Client::Impl::read()
{
    auto [data, size] = reader.prepare();
    socket.async_read_some(asio::buffer(data, size), [this](std::error_code ec, std::size_t bytes) {
        if (ec) {
            // operation_aborted comes from this side's own close, so the disconnect handler is not
            // run for it; eof is reported as a close by the peer.
            drop(
                ec == asio::error::eof ? "rpc: connection closed by the peer" : "rpc: connection lost: " + ec.message(),
                ec != asio::error::operation_aborted);
            return;
        }
        reader.commit(bytes);
        try {
            msgpack::object_handle message;
            // One read may carry several messages, or end partway through one; next() returns
            // false at that point and keeps the remaining bytes for the next read.
            while (reader.next(message))
                onMessage(std::move(message));
        } catch (const std::exception& e) {
            LOGW << "Dropping RPC connection: " << e.what();
            drop(std::string("rpc: connection dropped: ") + e.what(), true);
            return;
        }
        // The read is re-armed only after the messages are handled, so at most one read is
        // outstanding.
        read();
    });
}

void Client::Impl::onMessage(msgpack::object_handle message)
{
    const msgpack::object& object = message.get();
    // A reply must be [1, id, error, result]; anything else, a server request for instance, is
    // logged and skipped without dropping the connection.
    if (object.type != msgpack::type::ARRAY || object.via.array.size != 4
        || object.via.array.ptr[0].type != msgpack::type::POSITIVE_INTEGER || object.via.array.ptr[0].via.u64 != 1
        || object.via.array.ptr[1].type != msgpack::type::POSITIVE_INTEGER) {
        LOGW << "Ignoring an RPC message that is not a reply";
        return;
    }
    const uint64_t id = object.via.array.ptr[1].via.u64;
    std::shared_ptr<Pending> call;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // An id above UINT32_MAX cannot be one of this client's ids.
        auto it = id <= UINT32_MAX ? pending.find(static_cast<uint32_t>(id)) : pending.end();
        if (it == pending.end())
            return;  // a call that timed out, or one sent without waiting
        // Taking the entry out under the lock means that this reply and a time-out in callRaw
        // cannot both claim the call: whichever erases it first wins.
        call = std::move(it->second);
        pending.erase(it);
    }
    const msgpack::object& error = object.via.array.ptr[2];
    if (error.type != msgpack::type::NIL) {
        call->promise.set_exception(
            std::make_exception_ptr(RpcError(call->name, UtilEx::escapeControlChars(detail::objectText(error)))));
        return;
    }
    const msgpack::object result = object.via.array.ptr[3];
    // The result object points into the message's zone; moving the zone into the handle keeps that
    // memory alive for the caller.
    call->promise.set_value(msgpack::object_handle(result, std::move(message.zone())));
}

void Client::Impl::write(BufferPtr buffer)
{
    // Only the front buffer is being written. A second async_write started while one is in flight
    // could interleave bytes, so a write starts here only when the queue was empty.
    queue.push_back(std::move(buffer));
    if (queue.size() == 1)
        writeFront();
}

void Client::Impl::writeFront()
{
    BufferPtr buffer = queue.front();
    asio::async_write(
        socket, asio::buffer(buffer->data(), buffer->size()), [this, buffer](std::error_code ec, std::size_t) {
            if (ec) {
                drop("rpc: connection lost: " + ec.message(), ec != asio::error::operation_aborted);
                return;
            }
            if (queue.empty() || queue.front() != buffer)
                return; // dropped meanwhile
            {
                std::lock_guard<std::mutex> lock(mutex);
                // The count drops only after the bytes are on the wire, so the queue limit also
                // covers a write still in progress.
                queuedBytes -= buffer->size();
            }
            queue.pop_front();
            if (!queue.empty())
                writeFront();
        });
}

void Client::Impl::drop(const std::string& why, bool notify)
{
    // The pending map is swapped out under the lock and failed after unlocking. The handler also
    // runs unlocked, so it can call back into the client without deadlocking on the non-recursive
    // mutex.
    std::map<uint32_t, std::shared_ptr<Pending>> failed;
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A second drop, for example a failed read after a failed write, finds connected already
        // false, so the handler runs at most once per connection.
        if (!connected)
            notify = false;
        connected = false;
        queuedBytes = 0;
        failed.swap(pending);
        if (notify)
            handler = disconnectHandler;
    }
    std::error_code ignored;
    socket.close(ignored);
    queue.clear();
    for (auto& [id, call] : failed)
        call->promise.set_exception(std::make_exception_ptr(ConnectionError(why)));
    if (handler) {
        try {
            handler();
        } catch (const std::exception& e) {
            // Exceptions are caught here because otherwise they would leave the asio handler and
            // end io.run() on the I/O thread.
            LOGE << "Exception caught: " << e.what();
        }
    }
}

BufferPtr Client::Impl::pack(const std::string& name, const msgpack::sbuffer& packedArgs, bool notification,
                             uint32_t id)
{
    // Space is reserved for the arguments, the name and 16 more bytes for the array header, the
    // message type and the id.
    auto buffer = std::make_shared<msgpack::sbuffer>(packedArgs.size() + name.size() + 16);
    msgpack::packer<msgpack::sbuffer> packer(*buffer);
    // A notification is [2, name, args] and a request is [0, id, name, args]; packedArgs is
    // already one packed array, so it is appended raw as the last element.
    if (notification)
        packer.pack_array(3).pack(2).pack(name);
    else
        packer.pack_array(4).pack(0).pack(id).pack(name);
    buffer->write(packedArgs.data(), packedArgs.size());
    return buffer;
}

Client::Client(const std::string& host, uint16_t port, std::chrono::milliseconds connectTimeout,
               std::size_t maxMessageSize)
    : Client(host, port, ServerFilter{}, connectTimeout, maxMessageSize)
{
}

Client::Client(const std::string& host, uint16_t port, ServerFilter serverFilter,
               std::chrono::milliseconds connectTimeout, std::size_t maxMessageSize)
    : impl_(std::make_unique<Impl>(maxMessageSize))
{
    // The thread must run before connect, because connect posts its work to io and blocks until
    // that work reports back.
    impl_->ioThread = std::thread([impl = impl_.get()] {
        pthread_setname_np(pthread_self(), "rpc-client");
        impl->io.run();
    });
    try {
        // On failure, resetting the guard and stopping io lets run() return, so the thread can be
        // joined; destroying a joinable std::thread would call std::terminate.
        impl_->connect(host, port, connectTimeout, serverFilter);
    } catch (...) {
        impl_->work.reset();
        impl_->io.stop();
        impl_->ioThread.join();
        throw;
    }
}

Client::~Client()
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // The handler is cleared first, so a drop that races with destruction cannot call user
        // code.
        impl_->disconnectHandler = nullptr;
    }
    // drop runs on the I/O thread and fails any calls still waiting. Once the guard is reset,
    // io.run() returns when no handlers remain, and join waits for that.
    asio::post(impl_->io, [impl = impl_.get()] { impl->drop("rpc: client closed", false); });
    impl_->work.reset();
    impl_->ioThread.join();
}

msgpack::object_handle Client::callRaw(std::chrono::milliseconds timeout, const std::string& name,
                                       const msgpack::sbuffer& packedArgs)
{
    const uint32_t id = impl_->nextId++;
    auto call = std::make_shared<Impl::Pending>();
    call->name = name;
    auto result = call->promise.get_future();
    BufferPtr buffer = impl_->pack(name, packedArgs, false, id);
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (!impl_->connected)
            throw ConnectionError("rpc: not connected (call '" + name + "')");
        // With the default 64 MiB maximum, accepted but unwritten bytes may total at most 128 MiB;
        // a call that would go beyond that throws instead of queueing.
        if (impl_->queuedBytes + buffer->size() > 2 * impl_->maxMessageSize)
            throw ConnectionError("rpc: send queue full (call '" + name + "')");
        impl_->queuedBytes += buffer->size();
        // The entry is registered before the write is posted, so even an immediate reply finds it.
        impl_->pending.emplace(id, call);
    }
    asio::post(impl_->io, [impl = impl_.get(), buffer] { impl->write(buffer); });
    // On time-out, erasing under the lock decides the outcome. If this erase removed the entry, no
    // reply can reach it and TimeoutError is thrown. If it was already gone, onMessage or drop has
    // taken it, and get() returns or throws what they set.
    if (result.wait_for(timeout) != std::future_status::ready) {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->pending.erase(id) > 0) {
            throw TimeoutError("rpc: call '" + name + "' timed out after " + std::to_string(timeout.count())
                               + " ms");
        }
    }
    return result.get();
}

bool Client::sendRaw(const std::string& name, const msgpack::sbuffer& packedArgs, bool notification)
{
    // A request sent this way takes an id but registers no pending entry, so onMessage discards
    // its reply.
    BufferPtr buffer = impl_->pack(name, packedArgs, notification, notification ? 0 : impl_->nextId++);
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (!impl_->connected || impl_->queuedBytes + buffer->size() > 2 * impl_->maxMessageSize)
            return false;
        impl_->queuedBytes += buffer->size();
    }
    asio::post(impl_->io, [impl = impl_.get(), buffer] { impl->write(buffer); });
    return true;
}

bool Client::isConnected() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->connected;
}

void Client::setDisconnectHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->disconnectHandler = std::move(handler);
}

} // namespace rpc
