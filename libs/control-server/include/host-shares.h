#pragma once

#include <deque>
#include <functional>
#include <map>

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

// What the control connections of one peer host may take, all of them together, so that
// no count of connections multiplies a bound: turns of the main thread (HostTurns) and
// bytes held (HostBudget). A host is known by its address; a table of at most one entry
// per open connection, ordered by the address bytes (no hash a peer could steer).

// The key of a peer host: its address as 16 bytes (IPv4 as IPv4-mapped IPv6).
QByteArray hostKey(const QHostAddress& address);

// Connection work on the main thread, scheduled by host: in each turn every host with
// work waiting runs one slice of one of its connections, the host's connections taking
// their turns in order. A device therefore waits at most one slice per other busy host,
// however many connections each has. A turn ends when the event loop comes round again.
// Main thread only.
class HostTurns : public QObject {
public:
    HostTurns();

    // Whether `connection` of `host` may run a slice now: the host's turn is free (and is
    // then taken by it) or already its own.
    bool takeTurn(const QByteArray& host, int connection);
    // Runs `slice` in a later turn of `host`, after the host's connections already waiting.
    // A connection waits once; a second call replaces its slice but keeps its place.
    void wait(int connection, const QByteArray& host, std::function<void()> slice);
    bool isWaiting(int connection) const;
    void forget(int connection);

private:
    struct Waiter {
        int connection;
        std::function<void()> slice;
    };
    void nextTurn();

    std::map<QByteArray, std::deque<Waiter>> waiting;
    // The connection that has each host's turn in this turn.
    std::map<QByteArray, int> taken;
    QTimer turnEnd;
};

// The bytes that control connections hold (input waiting to be handled, answers their
// peer has not read, the kept request, a WebSocket message still arriving), bounded per
// host and for the whole program. A connection that takes its host past `perHost` makes
// the host's largest connection go; one that takes the whole past `total` makes the
// largest connection of the host holding the most go, never a device that holds a few KB
// beside a host that holds megabytes. Main thread only.
class HostBudget {
public:
    HostBudget(qint64 perHost, qint64 total);

    // Connection `id` of `host` holds `bytes` now; `shed` closes it when the budget
    // chooses it (synchronously, from inside this call; the connection is forgotten then).
    void hold(int id, const QByteArray& host, qint64 bytes, const std::function<void()>& shed);
    void forget(int id);

    qint64 hostBytes(const QByteArray& host) const;

private:
    struct Held {
        QByteArray host;
        qint64 bytes = 0;
        std::function<void()> shed;
    };
    // The largest connection of `host`, or 0 when it has none.
    int largestOf(const QByteArray& host) const;
    // False when there is no such connection.
    bool shedConnection(int id);

    qint64 perHost;
    qint64 maxTotal;
    qint64 total_ = 0;
    std::map<int, Held> connections;
    std::map<QByteArray, qint64> hosts;
};

// What the server's connections share: the turns, the budget, and handing memory back.
struct HostShares {
    // A host's connections together: about two busy connections' worth.
    static constexpr qint64 maxHostBytes = 8 << 20;
    // All connections together: four hosts' full shares.
    static constexpr qint64 maxTotalBytes = 32 << 20;
    // A connection that held this much leaves many small blocks behind when it lets go.
    static constexpr qint64 largeHoldBytes = 256 << 10;
    static constexpr int returnDelayMs = 1000;

    HostShares();

    // A connection let go of a large hold: the heap's free pages go back to the system
    // once things have settled, at most once per returnDelayMs.
    void releasedLarge();

    HostTurns turns;
    HostBudget budget{maxHostBytes, maxTotalBytes};

private:
    QTimer returnTimer;
};
