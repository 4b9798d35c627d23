#include "rpc/server.h"

#include <pthread.h>

#include <atomic>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "plog/Log.h"
#include "util-ex.h"
#include "message-reader.h"
#include "socket-filter.h"

namespace rpc {

namespace {

using asio::ip::tcp;
using Packer = msgpack::packer<msgpack::sbuffer>;
// A reply waiting to be sent, in a buffer of its own size (a packing buffer starts at 8 KiB).
using Reply = std::vector<char>;
using ReplyPtr = std::shared_ptr<const Reply>;

// What one queued reply costs besides its bytes: its vector, the shared block, the queue
// slot and the allocator's headers, rounded up.
constexpr std::size_t kReplyOverhead = 128;
// Replies a connection may have waiting before its requests are no longer read: a peer
// that sends requests and does not read the replies stops being served, and the kernel's
// buffers then stop it sending.
constexpr std::size_t kPauseBytes = 256 * 1024;

} // namespace

struct Server::Impl {
    class Session;

    Impl(const std::string& address, uint16_t port, std::size_t maxMessageSize)
        : acceptor(io), maxMessageSize(maxMessageSize)
    {
        const tcp::endpoint endpoint(asio::ip::make_address(address), port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    }

    void accept();
    bool admits(tcp::socket& socket);
    // Packs the reply to one request (or runs a notification when `reply` is null).
    void dispatch(const std::string& name, const msgpack::object& args, msgpack::sbuffer* reply, uint64_t id);

    // Before io: the sessions that io destroys last count themselves out of it.
    std::atomic<int> connections{0};
    asio::io_context io;
    tcp::acceptor acceptor;
    const std::size_t maxMessageSize;
    std::mutex handlersMutex;
    std::map<std::string, std::shared_ptr<RawHandler>> handlers;
    std::vector<std::thread> workers;
    bool acceptStarted = false;
    ConnectionFilter filter;
    uint64_t refused = 0;  // by the filter; accept handler only
    // Every connection holds buffers; a peer that opens many is refused beyond this.
    static constexpr int kMaxConnections = 64;
    std::mutex runMutex;
};

// One connection. Its strand serialises reads, the bound functions and writes.
// Threads: whichever server worker runs the strand owns the socket and the reader.
class Server::Impl::Session : public std::enable_shared_from_this<Session> {
public:
    // The server outlives its sessions: they are destroyed with its io_context.
    Session(Impl* server, tcp::socket socket)
        : server_(server),
          socket_(std::move(socket)),
          strand_(asio::make_strand(server_->io)),
          reader_(server_->maxMessageSize)
    {
        ++server_->connections;
    }
    ~Session() { --server_->connections; }

    void start() { asio::dispatch(strand_, [self = shared_from_this()] { self->read(); }); }

private:
    void read()
    {
        if (reading_ || closed_)
            return;
        reading_ = true;
        auto [data, size] = reader_.prepare();
        socket_.async_read_some(asio::buffer(data, size),
            asio::bind_executor(
                strand_, [self = shared_from_this()](std::error_code ec, std::size_t n) { self->onRead(ec, n); }));
    }

    void onRead(std::error_code ec, std::size_t bytes)
    {
        reading_ = false;
        if (ec) {
            close();
            return;
        }
        reader_.commit(bytes);
        serve();
    }

    // Handles the requests already read while the replies leave room, then reads on.
    void serve()
    {
        try {
            msgpack::object_handle message;
            while (!closed_ && queuedBytes_ < kPauseBytes && reader_.next(message))
                handle(message.get());
        } catch (const std::exception& e) {
            LOGW << "Dropping RPC connection: " << e.what();
            close();
            return;
        }
        if (queuedBytes_ < kPauseBytes)
            read();
    }

    void handle(const msgpack::object& message)
    {
        const bool isArray = message.type == msgpack::type::ARRAY;
        const auto size = isArray ? message.via.array.size : 0;
        const msgpack::object* item = isArray ? message.via.array.ptr : nullptr;
        if (size == 4 && item[0].type == msgpack::type::POSITIVE_INTEGER && item[0].via.u64 == 0
            && item[1].type == msgpack::type::POSITIVE_INTEGER) {
            const uint64_t id = item[1].via.u64;
            msgpack::sbuffer packed;
            Packer packer(packed);
            if (item[2].type != msgpack::type::STR) {
                packer.pack_array(4).pack(1).pack(id).pack("function name is not a string").pack_nil();
            } else {
                server_->dispatch(std::string(item[2].via.str.ptr, item[2].via.str.size), item[3], &packed, id);
            }
            write(std::make_shared<const Reply>(packed.data(), packed.data() + packed.size()));
            return;
        }
        if (size == 3 && item[0].type == msgpack::type::POSITIVE_INTEGER && item[0].via.u64 == 2
            && item[1].type == msgpack::type::STR) {
            server_->dispatch(std::string(item[1].via.str.ptr, item[1].via.str.size), item[2], nullptr, 0);
            return;
        }
        LOGW << "Ignoring a message that is neither a request nor a notification: "
             << UtilEx::escapeControlChars(detail::objectText(message).substr(0, 200));
    }

