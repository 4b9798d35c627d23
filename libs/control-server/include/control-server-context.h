#pragma once

#include <memory>

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonValue>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWebSocketProtocol>

#include "control-server-json-filter.h"
#include "control-server-protocol.h"
#include "host-shares.h"
#include "log-throttle.h"

class QTcpSocket;
class QWebSocket;
class WebSocketTransport;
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
    // Unsent bytes past this (answers, and pongs Qt sends on its own) mean a peer that does
    // not read: the connection is closed. An answer that would take them past it is not
    // queued; a single answer (at most ControlServerProtocol::maxAnswerBytes) always fits.
    static constexpr qint64 maxUnsentBytes = 2 << 20;
    // One slice of a host's turn handles at most this many requests, and starts no further
    // one after maxPassMs, whichever of its connections and messages carry them; the rest
    // waits for the host's next turn (HostTurns).
    static constexpr int maxRequestsPerPass = HostShares::documentsPerSlice;
    static constexpr int maxPassMs = HostShares::sliceMs;
    // WebSocket messages keep coming while earlier requests wait for their turn; past
    // this many waiting bytes they are answered as unparsable and dropped.
    static constexpr qint64 maxWaitingBytes = 4 << 20;
    // Incoming WebSocket messages and frames are refused above this size.
    static constexpr qint64 maxIncomingWsBytes = 1 << 20;
    // A device sends a message in one frame, or a few; a message of more frames is an
    // attack on Qt's frame work, and the connection is closed.
    static constexpr int maxFramesPerMessage = 64;
    // How often what a connection holds is judged again while it holds anything (its
    // unsent bytes change without a call of ours).
    static constexpr int holdCheckMs = 200;
    // How long a closing connection may take before it is cut.
    static constexpr int closeTimeoutMs = 3000;
    // A peer that had nothing unsent this recently is reading the answer it has now.
    static constexpr int readingGraceMs = 1000;

    // Takes the socket out of its server's ownership; it is deleted (later) with the context.
    // `lines` throttles the log lines that the peer can cause, shared by the server's
    // connections (ControlServerProtocol::shareLineThrottles); `shares` are the turns and
    // the budget of the server's connections by host. Empty: ones of its own.
    // `transport` is the TCP connection under the WebSocket, whose reads are watched.
    ControlServerContext(QTcpSocket* socket, int id, std::shared_ptr<PeerLogThrottles> lines = nullptr,
                         std::shared_ptr<HostShares> shares = nullptr);
    ControlServerContext(QWebSocket* socket, int id, std::shared_ptr<PeerLogThrottles> lines = nullptr,
                         std::shared_ptr<HostShares> shares = nullptr, QTcpSocket* transport = nullptr);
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
    // Cuts the connection at once.
    void abort();
    // On its way out (closed, cut or shed): it handles and answers nothing more.
    bool isClosing() const;
    // Kept while another connection can go (for the whole program's budget, or to make
    // room for a newcomer): it holds control, or its peer is reading its answer.
    bool isSpared() const;
    // How long since the peer last sent anything (or connected), in milliseconds.
    qint64 idleMs() const;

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
    ControlServerContext(int id, std::shared_ptr<HostShares> shares);
    void setupTimers();
    void onProtocolChanged(std::shared_ptr<PeerLogThrottles> lines);
    void onNewDataTcp();
    void onNewDataWsText(const QString& text);
    void onNewDataWsBin(const QByteArray& data);
    // A data frame of a message read by the transport, of `size` bytes (see setReceiver).
    void onNewDataWs(bool binary, qint64 size);
    // `size` bytes of a message, put in place by `read` (see take).
    template <typename Read>
    void onNewDataCommon(qint64 size, Read&& read);
    // Bytes arrived on the wire: the peer is not idle, and a pause is measured from here.
    void onArrival();
    // Puts received bytes into the splitter (and the parse timers); false when they are
    // dropped (nothing, closing, or the rest of an over-size document). `read(to, size)`
    // puts the `size` bytes in place; it is not called for dropped ones.
    template <typename Read>
    bool take(qint64 size, Read&& read);
    // What the TCP socket holds, taken or dropped.
    void takeFromSocket();
    // Handles a slice now when the host's turn allows it, else waits for the host's next one.
    void runOrWait();
    void waitTurn();
    void onTurn();
    void handleRequests();
    // Input that arrived and is not taken yet (whole WebSocket messages, TCP bytes) is
    // taken in the host's next turn: none waits for the peer to send something else.
    void pullLater();
    // Judges what the connection holds against its own bounds and its host's share.
    void judgeHeld();
    qint64 heldBytes() const;
    bool peerReading() const;
    // The budget chose this connection to go.
    void shed();
    void dropOversize(const char* kind, qint64 bound);
    void onMessageParseTimeout();
    void onHandle_response(const QByteArray& bytes);
    void onHandle_ping();
    void onHandle_getProtocolVersions();
    void onHandle_setProtocolVersion(double version);
    void onHandle_getProtocolVersion();
    qint64 unsentBytes() const;
    void closeSoon();
    void closeWith(QWebSocketProtocol::CloseCode code, const QString& reason);
    // No more turns or checks for a connection on its way out.
    void stopWork();
    template <typename Work>
    void guarded(Work&& work);

    std::shared_ptr<HostShares> shares;
    std::shared_ptr<QTcpSocket> tcpSocket;
    std::shared_ptr<QWebSocket> webSocket;
    // The TCP connection under the WebSocket: Qt owns it.
    QPointer<WebSocketTransport> transport;
    std::unique_ptr<ControlServerProtocol> protocol_;
    ControlServerJsonFilter jsonFilter;
    QTimer chunkTimer;
    QTimer messageTimer;
    QTimer closeTimer;
    QTimer holdTimer;
    QString peer;
    QHostAddress peerHost;
    QByteArray host;  // hostKey(peerHost)
    int id_;
    bool nullTermination = false;
    bool lastWasBinary = false;
    // When the connection reads: in its host's turns (Open), after its host's next turn
    // (WaitingTurn: TCP input stays in the socket, WebSocket messages Qt already has wait
    // in the splitter up to maxWaitingBytes, whole ones not yet shown wait in the
    // transport), or never again (Closing: nothing is handled, answered or queued).
    enum class Reading { Open, WaitingTurn, Closing };
    Reading reading = Reading::Open;
    // What taken bytes are: requests, or the rest of a document already answered as over
    // size, dropped until the wire pauses (or it would be answered again as a request).
    enum class Input { Requests, RestOfOversize };
    Input input = Input::Requests;
    // It held more than HostShares::largeHoldBytes since the heap was last handed back.
    bool heldLarge = false;
    // The peer last sent something, and last had nothing unsent.
    QElapsedTimer lastHeard;
    QElapsedTimer caughtUp;
};
