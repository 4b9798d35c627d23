#pragma once

#include <functional>

#include <QTcpServer>
#include <QTcpSocket>

// The TCP connection of a control connection. Qt copies what it is given to write into a
// buffer of that size, whose fresh pages cost more than the copy: a large answer goes to
// the system a piece at a time, each piece's buffer reused for the next, and what the
// system does not take yet waits in Qt's buffer as before. Input is read in pieces of the
// same size (the context's read buffer). Main thread only.
class ControlSocket : public QTcpSocket {
    Q_OBJECT

public:
    static constexpr qint64 pieceBytes = 64 << 10;

protected:
    qint64 writeData(const char* data, qint64 size) override;
};

// The TCP connection under a control WebSocket. Qt's frame reader goes through every
// frame of a message in one call, at a high cost per frame, and keeps what it has of a
// message meanwhile. So once the upgrade is answered, this socket shows Qt only whole
// messages (every frame up to the final one, or a control frame), a share at a time and
// only when its connection has its host's turn, so that Qt's frame work is scheduled by
// host like the connection's own; it never makes the main thread wait for a peer, and ends
// a message of more frames than a device sends. A frame or message past the size bound is
// shown as far as Qt needs to refuse it itself.
// With a receiver, the data frames of those messages are read here instead, straight into
// the receiver's buffer: Qt would copy a message four times over (frame, message, its text
// as UTF-16 and back), each copy in fresh pages. Pings are answered here as Qt answers
// them; Qt reads everything from a close, or from a frame it would refuse, so it closes or
// refuses as before (it reads later, from the event loop). Text is judged as UTF-8 the way
// Qt judges it. Answers are written here too, in the frames Qt writes.
// Main thread only.
class WebSocketTransport : public ControlSocket {
    Q_OBJECT

public:
    // What Qt is shown at a time: whole messages up to this many bytes (at least one).
    static constexpr qint64 shareBytes = 64 << 10;

    WebSocketTransport(int maxFramesPerMessage, qint64 maxMessageBytes);

    // The whole messages Qt may read now (during the upgrade: everything received).
    qint64 bytesAvailable() const override;
    // Everything received and not yet read, whole or not.
    qint64 receivedBytes() const;
    // What Qt's reader keeps of a message whose frames it read up to a control frame
    // inside it: counted as twice the payload (a text message's UTF-16 text).
    qint64 heldByReader() const;
    bool waitForReadyRead(int msecs = 30000) override;
    // Reads what the system has received for this socket and not handed on yet, without
    // waiting (what a busy main thread has not come round to).
    void readArrived();

    // Asked when whole messages arrive: true lets Qt read them now (the connection has its
    // host's turn); false leaves them for showReady. None: always now.
    void setGate(std::function<bool()> mayShow);
    // Lets Qt read the whole messages found (one share) and has it read them.
    void showReady();
    bool hasWholeWaiting() const;

    // Handed each data frame of the messages shown, in order, in place of Qt: the kind of
    // its message and its payload's size. It reads the payload with readPayload; what it
    // leaves unread is dropped. None: Qt reads every frame.
    void setReceiver(std::function<void(bool binary, qint64 size)> receive);
    // Up to `size` bytes of the payload of the frame being received, unmasked, into `to`;
    // -1 once its text is not UTF-8 (nothing more is read then, see textRefused) or the
    // connection is closed.
    qint64 readPayload(char* to, qint64 size);
    // Writes a message in the frames Qt writes: at most `frameBytes` of payload each.
    void sendMessage(const QByteArray& payload, bool binary, quint64 frameBytes);

signals:
    // Bytes came from the peer (not: Qt is shown what it may read).
    void arrived();
    // A message of more than maxFramesPerMessage frames is arriving; nothing more is shown.
    void frameLimitPassed();
    // Whole messages wait to be shown (showReady) in a later turn.
    void wholeWaiting();
    // A text message read for the receiver is not UTF-8; nothing more is read.
    void textRefused();
    // Pings read for the receiver were answered: pongs are answers like any other.
    void wrotePongs();

protected:
    qint64 writeData(const char* data, qint64 size) override;

private:
    // What Qt read since the last look, taken off the positions below.
    void account() const;
    // The end of what Qt is shown, or of what is being read for the receiver.
    qint64 handedOn() const;
    // Looks at what arrived, then shows it when the gate lets it.
    void scan();
    // Extends `ready` over the messages that became whole, up to a share beyond `shown`.
    void findWhole();
    // Reads the frames up to `ready` for the receiver, answering pings; Qt reads from a close
    // or a frame it would refuse on.
    void receiveReady();
    // Has Qt read what it is shown.
    void showQt();
    // Answers a ping whose payload (masked with `key`, if any) is at `payload`.
    void pong(char* payload, int size, const char* key);
    // Reads and drops what the receiver left of the frame's payload.
    void dropPayload();
    // Unmasks `size` bytes just read, and judges text.
    void unmask(char* data, qint64 size);

    const int maxFrames;
    const qint64 maxBytes;
    std::function<bool()> gate;
    std::function<void(bool, qint64)> receiver;
    bool framed = false;
    bool stopped = false;
    bool showing = false;
    // Positions from the read position; `received` is what was buffered at the last look.
    mutable qint64 received = 0;
    mutable qint64 shown = 0;
    mutable qint64 ready = 0;   // the end of the whole messages found
    mutable qint64 cursor = 0;  // the next frame header to look at
    mutable qint64 awaited = 0; // where the frame at the cursor ends, while its payload arrives
    mutable qint64 receiving = 0;  // the end of the frames being read for the receiver
    int unitFrames = 0;
    qint64 unitBytes = 0;
    // The payload of the unfinished message before `ready`, and before `shown`.
    qint64 unitBytesReady = 0;
    qint64 unitBytesShown = 0;
    // The message and the frame being read for the receiver.
    enum class Taking { Nothing, Text, Binary };
    Taking message = Taking::Nothing;
    bool finalFrame = false;
    qint64 payloadLeft = 0;
    unsigned char mask[4] = {};
    int maskAt = 0;
    // Where a text message stands as UTF-8: the continuation bytes still due, and the range
    // of the next one (which excludes overlong forms, surrogates and values past U+10FFFF).
    int utf8Due = 0;
    unsigned char utf8Low = 0x80;
    unsigned char utf8High = 0xBF;
    bool textBad = false;
};

// Accepts control connections; for the WebSocket kind their sockets are WebSocketTransports.
class ControlTcpServer : public QTcpServer {
    Q_OBJECT

public:
    ControlTcpServer(bool webSockets, int maxFramesPerMessage, qint64 maxMessageBytes);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    const bool webSockets;
    const int maxFrames;
    const qint64 maxBytes;
};