    void write(ReplyPtr reply)
    {
        queuedBytes_ += reply->capacity() + kReplyOverhead;
        // Reading stops at kPauseBytes, so only a single reply beyond the message size
        // limit gets past this.
        if (queuedBytes_ > kPauseBytes + server_->maxMessageSize) {
            LOGW << "Dropping RPC connection: the peer does not read its replies";
            close();
            return;
        }
        queue_.push_back(std::move(reply));
        if (queue_.size() == 1)
            writeFront();
    }

    void writeFront()
    {
        ReplyPtr reply = queue_.front();
        asio::async_write(socket_, asio::buffer(reply->data(), reply->size()),
            asio::bind_executor(strand_, [self = shared_from_this(), reply](std::error_code ec, std::size_t) {
                if (ec) {
                    self->close();
                    return;
                }
                if (self->queue_.empty() || self->queue_.front() != reply)
                    return; // closed meanwhile
                self->queuedBytes_ -= reply->capacity() + kReplyOverhead;
                self->queue_.pop_front();
                if (!self->queue_.empty())
                    self->writeFront();
                // A paused peer is served again once half the room is free.
                if (!self->reading_ && !self->closed_ && self->queuedBytes_ <= kPauseBytes / 2)
                    self->serve();
            }));
    }

    void close()
    {
        if (closed_)
            return;
        closed_ = true;
        std::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        queue_.clear();
        queuedBytes_ = 0;
    }

    Impl* server_;
    tcp::socket socket_;
    asio::strand<asio::io_context::executor_type> strand_;
    detail::MessageReader reader_;
    std::deque<ReplyPtr> queue_;
    std::size_t queuedBytes_ = 0;  // what queue_ holds in memory
    bool reading_ = false;
    bool closed_ = false;
};

void Server::Impl::accept()
{
    acceptor.async_accept([self = this](std::error_code ec, tcp::socket socket) {
        if (!ec && !self->admits(socket)) {
            const uint64_t refused = ++self->refused;
            // At the 1st, 2nd, 4th, 8th... refusal: a peer that keeps trying cannot fill the log.
            if ((refused & (refused - 1)) == 0) {
                LOGW << "Refusing an RPC connection that is not admitted (" << refused << " so far)";
            }
            std::error_code ignored;
            socket.close(ignored);
        } else if (!ec && self->connections >= kMaxConnections) {
            LOGW << "Refusing an RPC connection: " << kMaxConnections << " are open";
            std::error_code ignored;
            socket.close(ignored);
        } else if (!ec) {
            std::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<Session>(self, std::move(socket))->start();
        } else if (ec == asio::error::operation_aborted) {
            return;
        }
        self->accept();
    });
}

bool Server::Impl::admits(tcp::socket& socket)
{
    return detail::filterAdmits(filter, socket.native_handle());
}

void Server::Impl::dispatch(const std::string& name, const msgpack::object& args, msgpack::sbuffer* reply,
                            uint64_t id)
{
    std::shared_ptr<RawHandler> handler;
    {
        std::lock_guard<std::mutex> lock(handlersMutex);
        auto it = handlers.find(name);
        if (it != handlers.end())
            handler = it->second;
    }
    std::string error;
    msgpack::sbuffer result;
    if (!handler) {
        error = "unknown function '" + name + "'";
    } else {
        try {
            Packer resultPacker(result);
            (*handler)(args, resultPacker);
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown exception";
        }
    }
    if (!error.empty()) {
        LOGW << "RPC function '" << UtilEx::escapeControlChars(name)
             << "' failed: " << UtilEx::escapeControlChars(error);
    }
    if (!reply)
        return;
    Packer packer(*reply);
    packer.pack_array(4).pack(1).pack(id);
    if (error.empty()) {
        packer.pack_nil();
        // The handler packed exactly one object.
        reply->write(result.data(), result.size());
    } else {
        packer.pack(error).pack_nil();
    }
}

Server::Server(const std::string& address, uint16_t port, std::size_t maxMessageSize)
    : impl_(std::make_unique<Impl>(address, port, maxMessageSize))
{
}

Server::~Server()
{
    stop();
    for (auto& worker : impl_->workers) {
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach();
        else if (worker.joinable())
            worker.join();
    }
    std::error_code ignored;
    impl_->acceptor.close(ignored);
}

uint16_t Server::port() const
{
    return impl_->acceptor.local_endpoint().port();
}

void Server::bindRaw(const std::string& name, RawHandler handler)
{
    std::lock_guard<std::mutex> lock(impl_->handlersMutex);
    impl_->handlers[name] = std::make_shared<RawHandler>(std::move(handler));
}

void Server::setConnectionFilter(ConnectionFilter filter)
{
    impl_->filter = std::move(filter);
}

void Server::asyncRun(std::size_t threads)
{
    std::lock_guard<std::mutex> lock(impl_->runMutex);
    if (!impl_->acceptStarted) {
        impl_->acceptStarted = true;
        impl_->accept();
    }
    for (std::size_t i = 0; i < threads; ++i) {
        impl_->workers.emplace_back([impl = impl_.get()] {
            pthread_setname_np(pthread_self(), "rpc-server");
            impl->io.run();
        });
    }
}

void Server::run()
{
    {
        std::lock_guard<std::mutex> lock(impl_->runMutex);
        if (!impl_->acceptStarted) {
            impl_->acceptStarted = true;
            impl_->accept();
        }
    }
    impl_->io.run();
}

void Server::stop()
{
    impl_->io.stop();
}

} // namespace rpc
