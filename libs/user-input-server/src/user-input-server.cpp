#include "user-input-server.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <QEventLoop>
#include <QMetaObject>
#include <QThread>
#include <QUdpSocket>

#include "net-utils.h"
#include "plog/Log.h"
#include "utils.h"

struct UserInputServer::impl_t {
    std::atomic<bool> running{false};
    int port = 2002;
    Callback callback;
    std::unique_ptr<QThread> thread;

    std::mutex mutex;
    std::condition_variable bindCondition;
    std::optional<bool> bindResult;           // guarded by mutex
    std::string bindFailure;                  // guarded by mutex; why the last bind failed
    std::atomic<quint16> boundPort{0};

    // Created and destroyed by the worker thread; `stop` only posts a quit to `loop`.
    std::unique_ptr<QUdpSocket> socket;
    std::unique_ptr<QEventLoop> loop;
    std::vector<char> buffer;                  // reused; at most one datagram (64 KiB)
};

namespace {

constexpr int maxDatagramsPerPass = 64;

// Qt files the system's bind errors under its own codes and words; a user looks for the
// system's, as every other program on the machine words them.
std::string bindFailureText(const QUdpSocket& socket)
{
    switch (socket.error()) {
    case QAbstractSocket::AddressInUseError:
        return std::generic_category().message(EADDRINUSE);
    case QAbstractSocket::SocketAccessError:
        return std::generic_category().message(EACCES);
    case QAbstractSocket::SocketAddressNotAvailableError:
        return std::generic_category().message(EADDRNOTAVAIL);
    default:
        return socket.errorString().toStdString();
    }
}


} // namespace

UserInputServer::UserInputServer()
{
    initImpl();
}

UserInputServer::~UserInputServer()
{
    stop();
}

void UserInputServer::initImpl()
{
    assert(!_impl && "!_impl");
    _impl = std::make_unique<impl_t>();
}

UserInputServer::impl_t& UserInputServer::impl()
{
    assert(_impl && "_impl");
    return *_impl;
}

const UserInputServer::impl_t& UserInputServer::impl() const
{
    assert(_impl && "_impl");
    return *_impl;
}

void UserInputServer::setCallback(Callback callback)
{
    const bool wasRunning = impl().running;
    stop();
    impl().callback = std::move(callback);
    if (wasRunning)
        start();
}

void UserInputServer::setPort(int port)
{
    const bool wasRunning = impl().running;
    stop();
    impl().port = port;
    if (wasRunning)
        start();
}

int UserInputServer::port() const
{
    return impl().port;
}

quint16 UserInputServer::boundPort() const
{
    return impl().boundPort;
}

void UserInputServer::start()
{
    auto& d = impl();
    if (d.running)
        return;
    d.running = true;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.bindResult.reset();
    }

    d.thread.reset(QThread::create([this] { receiveLoop(); }));
    d.thread->setObjectName("user-input");
    d.thread->start();

    bool bound = false;
    std::string failure;
    {
        std::unique_lock<std::mutex> lock(d.mutex);
        d.bindCondition.wait(lock, [&d] { return d.bindResult.has_value(); });
        bound = *d.bindResult;
        failure = d.bindFailure;
    }
    if (bound)
        return;

    d.running = false;
    d.thread->wait();
    d.thread.reset();
    throw BindError(failure);
}

void UserInputServer::stop()
{
    auto& d = impl();
    if (!d.running)
        return;
    // The loop exists: it was made before the bind outcome that `start` waited for, and only
    // this quit ends it. Queued, the quit waits in the worker's event queue, so it is not lost
    // when the worker has not entered the loop yet.
    QMetaObject::invokeMethod(d.loop.get(), "quit", Qt::QueuedConnection);
    d.thread->wait();
    d.thread.reset();
    d.boundPort = 0;
    d.running = false;
}

void UserInputServer::receiveLoop()
{
    auto& d = impl();
    bool bound = false;
    std::string failure;
    try {
        d.socket = std::make_unique<QUdpSocket>();
        d.loop = std::make_unique<QEventLoop>();
        // A port that does not fit 16 bits is refused rather than wrapped to another one.
        if (d.port >= 0 && d.port <= std::numeric_limits<quint16>::max()) {
            bound = d.socket->bind(QHostAddress::Any, static_cast<quint16>(d.port));
            if (!bound)
                failure = bindFailureText(*d.socket);
        } else {
            failure = std::generic_category().message(EINVAL);
        }
        if (bound)
            d.boundPort = d.socket->localPort();
    } catch (const std::exception& e) {
        LOGE << "Exception caught: " << e.what();
        bound = false;
        failure = e.what();
    }

    {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.bindResult = bound;
        d.bindFailure = failure;
    }
    d.bindCondition.notify_all();

    if (bound) {
        const auto connection = QObject::connect(d.socket.get(), &QUdpSocket::readyRead, d.socket.get(),
                                                 [this] { onNewData(); }, Qt::DirectConnection);
        d.loop->exec();
        QObject::disconnect(connection);
        d.socket->close();
    }
    d.socket.reset();
    d.loop.reset();
}

void UserInputServer::onNewData()
{
    auto& d = impl();
    if (!d.running)
        return;
    // A pass ends after a bounded number of datagrams: a peer that sends faster than they are
    // handled would otherwise keep the worker here for good, away from the quit that `stop`
    // posts. The socket stays readable, so the loop comes straight back for the rest.
    for (int read = 0; read < maxDatagramsPerPass && d.socket->hasPendingDatagrams(); ++read) {
        const qint64 pending = d.socket->pendingDatagramSize();
        if (pending < 0)
            break;
        QHostAddress sender;
        quint16 senderPort = 0;
        qint64 size = -1;
        try {
            // At least one byte, so that an empty datagram has a buffer to land in.
            d.buffer.resize(std::max<size_t>(static_cast<size_t>(pending), 1));
            size = d.socket->readDatagram(d.buffer.data(), pending, &sender, &senderPort);
        } catch (const std::exception& e) {
            LOGE << "Exception caught: " << e.what();
            break;
        }
        if (size < 0)
            break;
        deliver(size, plainPeerAddress(sender), senderPort);
    }
}

void UserInputServer::deliver(qint64 size, const QHostAddress& sender, quint16 senderPort)
{
    auto& d = impl();
    try {
        LOGV << "Got user input packet. Size: " << size;
        // Formatting is skipped unless the line is wanted: a peer must not be able to make
        // the PC dump 64 KiB datagrams at full rate for nothing.
        IF_LOG(plog::verbose)
        {
            const auto count = static_cast<uint32_t>(size);
            const uint32_t needed = toHex(d.buffer.data(), count, nullptr, 0);
            char local[100];
            std::vector<char> heap;
            char* out = local;
            if (needed > sizeof(local)) {
                heap.resize(needed);
                out = heap.data();
            }
            toHex(d.buffer.data(), count, out, needed);
            LOGV << "Dump: " << static_cast<const char*>(out);
        }
        if (d.callback)
            d.callback(d.buffer.data(), static_cast<size_t>(size), sender, senderPort);
    } catch (const std::exception& e) {
        LOGE << "Exception caught: " << e.what();
    } catch (...) {
        LOGE << "Exception caught: unknown exception";
    }
}
