#include "websocket-transport.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include <QByteArray>
#include <QScopeGuard>

#include "util-ex.h"

namespace {

// A frame's header, from the bytes at its start.
struct FrameHeader {
    unsigned char first = 0;  // FIN, RSV and the opcode
    bool masked = false;
    qint64 size = 0;     // the header's bytes, the mask's last
    quint64 length = 0;  // the payload's

    bool final() const { return first & 0x80; }
    bool control() const { return first & 0x08; }
    bool reserved() const { return first & 0x70; }
    int opcode() const { return first & 0x0F; }
};

// False while the header has not arrived whole.
bool readHeader(const uchar* p, qint64 available, FrameHeader& frame)
{
    if (available < 2)
        return false;
    frame.first = p[0];
    frame.masked = p[1] & 0x80;
    frame.length = p[1] & 0x7F;
    frame.size = 2;
    if (frame.length == 126) {
        if (available < 4)
            return false;
        frame.length = quint64(p[2]) << 8 | p[3];
        frame.size = 4;
    } else if (frame.length == 127) {
        if (available < 10)
            return false;
        frame.length = 0;
        for (int i = 0; i < 8; ++i)
            frame.length = frame.length << 8 | p[2 + i];
        frame.size = 10;
    }
    if (frame.masked)
        frame.size += 4;
    return available >= frame.size;
}

bool isPingOrPong(const FrameHeader& frame)
{
    return !frame.reserved() && frame.final() && frame.length <= 125 && (frame.opcode() == 0x9 || frame.opcode() == 0xA);
}

} // namespace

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
    receiving = std::max<qint64>(0, receiving - read);
    received = total;
}

void WebSocketTransport::scan()
{
    if (showing)
        return;  // the readyRead of showReady, for Qt
    emit arrived();
    findWhole();
    if (ready > handedOn() && (!gate || gate()))
        showReady();
    else if (ready > handedOn())
        emit wholeWaiting();
}

void WebSocketTransport::showReady()
{
    findWhole();
    if (ready <= handedOn() || receiving > 0)
        return;  // (what is being read for the receiver goes on as it is)
    if (receiver) {
        receiveReady();
        findWhole();
    } else {
        shown = ready;
        unitBytesShown = unitBytesReady;
        // The next share is looked for now; it is shown in a later turn.
        findWhole();
        showQt();
    }
    if (ready > handedOn())
        emit wholeWaiting();
}

qint64 WebSocketTransport::handedOn() const
{
    return std::max(shown, receiving);
}

