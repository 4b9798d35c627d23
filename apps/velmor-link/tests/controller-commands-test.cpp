// The Controller's client sessions, control hand-over, stream settings and stream commands,
// driven over loopback by control clients from several addresses; answers are compared
// byte for byte. Runs in a private network namespace (fixed ports 2000-2002).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSignalSpy>

#include "controller-fixture.h"
#include "utils.h"

namespace {

using testsupport::ControllerClients;
using testsupport::pumpUntil;
using Client = ControllerClients::Client;

// Known to the controller by its hash alone (0xe7beb498); the name itself means nothing.
const char* const kSliceThreadingKey = "slice-threading-god03hn";

// Expected answers are rendered in the indented layout, so a byte-for-byte comparison holds only
// if the controller writes that same layout. QJsonObject keeps its keys sorted, so the order in
// which the helpers below insert members does not matter.
std::string doc(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented).toStdString();
}

// A request with only a "cmd" member. The same object is sent and also echoed as the expected
// answer's "src-request".
QJsonObject cmd(const char* name)
{
    return QJsonObject{{"cmd", name}};
}

// Builds a request that carries a "params" member.
QJsonObject cmd(const char* name, const QJsonValue& params)
{
    QJsonObject request = cmd(name);
    // A null params is kept as a JSON null member; QJsonObject::insert drops the key only for an
    // undefined value. The settings test relies on this when it sends an explicit null.
    request.insert("params", params);
    return request;
}

// The default QJsonValue() is null, so most answers carry no "response". get-sw-version passes the
// version string, which then appears under "response".
std::string ok(const QJsonObject& request, const QJsonValue& response = QJsonValue())
{
    // "src-request" echoes the whole request, params included, so the answer must repeat exactly
    // what was sent.
    QJsonObject answer{{"status", "OK"}, {"src-request", request}};
    if (!response.isNull())
        answer.insert("response", response);
    return doc(answer);
}

// An error answered without the parameter record: empty message, no details.
std::string failed(const QJsonObject& request, const char* status)
{
    // This is the form used, for example, by stream commands from a client without control (SS_ER)
    // and by a failed stream-start-1 (CMD_FAIL); it has no "details" key at all.
    return doc({{"status", status}, {"src-request", request}, {"error-description", QJsonObject{{"msg", ""}}}});
}

// An error answered from the parameter record: details always present.
std::string refused(const QJsonObject& request, const char* status, const char* msg,
                   const QJsonObject& details = QJsonObject())
{
    // With the default argument, "details" is an empty object, not a missing key. For example, a
    // refused set-stream-settings from a non-holder during a stream ends in "details": {}.
    return doc({{"status", status},
                {"src-request", request},
                {"error-description", QJsonObject{{"msg", msg}, {"details", details}}}});
}

// Unsolicited messages (SS_OVR, ST_STP) carry only their name, with no status or echoed request.
std::string notification(const char* name)
{
    return doc({{"notification", name}});
}

// An array keeps the caller's order, so each test lists the names in the order the controller
// reports them. That order is by code rather than alphabetical, for example {"retry-count",
// "packet-size"}.
QJsonObject wrong(std::initializer_list<const char*> names)
{
    // The list is filled in the order the names were passed in.
    QJsonArray list;
    for (const char* name : names)
        list.append(name);
    // Wraps the list in the "wrong-params" object that goes into an error's details.
    return {{"wrong-params", list}};
}

// The settings a client has stored, by field; unset fields are left out.
QJsonObject stored(const ClientState& s)
{
    // Each present field maps to its own camelCase key, which is not the request's dashed key. A
    // client that has stored nothing yields {}, which the cases compare against to mean "nothing
    // kept".
    QJsonObject o;
    if (s.audioPort)
        o["audioPort"] = *s.audioPort;
    if (s.videoPort)
        o["videoPort"] = *s.videoPort;
    if (s.videoTs)
        o["videoTs"] = *s.videoTs;
    if (s.overrideIp)
        o["overrideIp"] = *s.overrideIp;
    if (s.packetSize)
        o["packetSize"] = *s.packetSize;
    if (s.retryCount)
        o["retryCount"] = *s.retryCount;
    if (s.videoBitrate)
        o["videoBitrate"] = *s.videoBitrate;
    // This checks presence, not the value. The settings cases expect a stored false to show up as
    // "allowSliceThreading": false.
    if (s.allowSliceThreading)
        o["allowSliceThreading"] = *s.allowSliceThreading;
    if (s.screenResolution)
        o["screenResolution"] = *s.screenResolution;
    return o;
}

// These helpers read the controller's internals directly: the settings stored per connection, the
// HID write log and the streamer's start log.
class ControllerCommandsTest : public testsupport::ControllerFixture {
protected:
    // QHash::value returns a default-constructed state for an unknown context, which maps to an
    // empty object.
    QJsonObject storedBy(const Client& client) { return stored(c().impl().contexts.value(client.ctx)); }

