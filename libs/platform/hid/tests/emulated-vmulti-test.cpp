#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/hid-emulated-vmulti.h"

using platform::hid::EmulatedVmultiBackend;
using platform::hid::InputSink;

namespace {

using Events = std::vector<std::string>;

class RecordingSink : public InputSink {
public:
    explicit RecordingSink(std::shared_ptr<Events> events) : events_(std::move(events)) {}

    bool key(uint16_t code, bool down) override { return add("key " + std::to_string(code) + (down ? " down" : " up")); }
    bool button(int b, bool down) override { return add("button " + std::to_string(b) + (down ? " down" : " up")); }
    bool move(int dx, int dy) override { return add("move " + std::to_string(dx) + " " + std::to_string(dy)); }
    bool wheel(int clicks) override { return add("wheel " + std::to_string(clicks)); }
    bool sync() override { return add("sync"); }

private:
    bool add(std::string event)
    {
        events_->push_back(std::move(event));
        return true;
    }

    std::shared_ptr<Events> events_;
};

std::vector<uint8_t> mouse(uint8_t buttons, int8_t dx, int8_t dy, int8_t wheel)
{
    std::vector<uint8_t> r(65, 0);
    r[0] = 0x40;
    r[1] = 5;
    r[2] = 4;
    r[3] = buttons;
    r[4] = static_cast<uint8_t>(dx);
    r[5] = static_cast<uint8_t>(dy);
    r[6] = static_cast<uint8_t>(wheel);
    return r;
}

std::vector<uint8_t> keyboard(uint8_t modifiers, std::vector<uint8_t> keys)
{
    std::vector<uint8_t> r(65, 0);
    r[0] = 0x40;
    r[1] = 9;
    r[2] = 7;
    r[3] = modifiers;
    for (size_t i = 0; i < keys.size(); ++i)
        r[5 + i] = keys[i];
    return r;
}

class EmulatedVmultiTest : public ::testing::Test {
protected:
    std::unique_ptr<platform::hid::HidDevice> openControl()
    {
        return backend.open(EmulatedVmultiBackend::controlPath);
    }

    // Events since the last call.
    Events take()
    {
        Events out;
        out.swap(*events);
        return out;
    }

    bool write(platform::hid::HidDevice& device, const std::vector<uint8_t>& report)
    {
        return device.write(report.data(), report.size());
    }

    std::shared_ptr<Events> events = std::make_shared<Events>();
    EmulatedVmultiBackend backend{[this] { return std::make_unique<RecordingSink>(events); }};
};

} // namespace

TEST_F(EmulatedVmultiTest, PresentsBothCollectionsWhileASinkOpens)
{
    const auto paths = backend.enumerate();
    ASSERT_TRUE(paths);
    ASSERT_EQ(paths->size(), 2u);
    for (const auto& path : *paths) {
        auto device = backend.open(path);
        ASSERT_TRUE(device);
        const auto attributes = device->attributes();
        const auto caps = device->capabilities();
        ASSERT_TRUE(attributes && caps);
        EXPECT_EQ(attributes->vendorId, 0x00FF);
        EXPECT_EQ(attributes->productId, 0xBACC);
        EXPECT_EQ(caps->usagePage, 0xFF00);
        EXPECT_EQ(caps->usage, path == EmulatedVmultiBackend::controlPath ? 1 : 2);
    }

    EmulatedVmultiBackend absent{[] { return std::unique_ptr<InputSink>(); }};
    EXPECT_EQ(absent.enumerate(), std::vector<std::string>{});
    EXPECT_FALSE(absent.open(EmulatedVmultiBackend::controlPath));
}

TEST_F(EmulatedVmultiTest, KeyboardStatesBecomePressesAndReleases)
{
    auto device = openControl();
    take();
    // Left shift (42) before a (30) and b (48).
    ASSERT_TRUE(write(*device, keyboard(0x02, {4, 5})));
    EXPECT_EQ(take(), (Events{"key 42 down", "key 30 down", "key 48 down", "sync"}));
    // The same state again presses nothing; a duplicated or unknown usage is harmless.
    ASSERT_TRUE(write(*device, keyboard(0x02, {4, 5, 5, 0x01})));
    EXPECT_EQ(take(), (Events{"sync"}));
    ASSERT_TRUE(write(*device, keyboard(0x80, {5})));
    EXPECT_EQ(take(), (Events{"key 30 up", "key 42 up", "key 126 down", "sync"}));
    // Closing releases what is still down, keys before their modifiers.
    device.reset();
    EXPECT_EQ(take(), (Events{"key 48 up", "key 126 up", "sync"}));
}

TEST_F(EmulatedVmultiTest, MouseStatesBecomeMotionButtonsAndClicks)
{
    auto device = openControl();
    take();
    ASSERT_TRUE(write(*device, mouse(0x05, -3, 4, 2)));
    EXPECT_EQ(take(), (Events{"move -3 4", "button 1 down", "button 3 down", "wheel 2", "sync"}));
    ASSERT_TRUE(write(*device, mouse(0x14, 0, 0, 0)));
    EXPECT_EQ(take(), (Events{"button 1 up", "button 5 down", "sync"}));
    device.reset();
    EXPECT_EQ(take(), (Events{"button 3 up", "button 5 up", "sync"}));
}

TEST_F(EmulatedVmultiTest, MalformedReportsAreRefusedWithoutEvents)
{
    auto device = openControl();
    take();
    auto wrongControlId = mouse(1, 1, 1, 0);
    wrongControlId[0] = 0x41;
    auto wrongLength = mouse(1, 1, 1, 0);
    wrongLength[1] = 6;
    auto unknownReport = mouse(1, 1, 1, 0);
    unknownReport[2] = 3;
    auto shortReport = mouse(1, 1, 1, 0);
    shortReport.pop_back();
    for (const auto& report : {wrongControlId, wrongLength, unknownReport, shortReport})
        EXPECT_FALSE(write(*device, report));
    EXPECT_FALSE(device->write(nullptr, 65));
    EXPECT_TRUE(take().empty());

    auto input = backend.open(EmulatedVmultiBackend::inputPath);
    ASSERT_TRUE(input);
    EXPECT_TRUE(input->setNumInputBuffers(10));
    EXPECT_FALSE(write(*input, mouse(0, 1, 1, 0)));
}
