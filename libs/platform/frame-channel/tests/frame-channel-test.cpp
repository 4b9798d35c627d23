#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "frame-channel-layout.h"
#include "platform/frame-channel.h"
#include "platform/other-user.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Runs `body` in a child process; the child's exit code is 0 when body returns.
struct Child {
    explicit Child(const std::function<void()>& body)
    {
        pid = fork();
        if (pid == 0) {
            int code = 0;
            try {
                body();
            } catch (...) {
                code = 3;
            }
            _exit(code);
        }
    }
    int wait()
    {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid;
};

std::string uniqueName(const char* what)
{
    return std::string("test-") + what + "-" + std::to_string(getpid());
}

// A pipe by which a child tells the test that it got where the test waits for it.
struct ReadySignal {
    ReadySignal()
    {
        if (pipe(fds) != 0)
            fds[0] = fds[1] = -1;
    }
    ~ReadySignal()
    {
        close(fds[0]);
        close(fds[1]);
    }
    void give() const
    {
        const char byte = 1;
        (void)!write(fds[1], &byte, 1);
    }
    bool wait() const
    {
        char byte;
        return read(fds[0], &byte, 1) == 1;
    }
    int fds[2];
};

bool objectExists(const std::string& name)
{
    struct stat st {};
    return stat(("/dev/shm" + fc::objectName(name)).c_str(), &st) == 0;
}

// Changes the header of channel `name` from outside, as another process would; false when
// it cannot be mapped.
bool editHeader(const std::string& name, const std::function<void(fc::detail::Shared&)>& edit)
{
    const int fd = shm_open(fc::objectName(name).c_str(), O_RDWR, 0);
    if (fd < 0)
        return false;
    void* page = mmap(nullptr, fc::detail::kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (page == MAP_FAILED)
        return false;
    edit(*static_cast<fc::detail::Shared*>(page));
    munmap(page, fc::detail::kHeaderSize);
    return true;
}

// Frame i: its number in the first 4 bytes, then bytes derived from it.
std::vector<uint8_t> makeFrame(uint32_t index, std::size_t size)
{
    std::vector<uint8_t> frame(size);
    std::memcpy(frame.data(), &index, sizeof index);
    for (std::size_t i = sizeof index; i < size; ++i)
        frame[i] = static_cast<uint8_t>(i * 31 + index);
    return frame;
}

uint32_t frameIndex(const std::vector<uint8_t>& frame)
{
    uint32_t index;
    std::memcpy(&index, frame.data(), sizeof index);
    return index;
}

// Sends frames 1..count as fast as it can, each its number in the first 4 bytes and then
// that number's low byte throughout; throws when a send is refused.
void sendFilledFrames(const std::string& name, std::size_t size, uint32_t count)
{
    fc::FrameSender channel(name);
    std::vector<uint8_t> frame(size);
    for (uint32_t i = 1; i <= count; ++i) {
        std::memset(frame.data(), static_cast<int>(i & 0xff), size);
        std::memcpy(frame.data(), &i, sizeof i);
        if (!channel.send(frame.data(), frame.size()))
            throw std::runtime_error("send refused");
    }
    std::this_thread::sleep_for(300ms);
}

// A frame of sendFilledFrames with no byte of another frame in it.
void expectWholeFrame(const uint8_t* data, std::size_t size, uint32_t index)
{
    const uint8_t fill = static_cast<uint8_t>(index & 0xff);
    for (std::size_t i = sizeof index; i < size; i += 4093)
        ASSERT_EQ(data[i], fill) << "torn frame " << index << " at " << i;
    ASSERT_EQ(data[size - 1], fill);
}

} // namespace

TEST(FrameChannel, FramesArriveByteExactAndInOrderAcrossProcesses)
{
    const std::string name = uniqueName("order");
    const std::size_t sizes[] = {1000, 1920 * 1080 * 4};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        fc::FrameReceiver receiver(name);
        Child sender([&] {
            fc::FrameSender channel(name);
            for (uint32_t i = 1; i <= 20; ++i) {
                auto frame = makeFrame(i, size);
                // Every other frame is written by the caller straight into the channel.
                if (i % 2)
                    channel.send(frame.data(), frame.size());
                else
                    channel.send(frame.size(), [&frame](uint8_t* to) { std::memcpy(to, frame.data(), frame.size()); });
                std::this_thread::sleep_for(30ms);
            }
            std::this_thread::sleep_for(200ms);
        });
        std::vector<uint8_t> frame;
        uint32_t last = 0;
        // How many of the paced frames a loaded machine lets the receiver see varies; those it
        // sees come whole and in order, and the last one always comes.
        while (last < 20) {
            ASSERT_EQ(receiver.receive(frame, 30000ms), fc::FrameReceiver::Status::Frame);
            const uint32_t index = frameIndex(frame);
            ASSERT_GT(index, last);
            ASSERT_TRUE(frame == makeFrame(index, size)) << "frame " << index;
            last = index;
        }
        EXPECT_EQ(sender.wait(), 0);
    }
    EXPECT_FALSE(objectExists(name));
}