    // HID writes so far; releaseSince() tells whether everything was let go after them.
    size_t hidMark() const { return parts.hid->writes().size(); }
    // Answers false when nothing was written after the mark. A release must actually have been
    // written; having nothing pressed is not enough.
    bool releasedSince(size_t mark) const
    {
        // Takes one copy of the log, so the size check and the scan look at the same writes.
        const auto writes = parts.hid->writes();
        // No write since the mark means no release happened.
        if (writes.size() <= mark)
            return false;
        // Every write after the mark must be empty, not just the last one.
        for (size_t i = mark; i < writes.size(); ++i) {
            const auto& bytes = writes[i].bytes;
            // Report id, enclosed length, enclosed id, then nothing pressed or moved.
            for (size_t b = 3; b < bytes.size(); ++b) {
                // Any non-zero byte past the header means a key or movement is still reported.
                if (bytes[b] != 0)
                    return false;
            }
        }
        return true;
    }

    // The start log is read under its own mutex, since the streamer records into it.
    int streamerStarts()
    {
        std::lock_guard<std::mutex> lock(parts.streamerLog->mutex);
        // Counts the streamer starts recorded so far; the stream-start test compares two counts to
        // show a repeated start does nothing.
        return int(parts.streamerLog->starts.size());
    }
};

TEST_F(ControllerCommandsTest, ControlGoesToALoneClientAndFollowsTheHandOverRules)
{
    // The first connection is alone, so it gets control at once.
    Client& a = net->connect("2");
    Client& b = net->connect("3");
    Client& c2 = net->connect("4");
    EXPECT_TRUE(net->holdsControl(a)) << "the first client is alone";
    EXPECT_FALSE(net->holdsControl(b));
    EXPECT_FALSE(net->holdsControl(c2));

    // Non-holders leave: the holder keeps control, also once it is alone.
    net->disconnect(b);
    EXPECT_TRUE(net->holdsControl(a));
    EXPECT_FALSE(net->holdsControl(c2));
    net->disconnect(c2);
    EXPECT_TRUE(net->holdsControl(a));

    // The holder leaves two others behind: nobody holds control, the stream stops and the
    // keys are let go.
    Client& d = net->connect("3");
    Client& e = net->connect("4");
    EXPECT_EQ(net->ask(a, cmd("stream-start-1")), ok(cmd("stream-start-1")));
    ASSERT_TRUE(c().streamEnabled());
    size_t mark = hidMark();
    // The holder leaves while the stream runs, with two clients left behind.
    net->disconnect(a);
    EXPECT_FALSE(c().streamEnabled());
    EXPECT_TRUE(releasedSince(mark));
    EXPECT_FALSE(net->holdsControl(d));
    EXPECT_FALSE(net->holdsControl(e));
    // Without a holder, stream commands get the short error form with an empty message.
    EXPECT_EQ(net->ask(d, cmd("stream-start-1")), failed(cmd("stream-start-1"), "SS_ER"));
    EXPECT_EQ(net->ask(d, cmd("stream-stop")), failed(cmd("stream-stop"), "SS_ER"));

    // Taking control when nobody holds it notifies nobody.
    EXPECT_EQ(net->ask(d, cmd("override-control")), ok(cmd("override-control")));
    EXPECT_TRUE(net->holdsControl(d));
    EXPECT_TRUE(net->quiet(e));

    // The holder leaves one client behind: that one holds control at once, with its stored
    // settings not applied, neither then nor by its override-control.
    EXPECT_EQ(net->ask(e, cmd("set-stream-settings", QJsonObject{{"audio-port", 6001}})),
              ok(cmd("set-stream-settings", QJsonObject{{"audio-port", 6001}})));
    EXPECT_EQ(net->ask(d, cmd("stream-start-1")), ok(cmd("stream-start-1")));
    mark = hidMark();
    // The holder leaves, and exactly one client remains.
    net->disconnect(d);
    EXPECT_TRUE(net->holdsControl(e));
    EXPECT_FALSE(c().streamEnabled());
    EXPECT_TRUE(releasedSince(mark));
    // e already holds control here, so this override applies nothing either; the port stays 5001.
    EXPECT_EQ(net->ask(e, cmd("override-control")), ok(cmd("override-control")));
    EXPECT_EQ(c().streamPortA(), 5001);
    EXPECT_TRUE(net->quiet(e));
}

// Control also moves when a non-holder leaves and one client is left.
TEST_F(ControllerCommandsTest, ANonHolderLeavingGivesTheLastClientControl)
{
    Client& a = net->connect("2");
    Client& b = net->connect("3");
    Client& c2 = net->connect("4");
    EXPECT_EQ(net->ask(a, cmd("stream-start-1")), ok(cmd("stream-start-1")));
    // After the holder left, b and c2 remain and neither holds control.
    net->disconnect(a);
    EXPECT_FALSE(net->holdsControl(b));
    const size_t mark = hidMark();
    net->disconnect(c2); // not the holder, yet the one left behind gets control
    EXPECT_TRUE(net->holdsControl(b));
    // It typed nothing, so it has nothing down to let go of.
    EXPECT_EQ(hidMark(), mark);
}

