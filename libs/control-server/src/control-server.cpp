#include "control-server.h"

#include <map>
#include <stdexcept>
#include <type_traits>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include "platform/descriptor-limit.h"
#include "net-utils.h"
#include "plog/Log.h"
#include "websocket-transport.h"

ControlServer::ControlServer()
    : QObject(nullptr)
    , peerLines(std::make_shared<PeerLogThrottles>())
    , shares(std::make_shared<HostShares>())
    , acceptPause(new QTimer(this))
    , descriptorWatch(new QTimer(this))
{
    qRegisterMetaType<CSContextPtr>("CSContextPtr");
    LOGV_(1);
    acceptPause->setSingleShot(true);
    connect(acceptPause, &QTimer::timeout, this, &ControlServer::resumeAccepting);
    connect(descriptorWatch, &QTimer::timeout, this, [this] {
        if (!acceptPaused)
            pauseAcceptingWhileShort();
    });
    recreateServer(false);
}

ControlServer::~ControlServer()
{
    LOGV_(1);
    tcpClients.clear();
    webSocketClients.clear();
    // The servers go last, and with them the sockets still upgrading: they must not
    // report to this half-destroyed object.
    for (QTcpSocket* socket : qAsConst(handshakes))
        socket->disconnect(this);
    handshakes.clear();
}

bool ControlServer::enabled() const
{
    return enabled_;
}

int ControlServer::port() const
{
    return port_;
}

int ControlServer::connectionsCnt() const
{
    return useWebSockets_ ? webSocketClients.size() : tcpClients.size();
}

bool ControlServer::useWebSockets() const
{
    return useWebSockets_;
}

bool ControlServer::nullTermination() const
{
    return nullTermination_;
}

namespace {
// Names the timer that limits a WebSocket handshake on the socket it belongs to.
const QString kHandshakeTimer = QStringLiteral("velmor-handshake");
} // namespace

int ControlServer::listeningPort() const
{
    if (!enabled_)
        return 0;
    return tcpServer->serverPort();
}

void ControlServer::setHandshakeTimeout(int ms)
{
    handshakeTimeoutMs = ms;
    if (webSocketServer)
        webSocketServer->setHandshakeTimeout(ms);
}

void ControlServer::setControlRule(std::function<bool(int id)> rule)
{
    shares->controlRule = std::move(rule);
}

void ControlServer::setEnabled(bool value)
{
    if (value == enabled_)
        return;
    if (value) {
        if (!tcpServer->listen(QHostAddress::Any, quint16(port_))) {
            LOGE_(1) << "Server failed to start. Port: " << port_ << ". " << tcpServer->errorString();
            // Views bound to the property learn that it stayed off.
            emit enabledChanged(enabled_);
            return;
        }
        enabled_ = true;
        descriptorWatch->start(descriptorWatchMs);
        LOGI_(1) << "Server started. Port: " << port_;
    } else {
        enabled_ = false;
        ClientMap* map = &tcpClients;
        tcpServer->close();
        acceptPause->stop();
        descriptorWatch->stop();
        acceptPaused = false;
        if (webSocketServer) {
            webSocketServer->close();
            map = &webSocketClients;
            // Connections still in their handshake would otherwise arrive after the stop.
            const QSet<QTcpSocket*> upgrading = handshakes;
            for (QTcpSocket* socket : upgrading)
                socket->abort();
        }
        const ClientMap copy = *map;
        for (const CSContextPtr& ctx : copy)
            ctx->close();
        emit connectionsCntChanged(connectionsCnt());
        LOGI_(1) << "Server stopped";
    }
    emit enabledChanged(enabled_);
}

void ControlServer::setPort(int value)
{
    if (value == port_)
        return;
    if (enabled_)
        throw std::runtime_error("Condition \"!impl().enabled\" failed!");
    port_ = value;
    emit portChanged(port_);
}

void ControlServer::setUseWebSockets(bool value)
{
    if (value == useWebSockets_)
        return;
    useWebSockets_ = value;
    recreateServer(value);
    emit useWebSocketsChanged(useWebSockets_);
    emit connectionsCntChanged(connectionsCnt());
}

void ControlServer::setNullTermination(bool value)
{
    if (value == nullTermination_)
        return;
    nullTermination_ = value;
    for (const CSContextPtr& ctx : tcpClients)
        ctx->setNullTermination(value);
    for (const CSContextPtr& ctx : webSocketClients)
        ctx->setNullTermination(value);
    emit nullTerminationChanged(nullTermination_);
}