TEST(FrameChannel, AReceiverThatIsLateStillGetsTheLastFrameOfASenderThatClosed)
{
    const std::string name = uniqueName("late");
    std::vector<uint8_t> frame;
    for (uint32_t count : {1u, 3u}) {
        SCOPED_TRACE(count);
        auto sender = std::make_unique<fc::FrameSender>(name);
        fc::FrameReceiver receiver(name);
        for (uint32_t i = 1; i <= count; ++i) {
            const auto sent = makeFrame(i, 1000);
            ASSERT_TRUE(sender->send(sent.data(), sent.size()));
        }
        sender.reset();
        ASSERT_EQ(receiver.receive(frame, 0ms), fc::FrameReceiver::Status::Frame);
        EXPECT_TRUE(frame == makeFrame(count, 1000));
        // Then it waits for the next sender.
        EXPECT_EQ(receiver.receive(frame, 10ms), fc::FrameReceiver::Status::Timeout);
    }
}

TEST(FrameChannel, SenderNeverWaitsForReceivers)
{
    const std::string name = uniqueName("nowait");
    fc::FrameSender sender(name);
    fc::FrameReceiver idle(name);  // attached, never reads
    const auto frame = makeFrame(1, 1920 * 1080 * 4);
    const auto start = Clock::now();
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(sender.send(frame.data(), frame.size()));
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(sender.framesSent(), 30u);
}

TEST(FrameChannel, SlowReceiverGetsWholeNewestFrames)
{
    const std::string name = uniqueName("torn");
    const std::size_t size = 8 << 20;
    fc::FrameReceiver receiver(name);
    Child sender([&] { sendFilledFrames(name, size, 600); });
    std::vector<uint8_t> frame;
    uint32_t last = 0;
    while (last < 600 && receiver.receive(frame, 5000ms) == fc::FrameReceiver::Status::Frame) {
        const uint32_t index = frameIndex(frame);
        ASSERT_GT(index, last);
        expectWholeFrame(frame.data(), frame.size(), index);
        last = index;
        std::this_thread::sleep_for(5ms);  // falls behind on purpose
    }
    EXPECT_EQ(last, 600u);
    EXPECT_GT(receiver.framesSkipped(), 0u);
    EXPECT_EQ(sender.wait(), 0);
}

TEST(FrameChannel, GrowingFramesAreFollowed)
{
    const std::string name = uniqueName("grow");
    fc::FrameSender sender(name);
    fc::FrameReceiver receiver(name);
    std::vector<uint8_t> frame;
    for (std::size_t size : {std::size_t{640 * 480 * 4}, std::size_t{3840 * 2160 * 4}, std::size_t{64}}) {
        SCOPED_TRACE(size);
        const auto sent = makeFrame(static_cast<uint32_t>(size), size);
        ASSERT_TRUE(sender.send(sent.data(), sent.size()));
        ASSERT_EQ(receiver.receive(frame), fc::FrameReceiver::Status::Frame);
        EXPECT_TRUE(frame == sent);
    }
    // Refused by its size alone, before a byte of it is read.
    const uint8_t byte = 0;
    EXPECT_FALSE(sender.send(&byte, (std::size_t{256} << 20) + 1));
}

// CPU time this thread has used.
std::chrono::microseconds threadCpu()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::microseconds(ts.tv_nsec / 1000);
}

// A sender caught in the middle of growing the channel: every slot odd, while `published`
// still names the frame it sent last.
TEST(FrameChannel, ASenderStoppedOrDeadWhileGrowingIsWaitedForThenFoundGone)
{
    const std::string name = uniqueName("midgrow");
    const ReadySignal ready;
    Child sender([&] {
        fc::FrameSender channel(name);
        const auto sent = makeFrame(1, 1000);
        channel.send(sent.data(), sent.size());
        ready.give();
        pause();
    });
    ASSERT_TRUE(ready.wait());
    kill(sender.pid, SIGSTOP);
    // As the sender's grow leaves the header when it stops before the new layout is set.
    ASSERT_TRUE(editHeader(name, [](fc::detail::Shared& shared) {
        for (auto& slot : shared.slots)
            slot.seq.fetch_add(1);
    }));

    fc::FrameReceiver receiver(name);
    std::vector<uint8_t> frame;
    // Stopped there: waited for, not spun on.
    const auto cpuBefore = threadCpu();
    const auto wallBefore = Clock::now();
    while (Clock::now() - wallBefore < 1s)
        EXPECT_EQ(receiver.receive(frame), fc::FrameReceiver::Status::Timeout);
    const auto stoppedCpu = threadCpu() - cpuBefore;
    EXPECT_LT(stoppedCpu.count(), 200000) << "microseconds of CPU in 1 s: the receiver spins on a sender stopped while growing";
    EXPECT_TRUE(objectExists(name)) << "a stopped sender is alive";

    // Dead there: found gone, and what it left is removed.
    kill(sender.pid, SIGKILL);
    sender.wait();
    const auto cpuAfterKill = threadCpu();
    const auto killedAt = Clock::now();
    while (objectExists(name) && Clock::now() - killedAt < 10s)
        receiver.receive(frame);
    EXPECT_FALSE(objectExists(name)) << "the receiver did not find its sender gone";
    EXPECT_LT((threadCpu() - cpuAfterKill).count(), 200000) << "microseconds of CPU";
    std::printf("CPU while the sender was stopped mid-grow: %lld us in 1 s; gone noticed after %lld ms\n",
                static_cast<long long>(stoppedCpu.count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killedAt).count()));

    // The next sender of the name is followed.
    fc::FrameSender next(name);
    const auto sent = makeFrame(2, 2000);
    ASSERT_TRUE(next.send(sent.data(), sent.size()));
    ASSERT_EQ(receiver.receive(frame, 5000ms), fc::FrameReceiver::Status::Frame);
    EXPECT_TRUE(frame == sent);
}

