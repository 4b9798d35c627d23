#include "control-server-context.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketProtocol>

#include "util-ex.h"
#include "websocket-transport.h"
#include "net-utils.h"
#include "plog/Log.h"
#include "reused-buffers.h"

namespace {

// Sockets may still be inside one of their own signal emissions when the last holder
// lets go, so they are deleted by the event loop.
struct DeleteLater {
    void operator()(QObject* object) const
    {
        if (object)
            object->deleteLater();
    }
};

// Answers echo peer text: it is escaped and cut like any other.
std::string forLog(const QByteArray& bytes)
{
    const int end = bytes.indexOf('\0');
    return UtilEx::escapeControlChars(std::string_view(bytes.constData(), size_t(end < 0 ? bytes.size() : end)));
}


// Puts `bytes` in place, for ControlServerContext::take.
auto copyOf(const QByteArray& bytes)
{
    return [&bytes](char* to, qint64 n) {
        std::memcpy(to, bytes.constData(), size_t(n));
        return n;
    };
}

} // namespace

ControlServerContext::ControlServerContext(int id, std::shared_ptr<HostShares> hostShares)
    : QObject(nullptr)
    , shares(hostShares ? std::move(hostShares) : std::make_shared<HostShares>())
    , id_(id)
{
    LOGV_(1) << "#" << id_ << " CSC construction";
    lastHeard.start();
    caughtUp.start();
}

ControlServerContext::ControlServerContext(QTcpSocket* socket, int id, std::shared_ptr<PeerLogThrottles> lines,
                                           std::shared_ptr<HostShares> hostShares)
    : ControlServerContext(id, std::move(hostShares))
{
    socket->setParent(nullptr);
    tcpSocket = std::shared_ptr<QTcpSocket>(socket, DeleteLater());
    // Bounded reads: Qt stops taking bytes from the kernel until these are parsed.
    tcpSocket->setReadBufferSize(ControlSocket::pieceBytes);
    setupTimers();
    connect(socket, &QTcpSocket::disconnected, this, &ControlServerContext::connectionClosed);
    connect(socket, &QTcpSocket::readyRead, this, &ControlServerContext::onNewDataTcp);
    // The protocol's lines are throttled by the peer's host, so it is known first.
    peerHost = plainPeerAddress(tcpSocket->peerAddress());
    host = hostKey(peerHost);
    peer = peerAddress();
    onProtocolChanged(std::move(lines));
}

ControlServerContext::ControlServerContext(QWebSocket* socket, int id, std::shared_ptr<PeerLogThrottles> lines,
                                           std::shared_ptr<HostShares> hostShares, QTcpSocket* underlying)
    : ControlServerContext(id, std::move(hostShares))
{
    socket->setParent(nullptr);
    webSocket = std::shared_ptr<QWebSocket>(socket, DeleteLater());
    webSocket->setMaxAllowedIncomingMessageSize(quint64(maxIncomingWsBytes));
    webSocket->setMaxAllowedIncomingFrameSize(quint64(maxIncomingWsBytes));
    setupTimers();
    connect(socket, &QWebSocket::disconnected, this, &ControlServerContext::connectionClosed);
    connect(socket, &QWebSocket::textMessageReceived, this, &ControlServerContext::onNewDataWsText);
    connect(socket, &QWebSocket::binaryMessageReceived, this, &ControlServerContext::onNewDataWsBin);
    transport = qobject_cast<WebSocketTransport*>(underlying);
    if (transport) {
        // Data frames come from the transport, straight into the splitter; Qt hands on only
        // what it read itself (see WebSocketTransport).
        transport->setReceiver([this](bool binary, qint64 size) { onNewDataWs(binary, size); });
        // Pings are answered without a request, into a buffer that only grows when the peer
        // does not read: what the connection holds is judged after every read, not only
        // after answers.
        connect(transport, &WebSocketTransport::wrotePongs, this, &ControlServerContext::judgeHeld);
        connect(transport, &WebSocketTransport::textRefused, this, [this] {
            closeWith(QWebSocketProtocol::CloseCodeWrongDatatype, QStringLiteral("Invalid UTF-8 code encountered."));
        });
        connect(transport, &QTcpSocket::readyRead, this, &ControlServerContext::judgeHeld);
        connect(transport, &WebSocketTransport::arrived, this, &ControlServerContext::onArrival);
        // Qt reads whole messages only in the connection's turn, like the requests in them.
        transport->setGate([this] { return reading == Reading::Open && shares->turns.takeTurn(host, id_); });
        connect(transport, &WebSocketTransport::wholeWaiting, this, [this] {
            if (reading == Reading::Open)
                waitTurn();
        });
        connect(transport, &WebSocketTransport::frameLimitPassed, this, [this] {
            LOGW_PEER(protocol_, "Message of more frames than") << " " << maxFramesPerMessage << "; closing";
            closeSoon();
        });
    }
    peerHost = plainPeerAddress(webSocket->peerAddress());
    host = hostKey(peerHost);
    peer = peerAddress();
    onProtocolChanged(std::move(lines));
}

