// How many frames a control message may take, as a device meets the rule: its library may
// split every message into a few frames and ping between them, and is never cut off for
// it however many messages it sends; a message of more frames is refused, whatever
// control frames come between them.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>
#include <QByteArray>

#include "control-server.h"
#include "control-server-context.h"
#include "qt-test-loop.h"
#include "raw-websocket-client.h"

namespace {

using QtTestLoop::app;
using QtTestLoop::waitFor;
using Ws = RawWebSocketClient;

constexpr int kMaxFrames = ControlServerContext::maxFramesPerMessage;

// A ping request with `context`, padded so that it splits into `frames` frames, with
// `control` (a ping or pong of the device's) after every `controlEvery`th of them.
QByteArray message(int context, int frames, int controlEvery = 0, Ws::Opcode control = Ws::Ping)
{
    QByteArray text = R"({"cmd":"ping","context":)" + QByteArray::number(context) + "}";
    text += QByteArray(std::max(0, frames - int(text.size())), ' ');
    QByteArray bytes;
    const int step = int(text.size()) / frames;
    for (int i = 0; i < frames; ++i) {
        const bool last = i == frames - 1;
        bytes += Ws::frame(i == 0 ? Ws::Text : Ws::Continuation, last, last ? text.mid(i * step) : text.mid(i * step, step));
        if (controlEvery > 0 && !last && (i + 1) % controlEvery == 0)
            bytes += Ws::frame(control, true, "c");
    }
    return bytes;
}

int answersIn(const QByteArray& received)
{
    return int(received.count(R"("status": "OK")"));
}

} // namespace

TEST(WebSocketFrameCount, ADeviceThatSplitsItsMessagesIsNeverCutOffAndALongMessageAlwaysIs)
{
    app();
    ControlServer server;
    server.setUseWebSockets(true);
    server.setPort(0);
    server.setEnabled(true);
    ASSERT_TRUE(server.enabled());

    // A device's messages carry contexts below 1000; the one to refuse, when there is one,
    // comes last with context 7777.
    struct Case {
        const char* what;
        QByteArray bytes;
        int answers;
        bool refused;
    };
    const auto repeated = [](int count, int frames, int controlEvery = 0, Ws::Opcode control = Ws::Ping) {
        QByteArray bytes;
        for (int i = 0; i < count; ++i)
            bytes += message(i, frames, controlEvery, control) + (controlEvery > 0 ? Ws::frame(control, true, "b") : "");
        return bytes;
    };
    const int many = 3 * kMaxFrames;
    const std::vector<Case> cases = {
        {"many messages of two frames", repeated(many, 2), many, false},
        {"many messages of one frame, a ping between each", repeated(many, 1, 1), many, false},
        {"many messages of three frames, pongs inside and between", repeated(many, 3, 1, Ws::Pong), many, false},
        {"the most frames a message may have, pings inside", message(1, kMaxFrames, 10), 1, false},
        {"one frame more", message(7777, kMaxFrames + 1), 0, true},
        {"a long message with a ping in its middle", message(7777, 102, 51), 0, true},
        {"a long message with a ping after each frame", message(7777, 102, 1), 0, true},
        {"a long message after many short ones", repeated(many, 2) + message(7777, 102, 51), many, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ws device(server.listeningPort());
        device.send(c.bytes);
        const auto done = [&] { return c.refused ? !device.open() : answersIn(device.received) >= c.answers; };
        if (!waitFor(done, 30000)) {
            ADD_FAILURE() << answersIn(device.received) << " answers, " << (device.open() ? "open" : "closed");
            continue;
        }
        if (c.refused) {
            // What came before the long message may or may not have been answered.
            EXPECT_LE(answersIn(device.received), c.answers);
            EXPECT_FALSE(device.received.contains(R"("context": 7777)"));
            continue;
        }
        // Whatever was to close the connection would have come before the last answer.
        EXPECT_TRUE(device.open());
        EXPECT_EQ(answersIn(device.received), c.answers);
        device.send(message(999, 2));
        EXPECT_TRUE(waitFor([&] { return device.received.contains(R"("context": 999)"); }));
    }
    server.setEnabled(false);
}