TEST(FrameChannel, ReceiveTimesOutAfterAbout100ms)
{
    const std::string name = uniqueName("timeout");
    std::vector<uint8_t> frame;
    for (bool withSender : {false, true}) {
        SCOPED_TRACE(withSender);
        std::unique_ptr<fc::FrameSender> sender;
        if (withSender)
            sender = std::make_unique<fc::FrameSender>(name);
        fc::FrameReceiver receiver(name);
        const auto start = Clock::now();
        EXPECT_EQ(receiver.receive(frame), fc::FrameReceiver::Status::Timeout);
        const auto took = Clock::now() - start;
        EXPECT_GE(took, 95ms);
        EXPECT_LT(took, 2s);
    }
}

TEST(FrameChannel, ReceiverFollowsAReplacedSenderAndNothingIsLeft)
{
    const std::string name = uniqueName("replace");
    fc::FrameReceiver receiver(name);
    std::vector<uint8_t> frame;
    // A sender killed without closing leaves its object; the next one takes the name.
    {
        Child crashed([&] {
            fc::FrameSender channel(name);
            const auto sent = makeFrame(1, 100);
            channel.send(sent.data(), sent.size());
            pause();
        });
        ASSERT_EQ(receiver.receive(frame, 5000ms), fc::FrameReceiver::Status::Frame);
        EXPECT_EQ(frameIndex(frame), 1u);
        kill(crashed.pid, SIGKILL);
        crashed.wait();
    }
    {
        fc::FrameSender second(name);
        const auto sent = makeFrame(2, 200);
        second.send(sent.data(), sent.size());
        ASSERT_EQ(receiver.receive(frame, 5000ms), fc::FrameReceiver::Status::Frame);
        EXPECT_TRUE(frame == sent);
    }
    // The sender that ended took its object with it; the receiver waits for the next.
    EXPECT_FALSE(objectExists(name));
    EXPECT_EQ(receiver.receive(frame, 50ms), fc::FrameReceiver::Status::Timeout);
    fc::FrameSender third(name);
    const auto sent = makeFrame(3, 300);
    third.send(sent.data(), sent.size());
    ASSERT_EQ(receiver.receive(frame, 5000ms), fc::FrameReceiver::Status::Frame);
    EXPECT_TRUE(frame == sent);
}

TEST(FrameChannel, LiveSenderKeepsItsName)
{
    const std::string name = uniqueName("busy");
    const ReadySignal ready;
    Child holder([&] {
        fc::FrameSender channel(name);
        ready.give();
        pause();
    });
    ASSERT_TRUE(ready.wait());
    EXPECT_THROW(fc::FrameSender{name}, std::runtime_error);
    EXPECT_FALSE(fc::removeAbandoned(name));
    // Once the holder is dead, what it left can be removed.
    kill(holder.pid, SIGKILL);
    holder.wait();
    EXPECT_TRUE(objectExists(name));
    EXPECT_TRUE(fc::removeAbandoned(name));
    EXPECT_FALSE(objectExists(name));
}

