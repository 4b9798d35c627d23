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

namespace rpc {

namespace {

using asio::ip::tcp;
using Packer = msgpack::packer<msgpack::sbuffer>;
using BufferPtr = std::shared_ptr<msgpack::sbuffer>;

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
        auto [data, size] = reader_.prepare();
        socket_.async_read_some(asio::buffer(data, size),
            asio::bind_executor(
                strand_, [self = shared_from_this()](std::error_code ec, std::size_t n) { self->onRead(ec, n); }));
    }

    void onRead(std::error_code ec, std::size_t bytes)
    {
        if (ec) {
            close();
            return;
        }
        reader_.commit(bytes);
        try {
            msgpack::object_handle message;
            while (!closed_ && reader_.next(message))
                handle(message.get());
        } catch (const std::exception& e) {
            LOGW << "Dropping RPC connection: " << e.what();
            close();
            return;
        }
        if (!closed_)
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
            auto reply = std::make_shared<msgpack::sbuffer>();
            Packer packer(*reply);
            if (item[2].type != msgpack::type::STR) {
                packer.pack_array(4).pack(1).pack(id).pack("function name is not a string").pack_nil();
            } else {
                server_->dispatch(std::string(item[2].via.str.ptr, item[2].via.str.size), item[3], reply.get(), id);
            }
            write(std::move(reply));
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

    void write(BufferPtr buffer)
    {
        queuedBytes_ += buffer->size();
        // A peer that sends requests but never reads the replies must not fill memory.
        if (queuedBytes_ > 2 * server_->maxMessageSize + 65536) {
            LOGW << "Dropping RPC connection: the peer does not read its replies";
            close();
            return;
        }
        queue_.push_back(std::move(buffer));
        if (queue_.size() == 1)
            writeFront();
    }

    void writeFront()
    {
        BufferPtr buffer = queue_.front();
        asio::async_write(socket_, asio::buffer(buffer->data(), buffer->size()),
            asio::bind_executor(strand_, [self = shared_from_this(), buffer](std::error_code ec, std::size_t) {
                if (ec) {
                    self->close();
                    return;
                }
                if (self->queue_.empty() || self->queue_.front() != buffer)
                    return; // closed meanwhile
                self->queuedBytes_ -= buffer->size();
                self->queue_.pop_front();
                if (!self->queue_.empty())
                    self->writeFront();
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
    std::deque<BufferPtr> queue_;
    std::size_t queuedBytes_ = 0;
    bool closed_ = false;
};

void Server::Impl::accept()
{
    acceptor.async_accept([self = this](std::error_code ec, tcp::socket socket) {
        if (!ec && self->connections >= kMaxConnections) {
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