void ControlServer::recreateServer(bool webSockets)
{
    const bool wasEnabled = enabled_;
    setEnabled(false);
    // Both kinds accept on a TCP server of ours, so that every connection gets its socket
    // options before the first byte goes out; the WebSocket server only does the upgrade.
    tcpServer = std::make_unique<ControlTcpServer>(webSockets, ControlServerContext::maxFramesPerMessage,
                                                   ControlServerContext::maxIncomingWsBytes);
    connect(tcpServer.get(), &QTcpServer::acceptError, this, &ControlServer::onAcceptError);
    if (webSockets) {
        webSocketServer = std::make_unique<QWebSocketServer>(QStringLiteral("VelmorLink"),
                                                             QWebSocketServer::NonSecureMode);
        webSocketServer->setHandshakeTimeout(handshakeTimeoutMs);
        connect(webSocketServer.get(), &QWebSocketServer::newConnection, this,
                [this] { onNewConnections(webSocketServer.get(), webSocketClients); });
        connect(tcpServer.get(), &QTcpServer::newConnection, this, &ControlServer::onNewWebSocketCandidates);
    } else {
        webSocketServer.reset();
        connect(tcpServer.get(), &QTcpServer::newConnection, this,
                [this] { onNewConnections(tcpServer.get(), tcpClients); });
    }
    setEnabled(wasEnabled);
}

void ControlServer::setLowDelay(QTcpSocket* socket)
{
    // Answers and notifications are small writes that often follow one another; with
    // Nagle's algorithm one waits for the peer's delayed acknowledgement of the previous
    // (tens of milliseconds), so a notification could reach its device after the answer
    // that a later request got on another connection.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

int ControlServer::slotsTaken() const
{
    return useWebSockets_ ? webSocketClients.size() + handshakes.size() : tcpClients.size();
}

bool ControlServer::refuseBeyondLimit(QTcpSocket* socket)
{
    if (slotsTaken() < maxConnections)
        return false;
    if (evictForHost(hostKey(plainPeerAddress(socket->peerAddress()))))
        return false;
    if (const auto suffix = refusals.pass()) {
        LOGW_(1) << "Connection refused: " << maxConnections << " are open" << *suffix;
    }
    socket->abort();
    socket->deleteLater();
    return true;
}

bool ControlServer::evictForHost(const QByteArray& newcomer)
{
    const ClientMap& map = useWebSockets_ ? webSocketClients : tcpClients;
    // A connection on its way out holds a slot it no longer uses: it goes first, and it
    // never counts against its host.
    for (const CSContextPtr& ctx : map) {
        if (ctx->isClosing()) {
            ctx->abort();
            return true;
        }
    }
    // Slots held by host: upgrades in progress, and open connections.
    std::map<QByteArray, int> held;
    for (QTcpSocket* socket : qAsConst(handshakes))
        ++held[hostKey(plainPeerAddress(socket->peerAddress()))];
    for (const CSContextPtr& ctx : map)
        ++held[hostKey(ctx->peerHostAddress())];
    const auto mine = held.find(newcomer);
    const int newcomerHolds = mine == held.end() ? 0 : mine->second;
    auto most = held.begin();
    for (auto it = held.begin(); it != held.end(); ++it) {
        if (it->second > most->second)
            most = it;
    }
    // A host gives up a slot to one that would still hold fewer: its upgrade in progress
    // first, else its connection idle the longest. When every host holds about as many, a
    // host that holds none still gets in, at the cost of the oldest upgrade or the
    // connection idle the longest of any host. Never a connection that is spared (it holds
    // control, or its peer is reading its answer).
    const bool fromTheMost = most != held.end() && most->second > newcomerHolds + 1;
    const auto victimFrom = [&](const QByteArray* host) {
        const auto ofHost = [&](const QHostAddress& address) { return !host || hostKey(address) == *host; };
        QTcpSocket* oldestUpgrade = nullptr;
        int leastRemaining = 0;
        for (QTcpSocket* socket : qAsConst(handshakes)) {
            if (!ofHost(plainPeerAddress(socket->peerAddress())))
                continue;
            const auto* timer = socket->findChild<QTimer*>(kHandshakeTimer);
            const int remaining = timer ? timer->remainingTime() : 0;
            if (!oldestUpgrade || remaining < leastRemaining) {
                oldestUpgrade = socket;
                leastRemaining = remaining;
            }
        }
        if (oldestUpgrade) {
            oldestUpgrade->abort();
            return true;
        }
        CSContextPtr idlest;
        for (const CSContextPtr& ctx : map) {
            if (ofHost(ctx->peerHostAddress()) && !ctx->isSpared() && (!idlest || ctx->idleMs() > idlest->idleMs()))
                idlest = ctx;
        }
        if (!idlest)
            return false;
        idlest->abort();
        return true;
    };
    if (!(fromTheMost && victimFrom(&most->first)) && !(newcomerHolds == 0 && victimFrom(nullptr)))
        return false;
    if (const auto suffix = refusals.pass()) {
        LOGW_(1) << "Connections full: one is closed for another host" << *suffix;
    }
    return true;
}

void ControlServer::onAcceptError()
{
    if (const auto suffix = acceptErrors.pass()) {
        LOGW_(1) << "Can't accept a connection: " << tcpServer->errorString() << "; accepting rests" << *suffix;
    }
    // Qt stops on such an error by itself and would never go on; the connection waits in
    // the listen queue meanwhile.
    tcpServer->pauseAccepting();
    acceptPaused = true;
    acceptPause->start(acceptPauseMs);
}

void ControlServer::pauseAcceptingWhileShort()
{
    // Qt takes running out of descriptors for a passing condition and retries the accept
    // as fast as it can, so accepting stops before that happens.
    if (!platform::descriptorsNearlyExhausted(descriptorReserve))
        return;
    if (const auto suffix = acceptErrors.pass()) {
        LOGW_(1) << "Few descriptors left; accepting rests" << *suffix;
    }
    tcpServer->pauseAccepting();
    acceptPaused = true;
    acceptPause->start(acceptPauseMs);
}

void ControlServer::resumeAccepting()
{
    if (!acceptPaused)
        return;
    acceptPaused = false;
    acceptPause->stop();
    tcpServer->resumeAccepting();
    pauseAcceptingWhileShort();
}

void ControlServer::onNewWebSocketCandidates()
{
    while (QTcpSocket* socket = tcpServer->nextPendingConnection()) {
        if (refuseBeyondLimit(socket))
            continue;
        setLowDelay(socket);
        handshakes.insert(socket);
        // Whatever ends an unfinished upgrade (the time limit, the peer, a refused
        // request) ends it with the socket's disconnection or destruction.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { endHandshake(socket, false); });
        connect(socket, &QObject::destroyed, this, [this, socket] { endHandshake(socket, true); });
        // The WebSocket server limits the handshake only on connections that it accepts
        // itself: one that never completes must not hold its socket for ever.
        auto* timer = new QTimer(socket);
        timer->setObjectName(kHandshakeTimer);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); });
        timer->start(handshakeTimeoutMs);
        webSocketServer->handleConnection(socket);
    }
    pauseAcceptingWhileShort();
}