// An override ends the old holder's stream and tells it before the new holder gets its answer.
TEST_F(ControllerCommandsTest, OverrideStopsTheStreamAndNotifiesTheOldHolderBeforeTheNewOneIsAnswered)
{
    Client& a = net->connect("2");
    Client& b = net->connect("3");
    // With video-ts true, the video port is used as the multiplex port, so applying these settings
    // turns video off and multiplex on.
    const QJsonObject bSettings{{"audio-port", 6001}, {"video-port", 6002}, {"video-ts", true}};
    EXPECT_EQ(net->ask(b, cmd("set-stream-settings", bSettings)), ok(cmd("set-stream-settings", bSettings)));
    // Applied settings still have the default audio port while b lacks control.
    EXPECT_EQ(c().streamPortA(), 5001) << "a non-holder's settings are only stored";
    EXPECT_EQ(net->ask(a, cmd("stream-start-1")), ok(cmd("stream-start-1")));

    // The holder's own override changes nothing.
    EXPECT_EQ(net->ask(a, cmd("override-control")), ok(cmd("override-control")));
    EXPECT_TRUE(c().streamEnabled());
    EXPECT_TRUE(net->quiet(b));

    // What VeStreamer holds when the new holder's answer is written.
    QString atAnswer;
    // The connection lives only as long as this scope, so the lambda cannot fire after its
    // captured locals are gone.
    QObject scope;
    // Takes a snapshot of the streamer's settings at the moment b's answer goes out, to show what
    // was applied before answering.
    QObject::connect(b.ctx->protocol(), &ControlServerProtocol::response, &scope, [&] {
        atAnswer = QString("A%1 M%2 audio%3 video%4 multiplex%5 on%6")
                       .arg(c().streamPortA())
                       .arg(c().streamPortM())
                       .arg(int(c().streamAudio()))
                       .arg(int(c().streamVideo()))
                       .arg(int(c().streamMultiplex()))
                       .arg(int(c().streamEnabled()));
    });
    // From here on, the wire log holds only this exchange.
    net->wire.clear();
    const size_t mark = hidMark();
    EXPECT_EQ(net->ask(b, cmd("override-control")), ok(cmd("override-control")));
    EXPECT_EQ(net->next(a), notification("SS_OVR"));
    // Exactly two writes: first the notification to a, then the answer to b.
    ASSERT_EQ(net->wire.size(), 2u);
    EXPECT_EQ(net->wire[0].client, "2");
    EXPECT_EQ(net->wire[0].bytes, notification("SS_OVR"));
    EXPECT_EQ(net->wire[1].client, "3");
    // The stored settings are applied but not started. A6001 comes from audio-port. M6002 is
    // video-port 6002 moved to multiplex by video-ts, so video is 0 and multiplex 1. "on0" shows
    // the stream stayed off.
    EXPECT_EQ(atAnswer, "A6001 M6002 audio1 video0 multiplex1 on0");
    EXPECT_TRUE(releasedSince(mark));
    EXPECT_TRUE(net->holdsControl(b));
    EXPECT_FALSE(net->holdsControl(a));
    // The old holder has lost control, so its start is refused.
    EXPECT_EQ(net->ask(a, cmd("stream-start-1")), failed(cmd("stream-start-1"), "SS_ER"));
}

// Input hosts are counted per address, not per connection.
TEST_F(ControllerCommandsTest, InputHostsFollowTheControlConnections)
{
    Client& a1 = net->connect("2");
    Client& a2 = net->connect("2");
    Client& b = net->connect("3");
    // Copies the keys under inputLock, so the set does not change while it is read.
    auto hosts = [&] {
        std::lock_guard<std::mutex> lock(c().impl().inputLock);
        const auto keys = c().impl().inputHosts.keys();
        return QSet<QHostAddress>(keys.begin(), keys.end());
    };
    EXPECT_EQ(hosts(), (QSet<QHostAddress>{QHostAddress("127.0.0.2"), QHostAddress("127.0.0.3")}));
    net->disconnect(a1);
    EXPECT_EQ(hosts(), (QSet<QHostAddress>{QHostAddress("127.0.0.2"), QHostAddress("127.0.0.3")}))
        << "another connection from the host remains";
    net->disconnect(b);
    EXPECT_EQ(hosts(), QSet<QHostAddress>{QHostAddress("127.0.0.2")});
    net->disconnect(a2);
    EXPECT_TRUE(hosts().isEmpty());
}

