#include "beacon.h"

#include <utility>

#include <QHostAddress>
#include <QSysInfo>

Beacon::Beacon()
{
    refreshDatagram();
    timer.setInterval(1000);
    timer.setSingleShot(false);
    connections << QObject::connect(&timer, &QTimer::timeout, [this] { ring(); });
}

Beacon::~Beacon()
{
    for (const auto& connection : connections)
        QObject::disconnect(connection);
}

std::string Beacon::name() const
{
    return hostName.toStdString();
}

int Beacon::port() const
{
    return port_;
}

void Beacon::setPort(int value)
{
    port_ = value;
}

int Beacon::interval() const
{
    return timer.interval();
}

void Beacon::setInterval(int ms)
{
    timer.setInterval(ms);
}

void Beacon::setOnRing(std::function<void()> callback)
{
    onRing = std::move(callback);
}

bool Beacon::isActive() const
{
    return timer.isActive();
}

void Beacon::start()
{
    timer.start();
}

void Beacon::stop()
{
    timer.stop();
}

void Beacon::ring()
{
    refreshDatagram();
    // A failed send (no network, broadcast refused) is retried by the next tick anyway.
    socket.writeDatagram(datagram, QHostAddress(QHostAddress::Broadcast), static_cast<quint16>(port_));
    if (onRing)
        onRing();
}

void Beacon::refreshDatagram()
{
    // Read at every send so that a renamed machine is announced by its new name.
    const QString current = QSysInfo::machineHostName();
    if (current == hostName && !datagram.isEmpty())
        return;
    hostName = current;
    datagram = format.arg(hostName).toLocal8Bit();
}