ControlServerContext::~ControlServerContext()
{
    LOGV_(1) << "#" << id_ << " CSC destruction";
    shares->turns.forget(id_);
    shares->budget.forget(id_);
    if (heldLarge || protocol_->heldBytes() >= HostShares::largeHoldBytes)
        shares->releasedLarge();
    // Nothing may reach this object through the sockets once it is gone.
    if (tcpSocket)
        tcpSocket->disconnect(this);
    if (webSocket)
        webSocket->disconnect(this);
    if (transport) {
        transport->disconnect(this);
        transport->setGate(nullptr);
        transport->setReceiver(nullptr);
    }
}

void ControlServerContext::setupTimers()
{
    chunkTimer.setSingleShot(true);
    messageTimer.setSingleShot(true);
    closeTimer.setSingleShot(true);
    connect(&chunkTimer, &QTimer::timeout, this, &ControlServerContext::onMessageParseTimeout);
    connect(&messageTimer, &QTimer::timeout, this, &ControlServerContext::onMessageParseTimeout);
    connect(&closeTimer, &QTimer::timeout, this, &ControlServerContext::abort);
    connect(&holdTimer, &QTimer::timeout, this, &ControlServerContext::judgeHeld);
}

void ControlServerContext::onProtocolChanged(std::shared_ptr<PeerLogThrottles> lines)
{
    protocol_ = std::make_unique<ControlServerProtocol>();
    auto* p = protocol_.get();
    if (lines)
        p->shareLineThrottles(std::move(lines), hostText(peerHost));
    p->setId(id_);
    LOGI_PEER(p, "Protocol setup");
    connect(p, &ControlServerProtocol::response, this, &ControlServerContext::onHandle_response);
    connect(p, &ControlServerProtocol::ping, this, &ControlServerContext::onHandle_ping);
    connect(p, &ControlServerProtocol::getProtocolVersions, this, &ControlServerContext::onHandle_getProtocolVersions);
    connect(p, &ControlServerProtocol::setProtocolVersion, this, &ControlServerContext::onHandle_setProtocolVersion);
    connect(p, &ControlServerProtocol::getProtocolVersion, this, &ControlServerContext::onHandle_getProtocolVersion);
    connect(p, &ControlServerProtocol::getSwVersion, this, [this] { emit handle_getSwVersion(shared_from_this()); });
    connect(p, &ControlServerProtocol::setStreamSettings, this,
            [this](const QJsonValue& params) { emit handle_setStreamSettings(shared_from_this(), params); });
    connect(p, &ControlServerProtocol::streamStart1, this, [this] { emit handle_streamStart1(shared_from_this()); });
    connect(p, &ControlServerProtocol::streamStart2, this,
            [this](const QJsonValue& params) { emit handle_streamStart2(shared_from_this(), params); });
    connect(p, &ControlServerProtocol::streamStop, this, [this] { emit handle_streamStop(shared_from_this()); });
    connect(p, &ControlServerProtocol::overrideControl, this,
            [this] { emit handle_overrideControl(shared_from_this()); });
    connect(p, &ControlServerProtocol::setUserInputMappings, this,
            [this](const QJsonValue& params) { emit handle_setUserInputMappings(shared_from_this(), params); });
}

ControlServerProtocol* ControlServerContext::protocol() const
{
    return protocol_.get();
}

QString ControlServerContext::peerAddress() const
{
    if (!peer.isEmpty())
        return peer;
    return peerHost.toString();
}