// Every key with its bounds and codes, sent by a client without control while nothing
// streams, so each request is only checked and stored.
TEST_F(ControllerCommandsTest, SettingsKeysAreCheckedAndStoredByTheirRules)
{
    // The first client takes control, so b is always a non-holder.
    net->connect("2");
    Client& b = net->connect("3");
    const char* const wrongParams = "Wrong parameters";
    const char* const badType = "Invalid type of 'params' field";
    // One request per case: its params, the expected answer, and what b holds afterwards.
    struct Case {
        QJsonValue params; // undefined: no "params" member
        const char* status; // "OK" or the error status
        const char* msg;
        QJsonObject details;
        QJsonObject stored; // what the client holds afterwards
    };
    // A default QJsonValue is null, which is not the same as Undefined. null is sent as "params":
    // null, while Undefined sends no params member at all.
    const QJsonValue none;
    // Bounds as these cases pin them. Ports are 0 or 1100..30000. packet-size is 512..20000 and
    // retry-count 1..20. enc-video-bitrate is 100..5000 and may be fractional; it is stored times
    // 1024, so 1500.5 becomes 1536512 and 5000 becomes 5120000. screen-resolution is 30..100 and
    // is stored truncated, so 45.7 becomes 45.
    const Case cases[] = {
        {QJsonValue::Undefined, "OK", "", {}, {}},
        {none, "OK", "", {}, {}},
        {QJsonObject(), "OK", "", {}, {}},
        {QJsonArray(), "PAR_WR", badType, {}, {}},
        {"x", "PAR_WR", badType, {}, {}},
        {QJsonObject{{"audio-port", 0}}, "OK", "", {}, {{"audioPort", 0}}},
        {QJsonObject{{"audio-port", 1100}, {"video-port", 30000}}, "OK", "", {},
         {{"audioPort", 1100}, {"videoPort", 30000}}},
        {QJsonObject{{"audio-port", 1099}}, "PAR_WR", wrongParams, wrong({"audio-port"}), {}},
        {QJsonObject{{"audio-port", 30001}}, "PAR_WR", wrongParams, wrong({"audio-port"}), {}},
        {QJsonObject{{"audio-port", 5000.5}}, "PAR_WR", wrongParams, wrong({"audio-port"}), {}},
        {QJsonObject{{"video-port", "6000"}}, "PAR_WR", wrongParams, wrong({"video-port"}), {}},
        {QJsonObject{{"video-port", 6000}, {"video-ts", true}}, "OK", "", {}, {{"videoPort", 6000}, {"videoTs", true}}},
        {QJsonObject{{"video-ts", 1}}, "PAR_WR", wrongParams, wrong({"video-ts"}), {}},
        {QJsonObject{{"override-ip", ""}}, "OK", "", {}, {{"overrideIp", ""}}},
        {QJsonObject{{"override-ip", "192.168.1.50"}}, "OK", "", {}, {{"overrideIp", "192.168.1.50"}}},
        // Parts with leading zeros are decimal; the streamers would read them as octal.
        {QJsonObject{{"override-ip", "010.001.002.099"}}, "OK", "", {}, {{"overrideIp", "10.1.2.99"}}},
        {QJsonObject{{"override-ip", "192.168.1.300"}}, "PAR_WR", wrongParams, wrong({"override-ip"}), {}},
        {QJsonObject{{"override-ip", "192.168.1"}}, "PAR_WR", wrongParams, wrong({"override-ip"}), {}},
        {QJsonObject{{"override-ip", QString::fromUtf8("1.2.3.4\0junk", 12)}}, "PAR_WR", wrongParams,
         wrong({"override-ip"}), {}},
        {QJsonObject{{"override-ip", 10}}, "PAR_WR", wrongParams, wrong({"override-ip"}), {}},
        // Not one host.
        {QJsonObject{{"override-ip", "0.0.0.0"}}, "PAR_WR", wrongParams, wrong({"override-ip"}), {}},
        {QJsonObject{{"override-ip", "255.255.255.255"}}, "PAR_WR", wrongParams, wrong({"override-ip"}), {}},
        {QJsonObject{{"override-ip", "224.0.0.1"}}, "PAR_WR", wrongParams, wrong({"override-ip"}), {}},
        {QJsonObject{{"override-ip", "239.255.255.250"}}, "PAR_WR", wrongParams, wrong({"override-ip"}), {}},
        {QJsonObject{{"override-ip", "240.0.0.1"}}, "PAR_WR", wrongParams, wrong({"override-ip"}), {}},
        {QJsonObject{{"override-ip", "223.255.255.255"}}, "OK", "", {}, {{"overrideIp", "223.255.255.255"}}},
        {QJsonObject{{"packet-size", 512}, {"retry-count", 20}}, "OK", "", {}, {{"packetSize", 512}, {"retryCount", 20}}},
        {QJsonObject{{"packet-size", 511}, {"retry-count", 0}}, "PAR_WR", wrongParams,
         wrong({"retry-count", "packet-size"}), {}},
        {QJsonObject{{"packet-size", 20001}, {"retry-count", 21}}, "PAR_WR", wrongParams,
         wrong({"retry-count", "packet-size"}), {}},
        {QJsonObject{{"retry-count", 1.5}}, "PAR_WR", wrongParams, wrong({"retry-count"}), {}},
        {QJsonObject{{"enc-video-bitrate", 1500.5}}, "OK", "", {}, {{"videoBitrate", 1536512}}},
        {QJsonObject{{"enc-video-bitrate", 5000}}, "OK", "", {}, {{"videoBitrate", 5120000}}},
        {QJsonObject{{"enc-video-bitrate", 100}}, "OK", "", {}, {{"videoBitrate", 102400}}},
        {QJsonObject{{"enc-video-bitrate", 99}}, "PAR_WR", wrongParams, wrong({"enc-video-bitrate"}), {}},
        {QJsonObject{{"enc-video-bitrate", 5000.1}}, "PAR_WR", wrongParams, wrong({"enc-video-bitrate"}), {}},
        {QJsonObject{{kSliceThreadingKey, false}}, "OK", "", {}, {{"allowSliceThreading", false}}},
        {QJsonObject{{kSliceThreadingKey, "no"}}, "PAR_WR", wrongParams, wrong({kSliceThreadingKey}), {}},
        {QJsonObject{{"screen-resolution", 45.7}}, "OK", "", {}, {{"screenResolution", 45}}},
        {QJsonObject{{"screen-resolution", 30}}, "OK", "", {}, {{"screenResolution", 30}}},
        {QJsonObject{{"screen-resolution", 29.9}}, "PAR_WR", wrongParams, wrong({"screen-resolution"}), {}},
        {QJsonObject{{"screen-resolution", 100.5}}, "PAR_WR", wrongParams, wrong({"screen-resolution"}), {}},
        // Keys are listed in ascending order, whatever the request's order.
        {QJsonObject{{"zz", 1}, {"slice-threading", true}, {"aa", 1}}, "PAR_WR", wrongParams,
         {{"unknown-params", QJsonArray{"aa", "slice-threading", "zz"}}}, {}},
        // One answer lists everything, by code (type, below, above, ..., not one host), and
        // nothing of the request is kept, not even its valid keys. The address is checked
        // after an earlier key already failed.
        {QJsonObject{{"audio-port", 1000},
                     {"override-ip", "1.2.3.999"},
                     {"packet-size", "big"},
                     {"retry-count", 99},
                     {"video-port", 6000},
                     {"x", 1}},
         "PAR_WR", wrongParams,
         QJsonObject{{"unknown-params", QJsonArray{"x"}},
                     {"wrong-params", QJsonArray{"packet-size", "audio-port", "retry-count", "override-ip"}}},
         {}},
    };
    for (const auto& k : cases) {
        // A case with undefined params sends a request with no params member.
        const QJsonObject request = k.params.isUndefined() ? cmd("set-stream-settings") : cmd("set-stream-settings", k.params);
        // Names the failing request in the test output.
        SCOPED_TRACE(QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString());
        // Clears b's stored record, so each case shows only what its own request kept.
        c().impl().contexts[b.ctx] = ClientState{};
        const std::string expected =
            QString(k.status) == "OK" ? ok(request) : refused(request, k.status, k.msg, k.details);
        EXPECT_EQ(net->ask(b, request), expected);
        EXPECT_EQ(storedBy(b), k.stored);
    }
    // None of these requests came from the holder, so the applied values keep their defaults
    // (5001, 5002, 100).
    EXPECT_EQ(c().streamPortA(), 5001);
    EXPECT_EQ(c().streamPortV(), 5002);
    EXPECT_EQ(c().videoResolutionFactor(), 100);
}