TEST(FrameChannel, AbandonedChannelsOfAPrefixAreRemovedAndLiveOnesKept)
{
    const std::string prefix = uniqueName("sweep");
    const std::string dead = prefix + "-dead", live = prefix + "-live", halfMade = prefix + "-half";
    const std::string other = uniqueName("sweepother") + "-dead";
    for (const auto& name : {dead, other}) {
        const ReadySignal ready;
        Child killed([&] {
            fc::FrameSender channel(name);
            ready.give();
            pause();
        });
        ASSERT_TRUE(ready.wait());
        kill(killed.pid, SIGKILL);
        killed.wait();
    }
    fc::FrameSender running(live);
    // Just made by a sender that has not set it up yet: its maker may be at work.
    const int fd = shm_open(fc::objectName(halfMade).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    close(fd);

    EXPECT_EQ(fc::removeAbandonedChannels(prefix), 1u);
    EXPECT_FALSE(objectExists(dead));
    EXPECT_TRUE(objectExists(live));
    EXPECT_TRUE(objectExists(halfMade));
    EXPECT_TRUE(objectExists(other)) << "another prefix's channel is not this sweep's";
    EXPECT_TRUE(fc::removeAbandoned(other));
    shm_unlink(fc::objectName(halfMade).c_str());
}

namespace {

// Wait status of `pid`, or -1 (and the child killed) when it has not ended within `limit`.
int waitBounded(pid_t pid, std::chrono::seconds limit)
{
    const auto deadline = Clock::now() + limit;
    do {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(10ms);
    } while (Clock::now() < deadline);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// A header as a sender would have written it, naming process `owner`.
std::vector<uint8_t> headerOf(int32_t owner)
{
    using fc::detail::Shared;
    std::vector<uint8_t> bytes(fc::detail::kHeaderSize, 0);
    const uint32_t magic = fc::detail::kMagic;
    std::memcpy(bytes.data() + offsetof(Shared, magic), &magic, sizeof magic);
    std::memcpy(bytes.data() + offsetof(Shared, ownerPid), &owner, sizeof owner);
    return bytes;
}

// Something that a local user can make in /dev/shm. A file's header, when it has room for
// one, names a process that does not exist: a sweep that took it for this user's would
// remove it. A flipping file switches between empty and a header naming its live planter,
// as fast as it can.
struct Planted {
    enum class Shape { Fifo, Socket, Folder, File, Flipping };
    std::string path;
    Shape shape;
    off_t size;
};

// Makes `objects` in a process of its own, as kOtherUser when `asOther`, then flips the
// flipping ones until the process is killed. Returns once all are made, with the pid of
// that process, or -1 when it failed.
pid_t plant(const std::vector<Planted>& objects, bool asOther)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        const uid_t other = platform::testing::kOtherUser;
        if (asOther && (setgroups(0, nullptr) != 0 || setresgid(other, other, other) != 0
                        || setresuid(other, other, other) != 0))
            _exit(3);
        // As a sender makes its objects: only their owner's (and root's) to open, so that
        // only their owner tells them apart from this user's channels.
        umask(0);
        const mode_t mode = 0600;
        const std::vector<uint8_t> live = headerOf(getpid()), dead = headerOf(INT32_MAX);
        std::vector<int> flipping;
        for (const auto& object : objects) {
            int fd = -1;
            bool made = true;
            switch (object.shape) {
            case Planted::Shape::Fifo:
                made = mkfifo(object.path.c_str(), mode) == 0;
                break;
            case Planted::Shape::Socket: {
                fd = socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                object.path.copy(address.sun_path, sizeof address.sun_path - 1);
                made = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && listen(fd, 1) == 0;
                break;
            }
            case Planted::Shape::Folder:
                made = mkdir(object.path.c_str(), 0700) == 0;
                break;
            case Planted::Shape::File:
            case Planted::Shape::Flipping:
                fd = open(object.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
                made = fd >= 0 && ftruncate(fd, object.size) == 0;
                if (made && object.size >= off_t(dead.size()))
                    made = pwrite(fd, dead.data(), dead.size(), 0) == ssize_t(dead.size());
                if (object.shape == Planted::Shape::Flipping)
                    flipping.push_back(fd);
                break;
            }
            if (!made)
                _exit(4);
        }
        (void)!write(ready[1], "r", 1);
        // Each empty for half the time.
        for (;;) {
            for (const int fd : flipping)
                (void)!ftruncate(fd, 0);
            for (const int fd : flipping)
                (void)!pwrite(fd, live.data(), live.size(), 0);
        }
    }
    close(ready[1]);
    char byte = 0;
    const bool planted = pid > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!planted && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return planted ? pid : -1;
}

std::string plantedPath(const std::string& prefix, const std::string& what)
{
    return "/dev/shm" + fc::objectName(prefix + "-" + what);
}

// Plants `others` (as kOtherUser when `asOther`, else as this user) and `own` (as this user)
// under `prefix`, sweeps the prefix again and again meanwhile, in a process of its own so
// that a sweep that waits or crashes shows as such, and expects everything to be left.
void expectSweepLeavesAll(const std::string& prefix, const std::vector<Planted>& others, bool asOther,
                          const std::vector<Planted>& own)
{
    // Whatever is left at the end, also by a planter that failed half-way.
    struct RemoveAll {
        std::vector<const std::vector<Planted>*> sets;
        ~RemoveAll()
        {
            for (const auto* set : sets) {
                for (const auto& object : *set)
                    object.shape == Planted::Shape::Folder ? rmdir(object.path.c_str()) : unlink(object.path.c_str());
            }
        }
    } removeAll{{&others, &own}};

    const pid_t otherPlanter = plant(others, asOther);
    const pid_t ownPlanter = own.empty() ? 0 : plant(own, false);
    int status = -1;
    if (otherPlanter > 0 && ownPlanter >= 0) {
        Child sweeper([&] {
            for (int i = 0; i < 300; ++i)
                fc::removeAbandonedChannels(prefix);
        });
        status = waitBounded(sweeper.pid, 60s);
        sweeper.pid = -1;
    }
    for (const pid_t planter : {otherPlanter, ownPlanter}) {
        if (planter > 0) {
            kill(planter, SIGKILL);
            waitpid(planter, nullptr, 0);
        }
    }
    ASSERT_TRUE(otherPlanter > 0 && ownPlanter >= 0) << "planting failed";
    ASSERT_NE(status, -1) << "the sweep waits on a planted object";
    // A sanitizer turns a crash into an exit code of its own.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the sweep " << (WIFSIGNALED(status) ? "died of signal " : "failed with code ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    for (const auto* set : removeAll.sets) {
        for (const auto& object : *set) {
            struct stat st {};
            EXPECT_EQ(lstat(object.path.c_str(), &st), 0) << object.path << " was removed";
        }
    }
}

} // namespace

