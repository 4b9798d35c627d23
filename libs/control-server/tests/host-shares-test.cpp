#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QHostAddress>

#include "host-shares.h"
#include "qt-test-loop.h"

namespace {

QByteArray key(const char* address)
{
    return hostKey(QHostAddress(QString::fromLatin1(address)));
}

TEST(HostKey, AnIPv4AddressOrAnIPv6Slash64IsOneHost)
{
    struct Case {
        const char* a;
        const char* b;
        bool sameHost;
    };
    const Case cases[] = {
        {"127.0.0.8", "::ffff:127.0.0.8", true},                      // either form of one address
        {"127.0.0.8", "127.0.0.9", false},                            // one LAN machine's two addresses are two
        {"fd00:1:2:3::10", "fd00:1:2:3:ffff:ffff:ffff:ffff", true},   // any address of one /64
        {"fd00:1:2:3::10", "fd00:1:2:4::10", false},                  // the next /64
        {"fd00:1:2:3::10", "fd01:1:2:3::10", false},
        {"::1", "::2", true},
        {"::ffff:127.0.0.8", "::ffff:127.0.0.9", false},              // a mapped address is no /64
        {"0.0.0.8", "::8", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " ~ " + c.b);
        EXPECT_EQ(key(c.a) == key(c.b), c.sameHost);
    }
    EXPECT_EQ(hostText(QHostAddress(QStringLiteral("fd00:1:2:3:4:5:6:7"))), "fd00:1:2:3::/64");
    EXPECT_EQ(hostText(QHostAddress(QStringLiteral("::ffff:192.0.2.7"))), "192.0.2.7");
}

// Budgets of 100 bytes per host and 300 in all. Each case holds its connections in order,
// then one of them grows; it says which connections the budget then closes.
struct Holder {
    int id;
    const char* host;
    qint64 bytes;
    bool spared = false;
};

struct BudgetCase {
    const char* what;
    std::vector<Holder> holders;
    int grower;
    qint64 grownTo;
    std::set<int> shed;
};

TEST(HostBudget, ChoosesItsVictimByHostAndSize)
{
    const BudgetCase cases[] = {
        {"a host past its share loses its largest, not the one that grew",
         {{1, "a", 60}, {2, "a", 30}, {3, "b", 10}}, 2, 45, {1}},
        {"past the host's share its largest goes, spared or not, not a small one of its own",
         {{1, "a", 60, true}, {2, "a", 30}, {3, "a", 5}}, 3, 20, {1}},
        {"a host of spared connections alone still keeps to its share",
         {{1, "a", 60, true}, {2, "a", 30, true}}, 2, 50, {1}},
        {"past the whole bound the host holding the most gives up its largest",
         {{1, "a", 90}, {2, "b", 80}, {3, "b", 15}, {4, "c", 70}, {5, "d", 5}}, 5, 60, {2}},
        {"past the whole bound the host that grew keeps its small connection",
         {{1, "a", 99}, {2, "b", 98}, {3, "c", 97}, {4, "d", 2}}, 4, 10, {1}},
        {"past the whole bound a spared connection of the host holding the most stays, another host's goes",
         {{1, "dev", 95, true}, {2, "b", 90}, {3, "c", 80}, {4, "d", 35}}, 1, 99, {2}},
        {"past the whole bound a host's spared connection stays while it has another",
         {{1, "a", 70, true}, {2, "a", 28}, {3, "b", 95}, {4, "c", 95}, {5, "d", 10}}, 5, 15, {2}},
        {"with everyone spared the whole bound still holds",
         {{1, "a", 99, true}, {2, "b", 98, true}, {3, "c", 97, true}, {4, "d", 5, true}}, 4, 10, {1}},
        {"within both bounds nobody goes", {{1, "a", 99}, {2, "b", 99}, {3, "c", 99}}, 3, 100, {}},
    };
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.what);
        HostBudget budget(100, 300);
        std::set<int> shed;
        std::map<int, bool> spared;
        const auto hold = [&](int id, const char* host, qint64 bytes) {
            budget.hold(id, QByteArray(host), bytes,
                        {[&shed, id] { shed.insert(id); }, [&spared, id] { return spared[id]; }});
        };
        const char* growerHost = nullptr;
        for (const Holder& h : c.holders) {
            spared[h.id] = h.spared;
            hold(h.id, h.host, h.bytes);
            if (h.id == c.grower)
                growerHost = h.host;
        }
        ASSERT_TRUE(shed.empty()) << "the case starts within the bounds";
        hold(c.grower, growerHost, c.grownTo);
        EXPECT_EQ(shed, c.shed);
        // What went is forgotten: the rest is within the bounds again.
        qint64 total = 0;
        for (const Holder& h : c.holders) {
            if (!shed.count(h.id))
                total += h.id == c.grower ? c.grownTo : h.bytes;
        }
        EXPECT_LE(total, 300);
        for (const char* host : {"a", "b", "c", "d", "dev"})
            EXPECT_LE(budget.hostBytes(QByteArray(host)), 100) << host;
    }
}

TEST(HostTurns, ASliceIsBoundedWhateverCallsCarryIt)
{
    QtTestLoop::app();
    HostTurns turns(4, 60000);
    const QByteArray busy = key("127.0.0.7");
    // One connection's documents, taken on four calls that each count one (as messages Qt
    // hands on one by one do): the fifth finds the slice spent, its own turn or not.
    ASSERT_TRUE(turns.takeTurn(busy, 1));
    for (int document = 0; document < 4; ++document) {
        ASSERT_TRUE(turns.takeTurn(busy, 1)) << document;
        EXPECT_TRUE(turns.spend(busy));
    }
    EXPECT_FALSE(turns.takeTurn(busy, 1));
    EXPECT_FALSE(turns.spend(busy));
    EXPECT_FALSE(turns.takeTurn(busy, 2)) << "another connection of the host got a slice of its own";

    // The slice a waiting connection is called for is the host's turn too: while it runs
    // no other connection of the host may work, and it is bounded like the direct one.
    std::vector<std::string> ran;
    turns.wait(2, busy, [&] {
        ran.push_back("2");
        if (turns.takeTurn(busy, 3))
            ran.push_back("3 in 2's turn");
        int documents = 0;
        while (turns.takeTurn(busy, 2) && turns.spend(busy))
            ++documents;
        ran.push_back("2 handled " + std::to_string(documents));
    });
    EXPECT_TRUE(QtTestLoop::waitFor([&] { return ran.size() >= 2; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"2", "2 handled 4"}));
    QtTestLoop::settle(20);
    // A turn later the host's turn is free again.
    EXPECT_TRUE(turns.takeTurn(busy, 3));
}

TEST(HostTurns, ASliceEndsByTimeToo)
{
    QtTestLoop::app();
    HostTurns turns(1000, 5);
    const QByteArray host = key("127.0.0.7");
    const auto busyFor = [](int ms) {
        QElapsedTimer spent;
        spent.start();
        while (spent.elapsed() < ms) {
        }
    };
    ASSERT_TRUE(turns.takeTurn(host, 1));
    // The first document of a slice always runs, however long the turn took to reach it
    // (Qt's frame work for the message that carries it, say).
    busyFor(6);
    ASSERT_TRUE(turns.takeTurn(host, 1));
    ASSERT_TRUE(turns.spend(host));
    busyFor(6);
    EXPECT_FALSE(turns.takeTurn(host, 1));
    EXPECT_FALSE(turns.spend(host));
}

} // namespace