QHostAddress ControlServerContext::peerHostAddress() const
{
    return peerHost;
}

int ControlServerContext::id() const
{
    return id_;
}

void ControlServerContext::setNullTermination(bool value)
{
    nullTermination = value;
}

void ControlServerContext::close()
{
    closeWith(QWebSocketProtocol::CloseCodeNormal, QString());
}

void ControlServerContext::closeWith(QWebSocketProtocol::CloseCode code, const QString& reason)
{
    // Closing may report the disconnection at once, and its handlers may drop the
    // other references to this context.
    const CSContextPtr self = weak_from_this().lock();
    stopWork();
    if (tcpSocket)
        tcpSocket->close();
    if (webSocket)
        webSocket->close(code, reason);
    // A peer that never completes the close (never reads, never answers the closing
    // handshake) must not keep the connection forever.
    if (!closeTimer.isActive())
        closeTimer.start(closeTimeoutMs);
}

bool ControlServerContext::isClosing() const
{
    return reading == Reading::Closing;
}

bool ControlServerContext::isSpared() const
{
    if (reading == Reading::Closing)
        return false;
    return shares->holdsControl(id_) || peerReading();
}

bool ControlServerContext::peerReading() const
{
    // It had read all it was sent a moment ago: what is unsent now is its latest answer.
    // Bytes the system's buffers took say nothing of the peer, so they don't count.
    return unsentBytes() > 0 && caughtUp.elapsed() < readingGraceMs;
}

qint64 ControlServerContext::idleMs() const
{
    return lastHeard.elapsed();
}

void ControlServerContext::closeSoon()
{
    if (reading == Reading::Closing)
        return;
    stopWork();
    // Deferred: the answer being written may be part of a request still in progress.
    QTimer::singleShot(0, this, &ControlServerContext::abort);
}

void ControlServerContext::abort()
{
    // Aborting reports the disconnection at once, and its handlers may drop the other
    // references to this context.
    const CSContextPtr self = weak_from_this().lock();
    stopWork();
    if (tcpSocket && tcpSocket->state() != QAbstractSocket::UnconnectedState)
        tcpSocket->abort();
    if (webSocket && webSocket->state() != QAbstractSocket::UnconnectedState)
        webSocket->abort();
}

void ControlServerContext::stopWork()
{
    reading = Reading::Closing;
    shares->turns.forget(id_);
    holdTimer.stop();
}

template <typename Work>
void ControlServerContext::guarded(Work&& work)
{
    // Whatever answering this peer throws (an answer too large for memory, say) ends
    // this connection, never the program.
    try {
        work();
    } catch (const std::exception& e) {
        LOGW_PEER(protocol_, "Exception caught: ") << UtilEx::escapeControlChars(e.what()) << "; closing";
        closeSoon();
    } catch (...) {
        LOGW_PEER(protocol_, "Exception caught: ") << "unknown; closing";
        closeSoon();
    }
}

void ControlServerContext::onArrival()
{
    lastHeard.start();
    // A pause inside a document, or the end of an over-size one, is a pause on the wire:
    // bytes that wait for their turn were not late.
    if (jsonFilter.hasData() || input == Input::RestOfOversize)
        chunkTimer.start(chunkTimeoutMs);
}

void ControlServerContext::onNewDataTcp()
{
    LOGV_(1) << "New data via TCP...";
    onArrival();
    // While requests wait for their host's turn the bytes stay with the socket, whose read
    // buffer is bounded, so a peer that sends faster than it is answered is slowed down.
    if (reading != Reading::Open)
        return;
    const CSContextPtr self = shared_from_this();
    if (!shares->turns.takeTurn(host, id_)) {
        waitTurn();
        return;
    }
    takeFromSocket();
    handleRequests();
}

void ControlServerContext::takeFromSocket()
{
    // Straight from Qt's buffer into the splitter's.
    const qint64 size = tcpSocket->bytesAvailable();
    if (!take(size, [this](char* to, qint64 n) { return tcpSocket->read(to, n); }))
        tcpSocket->skip(size);
}

void ControlServerContext::onNewDataWsText(const QString& text)
{
    LOGV_(1) << "New data via WS (text)...";
    lastWasBinary = false;
    const QByteArray utf8 = text.toUtf8();
    onNewDataCommon(utf8.size(), copyOf(utf8));
}

