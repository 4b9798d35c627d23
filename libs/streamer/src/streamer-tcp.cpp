/*
 * Serves each stream port from its own TCP listener and copies every chunk to the clients
 * connected there. start, or send for an unknown port, calls prepareServer, which puts a
 * Connection into the port-keyed map and wires its newConnection signal to admit peers through the
 * filter and a per-port cap; a queued disconnected handler later removes the socket from its list.
 * send writes to each client, cuts those whose backlog grew too large and reports the chunk to
 * notifyStats, while recheckPeers reapplies the filter to clients already admitted. send does
 * nothing until start succeeds, and close empties the map and clears started.
 */
#include "streamer-tcp.h"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include "log-throttle.h"
#include "net-utils.h"
#include "plog/Log.h"

namespace {
constexpr int kLog = 3;
// A client has nothing to tell us; what it sends is read and thrown away in pieces
// this large.
constexpr qint64 kReadBufferSize = 64 * 1024;

// One listener with its admitted clients, shared through the connections map; handlers only hold
// weak references, so removing the map entry destroys the server and frees its clients.
struct Connection {
    QTcpServer server;
    // Declared after the server, so the clients go first.
    std::vector<std::shared_ptr<QTcpSocket>> clients;
};

} // namespace

// A line that a stream client causes, `text` then what is streamed after it, counted
// against the client's host.
#define LOG_CLIENT_(severity, peer, text) PLOG_DUE_(kLog, severity, impl().clientLine(severity, text, peer))

// A device decides how often these happen (a stream nobody reads warns for every chunk,
// a refused host may connect again and again), so each costs a line per ten seconds.
struct PortWarnings {
    LogThrottle noClients;
    LogThrottle refused;
    LogThrottle writeFailed;
};

// Being a QObject, it serves as the context of the queued disconnected handlers, which Qt drops
// once it is destroyed.
struct StreamerTcp::impl_t : QObject {
    QMap<int, std::shared_ptr<Connection>> connections;
    QString addr;
    bool started = false;
    PeerFilter peerFilter;
    // By port; outlives the listeners, so that a stop and a start do not reset it.
    std::map<int, PortWarnings> warnings;
    // The lines that one stream client causes (connecting, leaving, knocking on a full
    // port), counted against its host like the control connections' lines.
    PeerLogThrottles clientLines;

    // Passes the peer's address text to the throttle; an empty result means the line is
    // suppressed.
    std::optional<plog::DueLine> clientLine(plog::Severity severity, std::string_view kind, const QHostAddress& peer)
    {
        return clientLines.line<kLog>(severity, kind, peer.toString().toStdString());
    }
};

StreamerTcp::StreamerTcp()
{
    LOGV_(kLog);
    if (_impl)
        throw std::logic_error("Assertion \"!_impl\" failed!");
    _impl = std::make_unique<impl_t>();
}

StreamerTcp::~StreamerTcp()
{
    LOGV_(kLog);
    close();
}

StreamerTcp::impl_t& StreamerTcp::impl() const
{
    if (!_impl)
        throw std::logic_error("Assertion \"_impl\" failed!");
    return *_impl;
}

void StreamerTcp::setPeerFilter(PeerFilter filter)
{
    impl().peerFilter = std::move(filter);
}

void StreamerTcp::start(const std::vector<int>& ports)
{
    // Empty input throws before any state changes.
    if (ports.empty())
        throw std::runtime_error("Condition \"ports.size() > 0\" failed!");
    const bool wasStarted = impl().started;
    impl().started = true;
    std::vector<int> opened;
    try {
        // Example: ports {5000, 5001} with 5001 busy opens 5000, fails on 5001, then removes 5000
        // again, restores the old started flag and rethrows.
        for (int port : ports) {
            LOGI_(kLog) << "Starting server on port: " << port;
            if (!prepareServer(port))
                throw std::runtime_error("Error: Can't initialize server on requested port. Failed condition:ok");
            opened.push_back(port);
        }
    } catch (const std::exception& e) {
        LOGE_(kLog) << "Can't start TCP streamer";
        LOGE_(kLog) << e.what();
        // Otherwise our own listeners would make every later start fail.
        for (int port : opened)
            impl().connections.remove(port);
        impl().started = wasStarted;
        throw;
    }
}