// The channel prefix is easy to guess, and another local user can plant anything under it
// in /dev/shm. The start-up sweep leaves all of that as it is, never waits on it (a FIFO
// waits for a writer) and never crashes on it, however a size changes while it looks; nor
// on this user's own objects whose size changes.
TEST(FrameChannel, TheSweepNeitherWaitsNorCrashesOnWhatOthersPlant)
{
    using Shape = Planted::Shape;
    const bool asOther = platform::testing::canActAsOtherUser();
    if (!asOther)
        std::printf("not root: the shapes another user could plant are this user's\n");
    const std::string prefix = uniqueName("planted");
    std::vector<Planted> others = {{plantedPath(prefix, "fifo"), Shape::Fifo, 0},
                                   {plantedPath(prefix, "socket"), Shape::Socket, 0},
                                   {plantedPath(prefix, "folder"), Shape::Folder, 0}};
    std::vector<Planted> own;
    for (int i = 0; i < 20; ++i) {
        others.push_back({plantedPath(prefix, "other-flipping-" + std::to_string(i)), Shape::Flipping, 0});
        own.push_back({plantedPath(prefix, "own-flipping-" + std::to_string(i)), Shape::Flipping, 0});
    }
    expectSweepLeavesAll(prefix, others, asOther, own);
}

// Whole ones among them carry a header that names no live sender: only their owner tells
// them apart from this user's abandoned channels.
TEST(FrameChannel, TheSweepLeavesAnotherUsersFilesOfEverySize)
{
    if (!platform::testing::canActAsOtherUser())
        GTEST_SKIP() << "only root can plant files as another user";
    const std::string prefix = uniqueName("owned");
    std::vector<Planted> others;
    const std::pair<const char*, off_t> sizes[] = {{"empty", 0},          {"byte", 1},
                                                   {"short", 4095},       {"header", 4096},
                                                   {"large", off_t(1) << 20}, {"sparse-1tib", off_t(1) << 40}};
    for (const auto& [what, size] : sizes)
        others.push_back({plantedPath(prefix, what), Planted::Shape::File, size});
    expectSweepLeavesAll(prefix, others, true, {});
}

TEST(FrameChannel, ReceiverRefusesObjectsOthersCanReachOrOwn)
{
    const std::string name = uniqueName("perm");
    const std::string object = fc::objectName(name);
    EXPECT_NE(object.find(std::to_string(geteuid())), std::string::npos);

    struct Case {
        const char* what;
        mode_t mode;
        bool otherOwner;
    } cases[] = {{"group and others can read", 0644, false}, {"others can write", 0602, false},
                 {"another user owns it", 0600, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.otherOwner && geteuid() != 0) {
            std::printf("skipped: only root can give an object away\n");
            continue;
        }
        int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 8192), 0);
        ASSERT_EQ(fchmod(fd, c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(fchown(fd, 65534, 65534), 0);
        }
        EXPECT_THROW(fc::FrameReceiver{name}, std::runtime_error);
        EXPECT_THROW(fc::FrameSender{name}, std::runtime_error);
        close(fd);
        shm_unlink(object.c_str());
    }

    // What the sender creates is the user's alone.
    fc::FrameSender sender(name);
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm" + object).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
}

TEST(FrameChannel, UniqueNamesDifferAndKeepTheirRandomPartInTheObjectName)
{
    const std::string a = fc::uniqueName("ipc-addr");
    const std::string b = fc::uniqueName("ipc-addr");
    EXPECT_NE(a, b);
    for (const auto& name : {a, b}) {
        ASSERT_EQ(name.size(), 9u + 32u);
        EXPECT_EQ(name.rfind("ipc-addr-", 0), 0u);
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 9), std::string::npos);
        const std::string object = fc::objectName(name);
        EXPECT_EQ(object.substr(object.size() - name.size()), name);
    }
}

TEST(FrameChannel, FrameReadInPlaceStaysWholeWhileTheSenderGoesOn)
{
    const std::string name = uniqueName("inplace");
    const std::size_t size = 4 << 20;
    fc::FrameReceiver receiver(name);
    Child sender([&] { sendFilledFrames(name, size, 400); });
    uint32_t last = 0;
    const auto check = [&](const uint8_t* data, std::size_t got) {
        ASSERT_EQ(got, size);
        uint32_t index;
        std::memcpy(&index, data, sizeof index);
        ASSERT_GT(index, last);
        last = index;
        // Held on purpose while the sender writes on; the frame must not change meanwhile.
        std::this_thread::sleep_for(3ms);
        expectWholeFrame(data, got, index);
    };
    while (last < 400 && receiver.receiveInPlace(check, 5000ms) == fc::FrameReceiver::Status::Frame) {
    }
    EXPECT_EQ(last, 400u);
    EXPECT_GT(receiver.framesSkipped(), 0u);
    EXPECT_EQ(sender.wait(), 0);  // every send was accepted, none waited for the receiver
}