void ControlServerContext::onNewDataWs(bool binary, qint64 size)
{
    LOGV_(1) << "New data via WS (" << (binary ? "binary" : "text") << ")...";
    lastWasBinary = binary;
    onNewDataCommon(size, [this](char* to, qint64 n) { return transport->readPayload(to, n); });
}

void ControlServerContext::onNewDataWsBin(const QByteArray& data)
{
    LOGV_(1) << "New data via WS (binary)...";
    lastWasBinary = true;
    onNewDataCommon(data.size(), copyOf(data));
}

template <typename Read>
void ControlServerContext::onNewDataCommon(qint64 size, Read&& read)
{
    // A handler may drop the last other reference (a disconnect during an answer).
    const CSContextPtr self = shared_from_this();
    if (!take(size, read)) {
        // Dropped: the messages behind it still come, in the host's turns.
        pullLater();
        return;
    }
    if (reading == Reading::WaitingTurn) {
        // Earlier requests still wait for their turn (Qt hands on what it was shown).
        if (qint64(jsonFilter.bufferedBytes()) > maxWaitingBytes)
            dropOversize("Requests waiting exceed", maxWaitingBytes);
        judgeHeld();
        return;
    }
    runOrWait();
    pullLater();
}

template <typename Read>
bool ControlServerContext::take(qint64 size, Read&& read)
{
    if (size <= 0 || reading == Reading::Closing)
        return false;
    LOGV_(1) << "#" << id_ << " Got some data (" << size << " bytes)";
    chunkTimer.start(chunkTimeoutMs);
    if (input == Input::RestOfOversize) {
        // The rest of a document that was already answered as too large: it goes until
        // the peer pauses, or it would be answered again as a request of its own.
        return false;
    }
    if (!messageTimer.isActive())
        messageTimer.start(messageTimeoutMs);
    jsonFilter.writeFrom(int(size), read);
    if (qint64(jsonFilter.bufferedBytes()) >= HostShares::largeHoldBytes)
        heldLarge = true;
    return true;
}

void ControlServerContext::runOrWait()
{
    if (shares->turns.takeTurn(host, id_))
        handleRequests();
    else
        waitTurn();
}

void ControlServerContext::waitTurn()
{
    if (reading == Reading::Closing)
        return;
    reading = Reading::WaitingTurn;
    shares->turns.wait(id_, host, [weak = weak_from_this()] {
        if (const CSContextPtr self = weak.lock())
            self->onTurn();
    });
    judgeHeld();
}

void ControlServerContext::onTurn()
{
    if (reading != Reading::WaitingTurn)
        return;
    reading = Reading::Open;
    handleRequests();
    // Messages that waited for the turn: Qt reads a share of them now and hands them on, to
    // be handled with what is left of this turn's slice, else in the next.
    if (reading == Reading::Open && transport && transport->hasWholeWaiting())
        transport->showReady();
    // What the socket kept while the requests waited, once those are done: reading it
    // sooner would let the input outgrow what is handled.
    if (reading == Reading::Open && tcpSocket && tcpSocket->bytesAvailable() > 0) {
        takeFromSocket();
        handleRequests();
    }
    pullLater();
}

void ControlServerContext::pullLater()
{
    if (reading != Reading::Open)
        return;
    if ((transport && transport->hasWholeWaiting()) || (tcpSocket && tcpSocket->bytesAvailable() > 0))
        waitTurn();
}

void ControlServerContext::handleRequests()
{
    // A slice handles a bounded share of the host's work, then the event loop, the other
    // hosts and this host's other connections have their turn; a message of a million tiny
    // requests, or a burst of messages, takes many turns.
    while (reading == Reading::Open) {
        if (!shares->turns.takeTurn(host, id_)) {
            if (!jsonFilter.hasData())
                break;
            waitTurn();
            return;
        }
        std::optional<QJsonValue> value;
        guarded([&] { value = jsonFilter.read(); });
        if (!value)
            break;
        shares->turns.spend(host);
        messageTimer.start(messageTimeoutMs);
        guarded([&] { protocol_->handle(*value); });
    }
    if (reading == Reading::Closing)
        return;  // nothing more is built for a connection on its way out
    if (jsonFilter.overflowed())
        dropOversize("Request exceeds", ControlServerJsonFilter::maxBufferedBytes);
    if (input == Input::Requests) {
        if (!jsonFilter.hasData()) {
            chunkTimer.stop();
            messageTimer.stop();
            LOGV_(1) << "#" << id_ << " All data parsed. Stop timers";
        } else {
            // A time-out that came while requests waited was put off; the rest gets its own.
            if (!chunkTimer.isActive())
                chunkTimer.start(chunkTimeoutMs);
            if (!messageTimer.isActive())
                messageTimer.start(messageTimeoutMs);
        }
    }
    judgeHeld();
}

