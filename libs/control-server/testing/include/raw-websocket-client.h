#pragma once

#include <QByteArray>
#include <QHostAddress>

#include "control-test-client.h"
#include "qt-test-loop.h"

// A WebSocket control connection whose frames the test writes by hand, masked with a zero
// key (so the payload reads as sent): what a device's library never sends, an attacker
// can. What the server sends back is collected raw in `received`.
// Threads: the test's main thread, which runs the event loop.
struct RawWebSocketClient : ControlTestClient {
    explicit RawWebSocketClient(int port, const QHostAddress& from = QHostAddress())
        : ControlTestClient(port, QHostAddress(QHostAddress::LocalHost), from)
    {
        send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        EXPECT_TRUE(QtTestLoop::waitFor([this] { return received.contains("\r\n\r\n"); }));
        received.clear();
    }

    enum Opcode { Continuation = 0x0, Text = 0x1, Binary = 0x2, Ping = 0x9, Pong = 0xA };

    static QByteArray frame(Opcode opcode, bool final, const QByteArray& payload)
    {
        const quint64 size = quint64(payload.size());
        QByteArray bytes(1, char((final ? 0x80 : 0) | opcode));
        // The length in 7 bits, or 126 and 16 bits, or 127 and 64 bits; the mask bit set.
        const int lengthBytes = size < 126 ? 0 : size < 65536 ? 2 : 8;
        bytes += char(0x80 | (lengthBytes == 0 ? int(size) : lengthBytes == 2 ? 126 : 127));
        for (int i = lengthBytes - 1; i >= 0; --i)
            bytes += char((size >> (8 * i)) & 0xFF);
        return bytes + QByteArray(4, '\0') + payload;
    }

    bool open() const { return socket.state() == QAbstractSocket::ConnectedState; }
};