// Two receivers may hold frames in place; a third copies. A receiver that dies holding a
// frame does not stop the channel, and growth waits only for live holders.
TEST(FrameChannel, HoldersBeyondTwoCopyAndDeadHoldersAreReclaimed)
{
    const std::string name = uniqueName("pins");
    fc::FrameSender sender(name);
    auto frame = makeFrame(1, 1000);
    ASSERT_TRUE(sender.send(frame.data(), frame.size()));

    const ReadySignal ready;
    Child dead([&] {
        fc::FrameReceiver receiver(name);
        receiver.receiveInPlace([&](const uint8_t*, std::size_t) {
            ready.give();
            pause();
        });
    });
    ASSERT_TRUE(ready.wait());

    fc::FrameReceiver first(name), second(name), third(name);
    std::vector<uint8_t> copied;
    ASSERT_EQ(first.receiveInPlace([&](const uint8_t* held, std::size_t size) {
        // The child and this receiver hold frame 1; the sender still finds slots.
        for (uint32_t i = 2; i <= 5; ++i) {
            frame = makeFrame(i, 1000);
            ASSERT_TRUE(sender.send(frame.data(), frame.size()));
        }
        ASSERT_EQ(second.receive(copied), fc::FrameReceiver::Status::Frame);
        EXPECT_TRUE(copied == makeFrame(5, 1000));
        // Growing would move the frame held here: refused, not waited for.
        const auto larger = makeFrame(6, 100000);
        EXPECT_FALSE(sender.send(larger.data(), larger.size()));
        EXPECT_TRUE(std::vector<uint8_t>(held, held + size) == makeFrame(1, 1000));
    }), fc::FrameReceiver::Status::Frame);

    // Once the dead holder is reclaimed the channel grows again.
    kill(dead.pid, SIGKILL);
    dead.wait();
    const auto larger = makeFrame(7, 100000);
    ASSERT_TRUE(sender.send(larger.data(), larger.size()));
    ASSERT_EQ(third.receiveInPlace([&](const uint8_t* data, std::size_t size) {
        copied.assign(data, data + size);
    }), fc::FrameReceiver::Status::Frame);
    EXPECT_TRUE(copied == larger);
}

namespace {

using Demand = fc::FrameSender::Demand;

// A thread that runs `body` until told to stop, also when a test gives up early.
struct Background {
    explicit Background(const std::function<void(const std::atomic<bool>& stop)>& body)
        : thread([this, body] { body(stop); })
    {
    }
    ~Background()
    {
        stop = true;
        thread.join();
    }
    std::atomic<bool> stop{false};
    std::thread thread;
};

// The demand the sender sees by `within` from now; a request already pending is seen at once.
Demand demandWithin(fc::FrameSender& sender, Clock::duration within)
{
    return sender.waitForDemand(Clock::now() + within);
}

} // namespace