qint64 ControlServerContext::heldBytes() const
{
    qint64 unread = 0;
    if (tcpSocket)
        unread = tcpSocket->bytesAvailable();
    else if (transport)
        unread = transport->receivedBytes() + transport->heldByReader();
    return qint64(jsonFilter.bufferedBytes()) + unread + unsentBytes() + protocol_->heldBytes();
}

void ControlServerContext::judgeHeld()
{
    if (reading == Reading::Closing)
        return;
    const qint64 unsent = unsentBytes();
    if (unsent == 0)
        caughtUp.start();
    if (unsent > maxUnsentBytes) {
        LOGW_PEER(protocol_, "Peer does not read its answers") << " (" << unsent << " bytes unsent); closing";
        closeSoon();
        return;
    }
    const qint64 held = heldBytes();
    shares->budget.hold(id_, host, held, {[this] { shed(); }, [this] { return isSpared(); }});
    if (reading == Reading::Closing)
        return;
    if (held > 0 && !holdTimer.isActive())
        holdTimer.start(holdCheckMs);
    else if (held == 0)
        holdTimer.stop();
    // Large input or answers leave many small blocks behind once handled and sent (the
    // kept request is one block of its own): those go back to the system.
    const qint64 passing = held - protocol_->heldBytes();
    if (passing >= HostShares::largeHoldBytes) {
        heldLarge = true;
    } else if (heldLarge && reading == Reading::Open && passing < HostShares::largeHoldBytes / 4) {
        heldLarge = false;
        shares->releasedLarge();
    }
}

void ControlServerContext::shed()
{
    LOGW_PEER(protocol_, "Connections of this host hold more than their share") << "; closing the largest";
    closeSoon();
}

void ControlServerContext::dropOversize(const char* kind, qint64 bound)
{
    const QString text = jsonFilter.takeAllPrintable(ControlServerJsonFilter::maxEchoedChars);
    jsonFilter.clear();
    input = Input::RestOfOversize;
    messageTimer.stop();
    if (reading == Reading::WaitingTurn) {
        // Nothing is left to wait for; what arrives next is dropped as it comes.
        reading = Reading::Open;
        shares->turns.forget(id_);
    }
    LOGW_PEER(protocol_, kind) << " " << bound << " bytes; dropped";
    guarded([&] {
        protocol_->answerError(QStringLiteral("REQ_WR"), QStringLiteral("Can't parse request"), QJsonValue(),
                               QJsonValue(text));
    });
    pullLater();
}

void ControlServerContext::onMessageParseTimeout()
{
    // Reading what arrived may hand Qt a closing frame, whose handlers drop the other
    // references to this context.
    const CSContextPtr self = weak_from_this().lock();
    if (reading == Reading::WaitingTurn)
        return;  // behind, not stuck: the slice that catches up starts the timers again
    if (input == Input::RestOfOversize || messageTimer.isActive()) {
        // A pause: bytes the system holds for us came before it, however busy the main
        // thread was, and their arrival restarts it.
        if (transport)
            transport->readArrived();
        else if (tcpSocket)
            tcpSocket->waitForReadyRead(0);
        if (chunkTimer.isActive() || reading != Reading::Open)
            return;
    }
    if (input == Input::RestOfOversize) {
        // Whole messages or bytes not taken yet came before the pause: still the rest.
        if ((transport && transport->hasWholeWaiting()) || (tcpSocket && tcpSocket->bytesAvailable() > 0)) {
            chunkTimer.start(chunkTimeoutMs);
            pullLater();
            return;
        }
        chunkTimer.stop();
        messageTimer.stop();
        LOGI_PEER(protocol_, "Rest of the over-size request dropped");
        input = Input::Requests;
        return;
    }
    chunkTimer.stop();
    messageTimer.stop();
    const QString text = jsonFilter.takeAllPrintable(ControlServerJsonFilter::maxEchoedChars);
    if (text.isEmpty() || reading == Reading::Closing)
        return;
    LOGW_PEER(protocol_, "Parse message timeout");
    guarded([&] {
        protocol_->answerError(QStringLiteral("REQ_WR"), QStringLiteral("Can't parse request"), QJsonValue(),
                               QJsonValue(text));
    });
}

