// How often frame-sized memory is made. A binary of its own: it counts what operator new
// makes, for every case in it.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "fake-video-provider.h"
#include "platform/allocation-count.h"
#include "video-provider-fpsadapter.h"

namespace {

// The first byte of each frame the adapter pushes; it copies nothing itself.
struct FirstBytes {
    std::mutex mutex;
    std::condition_variable arrived;
    char last = 0;

    bool waitFor(char value)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(30), [&] { return last == value; });
    }
};

} // namespace

// Every frame of a format lands in the buffer that its first one made: a buffer made and
// freed per frame costs a mapping and a page fault per page of every frame (about 2,000
// for 1080p), though it may well come back at the same address.
TEST(FrameBuffers, TheAdapterMakesOneBufferPerFormatNotOnePerFrame)
{
    const VideoFormat full{1920, 1080, 60, 4, 1};
    const VideoFormat smaller{1280, 720, 60, 4, 1};
    auto source = std::make_shared<FakeVideoProvider>(full);
    FirstBytes sink;
    VideoProviderFPSAdapter adapter;
    adapter.setProvider(source);
    adapter.setDataHandler([&sink](const void* data, unsigned) {
        std::lock_guard<std::mutex> lock(sink.mutex);
        sink.last = *static_cast<const char*>(data);
        sink.arrived.notify_all();
    });
    adapter.start();
    const auto deliver = [&](const std::vector<char>& frame) {
        source->push(frame.data(), unsigned(frame.size()));
        return sink.waitFor(frame[0]);
    };

    std::vector<char> frame(full.frameSize(), 1);
    ASSERT_TRUE(deliver(frame));
    {
        const platform::testing::LargeAllocations made(smaller.frameSize());
        for (char value = 2; value < 32; ++value) {
            frame.assign(frame.size(), value);
            ASSERT_TRUE(deliver(frame));
        }
        EXPECT_EQ(made.count(), 0) << "frames of one format";
    }

    // A smaller format gets a buffer of its own size once, not the larger one kept on.
    source->changeFormat(smaller);
    std::vector<char> small(smaller.frameSize(), 1);
    {
        const platform::testing::LargeAllocations made(smaller.frameSize());
        for (char value = 32; value < 62; ++value) {
            small.assign(small.size(), value);
            ASSERT_TRUE(deliver(small));
        }
        EXPECT_EQ(made.count(), 1) << "frames of the smaller format";
    }
    adapter.stop();
}