TEST(FrameChannel, ReceiverAsksForFramesAndDrivesUntilItStops)
{
    const std::string name = uniqueName("demand");
    using Act = std::function<void(std::unique_ptr<fc::FrameReceiver>&)>;
    const Act ask = [](std::unique_ptr<fc::FrameReceiver>& r) { ASSERT_TRUE(r->requestFrame()); };
    struct Case {
        const char* what;
        std::vector<Act> acts;
        std::vector<Demand> seen;
    } cases[] = {
        {"nobody asks", {}, {Demand::Undriven}},
        {"one request", {ask}, {Demand::Asked, Demand::Driven}},
        {"several requests count as one", {ask, ask, ask}, {Demand::Asked, Demand::Driven, Demand::Driven}},
        {"the receiver stops driving", {ask, [](auto& r) { r->stopDriving(); }}, {Demand::Asked, Demand::Undriven}},
        {"the receiver is destroyed", {ask, [](auto& r) { r.reset(); }}, {Demand::Asked, Demand::Undriven}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fc::FrameSender sender(name);
        auto receiver = std::make_unique<fc::FrameReceiver>(name);
        for (const auto& act : c.acts)
            act(receiver);
        for (Demand expected : c.seen) {
            // Waiting 30 s for a request that is pending would show as a wrong answer, not a pass.
            const auto got = demandWithin(sender, expected == Demand::Asked ? Clock::duration(30s) : 30ms);
            EXPECT_EQ(static_cast<int>(got), static_cast<int>(expected));
        }
    }
}

TEST(FrameChannel, StoppingLeavesTheDriveOfAnotherReceiverAlone)
{
    const std::string name = uniqueName("otherdriver");
    fc::FrameSender sender(name);
    auto here = std::make_unique<fc::FrameReceiver>(name);
    ASSERT_TRUE(here->requestFrame());
    ASSERT_EQ(demandWithin(sender, 30s), Demand::Asked);
    int asked[2], done[2];
    ASSERT_EQ(pipe(asked), 0);
    ASSERT_EQ(pipe(done), 0);
    // The receiver of another process asks last, so it drives now.
    Child other([&] {
        fc::FrameReceiver receiver(name);
        if (!receiver.requestFrame())
            _exit(4);
        char byte = 1;
        (void)!write(asked[1], &byte, 1);
        (void)!read(done[0], &byte, 1);
    });
    char byte;
    ASSERT_EQ(read(asked[0], &byte, 1), 1);
    ASSERT_EQ(demandWithin(sender, 30s), Demand::Asked);
    here->stopDriving();
    EXPECT_EQ(demandWithin(sender, 10ms), Demand::Driven) << "this receiver stopped driving";
    here.reset();
    EXPECT_EQ(demandWithin(sender, 10ms), Demand::Driven) << "this receiver is gone";
    (void)!write(done[1], &byte, 1);
    EXPECT_EQ(other.wait(), 0);
    EXPECT_EQ(demandWithin(sender, 10ms), Demand::Undriven) << "the other receiver let go as it ended";
    for (int fd : {asked[0], asked[1], done[0], done[1]})
        close(fd);
}

TEST(FrameChannel, RequestBeforeTheSenderExistsDrivesItOnceAttached)
{
    const std::string name = uniqueName("early");
    fc::FrameReceiver receiver(name);
    EXPECT_FALSE(receiver.requestFrame());
    fc::FrameSender sender(name);
    // Nothing was asked, but the receiver drives the sender it attaches to.
    std::vector<uint8_t> frame;
    EXPECT_EQ(receiver.receive(frame, 10ms), fc::FrameReceiver::Status::Timeout);
    EXPECT_EQ(demandWithin(sender, 10ms), Demand::Driven);
    EXPECT_TRUE(receiver.requestFrame());
    EXPECT_EQ(demandWithin(sender, 30s), Demand::Asked);
}

TEST(FrameChannel, RequestWakesTheSenderAndADeadDriverDrivesNoMore)
{
    const std::string name = uniqueName("deaddriver");
    fc::FrameSender sender(name);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    Child driver([&] {
        close(go[1]);
        fc::FrameReceiver receiver(name);
        std::this_thread::sleep_for(50ms);  // lets the sender wait first
        if (!receiver.requestFrame())
            _exit(4);
        char byte;
        (void)!read(go[0], &byte, 1);
        _exit(0);  // dies driving: no destructor lets go
    });
    const auto start = Clock::now();
    EXPECT_EQ(demandWithin(sender, 30s), Demand::Asked);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(demandWithin(sender, 10ms), Demand::Driven);
    close(go[1]);
    EXPECT_EQ(driver.wait(), 0);
    close(go[0]);
    Demand seen = Demand::Driven;
    for (int i = 0; i < 300 && seen == Demand::Driven; ++i)
        seen = demandWithin(sender, 10ms);  // the sender trusts its last look for a while
    EXPECT_EQ(seen, Demand::Undriven);
}

TEST(FrameChannel, ChangesReachReceiversOnceAndAfterNewerFrames)
{
    using Status = fc::FrameReceiver::Status;
    const std::string name = uniqueName("change");
    fc::FrameSender sender(name);
    fc::FrameReceiver receiver(name);
    std::vector<uint8_t> frame;
    const auto ignore = [](const uint8_t*, std::size_t) {};

    // Several changes before a look are one.
    sender.noteChange();
    sender.noteChange();
    EXPECT_EQ(receiver.receiveInPlace(ignore, 0ms), Status::Changed);
    EXPECT_EQ(receiver.receiveInPlace(ignore, 10ms), Status::Timeout);

    // A frame sent after the change comes first.
    sender.noteChange();
    const auto sent = makeFrame(1, 1000);
    ASSERT_TRUE(sender.send(sent.data(), sent.size()));
    ASSERT_EQ(receiver.receive(frame, 0ms), Status::Frame);
    EXPECT_TRUE(frame == sent);
    EXPECT_EQ(receiver.receive(frame, 0ms), Status::Changed);

    // A receiver blocked in receive wakes on a change, long before its timeout.
    std::thread noter([&] {
        std::this_thread::sleep_for(50ms);
        sender.noteChange();
    });
    const auto start = Clock::now();
    EXPECT_EQ(receiver.receive(frame, 30s), Status::Changed);
    EXPECT_LT(Clock::now() - start, 10s);
    noter.join();
}

// requestFrame and noteChange run on threads of their own while the channel grows and its
// sender is replaced; a request or change through a mapping that moved would fault here.
TEST(FrameChannel, RequestsAndChangesFromOtherThreadsSurviveGrowthAndReplacement)
{
    const std::string name = uniqueName("threads");
    fc::FrameReceiver receiver(name);
    std::atomic<uint32_t> received{0};
    Background receiving([&](const std::atomic<bool>& stop) {
        std::vector<uint8_t> frame;
        while (!stop) {
            if (receiver.receive(frame, 20ms) == fc::FrameReceiver::Status::Frame && frame.size() >= 4)
                received = frameIndex(frame);
        }
    });
    Background asking([&](const std::atomic<bool>& stop) {
        while (!stop) {
            receiver.requestFrame();
            std::this_thread::sleep_for(1ms);
        }
    });
    for (uint32_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        fc::FrameSender sender(name);
        Background noting([&](const std::atomic<bool>& stop) {
            while (!stop) {
                sender.noteChange();
                std::this_thread::sleep_for(1ms);
            }
        });
        uint32_t index = round * 100;
        for (std::size_t size : {std::size_t{4096}, std::size_t{1} << 20, std::size_t{8} << 20}) {
            ASSERT_EQ(demandWithin(sender, 30s), Demand::Asked);
            const auto sent = makeFrame(++index, size);
            // Growth is refused while the receiver reads a frame in place; a later send grows.
            bool accepted = false;
            for (int attempt = 0; attempt < 1000 && !accepted; ++attempt) {
                accepted = sender.send(sent.data(), sent.size());
                if (!accepted)
                    std::this_thread::sleep_for(1ms);
            }
            ASSERT_TRUE(accepted);
        }
        for (int i = 0; i < 1000 && received != index; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(received, index);
    }
}

namespace {

// A positive whole number from the environment, or `fallback`: the growth test runs longer
// by VELMOR_FC_GROWTH_CHANNELS (fresh channels per case) and VELMOR_FC_GROWTH_TOP_KIB.
std::size_t fromEnvironment(const char* variable, std::size_t fallback)
{
    const char* text = std::getenv(variable);
    const long value = text ? std::atol(text) : 0;
    return value > 0 ? static_cast<std::size_t>(value) : fallback;
}

} // namespace

// A sender that grows in small steps while sending as fast as it can makes its receiver
// remap again and again, often only to find that the frame it remapped for is gone. The
// receiver runs in a child so that a fault shows as its exit status; it must see whole
// frames and end with the last one.
TEST(FrameChannel, AReceiverKeepsUpWithASenderThatGrowsInSmallStepsAsFastAsItCan)
{
    constexpr std::size_t kStep = 16 << 10, kFirst = 64 << 10;
    constexpr int kSendsPerSize = 6;
    const std::size_t top = std::max(kFirst, fromEnvironment("VELMOR_FC_GROWTH_TOP_KIB", 2048) << 10);
    const uint32_t lastIndex = static_cast<uint32_t>(((top - kFirst) / kStep + 1) * kSendsPerSize);
    const std::size_t channels = fromEnvironment("VELMOR_FC_GROWTH_CHANNELS", 2);
    for (const bool copying : {false, true}) {
        SCOPED_TRACE(copying ? "every pin taken: the receiver copies out" : "in place");
        for (std::size_t channel = 0; channel < channels; ++channel) {
            SCOPED_TRACE(channel);
            const std::string name = uniqueName("growth") + "-" + std::to_string(channel);
            auto sender = std::make_unique<fc::FrameSender>(name);
            // Every pin taken by this live process, none holding a slot: the receiver finds
            // none free and copies out, and the sender may still grow.
            if (copying) {
                ASSERT_TRUE(editHeader(name, [](fc::detail::Shared& shared) {
                    for (auto& pin : shared.pins)
                        pin.pid.store(getpid());
                }));
            }
            const ReadySignal attached;
            Child receiver([&] {
                fc::FrameReceiver reader(name);
                attached.give();
                uint32_t last = 0, frames = 0;
                bool torn = false;
                const auto check = [&](const uint8_t* data, std::size_t size) {
                    uint32_t index = 0;
                    if (size >= sizeof index)
                        std::memcpy(&index, data, sizeof index);
                    const uint8_t fill = static_cast<uint8_t>(index & 0xff);
                    torn = torn || size < kFirst || index <= last || data[size / 2] != fill || data[size - 1] != fill;
                    last = index;
                    ++frames;
                };
                const auto deadline = Clock::now() + 60s;
                while (last != lastIndex && !torn && Clock::now() < deadline)
                    reader.receiveInPlace(check, 5ms);
                std::printf("channel %zu: %u frames received\n", channel, frames);
                std::fflush(stdout);
                _exit(torn ? 4 : last != lastIndex ? 5 : 0);
            });
            ASSERT_TRUE(attached.wait());
            uint32_t index = 0;
            for (std::size_t size = kFirst; size <= top; size += kStep) {
                for (int i = 0; i < kSendsPerSize; ++i) {
                    ++index;
                    const auto fill = [index, size](uint8_t* to) {
                        std::memset(to, static_cast<int>(index & 0xff), size);
                        std::memcpy(to, &index, sizeof index);
                    };
                    // Growth is refused while the receiver reads in place; the last frame
                    // must get through, the others may be dropped.
                    bool accepted = sender->send(size, fill);
                    for (int attempt = 0; index == lastIndex && !accepted && attempt < 10000; ++attempt) {
                        std::this_thread::sleep_for(1ms);
                        accepted = sender->send(size, fill);
                    }
                }
            }
            sender.reset();
            // 4: a torn or out-of-order frame, 5: the last frame never came, 128 + signal:
            // the receiver crashed. One failed channel says it all for its case.
            const int status = receiver.wait();
            EXPECT_EQ(status, 0);
            if (status != 0)
                break;
        }
    }
}
