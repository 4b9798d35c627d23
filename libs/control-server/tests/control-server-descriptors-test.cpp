// A binary of its own: it lowers the process's descriptor limit.
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control-server.h"
#include "control-test-client.h"
#include "log-lines.h"
#include "qt-test-loop.h"
#include "verbose-log.h"

namespace {

// Descriptors held by the test itself, as media connections or libraries would hold them.
struct HeldFiles {
    std::vector<int> fds;

    // Opens files until the lowest free descriptor is `lowestFree`.
    void fillUpTo(int lowestFree)
    {
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            if (fd >= lowestFree) {
                close(fd);
                return;
            }
            fds.push_back(fd);
        }
    }

    void release()
    {
        for (int fd : fds)
            close(fd);
        fds.clear();
    }

    ~HeldFiles() { release(); }
};

} // namespace

TEST(ControlServerDescriptors, AcceptingResumesByItsTimerWhenDescriptorsWereShortForOtherReasons)
{
    QtTestLoop::app();
    auto& logs = LogLines<1>::instance();
    VerboseControlLog log(plog::warning);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    close(lowest);
    const int limit = lowest + 4 * ControlServer::descriptorReserve;
    ASSERT_LE(rlim_t(limit), saved.rlim_max);
    rlimit lowered = saved;
    lowered.rlim_cur = rlim_t(limit);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

    {
        ControlServer server;
        int connections = 0;
        QObject::connect(&server, &ControlServer::handle_connected, [&](CSContextPtr) { ++connections; });
        server.setPort(0);
        server.setEnabled(true);
        ASSERT_TRUE(server.enabled());

        // Other parts of the program take all but a few of the descriptors; no control
        // connection is open, so none can end and give the server a reason to go on.
        HeldFiles files;
        files.fillUpTo(limit - ControlServer::descriptorReserve / 2);
        ASSERT_TRUE(QtTestLoop::waitFor([&] { return logs.has("Few descriptors left; accepting rests"); }, 10000));

        ControlTestClient client(server.listeningPort());
        QtTestLoop::settle(2 * ControlServer::acceptPauseMs);
        EXPECT_EQ(connections, 0) << "accepted while descriptors are short";

        // The descriptors come back without any connection of the server ending: its own
        // timer has to look again.
        files.release();
        EXPECT_TRUE(QtTestLoop::waitFor([&] { return connections == 1; }, 10000));
        server.setEnabled(false);
        QtTestLoop::settle(50);
    }
    setrlimit(RLIMIT_NOFILE, &saved);
}