bool StreamerTcp::prepareServer(int port)
{
    auto connection = std::make_shared<Connection>();
    // A strong capture would form a cycle, since the server inside the Connection stores this
    // handler.
    std::weak_ptr<Connection> weakConnection = connection;
    QTcpServer* server = &connection->server;
    QObject::connect(server, &QTcpServer::newConnection, server, [this, weakConnection, port] {
        auto connection = weakConnection.lock();
        if (!connection)
            return;
        // Every pending connection is taken on each signal, so none is left waiting.
        while (connection->server.hasPendingConnections()) {
            QTcpSocket* pending = connection->server.nextPendingConnection();
            if (!pending)
                continue;
            // Owned by the client list from here on, not by the server.
            pending->setParent(nullptr);
            std::shared_ptr<QTcpSocket> socket(pending);
            // A socket already closed is skipped; the shared_ptr deletes it at continue.
            if (socket->state() != QAbstractSocket::ConnectingState &&
                socket->state() != QAbstractSocket::ConnectedState)
                continue;
            const QHostAddress peer = plainPeerAddress(socket->peerAddress());
            // Without a filter every peer is refused; the warning is throttled per port.
            if (!impl().peerFilter || !impl().peerFilter(peer)) {
                if (const auto suffix = impl().warnings[port].refused.pass()) {
                    LOGW_(kLog) << "Refused stream client " << peer.toString() << " on port " << port << *suffix;
                }
                socket->abort();
                continue;
            }
            // Checked before adding, so with 16 clients the seventeenth is aborted.
            if (static_cast<int>(connection->clients.size()) >= kMaxClientsPerPort) {
                LOG_CLIENT_(plog::warning, peer, "Too many stream clients on port ")
                    << port << ", refused " << peer.toString();
                socket->abort();
                continue;
            }
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            // A bounded read buffer and a handler that reads and discards up to 64 KiB each time
            // keep a chatty client from growing memory.
            socket->setReadBufferSize(kReadBufferSize);
            QTcpSocket* raw = socket.get();
            QObject::connect(raw, &QTcpSocket::readyRead, raw, [raw] { raw->read(kReadBufferSize); });
            connection->clients.push_back(socket);

            LOG_CLIENT_(plog::info, peer, "Client connected to stream server, port: ") << port;
            LOG_CLIENT_(plog::info, peer, "Clients count on port ") << port << ": " << clientsCount(port);

            // Queued, so erasing the last shared_ptr deletes the socket after its own signal has
            // returned, not inside it; the weak reference lets the handler see a socket already
            // freed.
            std::weak_ptr<QTcpSocket> weakSocket = socket;
            QObject::connect(
                raw, &QTcpSocket::disconnected, &impl(),
                [this, weakSocket, port, peer] {
                    LOG_CLIENT_(plog::info, peer, "Client disconnected from stream server, port: ") << port;
                    LOG_CLIENT_(plog::info, peer, "Clients count on port ") << port << ": " << clientsCount(port);
                    auto gone = weakSocket.lock();
                    if (!gone)
                        return;
                    // Finds the socket in whichever port's list holds it; a socket already cut off
                    // by send or recheckPeers fails the lock above and is not searched for.
                    for (auto& entry : impl().connections) {
                        auto& clients = entry->clients;
                        auto it = std::find(clients.begin(), clients.end(), gone);
                        if (it != clients.end()) {
                            clients.erase(it);
                            break;
                        }
                    }
                },
                Qt::QueuedConnection);
        }
    });

    // Listens on all interfaces; port 0 lets the system pick one, which serverPort reports. On
    // failure the Connection is not inserted and is destroyed on return.
    if (!server->listen(QHostAddress::Any, static_cast<quint16>(port))) {
        LOGE_(kLog) << "Can't listen on port " << port;
        return false;
    }
    impl().connections.insert(port, connection);
    return true;
}

int StreamerTcp::clientsCount(int port) const
{
    // Zero or below sums the clients of every port.
    if (port > 0) {
        auto it = impl().connections.find(port);
        return it == impl().connections.end() ? 0 : static_cast<int>((*it)->clients.size());
    }
    int count = 0;
    for (const auto& connection : impl().connections)
        count += static_cast<int>(connection->clients.size());
    return count;
}