TEST_F(ControllerCommandsTest, ANonHolderStoresWhileTheStreamIsOffAndIsRefusedWhileItRuns)
{
    Client& a = net->connect("2");
    Client& b = net->connect("3");
    const QJsonObject settings{{"audio-port", 6001}};
    // With the stream off, a non-holder's settings are checked and stored.
    EXPECT_EQ(net->ask(b, cmd("set-stream-settings", settings)), ok(cmd("set-stream-settings", settings)));
    EXPECT_EQ(net->ask(a, cmd("stream-start-1")), ok(cmd("stream-start-1")));

    const QJsonObject other{{"audio-port", 7001}};
    // During a stream, a non-holder gets SS_ER in the record form: an empty message and empty
    // details.
    EXPECT_EQ(net->ask(b, cmd("set-stream-settings", other)), refused(cmd("set-stream-settings", other), "SS_ER", ""));
    // As the first step of stream-start-2 the keys are still checked and reported.
    const QJsonObject bad{{"audio-port", 1}, {"zz", 1}};
    // Key errors are reported under SS_ER, not PAR_WR, because the stream is running.
    EXPECT_EQ(net->ask(b, cmd("stream-start-2", bad)),
              refused(cmd("stream-start-2", bad), "SS_ER", "Wrong parameters",
                      {{"unknown-params", QJsonArray{"zz"}}, {"wrong-params", QJsonArray{"audio-port"}}}));
    // A params value that is not an object is still a PAR_WR type error.
    EXPECT_EQ(net->ask(b, cmd("stream-start-2", "x")),
              refused(cmd("stream-start-2", "x"), "PAR_WR", "Invalid type of 'params' field"));
    // None of the refused requests replaced the stored 6001.
    EXPECT_EQ(storedBy(b), (QJsonObject{{"audioPort", 6001}}));
    EXPECT_TRUE(c().streamEnabled());
    EXPECT_EQ(c().streamPortA(), 5001);

    // With the stream off, stream-start-2 keeps the settings and refuses only the start.
    EXPECT_EQ(net->ask(a, cmd("stream-stop")), ok(cmd("stream-stop")));
    // The new port is stored and only the start is refused, again with SS_ER.
    EXPECT_EQ(net->ask(b, cmd("stream-start-2", other)), refused(cmd("stream-start-2", other), "SS_ER", ""));
    EXPECT_EQ(storedBy(b), (QJsonObject{{"audioPort", 7001}}));
    EXPECT_FALSE(c().streamEnabled());
}

