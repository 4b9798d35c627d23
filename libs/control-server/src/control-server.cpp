#include "control-server.h"

#include <stdexcept>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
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

int ControlServer::listeningPort() const
{
    if (!enabled_)
        return 0;
    return tcpServer ? tcpServer->serverPort() : webSocketServer->serverPort();
}

void ControlServer::setEnabled(bool value)
{
    if (value == enabled_)
        return;
    if (value) {
        const bool listening = tcpServer ? tcpServer->listen(QHostAddress::Any, quint16(port_))
                                         : webSocketServer->listen(QHostAddress::Any, quint16(port_));
        if (!listening) {
            const QString reason = tcpServer ? tcpServer->errorString() : webSocketServer->errorString();
            LOGE_(1) << "Server failed to start. Port: " << port_ << ". " << reason;
            // Views bound to the property learn that it stayed off.
            emit enabledChanged(enabled_);
            return;
        }
        enabled_ = true;
        LOGI_(1) << "Server started. Port: " << port_;
    } else {
        enabled_ = false;
        ClientMap* map = &tcpClients;
        if (tcpServer) {
            tcpServer->close();
        } else {
            webSocketServer->close();
            map = &webSocketClients;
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
    if (webSockets) {
        tcpServer.reset();
        webSocketServer = std::make_unique<QWebSocketServer>(QStringLiteral("VelmorLink"),
                                                             QWebSocketServer::NonSecureMode);
        connect(webSocketServer.get(), &QWebSocketServer::newConnection, this,
                [this] { onNewConnections(webSocketServer.get(), webSocketClients); });
    } else {
        webSocketServer.reset();
        tcpServer = std::make_unique<QTcpServer>();
        connect(tcpServer.get(), &QTcpServer::newConnection, this,
                [this] { onNewConnections(tcpServer.get(), tcpClients); });
    }
    setEnabled(wasEnabled);
}

template <typename Server>
void ControlServer::onNewConnections(Server* server, ClientMap& map)
{
    while (auto* socket = server->nextPendingConnection()) {
        if (!socket->isValid()) {
            socket->deleteLater();
            continue;
        }
        if (map.size() >= maxConnections) {
            LOGW_(1) << "Connection refused: " << maxConnections << " are open";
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
