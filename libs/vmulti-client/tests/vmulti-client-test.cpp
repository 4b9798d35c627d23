/*
 * Drives VMultiClient against a recording fake HID backend and checks the exact bytes it writes,
 * the interfaces it opens and closes, and what it logs. A fake device has a control collection
 * (usage 1) that receives 65-byte reports and an input collection (usage 2), and every expected
 * write goes to the control path. The first two writes in each client's life are the zero mouse
 * and keyboard reports sent at construction, so reaction reports are read from index 2 on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "log-lines.h"
#include "platform/hid-recording.h"
#include "vmulti-client.h"

using platform::hid::FakeInterface;
using platform::hid::RecordingHidBackend;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a fake interface whose default attributes are the ones the client accepts, so interfaces
// differ only by path and usage unless a test changes them.
FakeInterface collection(const std::string& path, uint16_t usage)
{
    FakeInterface i;
    i.path = path;
    i.caps.usage = usage;
    return i;
}

std::vector<FakeInterface> device()
{
    return {collection("control", 1), collection("input", 2)};
}

// A 65-byte control report: the given leading bytes, zeros after them.
Bytes report(Bytes head)
{
    head.resize(65, 0);
    return head;
}

// Report headers: byte 0 is 0x40, and bytes 1 and 2 are 5 and 4 for mouse reports or 9 and 7 for
// keyboard reports. The write filter below uses byte 2 to tell the two kinds apart.
const Bytes zeroMouse = report({0x40, 5, 4, 0, 0, 0, 0});
const Bytes zeroKeyboard = report({0x40, 9, 7, 0, 0, 0, 0, 0, 0, 0, 0});

// Also checks that each write reached the control collection as a plain write rather than an
// output report.
std::vector<Bytes> bytesOf(const std::vector<platform::hid::RecordedWrite>& writes)
{
    std::vector<Bytes> out;
    for (const auto& w : writes) {
        EXPECT_EQ(w.path, "control");
        EXPECT_FALSE(w.setOutputReport);
        out.push_back(w.bytes);
    }
    return out;
}

// Returns the construction error text, or an empty string when construction succeeds and the
// client is destroyed at once.
std::string constructionError(const std::shared_ptr<RecordingHidBackend>& backend)
{
    try {
        VMultiClient client(backend);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

} // namespace

TEST(VMultiClient, ReleasesEverythingAtConstructionAndDestruction)
{
    auto backend = std::make_shared<RecordingHidBackend>(device());
    {
        VMultiClient client(backend);
        // Construction releases everything by writing a zero mouse report then a zero keyboard
        // report, asks for 10 input buffers on the input collection, and keeps both collections
        // open.
        EXPECT_EQ(bytesOf(backend->writes()), (std::vector<Bytes>{zeroMouse, zeroKeyboard}));
        EXPECT_EQ(backend->inputBufferRequests(), (std::vector<std::pair<std::string, unsigned>>{{"input", 10}}));
        EXPECT_EQ(backend->openCount(), 2);
    }
    // Destruction repeats both zero reports and closes both collections.
    EXPECT_EQ(bytesOf(backend->writes()), (std::vector<Bytes>{zeroMouse, zeroKeyboard, zeroMouse, zeroKeyboard}));
    EXPECT_EQ(backend->openCount(), 0);
}

TEST(VMultiClient, ReactionsBecomeExactReportBytes)
{
    struct Case {
        std::string name;
        IM::Reaction reaction;
        Bytes mouse;
        Bytes keyboard;
    };
    IM::Reaction moveAndButtons;
    moveAndButtons.dx = -1;
    moveAndButtons.dy = 2;
    moveAndButtons.wheel = -1;
    moveAndButtons.mouseButtons = 0x03;
    IM::Reaction twoKeys = IM::Reaction::fromCodes({116, 117, 225, 231});
    twoKeys.dx = 127;
    twoKeys.dy = -128;
    IM::Reaction sixKeys = IM::Reaction::fromCodes({116, 117, 118, 119, 213});
    sixKeys.merge(IM::Reaction::fromCodes({130}));
    // Mouse layout: byte 3 holds buttons, then dx, dy and wheel as two's-complement bytes (-1 is
    // 0xFF). Keyboard layout: byte 3 holds modifiers (0x02 | 0x80 = 0x82), byte 4 is zero, and
    // bytes 5 to 10 hold the keys. Code 130, merged as the sixth key, becomes 18.
    const Case cases[] = {
        {"move, wheel and buttons", moveAndButtons, report({0x40, 5, 4, 0x03, 0xFF, 0x02, 0xFF}), zeroKeyboard},
        {"keys and modifiers", twoKeys, report({0x40, 5, 4, 0, 0x7F, 0x80, 0}),
         report({0x40, 9, 7, 0x82, 0, 4, 5, 0, 0, 0, 0})},
        {"six keys", sixKeys, zeroMouse, report({0x40, 9, 7, 0, 0, 4, 5, 6, 7, 0x65, 18})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<RecordingHidBackend>(device());
        VMultiClient client(backend);
        EXPECT_TRUE(client.applyReaction(c.reaction));
        const auto writes = bytesOf(backend->writes());
        // Two construction writes, plus one mouse report and one keyboard report.
        ASSERT_EQ(writes.size(), 4u);
        EXPECT_EQ(writes[2], c.mouse);
        EXPECT_EQ(writes[3], c.keyboard);
    }

    auto backend = std::make_shared<RecordingHidBackend>(device());
    VMultiClient client(backend);
    EXPECT_TRUE(client.moveMouse(-5, 6));
    // moveMouse writes only a mouse report, and -5 becomes 0xFB.
    EXPECT_EQ(bytesOf(backend->writes()).back(), report({0x40, 5, 4, 0, 0xFB, 6, 0}));
}

TEST(VMultiClient, MissingOrIncompleteDeviceFailsAndLeavesNothingOpen)
{
    auto inputRefused = device();
    inputRefused[1].inputBuffersFail = true;
    const std::vector<std::pair<std::string, std::vector<FakeInterface>>> cases = {
        {"no interfaces", {}},
        {"only the control collection", {collection("control", 1)}},
        {"only the input collection", {collection("input", 2)}},
        {"input buffers refused", inputRefused},
    };
    for (const auto& [name, interfaces] : cases) {
        SCOPED_TRACE(name);
        auto backend = std::make_shared<RecordingHidBackend>(interfaces);
        // Every failure gives the same message, leaves no interface open and writes nothing.
        EXPECT_EQ(constructionError(backend), "Error: Can't initialize vmulti. Failed condition:rsl");
        EXPECT_EQ(backend->openCount(), 0);
        EXPECT_TRUE(backend->writes().empty());
    }

    auto backend = std::make_shared<RecordingHidBackend>(device());
    backend->setEnumerationFails(true);
    EXPECT_EQ(constructionError(backend), "Error: Can't initialize vmulti. Failed condition:rsl");
}

TEST(VMultiClient, NonMatchingInterfacesAreClosedAndSkipped)
{
    auto wrongVendor = collection("wrong-vendor", 1);
    wrongVendor.attributes.vendorId = 0x00FE;
    auto wrongProduct = collection("wrong-product", 1);
    wrongProduct.attributes.productId = 0xBACD;
    auto wrongPage = collection("wrong-page", 1);
    wrongPage.caps.usagePage = 0xFF01;
    auto noAttributes = collection("no-attributes", 1);
    noAttributes.attributesFail = true;
    auto noCaps = collection("no-caps", 1);
    noCaps.capsFail = true;
    auto unopenable = collection("unopenable", 1);
    unopenable.openFails = true;

    auto backend = std::make_shared<RecordingHidBackend>(std::vector<FakeInterface>{
        collection("usage-3", 3), wrongVendor, wrongProduct, wrongPage, noAttributes, noCaps, unopenable,
        collection("control", 1), collection("input", 2)});
    // The interfaces placed before the real pair force the search to pass over each of them.
    VMultiClient client(backend);
    EXPECT_EQ(backend->openCount(), 2);
    const std::vector<std::string> skipped{"usage-3", "wrong-vendor", "wrong-product", "wrong-page",
                                           "no-attributes", "no-caps"};
    // Each rejected interface is opened, inspected and closed in both the control search and the
    // input search. The unopenable one is never opened, so it never appears here.
    const auto closed = backend->closed();
    for (const auto& path : skipped)
        EXPECT_EQ(std::count(closed.begin(), closed.end(), path), 2) << path; // once per collection search
    EXPECT_EQ(std::count(closed.begin(), closed.end(), "control"), 1); // tried during the input search
    // Only the two construction writes happen, so nothing went to a skipped interface.
    EXPECT_EQ(bytesOf(backend->writes()).size(), 2u);
}

TEST(VMultiClient, FailedWritesAreLoggedAndTheKeyboardStillFollows)
{
    LogLines<>::instance().clear();
    auto interfaces = device();
    bool failMouse = false;
    bool failKeyboard = false;
    // Byte 2 is 4 only for mouse reports, so each kind of write can be failed separately.
    interfaces[0].acceptWrite = [&](const std::vector<uint8_t>& bytes) {
        return bytes[2] == 4 ? !failMouse : !failKeyboard;
    };
    auto backend = std::make_shared<RecordingHidBackend>(interfaces);
    VMultiClient client(backend);

    failMouse = true;
    const auto reaction = IM::Reaction::fromCodes({116});
    // A failed mouse write does not make applyReaction fail, and the keyboard report is still
    // written.
    EXPECT_TRUE(client.applyReaction(reaction));
    auto writes = bytesOf(backend->writes());
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[3], report({0x40, 9, 7, 0, 0, 4}));
    EXPECT_EQ(LogLines<>::instance().count("Can't apply mouse manipulation"), 1u);

    failMouse = false;
    failKeyboard = true;
    // A keyboard failure makes both calls return false.
    EXPECT_FALSE(client.applyReaction(reaction));
    EXPECT_FALSE(client.applyReactionKbd(reaction));
    // One line for a burst of failed writes, not one per controller packet.
    EXPECT_EQ(LogLines<>::instance().count("Can't apply keyboard manipulation"), 1u);
    // The mouse write of the second reaction succeeded, so no new mouse line appears.
    EXPECT_EQ(LogLines<>::instance().count("Can't apply mouse manipulation"), 1u);
    // Lets through the zero reports written at destruction.
    failKeyboard = false;
}