TEST_F(ControllerCommandsTest, TheHoldersSettingsApplyAroundARestartAndConflictingPortsAreRefusedUnstored)
{
    Client& a = net->connect("2");
    auto set = [&](const QJsonObject& params) { return net->ask(a, cmd("set-stream-settings", params)); };
    // The message joins the general text and the port conflict with "; ".
    const char* const conflict =
        "Wrong parameters; Both 'audio-port' and 'video-port' are set to zero or equal to each other!";

    // Port 0 switches audio off but leaves the applied audio port unchanged.
    EXPECT_EQ(set({{"audio-port", 0}}), ok(cmd("set-stream-settings", QJsonObject{{"audio-port", 0}})));
    EXPECT_FALSE(c().streamAudio());
    EXPECT_EQ(c().streamPortA(), 5001) << "switching audio off keeps its port";

    // Setting video-ts true moves 6000 to the multiplex port and switches plain video off.
    const QJsonObject ts{{"video-port", 6000}, {"video-ts", true}};
    EXPECT_EQ(set(ts), ok(cmd("set-stream-settings", ts)));
    EXPECT_EQ(c().streamPortM(), 6000);
    EXPECT_TRUE(c().streamMultiplex());
    EXPECT_FALSE(c().streamVideo());
    // Turning video-ts off returns 6000 to the video port and switches audio back on at 6001.
    const QJsonObject plain{{"audio-port", 6001}, {"video-port", 6000}, {"video-ts", false}};
    EXPECT_EQ(set(plain), ok(cmd("set-stream-settings", plain)));
    EXPECT_EQ(c().streamPortV(), 6000);
    EXPECT_TRUE(c().streamVideo());
    EXPECT_FALSE(c().streamMultiplex());
    EXPECT_TRUE(c().streamAudio());

    // Equal ports, or both off, are refused and leave both the stored and the applied
    // settings as they were; a later override would otherwise apply them unchecked.
    const QJsonObject stored = storedBy(a);
    // The third case conflicts only when combined with the stored audio port 6001. The check
    // therefore covers the record as it would be after the request, not just the request's own
    // keys.
    for (const QJsonObject& params : {QJsonObject{{"audio-port", 6005}, {"video-port", 6005}},
                                      QJsonObject{{"audio-port", 0}, {"video-port", 0}},
                                      QJsonObject{{"video-port", 6001}}}) {
        SCOPED_TRACE(QJsonDocument(params).toJson(QJsonDocument::Compact).toStdString());
        EXPECT_EQ(set(params),
                  refused(cmd("set-stream-settings", params), "PAR_WR", conflict, wrong({"video-port", "audio-port"})));
        EXPECT_EQ(storedBy(a), stored);
        EXPECT_EQ(c().streamPortA(), 6001);
        EXPECT_EQ(c().streamPortV(), 6000);
    }

    // While streaming: stop, apply, start again, then answer; also when nothing changed.
    EXPECT_EQ(net->ask(a, cmd("stream-start-1")), ok(cmd("stream-start-1")));
    // Records, in order, the stream switching, the factor change and the answer.
    QStringList order;
    QObject scope;
    QObject::connect(&c(), &Controller::streamEnabledChanged, &scope,
                     [&](bool on) { order << QString("on %1").arg(int(on)); });
    QObject::connect(&c(), &Controller::videoResolutionFactorChanged, &scope,
                     [&](int f) { order << QString("factor %1").arg(f); });
    QObject::connect(a.ctx->protocol(), &ControlServerProtocol::response, &scope, [&] { order << "answer"; });
    const QJsonObject factor{{"screen-resolution", 50}};
    EXPECT_EQ(set(factor), ok(cmd("set-stream-settings", factor)));
    EXPECT_EQ(set(QJsonObject()), ok(cmd("set-stream-settings", QJsonObject())));
    // The factor changes between the stop and the restart. An empty request still causes a stop
    // and a restart before its answer.
    EXPECT_EQ(order, QStringList({"on 0", "factor 50", "on 1", "answer", "on 0", "on 1", "answer"}));
    EXPECT_TRUE(c().streamEnabled());

    // A restart that fails (a port taken by another program) is not reported as a running
    // stream. The new values passed their checks, so they stay stored and in force; only
    // requests refused by their checks store nothing. The same for stream-start-2, whose
    // start step then does not run.
    parts.streamerLog->failStart = true;
    // A failed restart is CMD_FAIL in the record form, and the checked value stays stored and
    // applied.
    EXPECT_EQ(set({{"retry-count", 3}}),
              refused(cmd("set-stream-settings", QJsonObject{{"retry-count", 3}}), "CMD_FAIL", ""));
    EXPECT_FALSE(c().streamEnabled());
    EXPECT_EQ(storedBy(a).value("retryCount"), 3);
    EXPECT_EQ(c().streamRetryCnt(), 3);

    parts.streamerLog->failStart = false;
    EXPECT_EQ(net->ask(a, cmd("stream-start-1")), ok(cmd("stream-start-1")));
    parts.streamerLog->failStart = true;
    const QJsonObject next{{"retry-count", 5}, {"audio-port", 6011}};
    // stream-start-2 stores and applies both keys, then fails at its start step.
    EXPECT_EQ(net->ask(a, cmd("stream-start-2", next)), refused(cmd("stream-start-2", next), "CMD_FAIL", ""));
    EXPECT_FALSE(c().streamEnabled());
    EXPECT_EQ(storedBy(a).value("retryCount"), 5);
    EXPECT_EQ(storedBy(a).value("audioPort"), 6011);
    EXPECT_EQ(c().streamRetryCnt(), 5);
    EXPECT_EQ(c().streamPortA(), 6011);
}

