#include "websocket-transport.h"

#include <algorithm>

#include <QByteArray>

qint64 ControlSocket::writeData(const char* data, qint64 size)
{
    qint64 written = 0;
    while (written < size) {
        const qint64 n = QTcpSocket::writeData(data + written, std::min(pieceBytes, size - written));
        if (n < 0)
            return written > 0 ? written : n;
        written += n;
        // Writes of less than a piece (most answers, Qt's pongs) wait for the event loop as
        // any write does: flushing each would cost a system call apiece once the peer stops
        // reading.
        if (size > pieceBytes && bytesToWrite() >= pieceBytes && state() == ConnectedState)
            flush();
    }
    return written;
}

WebSocketTransport::WebSocketTransport(int maxFramesPerMessage, qint64 maxMessageBytes)
    : maxFrames(maxFramesPerMessage)
    , maxBytes(maxMessageBytes)
{
    // Connected before Qt's own reader, so that it looks at what arrived first.
    connect(this, &QIODevice::readyRead, this, &WebSocketTransport::scan);
}

qint64 WebSocketTransport::bytesAvailable() const
{
    if (!framed)
        return QTcpSocket::bytesAvailable();
    account();
    return shown;
}

qint64 WebSocketTransport::receivedBytes() const
{
    return QTcpSocket::bytesAvailable();
}

qint64 WebSocketTransport::heldByReader() const
{
    return 2 * unitBytesShown;
}

bool WebSocketTransport::waitForReadyRead(int)
{
    // The main thread never waits for a peer: what is not whole is read when it arrives.
    return false;
}

void WebSocketTransport::readArrived()
{
    QTcpSocket::waitForReadyRead(0);
}

qint64 WebSocketTransport::writeData(const char* data, qint64 size)
{
    const qint64 written = ControlSocket::writeData(data, size);
    // The upgrade's answer: from here on the peer speaks in frames.
    if (!framed && QByteArray::fromRawData(data, int(std::min<qint64>(size, 12))) == "HTTP/1.1 101") {
        framed = true;
        received = 0;
        scan();
    }
    return written;
}

void WebSocketTransport::account() const
{
    const qint64 total = QTcpSocket::bytesAvailable();
    if (total >= received)
        return;
    // Qt reads only what is shown, and nothing arrives while it reads.
    const qint64 read = received - total;
    shown = std::max<qint64>(0, shown - read);
    ready = std::max<qint64>(0, ready - read);
    cursor = std::max<qint64>(0, cursor - read);
    awaited = std::max<qint64>(0, awaited - read);
    received = total;
}

void WebSocketTransport::scan()
{
    if (showing)
        return;  // the readyRead of showReady, for Qt
    emit arrived();
    findWhole();
    if (ready > shown && (!gate || gate()))
        showReady();
    else if (ready > shown)
        emit wholeWaiting();
}

void WebSocketTransport::showReady()
{
    findWhole();
    if (ready <= shown)
        return;
    shown = ready;
    unitBytesShown = unitBytesReady;
    // The next share is looked for now; it is shown in a later turn.
    findWhole();
    // Qt reads on this signal.
    showing = true;
    emit readyRead();
    showing = false;
    if (ready > shown)
        emit wholeWaiting();
}

bool WebSocketTransport::hasWholeWaiting() const
{
    account();
    return ready > shown;
}

void WebSocketTransport::setGate(std::function<bool()> mayShow)
{
    gate = std::move(mayShow);
}

void WebSocketTransport::findWhole()
{
    account();
    const qint64 total = QTcpSocket::bytesAvailable();
    received = total;
    // A frame's payload that is still arriving is not looked at again until it is whole;
    // a share already found waits to be shown before the next is looked for.
    if (!framed || stopped || cursor + 2 > total || total < awaited || ready - shown >= shareBytes)
        return;
    // The frames from the cursor on; the bytes before it were looked at already. Only the
    // headers are read: what is peeked reaches a share past the header looked at, never the
    // whole of what a peer has piled up.
    QByteArray bytes;
    const uchar* p = nullptr;
    while (total - cursor >= 2 && ready - shown < shareBytes) {
        const qint64 at = cursor;
        if (at + 14 > bytes.size() && bytes.size() < total) {
            bytes = peek(std::min(total, at + 14 + shareBytes));
            p = reinterpret_cast<const uchar*>(bytes.constData());
        }
        const bool final = p[at] & 0x80;
        const bool control = p[at] & 0x08;
        quint64 length = p[at + 1] & 0x7F;
        qint64 header = 2;
        if (length == 126) {
            if (total - at < 4)
                return;
            length = quint64(p[at + 2]) << 8 | p[at + 3];
            header = 4;
        } else if (length == 127) {
            if (total - at < 10)
                return;
            length = 0;
            for (int i = 0; i < 8; ++i)
                length = length << 8 | p[at + 2 + i];
            header = 10;
        }
        if (p[at + 1] & 0x80)
            header += 4;  // the mask
        if (total - at < header)
            return;
        const bool complete = quint64(total - at - header) >= length;
        if (length > quint64(maxBytes) || (!control && unitBytes + qint64(length) > maxBytes)) {
            // Qt refuses a frame past its bound by the header, a message by its frames,
            // whatever turn it is.
            shown = ready = at + header + (complete && length <= quint64(maxBytes) ? qint64(length) : 0);
            stopped = true;
            return;
        }
        if (!complete) {
            awaited = at + header + qint64(length);
            return;
        }
        cursor = at + header + qint64(length);
        if (control || final) {
            ready = cursor;
            if (!control) {
                unitFrames = 0;
                unitBytes = 0;
            }
            unitBytesReady = unitBytes;
            continue;
        }
        unitBytes += qint64(length);
        if (++unitFrames >= maxFrames) {
            stopped = true;
            emit frameLimitPassed();
            return;
        }
    }
}

ControlTcpServer::ControlTcpServer(bool webSocketKind, int maxFramesPerMessage, qint64 maxMessageBytes)
    : webSockets(webSocketKind)
    , maxFrames(maxFramesPerMessage)
    , maxBytes(maxMessageBytes)
{
}

void ControlTcpServer::incomingConnection(qintptr descriptor)
{
    QTcpSocket* socket = webSockets ? new WebSocketTransport(maxFrames, maxBytes) : new ControlSocket();
    socket->setParent(this);
    socket->setSocketDescriptor(descriptor);
    addPendingConnection(socket);
}
