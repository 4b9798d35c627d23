#pragma once

#include <memory>

#include <QByteArray>
#include <QHostAddress>
#include <QJsonValue>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QTimer>

#include "control-server-json-filter.h"
#include "control-server-protocol.h"
#include "log-throttle.h"

class QTcpSocket;
class QWebSocket;
class ControlServerContext;

using CSContextPtr = std::shared_ptr<ControlServerContext>;
Q_DECLARE_METATYPE(CSContextPtr)

// One accepted control connection (TCP or WebSocket): splits the incoming bytes into
// requests, guards incomplete input with two parse timers, answers ping and the
// protocol-version commands itself and re-emits the other commands with a pointer to
// itself. Always owned by a CSContextPtr; the socket, timers and protocol object all
// live on the main thread with it.
class ControlServerContext : public QObject, public std::enable_shared_from_this<ControlServerContext> {
    Q_OBJECT

public:
    static constexpr int chunkTimeoutMs = 1000;
    static constexpr int messageTimeoutMs = 2000;
    // An answer that would leave more than this unread behind answers the peer has not
    // read yet is not queued, and the connection is closed; a single answer may be
    // longer (up to ControlServerProtocol::maxAnswerBytes).
    static constexpr qint64 maxUnsentBytes = 4 << 20;
    // One event-loop pass handles at most this many of a connection's requests, and
    // starts no further one after maxPassMs; the rest waits for the next pass.
    static constexpr int maxRequestsPerPass = 256;
    static constexpr int maxPassMs = 5;
    // WebSocket messages keep coming while earlier requests wait for their turn; past
    // this many waiting bytes they are answered as unparsable and dropped.
    static constexpr qint64 maxWaitingBytes = 4 << 20;
    // Incoming WebSocket messages and frames are refused above this size.
    static constexpr qint64 maxIncomingWsBytes = 1 << 20;
    // How long a closing connection may take before it is cut.
    static constexpr int closeTimeoutMs = 3000;

    // Takes the socket out of its server's ownership; it is deleted (later) with the context.
    // `lines` throttles the log lines that the peer can cause, shared by the server's
    // connections (ControlServerProtocol::shareLineThrottles); empty: one of its own.
    ControlServerContext(QTcpSocket* socket, int id, std::shared_ptr<PeerLogThrottles> lines = nullptr);
    ControlServerContext(QWebSocket* socket, int id, std::shared_ptr<PeerLogThrottles> lines = nullptr);
    ~ControlServerContext() override;

    ControlServerProtocol* protocol() const;
    QString peerAddress() const;
    // The same peer as an address (IPv4-mapped peers as plain IPv4), to compare with the
    // senders of input datagrams and media clients; kept after the socket has closed.
    QHostAddress peerHostAddress() const;
    int id() const;
    void setNullTermination(bool value);
    // WebSocket: close code 1000; TCP: an orderly close. Cut after closeTimeoutMs.
    void close();

signals:
    void connectionClosed();
    void handle_getSwVersion(CSContextPtr ctx);
    void handle_setStreamSettings(CSContextPtr ctx, QJsonValue params);
    void handle_streamStart1(CSContextPtr ctx);
    void handle_streamStart2(CSContextPtr ctx, QJsonValue params);
    void handle_streamStop(CSContextPtr ctx);
    void handle_overrideControl(CSContextPtr ctx);
    void handle_setUserInputMappings(CSContextPtr ctx, QJsonValue params);

private:
    explicit ControlServerContext(int id);
    void setupTimers();
    void onProtocolChanged(std::shared_ptr<PeerLogThrottles> lines);
    void onNewDataTcp();
    void onNewDataWsText(const QString& text);
    void onNewDataWsBin(const QByteArray& data);
    void onNewDataCommon(const QByteArray& data);
    void handleRequests();
    void onNextPass();
    void dropOversize(const char* kind, qint64 bound);
    void onMessageParseTimeout();
    void onHandle_response(const QByteArray& bytes);
    void onHandle_ping();
    void onHandle_getProtocolVersions();
    void onHandle_setProtocolVersion(double version);
    void onHandle_getProtocolVersion();
    qint64 unsentBytes() const;
    void closeSoon();
    void abortConnection();
    template <typename Work>
    void guarded(Work&& work);

    std::shared_ptr<QTcpSocket> tcpSocket;
    std::shared_ptr<QWebSocket> webSocket;
    std::unique_ptr<ControlServerProtocol> protocol_;
    ControlServerJsonFilter jsonFilter;
    QTimer chunkTimer;
    QTimer messageTimer;
    QTimer closeTimer;
    // Runs the next pass over requests that are waiting for their turn.
    QTimer passTimer;
    QString peer;
    QHostAddress peerHost;
    int id_;
    bool nullTermination = false;
    bool lastWasBinary = false;
    // An over-size document was answered; its rest is dropped until the input pauses.
    bool discardingOversize = false;
    // On its way out: no request is handled and no answer built or queued any more.
    bool closing = false;
};