TEST_F(ControllerCommandsTest, WithoutAcceptingClientSettingsOnlyPortsAndStreamChoiceApply)
{
    Client& a = net->connect("2");
    // While this is off, every key is still stored, but only ports and the stream choice reach the
    // streamer.
    c().setAcceptSettingsFromClient(false);
    const QJsonObject params{{"packet-size", 1500}, {"screen-resolution", 50}, {"audio-port", 6001}};
    const int packetSize = c().streamPktSz();
    EXPECT_EQ(net->ask(a, cmd("set-stream-settings", params)), ok(cmd("set-stream-settings", params)));
    // The record keeps all three keys, including the two that were not applied.
    EXPECT_EQ(storedBy(a), (QJsonObject{{"packetSize", 1500}, {"screenResolution", 50}, {"audioPort", 6001}}));
    EXPECT_EQ(c().streamPktSz(), packetSize);
    EXPECT_EQ(c().videoResolutionFactor(), 100);
    EXPECT_EQ(c().streamPortA(), 6001);

    // The next request applies the whole stored record: packet size 1500 and resolution 50 from
    // before, and bitrate 2000 × 1024 = 2048000.
    c().setAcceptSettingsFromClient(true);
    const QJsonObject more{{"retry-count", 4}, {kSliceThreadingKey, true}, {"enc-video-bitrate", 2000}};
    EXPECT_EQ(net->ask(a, cmd("set-stream-settings", more)), ok(cmd("set-stream-settings", more)));
    EXPECT_EQ(c().streamPktSz(), 1500);
    EXPECT_EQ(c().streamRetryCnt(), 4);
    EXPECT_EQ(c().videoResolutionFactor(), 50);
    EXPECT_EQ(c().videoBitrate(), 2048000);
    EXPECT_TRUE(c().allowSliceThreading());
}

