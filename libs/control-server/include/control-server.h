#pragma once

#include <functional>
#include <memory>

#include <QJsonValue>
#include <QMap>
#include <QObject>
#include <QSet>

#include "control-server-context.h"
#include "host-shares.h"
#include "log-throttle.h"

class QTcpServer;
class QTimer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

// Listens for control connections as a plain TCP or a WebSocket server (one kind at a
// time), gives each accepted connection an id and a context, and re-emits the contexts'
// commands. Main thread only: the servers, sockets and contexts all live there.
class ControlServer : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(int port READ port WRITE setPort NOTIFY portChanged)
    Q_PROPERTY(int connectionsCnt READ connectionsCnt NOTIFY connectionsCntChanged)
    Q_PROPERTY(bool useWebSockets READ useWebSockets WRITE setUseWebSockets NOTIFY useWebSocketsChanged)
    Q_PROPERTY(bool nullTermination READ nullTermination WRITE setNullTermination NOTIFY nullTerminationChanged)

public:
    // Each connection may buffer up to a few MiB, so their number is bounded too; a
    // connection beyond it is refused at once. WebSocket connections count from their
    // acceptance on: one still in its upgrade holds its slot (and its descriptor) until
    // the upgrade is done or its time limit cuts it.
    static constexpr int maxConnections = 64;
    // The time a WebSocket connection has for its upgrade.
    static constexpr int defaultHandshakeTimeoutMs = 10000;
    // Accepting rests while the process has fewer descriptors than this left (the rest of
    // the program needs some too), for acceptPauseMs at a time unless one of our
    // connections frees one first.
    static constexpr int descriptorReserve = 32;
    static constexpr int acceptPauseMs = 500;
    static constexpr int descriptorWatchMs = 1000;

    ControlServer();
    ~ControlServer() override;

    bool enabled() const;
    int port() const;
    int connectionsCnt() const;
    bool useWebSockets() const;
    bool nullTermination() const;
    // The port actually listened on (the chosen one, or the system's pick for port 0);
    // 0 while disabled.
    int listeningPort() const;
    // Tests shorten the upgrade's time limit; it holds across kind switches.
    void setHandshakeTimeout(int ms);
    // Tells which connection (by id) holds control: it is never the one shed for the whole
    // program's budget or closed to make room for a newcomer.
    void setControlRule(std::function<bool(int id)> rule);

public slots:
    // Listening that fails leaves the server disabled and logs the reason.
    void setEnabled(bool value);
    // Throws std::runtime_error while enabled (a different port needs a restart).
    void setPort(int value);
    void setUseWebSockets(bool value);
    void setNullTermination(bool value);

signals:
    void handle_connected(CSContextPtr ctx);
    void handle_disconnected(CSContextPtr ctx);
    void handle_getSwVersion(CSContextPtr ctx);
    void handle_setStreamSettings(CSContextPtr ctx, QJsonValue params);
    void handle_streamStart1(CSContextPtr ctx);
    void handle_streamStart2(CSContextPtr ctx, QJsonValue params);
    void handle_streamStop(CSContextPtr ctx);
    void handle_overrideControl(CSContextPtr ctx);
    void handle_setUserInputMappings(CSContextPtr ctx, QJsonValue params);
    void enabledChanged(bool enabled);
    void portChanged(int port);
    void connectionsCntChanged(int connectionsCnt);
    void useWebSocketsChanged(bool useWebSockets);
    void nullTerminationChanged(bool nullTermination);

private:
    using ClientMap = QMap<uint, CSContextPtr>;

    void recreateServer(bool webSockets);
    static void setLowDelay(QTcpSocket* socket);
    // Hands the accepted TCP connections to the WebSocket server for their upgrade.
    void onNewWebSocketCandidates();
    // Ends the handshake limit of the connection that became `socket`; returns the TCP
    // connection under it.
    QTcpSocket* finishHandshake(const QWebSocket* socket);
    // A connection in its upgrade is gone (cut, closed by the peer or refused); its
    // socket is deleted unless that is what `destroyed` reports.
    void endHandshake(QTcpSocket* socket, bool destroyed);
    // Connections of the current kind that hold a slot, upgrades included.
    int slotsTaken() const;
    // True (and the socket dropped) when no slot is free and none can be freed for it.
    bool refuseBeyondLimit(QTcpSocket* socket);
    // With every slot taken, the host holding the most gives up its oldest connection to
    // a host that would still hold fewer, so that one host's many connections never keep
    // a device out. True when a slot was freed.
    bool evictForHost(const QByteArray& newcomer);
    // The process has (nearly) no descriptor left for a new connection: accepting rests
    // until one of our connections ends or acceptPauseMs passed, instead of failing on
    // every try (Qt retries a failed accept at once, for ever).
    void onAcceptError();
    void pauseAcceptingWhileShort();
    void resumeAccepting();
    // Takes every connection pending at the time, in the server's order.
    template <typename Server>
    void onNewConnections(Server* server, ClientMap& map);
    void addContext(const CSContextPtr& ctx, ClientMap& map);
    void onCloseConnection(uint id, ClientMap& map);

    // Listens for both kinds; the WebSocket server exists while that kind is chosen and
    // upgrades the connections that the TCP server accepts.
    std::unique_ptr<QTcpServer> tcpServer;
    std::unique_ptr<QWebSocketServer> webSocketServer;
    ClientMap tcpClients;
    ClientMap webSocketClients;
    bool enabled_ = false;
    int port_ = 2001;
    int lastId = 0;
    bool useWebSockets_ = false;
    bool nullTermination_ = false;
    // Peers can knock as often as they like once the connections are full.
    LogThrottle refusals;
    LogThrottle acceptErrors;
    // The lines that peers cause, shared by every connection (PeerLogThrottles).
    std::shared_ptr<PeerLogThrottles> peerLines;
    // The turns and the budget of all connections, by host.
    std::shared_ptr<HostShares> shares;
    // Accepted WebSocket connections whose upgrade has not finished.
    QSet<QTcpSocket*> handshakes;
    int handshakeTimeoutMs = defaultHandshakeTimeoutMs;
    bool acceptPaused = false;
    QTimer* acceptPause = nullptr;
    // Other parts of the program take descriptors too, while no connection comes.
    QTimer* descriptorWatch = nullptr;
};