void ControlServer::endHandshake(QTcpSocket* socket, bool destroyed)
{
    if (!handshakes.remove(socket))
        return;
    if (!destroyed) {
        socket->disconnect(this);
        socket->deleteLater();
    }
    resumeAccepting();
}

QTcpSocket* ControlServer::finishHandshake(const QWebSocket* socket)
{
    // The upgraded connection is the one with the same peer.
    for (QTcpSocket* tcp : handshakes) {
        if (tcp->peerPort() == socket->peerPort() && tcp->peerAddress() == socket->peerAddress()) {
            delete tcp->findChild<QTimer*>(kHandshakeTimer);
            // Its slot passes to the connection's context.
            handshakes.remove(tcp);
            tcp->disconnect(this);
            return tcp;
        }
    }
    return nullptr;
}

template <typename Server>
void ControlServer::onNewConnections(Server* server, ClientMap& map)
{
    while (auto* socket = server->nextPendingConnection()) {
        QTcpSocket* transport = nullptr;
        if constexpr (std::is_same_v<Server, QWebSocketServer>) {
            transport = finishHandshake(socket);
        } else {
            if (refuseBeyondLimit(socket))
                continue;
            setLowDelay(socket);
        }
        if (!socket->isValid()) {
            socket->deleteLater();
            continue;
        }
        if constexpr (std::is_same_v<Server, QWebSocketServer>)
            addContext(std::make_shared<ControlServerContext>(socket, ++lastId, peerLines, shares, transport), map);
        else
            addContext(std::make_shared<ControlServerContext>(socket, ++lastId, peerLines, shares), map);
    }
    if constexpr (std::is_same_v<Server, QTcpServer>)
        pauseAcceptingWhileShort();
}

void ControlServer::addContext(const CSContextPtr& ctx, ClientMap& map)
{
    ctx->setNullTermination(nullTermination_);
    const uint id = uint(ctx->id());
    ControlServerContext* raw = ctx.get();
    connect(raw, &ControlServerContext::connectionClosed, this, [this, id, &map] { onCloseConnection(id, map); });
    connect(raw, &ControlServerContext::handle_getSwVersion, this, &ControlServer::handle_getSwVersion);
    connect(raw, &ControlServerContext::handle_setStreamSettings, this, &ControlServer::handle_setStreamSettings);
    connect(raw, &ControlServerContext::handle_streamStart1, this, &ControlServer::handle_streamStart1);
    connect(raw, &ControlServerContext::handle_streamStart2, this, &ControlServer::handle_streamStart2);
    connect(raw, &ControlServerContext::handle_streamStop, this, &ControlServer::handle_streamStop);
    connect(raw, &ControlServerContext::handle_overrideControl, this, &ControlServer::handle_overrideControl);
    connect(raw, &ControlServerContext::handle_setUserInputMappings, this,
            &ControlServer::handle_setUserInputMappings);
    map.insert(id, ctx);
    emit connectionsCntChanged(connectionsCnt());
    LOGI_PEER(ctx->protocol(), "Connected") << ": " << ctx->peerAddress();
    emit handle_connected(ctx);
}

void ControlServer::onCloseConnection(uint id, ClientMap& map)
{
    const CSContextPtr ctx = map.value(id);
    if (!ctx) {
        LOGE_(1) << "#" << id << " Disconnected, but not known";
        return;
    }
    LOGI_PEER(ctx->protocol(), "Disconnected") << " (" << ctx->peerAddress() << ")";
    emit handle_disconnected(ctx);
    map.remove(id);
    emit connectionsCntChanged(connectionsCnt());
    resumeAccepting();
}
