// Runs in a private network namespace: the broadcasts go over its own loopback only.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QSysInfo>
#include <QUdpSocket>

#include "beacon.h"
#include "qt-test-loop.h"

namespace {

using QtTestLoop::app;
using QtTestLoop::settle;
using QtTestLoop::waitFor;

struct Listener {
    QUdpSocket socket;
    std::vector<QByteArray> datagrams;
    std::vector<qint64> arrivals;
    QElapsedTimer clock;

    explicit Listener(quint16 port)
    {
        clock.start();
        EXPECT_TRUE(socket.bind(QHostAddress::AnyIPv4, port, QUdpSocket::ShareAddress));
        QObject::connect(&socket, &QUdpSocket::readyRead, [this] {
            while (socket.hasPendingDatagrams()) {
                datagrams.push_back(socket.receiveDatagram().data());
                arrivals.push_back(clock.elapsed());
            }
        });
    }
};

const QByteArray expected = QByteArray("--Velmor--") + QSysInfo::machineHostName().toLocal8Bit();

} // namespace

TEST(Beacon, RingSendsOneDatagramAndCallsBack)
{
    app();
    Listener listener(2000);
    Beacon beacon;
    int rings = 0;
    beacon.setOnRing([&] { ++rings; });
    EXPECT_EQ(beacon.name(), QSysInfo::machineHostName().toStdString());
    beacon.ring();
    ASSERT_TRUE(waitFor([&] { return !listener.datagrams.empty(); }, 5000));
    settle(300);
    ASSERT_EQ(listener.datagrams.size(), 1u);
    EXPECT_EQ(listener.datagrams[0], expected);  // no terminator, nothing around it
    EXPECT_EQ(rings, 1);
    EXPECT_FALSE(beacon.isActive());
}

TEST(Beacon, OneDatagramPerIntervalWhileRunning)
{
    app();
    Listener listener(2000), moved(2002);
    Beacon beacon;
    int rings = 0;
    beacon.setOnRing([&] { ++rings; });
    beacon.setInterval(200);
    beacon.start();
    beacon.stop();  // stopped within the first interval: nothing goes out
    settle(400);
    EXPECT_TRUE(listener.datagrams.empty());

    beacon.start();
    ASSERT_TRUE(waitFor([&] { return listener.datagrams.size() >= 4; }, 10000));
    beacon.setPort(2002);  // the next tick already goes to the new port
    ASSERT_TRUE(waitFor([&] { return !moved.datagrams.empty(); }, 5000));
    beacon.stop();
    const size_t sent = listener.datagrams.size() + moved.datagrams.size();
    settle(500);
    EXPECT_EQ(listener.datagrams.size() + moved.datagrams.size(), sent);
    EXPECT_EQ(rings, int(sent));

    for (const auto& d : listener.datagrams)
        EXPECT_EQ(d, expected);
    EXPECT_EQ(moved.datagrams[0], expected);
    // A clock, not a burst: the datagrams are an interval apart on average. One pair can
    // come closer on a busy machine: a late tick does not move the ticks after it.
    const auto& arrivals = listener.arrivals;
    ASSERT_GE(arrivals.size(), 4u);
    EXPECT_GE((arrivals.back() - arrivals.front()) / int64_t(arrivals.size() - 1), 150);
}

TEST(Beacon, RenamedMachineIsAnnouncedByItsNewName)
{
    // Renaming happens in a host-name namespace of this test process alone, never on
    // the machine itself.
    if (unshare(CLONE_NEWUTS) != 0)
        GTEST_SKIP() << "no private host-name namespace: " << std::strerror(errno);
    ASSERT_EQ(sethostname("before", 6), 0);
    app();
    Listener listener(2000);
    Beacon beacon;
    EXPECT_EQ(beacon.name(), "before");

    ASSERT_EQ(sethostname("renamed-pc", 10), 0);
    beacon.ring();
    ASSERT_TRUE(waitFor([&] { return !listener.datagrams.empty(); }, 5000));
    EXPECT_EQ(listener.datagrams[0], "--Velmor--renamed-pc");
    EXPECT_EQ(beacon.name(), "renamed-pc");
}
