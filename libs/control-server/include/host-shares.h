#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

// What the control connections of one peer host may take, all of them together, so that
// no count of connections or of addresses multiplies a bound: turns of the main thread
// (HostTurns) and bytes held (HostBudget). A host is what one machine can be: an IPv4
// address, or an IPv6 /64 (any machine on such a network may take as many of its addresses
// as it likes). Tables hold at most one entry per open connection, ordered by the key's
// bytes (no hash a peer could steer).

// The key of a peer host: 16 bytes, an IPv4 address as IPv4-mapped IPv6, an IPv6 address
// with its interface half (the last 64 bits) zero.
QByteArray hostKey(const QHostAddress& address);
// The host as text for the log's per-host throttles: "192.0.2.7", "2001:db8:1:2::/64".
std::string hostText(const QHostAddress& address);

// Connection work on the main thread, scheduled by host: in each turn every host with
// work waiting runs one slice of one of its connections, the host's connections taking
// their turns in order. A slice is at most `documentsPerSlice` documents, and no further
// one once `sliceMs` passed since the turn was taken, however many messages or reads carry
// them. A device therefore waits at most one slice per other busy host, however many
// connections or messages each has. A turn ends when the event loop comes round again.
// Main thread only.
class HostTurns : public QObject {
public:
    HostTurns(int documentsPerSlice = 256, int sliceMs = 5);

    // Whether `connection` of `host` may work now: the host's turn is free (and is then
    // taken by it, its slice starting), or already its own and its slice not spent.
    bool takeTurn(const QByteArray& host, int connection);
    // Counts one document against the slice of `host`'s turn; false, and nothing counted,
    // when the slice is spent (or the host has no turn).
    bool spend(const QByteArray& host);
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
    struct Turn {
        int connection;
        int documents = 0;
        QElapsedTimer clock;
    };
    void nextTurn();
    // Takes `host`'s turn for `connection`, its slice unspent.
    void take(const QByteArray& host, int connection);
    bool sliceLeft(const Turn& turn) const;

    const int documentsPerSlice;
    const int sliceMs;
    std::map<QByteArray, std::deque<Waiter>> waiting;
    // The connection that has each host's turn in this turn, and what its slice spent.
    std::map<QByteArray, Turn> taken;
    QTimer turnEnd;
};

// The bytes that control connections hold (input waiting to be handled, answers their
// peer has not read, the kept request, a WebSocket message still arriving), bounded per
// host and for the whole program. A connection that takes its host past `perHost` makes
// the host's largest connection go; one that takes the whole past `total` makes the
// largest connection of the host holding the most go, never a device that holds a few KB
// beside a host that holds megabytes. For the whole program's bound a spared connection
// (it holds control, or its peer is reading its answer) goes only when no other can:
// another host's connection goes first, whatever the spared one holds. A host's own
// share is its own affair: past it, its largest goes, spared or not. Main thread only.
class HostBudget {
public:
    HostBudget(qint64 perHost, qint64 total);

    // What the budget asks of a connection: `shed` closes it when the budget chooses it
    // (synchronously, from inside hold(); the connection is forgotten then); `spared` tells
    // whether it is to be kept while another can go.
    struct Connection {
        std::function<void()> shed;
        std::function<bool()> spared;
    };

    // Connection `id` of `host` holds `bytes` now.
    void hold(int id, const QByteArray& host, qint64 bytes, Connection connection);
    void forget(int id);

    qint64 hostBytes(const QByteArray& host) const;

private:
    struct Held {
        QByteArray host;
        qint64 bytes = 0;
        Connection connection;
    };
    bool spared(const Held& held) const;
    // The largest connection of `host` (with `unsparedOnly`, the largest that is not
    // spared); 0 when it has none.
    int largestOf(const QByteArray& host, bool unsparedOnly = false) const;
    // For the whole program's bound: the largest unspared connection of the host holding
    // the most that has one; else the largest of the host holding the most.
    int programVictim() const;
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
    // One slice of a host's turn: this many documents at most, and none started after
    // this long. A device's requests come one or a few at a time.
    static constexpr int documentsPerSlice = 256;
    static constexpr int sliceMs = 5;

    HostShares();

    // A connection let go of a large hold: the heap's free pages, and the request path's
    // reused buffers, go back to the system once things have settled, returnDelayMs after
    // the last such release. While large requests keep coming, their pages stay: each one
    // would fault them in again, which costs more than the request itself.
    void releasedLarge();

    // Whether connection `id` holds control, as the program's rule says (none: no one does).
    bool holdsControl(int id) const { return controlRule && controlRule(id); }
    std::function<bool(int id)> controlRule;

    HostTurns turns{documentsPerSlice, sliceMs};
    HostBudget budget{maxHostBytes, maxTotalBytes};

private:
    QTimer returnTimer;
};