bool WebSocketTransport::hasWholeWaiting() const
{
    account();
    return ready > handedOn();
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
    if (!framed || stopped || cursor + 2 > total || total < awaited || ready - handedOn() >= shareBytes)
        return;
    // The frames from the cursor on; the bytes before it were looked at already. Only the
    // headers are read: what is peeked reaches a share past the header looked at, never the
    // whole of what a peer has piled up.
    QByteArray bytes;
    const uchar* p = nullptr;
    while (total - cursor >= 2 && ready - handedOn() < shareBytes) {
        const qint64 at = cursor;
        if (at + 14 > bytes.size() && bytes.size() < total) {
            bytes = peek(std::min(total, at + 14 + shareBytes));
            p = reinterpret_cast<const uchar*>(bytes.constData());
        }
        FrameHeader frame;
        if (!readHeader(p + at, bytes.size() - at, frame))
            return;
        const bool control = frame.control();
        const quint64 length = frame.length;
        const qint64 header = frame.size;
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
        if (control || frame.final()) {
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

void WebSocketTransport::setReceiver(std::function<void(bool binary, qint64 size)> receive)
{
    receiver = std::move(receive);
}

void WebSocketTransport::showQt()
{
    // Qt reads on this signal.
    showing = true;
    emit readyRead();
    showing = false;
}

void WebSocketTransport::pong(char* payload, int size, const char* key)
{
    // As Qt answers a ping: its payload back, unmasked.
    for (int i = 0; key && i < size; ++i)
        payload[i] = char(payload[i] ^ key[i & 3]);
    const char header[2] = {char(0x8A), char(size)};
    write(header, sizeof header);
    write(payload, size);
}

void WebSocketTransport::receiveReady()
{
    receiving = ready;
    bool answered = false;
    const auto done = qScopeGuard([&] {
        receiving = 0;
        if (answered)
            emit wrotePongs();
    });
    // (The receiver goes when its connection does, while it reads.)
    while (receiver && !stopped && state() == ConnectedState) {
        account();
        if (receiving <= 0)
            return;
        uchar bytes[14];
        const qint64 got = peek(reinterpret_cast<char*>(bytes), std::min<qint64>(sizeof bytes, receiving));
        FrameHeader frame;
        if (!readHeader(bytes, got, frame))
            return;  // cannot be: what was found is whole
        const int opcode = frame.opcode();
        if (isPingOrPong(frame)) {
            char control[14 + 125];
            read(control, frame.size + qint64(frame.length));
            if (opcode == 0x9) {
                pong(control + frame.size, int(frame.length), frame.masked ? control + frame.size - 4 : nullptr);
                answered = true;
            }
            continue;  // a pong is nothing to wait for
        }
        const bool continues = opcode == 0x0;
        const bool starts = opcode == 0x1 || opcode == 0x2;
        if (frame.reserved() || !(continues ? message != Taking::Nothing : starts && message == Taking::Nothing)) {
            // A close, or a frame that Qt refuses: it reads all from here on.
            receiver = nullptr;
            shown = receiving;
            unitBytesShown = unitBytesReady;
            showQt();
            return;
        }
        read(reinterpret_cast<char*>(bytes), frame.size);
        if (starts) {
            message = opcode == 0x2 ? Taking::Binary : Taking::Text;
            utf8Due = 0;
        }
        finalFrame = frame.final();
        payloadLeft = qint64(frame.length);
        if (frame.masked)
            std::memcpy(mask, bytes + frame.size - 4, sizeof mask);
        else
            std::memset(mask, 0, sizeof mask);
        maskAt = 0;
        // A copy: the receiver may let go of itself.
        const auto receive = receiver;
        receive(message == Taking::Binary, payloadLeft);
        dropPayload();
        if (finalFrame && message == Taking::Text && utf8Due != 0)
            textBad = true;  // an empty final frame after a sequence's start
        if (finalFrame)
            message = Taking::Nothing;
        if (textBad) {
            stopped = true;
            emit textRefused();
            return;
        }
    }
}

qint64 WebSocketTransport::readPayload(char* to, qint64 size)
{
    if (textBad || !isReadable())
        return -1;
    const qint64 n = read(to, std::min(size, payloadLeft));
    if (n <= 0)
        return n;
    payloadLeft -= n;
    unmask(to, n);
    return textBad ? -1 : n;
}

void WebSocketTransport::dropPayload()
{
    char rest[4096];
    while (payloadLeft > 0 && isReadable()) {
        const qint64 n = read(rest, std::min<qint64>(sizeof rest, payloadLeft));
        if (n <= 0)
            return;  // closed meanwhile
        payloadLeft -= n;
        unmask(rest, n);
    }
}

void WebSocketTransport::unmask(char* data, qint64 size)
{
    qint64 i = 0;
    if (mask[0] | mask[1] | mask[2] | mask[3]) {
        unsigned char eight[8];
        for (int k = 0; k < 8; ++k)
            eight[k] = mask[(maskAt + k) & 3];
        std::uint64_t wide;
        std::memcpy(&wide, eight, sizeof wide);
        for (; i + 8 <= size; i += 8) {
            std::uint64_t v;
            std::memcpy(&v, data + i, sizeof v);
            v ^= wide;
            std::memcpy(data + i, &v, sizeof v);
        }
        for (; i < size; ++i)
            data[i] = char(data[i] ^ mask[(maskAt + i) & 3]);
        maskAt = int((maskAt + size) & 3);
    }
    if (message != Taking::Text || textBad)
        return;
    // Text is judged as Qt's reader judges it: UTF-8 as the standard has it (no overlong
    // forms, no surrogates, nothing past U+10FFFF; a sequence may go on in the next frame
    // but not past the message's end).
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    i = 0;
    while (i < size) {
        if (utf8Due == 0) {
            for (std::uint64_t v; i + 8 <= size; i += 8) {
                std::memcpy(&v, p + i, sizeof v);
                if (v & 0x8080808080808080u)
                    break;
            }
            if (i == size)
                break;
            const unsigned char b = p[i++];
            if (b < 0x80)
                continue;
            const UtilEx::Utf8Lead sequence = UtilEx::utf8Lead(b);
            if (sequence.length == 0) {
                textBad = true;
                return;
            }
            utf8Due = int(sequence.length) - 1;
            utf8Low = sequence.low;
            utf8High = sequence.high;
            continue;
        }
        const unsigned char b = p[i++];
        if (b < utf8Low || b > utf8High) {
            textBad = true;
            return;
        }
        utf8Low = 0x80;
        utf8High = 0xBF;
        --utf8Due;
    }
    if (payloadLeft == 0 && finalFrame && utf8Due != 0)
        textBad = true;
}

void WebSocketTransport::sendMessage(const QByteArray& payload, bool binary, quint64 frameBytes)
{
    const qint64 size = payload.size();
    const qint64 most = qint64(std::max<quint64>(1, std::min<quint64>(frameBytes, quint64(std::numeric_limits<int>::max()))));
    qint64 at = 0;
    do {
        const qint64 n = std::min(most, size - at);
        const bool last = at + n >= size;
        char header[10];
        header[0] = char((at == 0 ? (binary ? 0x2 : 0x1) : 0x0) | (last ? 0x80 : 0));
        qint64 headerBytes = 2;
        if (n <= 125) {
            header[1] = char(n);
        } else if (n <= 0xFFFF) {
            header[1] = char(126);
            header[2] = char(n >> 8);
            header[3] = char(n);
            headerBytes = 4;
        } else {
            header[1] = char(127);
            for (int i = 0; i < 8; ++i)
                header[2 + i] = char(quint64(n) >> (56 - 8 * i));
            headerBytes = 10;
        }
        write(header, headerBytes);
        write(payload.constData() + at, n);
        at += n;
    } while (at < size);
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
