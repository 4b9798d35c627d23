#pragma once

#include <functional>
#include <string>

#include <QByteArray>
#include <QList>
#include <QMetaObject>
#include <QString>
#include <QTimer>
#include <QUdpSocket>

// Announces this machine to devices on the local network: while on, one UDP broadcast
// datagram "--Velmor--<host name>" per interval. The socket, the timer and every send
// and callback belong to the thread that created the beacon (the main thread).
class Beacon {
public:
    Beacon();
    ~Beacon();
    Beacon(const Beacon&) = delete;
    Beacon& operator=(const Beacon&) = delete;

    // The host name the latest datagram carries (UTF-8).
    std::string name() const;
    int port() const;
    void setPort(int value);
    int interval() const;
    void setInterval(int ms);
    // Called after every send, also after a failed one.
    void setOnRing(std::function<void()> callback);
    bool isActive() const;
    // The first datagram goes out one interval after start.
    void start();
    void stop();
    // Sends one datagram now, whether or not the beacon runs.
    void ring();

private:
    void refreshDatagram();

    QString hostName;
    QUdpSocket socket;
    const QString format = QStringLiteral("--Velmor--%1");
    QByteArray datagram;
    int port_ = 2000;
    QTimer timer;
    std::function<void()> onRing;
    QList<QMetaObject::Connection> connections;
};
