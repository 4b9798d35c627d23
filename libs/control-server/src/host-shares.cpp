/*
 * Groups peers by host and shares the server among those hosts. hostKey maps an IPv4 address to
 * its IPv4-mapped IPv6 form and cuts an IPv6 address to its /64 prefix, so every address in one
 * /64 counts as one host. HostTurns lets one connection per host hold a turn of limited documents
 * and time; a zero-interval timer ends all turns and hands each host's next turn to its longest
 * waiter. HostBudget tracks bytes held per connection, host and in total, and sheds the largest
 * connections when a limit is passed. HostShares hands spare buffers and freed heap back after
 * large requests stop coming.
 */
#include "host-shares.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/memory.h"
#include "reused-buffers.h"

QByteArray hostKey(const QHostAddress& address)
{
    // IPv4 becomes its mapped IPv6 form, so both families give the same 16-byte key.
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    Q_IPV6ADDR v6 = isV4 ? QHostAddress(v4).toIPv6Address() : address.toIPv6Address();
    // Zeroing the interface half means 2001:db8::1 and 2001:db8::2 share one key.
    if (!isV4)
        std::fill(v6.c + 8, v6.c + 16, quint8(0));
    return QByteArray(reinterpret_cast<const char*>(v6.c), 16);
}

std::string hostText(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        return QHostAddress(v4).toString().toStdString();
    const QByteArray key = hostKey(address);
    // The key is printed back as an address with "/64", showing the whole prefix a key stands for.
    return QHostAddress(reinterpret_cast<const quint8*>(key.constData())).toString().toStdString() + "/64";
}

HostTurns::HostTurns(int documents, int ms)
    : documentsPerSlice(documents)
    , sliceMs(ms)
{
    turnEnd.setSingleShot(true);
    turnEnd.setInterval(0);
    connect(&turnEnd, &QTimer::timeout, this, &HostTurns::nextTurn);
}

// A host with no turn gives it to the asking connection. While a turn is held, only its holder may
// go on, and only while its slice lasts.
bool HostTurns::takeTurn(const QByteArray& host, int connection)
{
    const auto it = taken.find(host);
    if (it != taken.end())
        return it->second.connection == connection && sliceLeft(it->second);
    take(host, connection);
    // The timer is armed so that nextTurn clears this turn on a later event-loop pass.
    if (!turnEnd.isActive())
        turnEnd.start();
    return true;
}

void HostTurns::take(const QByteArray& host, int connection)
{
    Turn& turn = taken[host];
    turn.connection = connection;
    turn.documents = 0;
    turn.clock.start();
}

bool HostTurns::sliceLeft(const Turn& turn) const
{
    // The first document is always allowed, even after the clock has run out. With
    // documentsPerSlice 4, documents 0 to 3 pass while elapsed < sliceMs, and the fifth is
    // refused.
    return turn.documents < documentsPerSlice && (turn.documents == 0 || turn.clock.elapsed() < sliceMs);
}

bool HostTurns::spend(const QByteArray& host)
{
    const auto it = taken.find(host);
    if (it == taken.end() || !sliceLeft(it->second))
        return false;
    ++it->second.documents;
    return true;
}

// Each connection holds at most one place per host queue. Waiting again replaces its callback and
// keeps its place.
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

// This only clears waiting queues, dropping any that become empty. A turn already taken stays
// until nextTurn clears it.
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
    // The hosts are copied first because a slice may change waiting while this loop runs.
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
        take(host, next.connection);
        next.slice();
    }
    // The timer is rearmed while anyone waits or holds a turn, so turns keep rotating.
    if (!waiting.empty() || !taken.empty())
        turnEnd.start();
}

HostBudget::HostBudget(qint64 perHostBytes, qint64 totalBytes)
    : perHost(perHostBytes)
    , maxTotal(totalBytes)
{
}

void HostBudget::hold(int id, const QByteArray& host, qint64 bytes, Connection connection)
{
    // A connection's host is fixed by its first hold. Later calls apply only the change: going
    // from 100 to 300 bytes adds 200 to both the host and the total.
    Held& held = connections[id];
    if (held.host.isEmpty())
        held.host = host;
    hosts[held.host] += bytes - held.bytes;
    total_ += bytes - held.bytes;
    held.bytes = bytes;
    held.connection = std::move(connection);
    // Each loop stops once shedding fails, for example when largestOf finds nothing and returns 0.
    while (hostBytes(host) > perHost) {
        if (!shedConnection(largestOf(host)))
            break;
    }
    while (total_ > maxTotal) {
        if (!shedConnection(programVictim()))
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

bool HostBudget::spared(const Held& held) const
{
    return held.connection.spared && held.connection.spared();
}

// Returns 0 when no connection matches. On a tie, the strict > comparison keeps the first one
// found.
int HostBudget::largestOf(const QByteArray& host, bool unsparedOnly) const
{
    int largest = 0;
    qint64 bytes = -1;
    for (const auto& [id, held] : connections) {
        if (held.host == host && held.bytes > bytes && !(unsparedOnly && spared(held))) {
            largest = id;
            bytes = held.bytes;
        }
    }
    return largest;
}

// Prefers the largest connection that is not spared, on the host holding the most bytes. If every
// connection is spared, it falls back to the largest on that top host.
int HostBudget::programVictim() const
{
    // Hosts by what they hold, the most first.
    std::vector<std::pair<qint64, QByteArray>> byBytes;
    for (const auto& [host, bytes] : hosts)
        byBytes.emplace_back(bytes, host);
    std::sort(byBytes.begin(), byBytes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& entry : byBytes) {
        if (const int id = largestOf(entry.second, true))
            return id;
    }
    return byBytes.empty() ? 0 : largestOf(byBytes.front().second);
}

bool HostBudget::shedConnection(int id)
{
    const auto it = connections.find(id);
    if (it == connections.end())
        return false;
    // The callback is moved out before forget erases the entry. It runs only after the accounting
    // is settled, so it may call back into the budget.
    const std::function<void()> shed = std::move(it->second.connection.shed);
    forget(id);
    if (shed)
        shed();
    return true;
}

HostShares::HostShares()
{
    returnTimer.setSingleShot(true);
    QObject::connect(&returnTimer, &QTimer::timeout, &returnTimer, [] {
        releaseReusedBuffers();
        platform::returnFreedMemory();
    });
}

void HostShares::releasedLarge()
{
    // Restarting the timer means the release happens only once returnDelayMs passes with no
    // further large release.
    returnTimer.start(returnDelayMs);
}
