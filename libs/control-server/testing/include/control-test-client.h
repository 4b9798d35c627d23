#pragma once

#include <gtest/gtest.h>
#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QTcpSocket>

#include "control-server-json-filter.h"
#include "qt-test-loop.h"

// A plain-TCP control connection as a device opens it; answers are read back as the device
// splits them. `from` binds the client's end first, so that one test can speak from several
// loopback addresses (127.0.0.2, 127.0.0.3, ...).
// Threads: the test's main thread, which runs the event loop.
struct ControlTestClient {
    QTcpSocket socket;
    QByteArray received;

    explicit ControlTestClient(int port, const QHostAddress& address = QHostAddress(QHostAddress::LocalHost),
                               const QHostAddress& from = QHostAddress())
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        if (!from.isNull()) {
            EXPECT_TRUE(socket.bind(from, 0));
        }
        socket.connectToHost(address, quint16(port));
        EXPECT_TRUE(QtTestLoop::waitFor([this] { return socket.state() == QAbstractSocket::ConnectedState; }));
    }

    void send(const QByteArray& bytes)
    {
        socket.write(bytes);
        socket.flush();
    }

    // The answers received so far, split as a device would split them.
    QList<QJsonObject> answers() const
    {
        ControlServerJsonFilter filter;
        filter.write(received.constData(), received.size());
        QList<QJsonObject> out;
        while (auto value = filter.read())
            out << value->toObject();
        return out;
    }

    QList<QJsonObject> waitAnswers(int n, int timeoutMs = 10000)
    {
        QtTestLoop::waitFor([&] { return answers().size() >= n; }, timeoutMs);
        return answers();
    }
};
