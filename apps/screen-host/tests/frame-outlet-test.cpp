/*
 * Drives FrameOutlet against FakeChannels. Its factory makes Senders that count live instances in
 * `open`, record what each send delivered, and answer demand and changes from shared atomics. Each
 * case then checks the counters and recordings against the calls made.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame-outlet.h"

namespace {

// Records what reaches the channel; refuses while `refuse` is set.
struct FakeChannels {
    struct Sender : FrameChannelSender {
        // The constructor and destructor keep `open` equal to the number of live senders; the
        // cases expect 1 with a channel and 0 after close.
        Sender(FakeChannels& owner, std::string name) : owner(owner), name(std::move(name)) { ++owner.open; }
        ~Sender() override { --owner.open; }
        bool send(const void*, std::size_t size) override
        {
            // A send on a closed channel would see open == 0 here.
            if (owner.open != 1)
                owner.sendOnStaleChannel = true;
            if (owner.refuse)
                return false;
            owner.sizes.push_back(size);
            owner.names.push_back(name);
            return true;
        }
        Demand waitForDemand(std::chrono::steady_clock::time_point) override { return owner.demand; }
        void noteChange() override { ++owner.changes; }
        FakeChannels& owner;
        std::string name;
    };

    FrameOutlet::ChannelFactory factory()
    {
        return [this](const std::string& name) -> std::unique_ptr<FrameChannelSender> {
            // The name "broken" makes the factory throw, to exercise setup's failure path.
            if (name == "broken")
                throw std::runtime_error("can't open");
            return std::make_unique<Sender>(*this, name);
        };
    }

    std::atomic<int> open{0};
    std::atomic<bool> refuse{false};
    std::atomic<bool> sendOnStaleChannel{false};
    // Every waitForDemand returns this value at once, ignoring the deadline.
    std::atomic<FrameChannelSender::Demand> demand{FrameChannelSender::Demand::Asked};
    std::atomic<int> changes{0};
    // Plain vectors are filled only on the thread that calls sendFrame and read after it.
    std::vector<std::size_t> sizes;
    std::vector<std::string> names;
};

} // namespace

TEST(FrameOutlet, SendsOnlyWhileReadyAndWithinTheAnnouncedSize)
{
    FakeChannels channels;
    FrameOutlet outlet(channels.factory());
    const char frame[64] = {};

    outlet.sendFrame(frame, 16);  // before setup: dropped silently
    outlet.update(16);            // ready, but no channel to send on yet
    EXPECT_TRUE(outlet.isReady());
    outlet.sendFrame(frame, 16);
    outlet.setup(16, "a");
    outlet.sendFrame(frame, 16);
    outlet.sendFrame(frame, 17);  // larger than announced: dropped, counted
    outlet.clearReady();
    outlet.sendFrame(frame, 16);  // after a monitor change: dropped silently
    outlet.update(32);
    outlet.sendFrame(frame, 32);
    channels.refuse = true;
    outlet.sendFrame(frame, 32);  // refused: dropped once, not retried
    channels.refuse = false;
    outlet.setup(64, "b");
    outlet.sendFrame(frame, 64);

    // Sends of 16 and 32 bytes reach "a" and the 64-byte send reaches "b". Only the 17-byte frame
    // and the refused one count as drops; frames with no channel or not ready are not counted.
    EXPECT_EQ(channels.sizes, (std::vector<std::size_t>{16, 32, 64}));
    EXPECT_EQ(channels.names, (std::vector<std::string>{"a", "a", "b"}));
    EXPECT_EQ(outlet.framesSent(), 3u);
    EXPECT_EQ(outlet.framesDropped(), 2u);
    // Setup "b" destroyed "a" before opening, so one sender is alive.
    EXPECT_EQ(channels.open, 1);
}

TEST(FrameOutlet, RejectsBadSizesAndNamesAndStaysUsable)
{
    FakeChannels channels;
    FrameOutlet outlet(channels.factory());
    const struct {
        int64_t size;
        const char* name;
    } bad[] = {{-1, "a"}, {FrameOutlet::kMaxFrameSize + 1, "a"}, {16, ""}, {16, "broken"}};
    for (const auto& c : bad) {
        EXPECT_THROW(outlet.setup(c.size, c.name), std::runtime_error) << c.size << " " << c.name;
        EXPECT_FALSE(outlet.isReady());
    }
    // Exactly kMaxFrameSize is accepted; the failing updates that follow leave it ready at that
    // size.
    outlet.setup(FrameOutlet::kMaxFrameSize, "a");
    EXPECT_THROW(outlet.update(FrameOutlet::kMaxFrameSize + 1), std::runtime_error);
    EXPECT_THROW(outlet.update(-5), std::runtime_error);
    EXPECT_TRUE(outlet.isReady());
    const char frame[8] = {};
    outlet.sendFrame(frame, 8);
    EXPECT_EQ(channels.sizes.size(), 1u);
}

TEST(FrameOutlet, ReplacingTheChannelNeverClosesItUnderAFrame)
{
    FakeChannels channels;
    FrameOutlet outlet(channels.factory());
    outlet.setup(8, "first");
    std::atomic<bool> done{false};
    std::thread capture([&] {
        const char frame[8] = {};
        while (!done)
            outlet.sendFrame(frame, 8);
    });
    // Each setup destroys and recreates the sender while the capture thread keeps sending, which
    // is where a stale send would show.
    for (int i = 0; i < 500; ++i)
        outlet.setup(8, "again");
    done = true;
    capture.join();
    EXPECT_FALSE(channels.sendOnStaleChannel);
    EXPECT_EQ(channels.open, 1);
}

TEST(FrameOutlet, DemandAndChangesGoToTheOpenChannel)
{
    FakeChannels channels;
    FrameOutlet outlet(channels.factory());
    // No channel yet: the capture keeps its own pace, and a change reaches nobody.
    EXPECT_EQ(outlet.waitForDemand(std::chrono::steady_clock::now()), FrameChannelSender::Demand::Undriven);
    outlet.noteChange();
    EXPECT_EQ(channels.changes, 0);

    outlet.setup(16, "a");
    EXPECT_EQ(outlet.waitForDemand(std::chrono::steady_clock::now()), FrameChannelSender::Demand::Asked);
    channels.demand = FrameChannelSender::Demand::Driven;
    EXPECT_EQ(outlet.waitForDemand(std::chrono::steady_clock::now()), FrameChannelSender::Demand::Driven);
    outlet.noteChange();
    EXPECT_EQ(channels.changes, 1);

    // Not ready (the monitor changed): its own pace again, frames are dropped anyway.
    outlet.clearReady();
    // The channel is still open, yet the not-ready outlet answers Undriven.
    EXPECT_EQ(outlet.waitForDemand(std::chrono::steady_clock::now()), FrameChannelSender::Demand::Undriven);
}

// The end may come while velmor-link's channel calls are still being served: none of them
// opens a channel (or makes the outlet ready) after it.
TEST(FrameOutlet, NoChannelIsOpenedOnceClosed)
{
    FakeChannels channels;
    FrameOutlet outlet(channels.factory());
    outlet.setup(16, "a");
    outlet.close();
    // Close destroyed the sender at once, since no other thread held a copy.
    EXPECT_EQ(channels.open, 0);
    EXPECT_THROW(outlet.setup(16, "again"), std::runtime_error);
    EXPECT_THROW(outlet.update(16), std::runtime_error);
    EXPECT_EQ(channels.open, 0);
    EXPECT_FALSE(outlet.isReady());
    const char frame[16] = {};
    // The frame stops at the unlocked ready check.
    outlet.sendFrame(frame, 16);
    EXPECT_TRUE(channels.sizes.empty());
}
