#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <QHostAddress>

// Receives controller datagrams on a UDP port and hands each one, unchanged, to a callback.
// Threads: the caller's thread runs every public operation; the worker thread ("user-input")
// owns the socket and the event loop, and runs the callback.
class UserInputServer {
public:
    // The bytes are lent for the duration of the call only. The sender is passed on so that
    // the receiver can decide whose input it accepts.
    using Callback = std::function<void(const void* data, size_t size, const QHostAddress& sender,
                                        quint16 senderPort)>;

    // What `start` throws when the port cannot be bound. `reason` is the system's word for
    // it ("Address already in use"), for the user; what() is the fixed start failure text.
    class BindError : public std::runtime_error {
    public:
        explicit BindError(std::string reason)
            : std::runtime_error("Error: Can't start. Failed condition:false"), m_reason(std::move(reason))
        {
        }
        const std::string& reason() const { return m_reason; }

    private:
        std::string m_reason;
    };

    UserInputServer();
    ~UserInputServer();
    UserInputServer(const UserInputServer&) = delete;
    UserInputServer& operator=(const UserInputServer&) = delete;

    // Both setters restart a running server; a failed restart throws as `start` does.
    void setCallback(Callback callback);
    void setPort(int port);
    int port() const;

    // The port the worker bound while serving (the chosen one when `port` is 0); 0 when stopped.
    quint16 boundPort() const;

    // Returns once the port is bound; throws BindError ("Error: Can't start. Failed
    // condition:false") when it cannot be bound, leaving the server stopped.
    void start();
    void stop();

private:
    struct impl_t;

    void initImpl();
    impl_t& impl();
    const impl_t& impl() const;

    void onNewData();
    void receiveLoop();
    void deliver(qint64 size, const QHostAddress& sender, quint16 senderPort);

    std::unique_ptr<impl_t> _impl;
};