void ControlServerContext::onHandle_response(const QByteArray& bytes)
{
    if (reading == Reading::Closing)
        return;
    // Handing bytes to the system may find the connection gone, and its handlers may drop
    // the other references to this context.
    const CSContextPtr self = weak_from_this().lock();
    LOGV_(1) << "#" << id_ << " " << forLog(bytes);
    // An answer that would pile up behind ones the peer left unread is not queued, and
    // the connection goes.
    qint64 unsent = unsentBytes();
    if (unsent > 0 && unsent + bytes.size() > maxUnsentBytes) {
        // Answers of this pass may only be waiting for the event loop to hand them on.
        if (tcpSocket)
            tcpSocket->flush();
        if (webSocket)
            webSocket->flush();
        unsent = unsentBytes();
    }
    if (unsent == 0)
        caughtUp.start();  // the peer took all before this one
    if (unsent > 0 && unsent + bytes.size() > maxUnsentBytes) {
        LOGW_PEER(protocol_, "Peer does not read its answers") << " (" << unsent << " bytes unsent); closing";
        closeSoon();
        return;
    }
    if (bytes.size() >= HostShares::largeHoldBytes)
        heldLarge = true;
    guarded([&] {
        if (tcpSocket) {
            tcpSocket->write(bytes);
            if (nullTermination)
                tcpSocket->write("\0", 1);
        } else if (transport) {
            // Text of ASCII only (every answer to a device) goes as it is; other text as Qt
            // would send it, through UTF-16.
            const bool plain = lastWasBinary || std::all_of(bytes.begin(), bytes.end(), [](char c) {
                                   return static_cast<unsigned char>(c) < 0x80;
                               });
            if (webSocket->state() == QAbstractSocket::ConnectedState)
                transport->sendMessage(plain ? bytes : QString::fromUtf8(bytes).toUtf8(), lastWasBinary,
                                       webSocket->outgoingFrameSize());
        } else if (webSocket) {
            if (lastWasBinary)
                webSocket->sendBinaryMessage(bytes);
            else
                webSocket->sendTextMessage(QString::fromUtf8(bytes));
        }
    });
    judgeHeld();
}

qint64 ControlServerContext::unsentBytes() const
{
    return tcpSocket ? tcpSocket->bytesToWrite() : webSocket ? webSocket->bytesToWrite() : 0;
}

void ControlServerContext::onHandle_ping()
{
    LOGI_PEER(protocol_, "Cmd: ping");
    protocol_->answer(QStringLiteral("OK"), QJsonValue());
}

void ControlServerContext::onHandle_getProtocolVersions()
{
    LOGI_PEER(protocol_, "Cmd: get protocol versions");
    protocol_->answer(QStringLiteral("OK"), QJsonArray{1});
}

void ControlServerContext::onHandle_getProtocolVersion()
{
    LOGI_PEER(protocol_, "Cmd: get protocol version");
    protocol_->answer(QStringLiteral("OK"), QJsonValue(1));
}

void ControlServerContext::onHandle_setProtocolVersion(double version)
{
    LOGI_PEER(protocol_, "Cmd: set protocol version") << ", " << version;
    if (qFuzzyCompare(version, 1.0)) {
        LOGV_(1) << "#" << id_ << " OK";
        protocol_->answer(QStringLiteral("OK"), QJsonValue());
        return;
    }
    LOGW_PEER(protocol_, "Error");
    protocol_->answerError(version < 1 ? QStringLiteral("PRV_WR_LOW") : QStringLiteral("PRV_WR_HIGH"), QString(),
                           QJsonValue());
}