TEST_F(ControllerCommandsTest, StreamStartGoesToThePeerOrToTheOverrideAndReportsFailure)
{
    Client& a = net->connect("2");
    Client& b = net->connect("3");
    // A non-holder may ask for the version; the version string comes back as the response.
    EXPECT_EQ(net->ask(b, cmd("get-sw-version")),
              ok(cmd("get-sw-version"), QString::fromStdString(getModuleVersion())));
    EXPECT_EQ(net->ask(b, cmd("stream-start-1")), failed(cmd("stream-start-1"), "SS_ER"));

    EXPECT_EQ(net->ask(a, cmd("stream-start-1")), ok(cmd("stream-start-1")));
    // Without an override, the target is the requesting peer's own address.
    EXPECT_EQ(c().streamTarget(), "127.0.0.2");
    // Start count before the repeated start-1, used to show the second start changes nothing.
    const int starts = streamerStarts();
    EXPECT_EQ(net->ask(a, cmd("stream-start-1")), ok(cmd("stream-start-1")));
    EXPECT_EQ(streamerStarts(), starts) << "the second start changes nothing";

    // The override moves a running stream; stream-start-2 answers once for both steps.
    const QJsonObject override{{"override-ip", "127.0.0.9"}};
    // One answer covers both the settings step and the start step.
    EXPECT_EQ(net->ask(a, cmd("stream-start-2", override)), ok(cmd("stream-start-2", override)));
    EXPECT_EQ(c().streamTarget(), "127.0.0.9");
    EXPECT_TRUE(c().streamEnabled());
    // No other message follows that single answer.
    EXPECT_TRUE(net->quiet(a));

    // A settings failure leaves the stream and its target alone.
    const QJsonObject unknown{{"zz", 1}, {"override-ip", "127.0.0.8"}};
    // With only unknown keys, details hold "unknown-params" and no "wrong-params" key. Nothing
    // from the request is applied, the override included.
    EXPECT_EQ(net->ask(a, cmd("stream-start-2", unknown)),
              refused(cmd("stream-start-2", unknown), "PAR_WR", "Wrong parameters", {{"unknown-params", QJsonArray{"zz"}}}));
    EXPECT_EQ(c().streamTarget(), "127.0.0.9");
    EXPECT_TRUE(c().streamEnabled());

    // Back to the peer's own address; a start that fails leaves the stream off at the new
    // target.
    EXPECT_EQ(net->ask(a, cmd("set-stream-settings", QJsonObject{{"override-ip", ""}})),
              ok(cmd("set-stream-settings", QJsonObject{{"override-ip", ""}})));
    parts.streamerLog->failStart = true;
    // start-1 fails in the short form, with no details. start-2 below fails in the record form,
    // with empty details.
    EXPECT_EQ(net->ask(a, cmd("stream-start-1")), failed(cmd("stream-start-1"), "CMD_FAIL"));
    EXPECT_FALSE(c().streamEnabled());
    // The empty override sends the stream back to the peer's address, even though the start
    // failed.
    EXPECT_EQ(c().streamTarget(), "127.0.0.2");
    EXPECT_EQ(net->ask(a, cmd("stream-start-2")), refused(cmd("stream-start-2"), "CMD_FAIL", ""));
}

// stream-stop needs control, and it releases the keys.
TEST_F(ControllerCommandsTest, StreamStopReleasesTheKeysAndNeedsControl)
{
    Client& a = net->connect("2");
    Client& b = net->connect("3");
    size_t mark = hidMark();
    // The keys are released even when no stream is running.
    EXPECT_EQ(net->ask(a, cmd("stream-stop")), ok(cmd("stream-stop")));
    EXPECT_TRUE(releasedSince(mark));

    // A stream starts so that b's stop can be shown to leave it running.
    EXPECT_EQ(net->ask(a, cmd("stream-start-1")), ok(cmd("stream-start-1")));
    mark = hidMark();
    // A refused stop writes nothing to the HID device and leaves the stream running.
    EXPECT_EQ(net->ask(b, cmd("stream-stop")), failed(cmd("stream-stop"), "SS_ER"));
    EXPECT_TRUE(c().streamEnabled());
    EXPECT_EQ(hidMark(), mark);
    EXPECT_EQ(net->ask(a, cmd("stream-stop")), ok(cmd("stream-stop")));
    EXPECT_FALSE(c().streamEnabled());
    EXPECT_TRUE(releasedSince(mark));
}

// A video format change stops the stream and only the control holder is told (ST_STP).
TEST_F(ControllerCommandsTest, AVideoChangeIsReportedToTheHolderOnly)
{
    Client& a = net->connect("2");
    Client& b = net->connect("3");
    EXPECT_EQ(net->ask(a, cmd("stream-start-1")), ok(cmd("stream-start-1")));
    ASSERT_TRUE(parts.video);
    // A format change of the running video stops the stream.
    parts.video->changeFormat();
    EXPECT_EQ(net->next(a), notification("ST_STP"));
    EXPECT_FALSE(c().streamEnabled());
    EXPECT_TRUE(net->quiet(b));

    // Without a holder nobody hears of it.
    Client& c2 = net->connect("4");
    net->disconnect(a);
    ASSERT_FALSE(net->holdsControl(b));
    // With nobody holding control, only the streamer's signal shows that the change was seen.
    QSignalSpy changed(&c().impl().streamer, &VeStreamer::videoChanged);
    parts.video->changeFormat();
    // Processes events until the streamer has reported the change exactly once. Only then do the
    // quiet checks below mean something.
    ASSERT_TRUE(pumpUntil([&] { return changed.size() == 1; }));
    EXPECT_TRUE(net->quiet(b));
    EXPECT_TRUE(net->quiet(c2));
}

} // namespace
