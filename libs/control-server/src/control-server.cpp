#include "control-server.h"

#include <stdexcept>
#include <type_traits>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include "plog/Log.h"

ControlServer::ControlServer()
    : QObject(nullptr)
{
    qRegisterMetaType<CSContextPtr>("CSContextPtr");
    LOGV_(1);
    recreateServer(false);
}

ControlServer::~ControlServer()
{
    LOGV_(1);
    tcpClients.clear();
    webSocketClients.clear();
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
        LOGI_(1) << "Server started. Port: " << port_;
    } else {
        enabled_ = false;
        ClientMap* map = &tcpClients;
        tcpServer->close();
        if (webSocketServer) {
            webSocketServer->close();
            map = &webSocketClients;
            // Connections still in their handshake would otherwise arrive after the stop.
            for (QTimer* timer : tcpServer->findChildren<QTimer*>(kHandshakeTimer))
                static_cast<QTcpSocket*>(timer->parent())->abort();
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
    tcpServer = std::make_unique<QTcpServer>();
    if (webSockets) {
        webSocketServer = std::make_unique<QWebSocketServer>(QStringLiteral("VelmorLink"),
                                                             QWebSocketServer::NonSecureMode);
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

void ControlServer::onNewWebSocketCandidates()
{
    while (QTcpSocket* socket = tcpServer->nextPendingConnection()) {
        setLowDelay(socket);
        // The WebSocket server limits the handshake only on connections that it accepts
        // itself: one that never completes must not hold its socket for ever.
        auto* timer = new QTimer(socket);
        timer->setObjectName(kHandshakeTimer);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); });
        timer->start(webSocketServer->handshakeTimeoutMS());
        webSocketServer->handleConnection(socket);
    }
}

void ControlServer::finishHandshake(const QWebSocket* socket)
{
    // The upgraded connection is the one with the same peer.
    for (QTimer* timer : tcpServer->findChildren<QTimer*>(kHandshakeTimer)) {
        const auto* tcp = static_cast<QTcpSocket*>(timer->parent());
        if (tcp->peerPort() == socket->peerPort() && tcp->peerAddress() == socket->peerAddress()) {
            delete timer;
            return;
        }
    }
}

template <typename Server>
void ControlServer::onNewConnections(Server* server, ClientMap& map)
{
    while (auto* socket = server->nextPendingConnection()) {
        if constexpr (std::is_same_v<Server, QWebSocketServer>)
            finishHandshake(socket);
        else
            setLowDelay(socket);
        if (!socket->isValid()) {
            socket->deleteLater();
            continue;
        }
        if (map.size() >= maxConnections) {
            if (const auto suffix = refusals.pass()) {
                LOGW_(1) << "Connection refused: " << maxConnections << " are open" << *suffix;
            }
            socket->abort();
            socket->deleteLater();
            continue;
        }
        addContext(std::make_shared<ControlServerContext>(socket, ++lastId), map);
    }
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
    LOGI_(1) << "#" << id << " Connected: " << ctx->peerAddress();
    emit handle_connected(ctx);
}

void ControlServer::onCloseConnection(uint id, ClientMap& map)
{
    const CSContextPtr ctx = map.value(id);
    if (!ctx) {
        LOGE_(1) << "#" << id << " Disconnected, but not known";
        return;
    }
    LOGI_(1) << "#" << id << " Disconnected (" << ctx->peerAddress() << ")";
    emit handle_disconnected(ctx);
    map.remove(id);
    emit connectionsCntChanged(connectionsCnt());
}