quint16 StreamerTcp::serverPort(int port) const
{
    auto it = impl().connections.find(port);
    return it == impl().connections.end() ? 0 : (*it)->server.serverPort();
}

void StreamerTcp::send(const void* data, unsigned size, const char* host, int port)
{
    LOGV_(kLog) << "Sending data to port " << port << ", " << size << " bytes";
    // Before start, or after close, chunks are ignored without any stats.
    if (!impl().started)
        return;
    // Only the first host after start is recorded; close clears it.
    if (impl().addr.isEmpty())
        impl().addr = QString::fromLatin1(host ? host : "");

    // A port not opened by start gets a listener now; if that fails the whole chunk counts as
    // dropped.
    if (!impl().connections.contains(port) && !prepareServer(port)) {
        notifyStats(0, static_cast<int>(size));
        return;
    }
    auto connection = impl().connections.value(port);
    auto& clients = connection->clients;
    if (clients.empty()) {
        if (const auto suffix = impl().warnings[port].noClients.pass()) {
            LOGW_(kLog) << "No clients, can't send, port: " << port << *suffix;
        }
        notifyStats(0, static_cast<int>(size));
        return;
    }

    bool someoneTookAll = false;
    qint64 lastWritten = 0;
    std::vector<std::shared_ptr<QTcpSocket>> tooSlow;
    for (const auto& client : clients) {
        // write queues the bytes in the socket's buffer and returns how many it accepted, or -1.
        const qint64 written = client->write(static_cast<const char*>(data), size);
        // A client whose unsent bytes pass 4 MiB is marked for disconnection rather than having
        // bytes skipped.
        if (client->bytesToWrite() > kMaxClientBacklog) {
            tooSlow.push_back(client);
            lastWritten = 0;
            continue;
        }
        // lastWritten reflects only the last client visited, 0 when it was too slow. Example: size
        // 1000 with one slow client gives sent 0, dropped 1000; any client taking all 1000 gives
        // sent 1000, dropped 0.
        lastWritten = std::max<qint64>(written, 0);
        if (written == static_cast<qint64>(size))
            someoneTookAll = true;
    }
    // Removed after the loop so the iteration above stays valid; the copy in tooSlow keeps each
    // socket alive through abort.
    for (const auto& client : tooSlow) {
        const QHostAddress peer = plainPeerAddress(client->peerAddress());
        LOG_CLIENT_(plog::warning, peer, "Client ") << peer.toString() << " on port " << port << " does not keep up ("
                                                    << client->bytesToWrite() << " bytes waiting), disconnecting";
        clients.erase(std::find(clients.begin(), clients.end(), client));
        client->abort();
    }

    if (someoneTookAll) {
        notifyStats(static_cast<int>(size), 0);
    } else {
        if (const auto suffix = impl().warnings[port].writeFailed.pass()) {
            LOGW_(kLog) << "Write to clients failed! Port: " << port << *suffix;
        }
        notifyStats(static_cast<int>(lastWritten), static_cast<int>(size - lastWritten));
    }
}

void StreamerTcp::recheckPeers()
{
    for (auto& connection : impl().connections) {
        auto& clients = connection->clients;
        std::vector<std::shared_ptr<QTcpSocket>> refused;
        // Collected first and erased afterwards, as in send, so the list is not changed while
        // iterated.
        for (const auto& client : clients) {
            const QHostAddress peer = plainPeerAddress(client->peerAddress());
            if (!impl().peerFilter || !impl().peerFilter(peer))
                refused.push_back(client);
        }
        for (const auto& client : refused) {
            const QHostAddress peer = plainPeerAddress(client->peerAddress());
            LOG_CLIENT_(plog::info, peer, "Stream client ")
                << peer.toString() << " is no longer admitted, disconnecting";
            clients.erase(std::find(clients.begin(), clients.end(), client));
            client->abort();
        }
    }
}

void StreamerTcp::close()
{
    LOGV_(kLog);
    LOGD_(kLog) << "Clients: " << clientsCount(0);
    // Destroys every Connection, closing listeners and freeing clients; the throttles in warnings
    // are kept for a later start.
    impl().connections.clear();
    impl().started = false;
    impl().addr.clear();
}
