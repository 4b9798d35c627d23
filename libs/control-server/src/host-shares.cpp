#include "host-shares.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/memory.h"

QByteArray hostKey(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    const Q_IPV6ADDR v6 = isV4 ? QHostAddress(v4).toIPv6Address() : address.toIPv6Address();
    return QByteArray(reinterpret_cast<const char*>(v6.c), 16);
}

HostTurns::HostTurns()
{
    turnEnd.setSingleShot(true);
    turnEnd.setInterval(0);
    connect(&turnEnd, &QTimer::timeout, this, &HostTurns::nextTurn);
}

bool HostTurns::takeTurn(const QByteArray& host, int connection)
{
    const auto [it, inserted] = taken.emplace(host, connection);
    if (!inserted)
        return it->second == connection;
    if (!turnEnd.isActive())
        turnEnd.start();
    return true;
}

void HostTurns::wait(int connection, const QByteArray& host, std::function<void()> slice)
{
    auto& queue = waiting[host];
    for (Waiter& waiter : queue) {
        if (waiter.connection == connection) {
            waiter.slice = std::move(slice);
            return;
        }
    }
    queue.push_back({connection, std::move(slice)});
    if (!turnEnd.isActive())
        turnEnd.start();
}

bool HostTurns::isWaiting(int connection) const
{
    for (const auto& [host, queue] : waiting) {
        for (const Waiter& waiter : queue) {
            if (waiter.connection == connection)
                return true;
        }
    }
    return false;
}

void HostTurns::forget(int connection)
{
    for (auto it = waiting.begin(); it != waiting.end();) {
        auto& queue = it->second;
        for (auto w = queue.begin(); w != queue.end(); ++w) {
            if (w->connection == connection) {
                queue.erase(w);
                break;
            }
        }
        it = queue.empty() ? waiting.erase(it) : std::next(it);
    }
}

void HostTurns::nextTurn()
{
    taken.clear();
    std::vector<QByteArray> hosts;
    for (const auto& entry : waiting)
        hosts.push_back(entry.first);
    for (const QByteArray& host : hosts) {
        // A slice may end connections, or queue its own connection again (at the back).
        const auto it = waiting.find(host);
        if (it == waiting.end())
            continue;
        Waiter next = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty())
            waiting.erase(it);
        taken[host] = next.connection;
        next.slice();
    }
    if (!waiting.empty() || !taken.empty())
        turnEnd.start();
}

HostBudget::HostBudget(qint64 perHostBytes, qint64 totalBytes)
    : perHost(perHostBytes)
    , maxTotal(totalBytes)
{
}

void HostBudget::hold(int id, const QByteArray& host, qint64 bytes, const std::function<void()>& shed)
{
    Held& held = connections[id];
    if (held.host.isEmpty())
        held.host = host;
    hosts[held.host] += bytes - held.bytes;
    total_ += bytes - held.bytes;
    held.bytes = bytes;
    held.shed = shed;
    while (hostBytes(host) > perHost) {
        if (!shedConnection(largestOf(host)))
            break;
    }
    while (total_ > maxTotal && !hosts.empty()) {
        auto most = hosts.begin();
        for (auto it = hosts.begin(); it != hosts.end(); ++it) {
            if (it->second > most->second)
                most = it;
        }
        if (!shedConnection(largestOf(most->first)))
            break;
    }
}

void HostBudget::forget(int id)
{
    const auto it = connections.find(id);
    if (it == connections.end())
        return;
    const QByteArray host = it->second.host;
    hosts[host] -= it->second.bytes;
    total_ -= it->second.bytes;
    connections.erase(it);
    if (std::none_of(connections.begin(), connections.end(), [&](const auto& c) { return c.second.host == host; }))
        hosts.erase(host);
}

qint64 HostBudget::hostBytes(const QByteArray& host) const
{
    const auto it = hosts.find(host);
    return it == hosts.end() ? 0 : it->second;
}

int HostBudget::largestOf(const QByteArray& host) const
{
    int largest = 0;
    qint64 bytes = -1;
    for (const auto& [id, held] : connections) {
        if (held.host == host && held.bytes > bytes) {
            largest = id;
            bytes = held.bytes;
        }
    }
    return largest;
}

bool HostBudget::shedConnection(int id)
{
    const auto it = connections.find(id);
    if (it == connections.end())
        return false;
    const std::function<void()> shed = std::move(it->second.shed);
    forget(id);
    if (shed)
        shed();
    return true;
}

HostShares::HostShares()
{
    returnTimer.setSingleShot(true);
    QObject::connect(&returnTimer, &QTimer::timeout, &returnTimer, [] { platform::returnFreedMemory(); });
}

void HostShares::releasedLarge()
{
    if (!returnTimer.isActive())
        returnTimer.start(returnDelayMs);
}
