// Runs under its own X server and network namespace: the emulated vmulti device injects
// through XTest, and every sender speaks from its own loopback address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QJsonDocument>
#include <QUdpSocket>

#include "controller-fixture.h"
#include "log-lines.h"
#include "platform/hid-emulated-vmulti.h"
#include "x11-probe.h"

namespace {

using testsupport::pumpUntil;
using x11test::XProbe;
using namespace std::chrono_literals;

LogLines<0>& logs()
{
    return LogLines<0>::instance();
}

constexpr const char* holderAddress = "127.0.0.2";
constexpr const char* otherAddress = "127.0.0.3";

// X key codes (Linux key code + 8) of the keys the mappings press.
constexpr uint8_t keycodeA = 30 + 8;
constexpr uint8_t keycodeB = 48 + 8;
constexpr uint8_t keycodeLeftShift = 42 + 8;

// One controller datagram, little-endian as the device sends it.
QByteArray packet(uint32_t buttons, uint8_t hasStick = 0, int16_t x = 0, int16_t y = 0, uint8_t directions = 0,
                  uint8_t type = UserInputPacket::buttonsAndStickType)
{
    QByteArray bytes(int(UserInputPacket::size), '\0');
    auto put = [&](int at, uint32_t value, int count) {
        for (int i = 0; i < count; ++i)
            bytes[at + i] = char((value >> (8 * i)) & 0xFF);
    };
    put(0, buttons, 4);
    bytes[8] = char(hasStick);
    put(9, uint16_t(x), 2);
    put(11, uint16_t(y), 2);
    bytes[13] = char(directions);
    bytes[20] = char(type);
    return bytes;
}

QByteArray stick(int16_t x, int16_t y, uint8_t directions = 0)
{
    return packet(0, 1, x, y, directions);
}

QString compact(const QJsonValue& value)
{
    return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

std::shared_ptr<platform::hid::HidBackend> xtestDevice()
{
    return std::make_shared<platform::hid::EmulatedVmultiBackend>([] { return platform::hid::openXTestSink(); });
}

// What the recording device last received: the keyboard report's modifiers and keys, the
// mouse report's buttons, dx and dy.
struct Reports {
    std::vector<uint8_t> keyboard; // modifiers, reserved, six keys
    std::vector<uint8_t> mouse;    // buttons, dx, dy, wheel
};

class ControllerInputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::ensureApp();
        logs().clear();
    }

    void TearDown() override
    {
        clients.clear();
        sessions.clear();
        controller.reset();
    }

    Controller& make(std::function<std::shared_ptr<platform::hid::HidBackend>()> hid = {})
    {
        auto services = parts.services();
        services.userInputPort = 0;
        if (hid)
            services.hidBackend = std::move(hid);
        controller = std::make_unique<Controller>(services);
        auto& c = *controller;
        QObject::connect(&c.impl().server, &ControlServer::handle_connected,
                         [this](CSContextPtr ctx) { sessions.push_back(ctx); });
        c.setServerPort(0);
        c.setServerEnabled(true);
        return c;
    }

    // A control connection from `from`; as usual the first one holds control.
    ControlTestClient& connect(const char* from)
    {
        const size_t before = sessions.size();
        clients.push_back(std::make_unique<ControlTestClient>(controller->impl().server.listeningPort(),
                                                              QHostAddress(QHostAddress::LocalHost), QHostAddress(from)));
        EXPECT_TRUE(pumpUntil([&] { return sessions.size() > before; }));
        return *clients.back();
    }

    QJsonObject setMappings(ControlTestClient& client, const QByteArray& params)
    {
        client.received.clear();
        client.send(R"({"cmd": "set-user-input-mappings", "params": )" + params + "}");
        const auto answers = client.waitAnswers(1);
        return answers.size() == 1 ? answers[0] : QJsonObject();
    }

    void send(const QByteArray& datagram, const char* from = holderAddress)
    {
        auto& socket = senders[from];
        if (!socket) {
            socket = std::make_unique<QUdpSocket>();
            ASSERT_TRUE(socket->bind(QHostAddress(from), 0));
        }
        ASSERT_EQ(socket->writeDatagram(datagram, QHostAddress(QHostAddress::LocalHost), inputPort()),
                  datagram.size());
    }

    quint16 inputPort() const { return controller->impl().userInputServer.boundPort(); }

    std::vector<platform::hid::RecordedWrite> controlWrites() const
    {
        std::vector<platform::hid::RecordedWrite> out;
        for (auto& w : parts.hid->writes())
            if (w.path == "control")
                out.push_back(std::move(w));
        return out;
    }

    // Sends one buttons-and-stick packet (from the holder unless told) and returns the two
    // reports that it became on the recording device.
    Reports inject(const QByteArray& datagram, const char* from = holderAddress)
    {
        const size_t before = controlWrites().size();
        send(datagram, from);
        EXPECT_TRUE(pumpUntil([&] { return controlWrites().size() >= before + 2; }));
        const auto writes = controlWrites();
        if (writes.size() < before + 2)
            return {};
        const auto& mouse = writes[before].bytes;
        const auto& keyboard = writes[before + 1].bytes;
        EXPECT_EQ(mouse[2], 4);
        EXPECT_EQ(keyboard[2], 7);
        return {{keyboard.begin() + 3, keyboard.begin() + 11}, {mouse.begin() + 3, mouse.begin() + 7}};
    }

    static std::vector<uint8_t> keys(std::vector<uint8_t> usages)
    {
        std::vector<uint8_t> out{0, 0};
        usages.resize(6);
        out.insert(out.end(), usages.begin(), usages.end());
        return out;
    }

    testsupport::ControllerParts parts;
    std::unique_ptr<Controller> controller;
    std::vector<CSContextPtr> sessions;
    std::vector<std::unique_ptr<ControlTestClient>> clients;
    std::map<std::string, std::unique_ptr<QUdpSocket>> senders;
};

TEST_F(ControllerInputTest, FailuresAnswerWithTheirParameterAndLeaveTheMappingsInForce)
{
    make();
    auto& holder = connect(holderAddress);
    ASSERT_EQ(setMappings(holder, R"({"mappings": [{"button": 4, "reaction": [116]}]})").value("status"), "OK");

    struct Row {
        const char* params;
        const char* status;
        const char* description;
    };
    const Row rows[] = {
        {"5", "PAR_WR", R"({"details":{"wrong-params":["params"]},"msg":"Wrong parameters"})"},
        {R"({"mapping": []})", "PAR_WR",
         R"({"details":{"wrong-params":["params.mappings"]},"msg":"Wrong parameters; Missing 'mappings' field"})"},
        {R"({"mappings": {}})", "PAR_WR", R"({"details":{"wrong-params":["params.mappings"]},"msg":"Wrong parameters"})"},
        {R"({"mappings": [3]})", "PAR_WR",
         R"({"details":{"wrong-params":["params.mappings[N]"]},"msg":"Wrong parameters; Value in params.mappings is not json-object; {\"value\":3}"})"},
        {R"({"mappings": [{"button": "2", "reaction": [116]}]})", "PAR_WR",
         R"({"details":{"wrong-params":["params.mappings[N].button"]},"msg":"Wrong parameters; {\"value\":\"2\"}"})"},
        // A missing member is reported as null.
        {R"({"mappings": [{"reaction": [116]}]})", "PAR_WR",
         R"({"details":{"wrong-params":["params.mappings[N].button"]},"msg":"Wrong parameters; {\"value\":null}"})"},
        {R"({"mappings": [{"button": 3}]})", "PAR_WR",
         R"({"details":{"wrong-params":["params.mappings[N].reaction"]},"msg":"Wrong parameters; {\"value\":null}"})"},
        // The reaction's type is checked before the button's range.
        {R"({"mappings": [{"button": 19, "reaction": "x"}]})", "PAR_WR",
         R"({"details":{"wrong-params":["params.mappings[N].reaction"]},"msg":"Wrong parameters; {\"value\":\"x\"}"})"},
        {R"({"mappings": [{"button": 19, "reaction": [116]}]})", "PAR_WR",
         R"({"details":{"wrong-params":["params.mappings[N].button"]},"msg":"Wrong parameters; Value out of range; {\"value\":19}"})"},
        {R"({"mappings": [{"button": -1, "reaction": [116]}]})", "PAR_WR",
         R"({"details":{"wrong-params":["params.mappings[N].button"]},"msg":"Wrong parameters; Value out of range; {\"value\":-1}"})"},
        // Not button 0, which is what an integer conversion would make of these.
        {R"({"mappings": [{"button": 2.5, "reaction": [116]}]})", "PAR_WR",
         R"({"details":{"wrong-params":["params.mappings[N].button"]},"msg":"Wrong parameters; Value out of range; {\"value\":2.5}"})"},
        {R"({"mappings": [{"button": 4294967296, "reaction": [116]}]})", "PAR_WR",
         R"({"details":{"wrong-params":["params.mappings[N].button"]},"msg":"Wrong parameters; Value out of range; {\"value\":4294967296}"})"},
        {R"({"mappings": [{"button": 2, "reaction": [116, "a"]}]})", "PAR_WR",
         R"({"details":{"wrong-params":["params.mappings[N].reaction[M]"]},"msg":"Wrong parameters; {\"value\":\"a\"}"})"},
        {R"({"mappings": [{"button": 2, "reaction": [115]}]})", "PAR_WR",
         R"({"details":{"wrong-params":["params.mappings[N].reaction[M]"]},"msg":"Wrong parameters; Invalid action code; {\"value\":115}"})"},
        // The first error in document order wins.
        {R"({"mappings": [{"button": 2, "reaction": [214]}, 7]})", "PAR_WR",
         R"({"details":{"wrong-params":["params.mappings[N].reaction[M]"]},"msg":"Wrong parameters; Invalid action code; {\"value\":214}"})"},
        {R"({"mappings": [], "sensitivity-data": {}})", "PAR_WR",
         R"({"details":{"wrong-params":["params.sensitivity-data"]},"msg":"Wrong parameters"})"},
        {R"({"mappings": [], "sensitivity-data": [300]})", "PAR_WR",
         R"({"details":{"wrong-params":["params.sensitivity-data[N]"]},"msg":"Wrong parameters"})"},
        {R"({"mappings": [], "sensitivity-data": [1, 1.5]})", "PAR_WR",
         R"({"details":{"wrong-params":["params.sensitivity-data[N]"]},"msg":"Wrong parameters"})"},
        {R"({"mappings": [], "sensitivity-data": ["a"]})", "PAR_WR",
         R"({"details":{"wrong-params":["params.sensitivity-data[N]"]},"msg":"Wrong parameters"})"},
        {R"({"mappings": [{"button": 1, "reaction": [116, 117, 118, 119, 120, 121]}]})", "CMD_FAIL",
         R"({"details":{},"msg":"Too many pressed keys"})"},
        // A later duplicate is ignored, but its reaction must still be buildable.
        {R"({"mappings": [{"button": 1, "reaction": [116]}, {"button": 1, "reaction": [116, 117, 118, 119, 120, 121]}]})",
         "CMD_FAIL", R"({"details":{},"msg":"Too many pressed keys"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.params);
        const QJsonObject answer = setMappings(holder, row.params);
        EXPECT_EQ(answer.value("status").toString(), row.status);
        EXPECT_EQ(compact(answer.value("error-description")).toStdString(), row.description);
    }

    // A client without control is refused before anything is looked at.
    auto& other = connect(otherAddress);
    const QJsonObject refused = setMappings(other, R"({"mappings": []})");
    EXPECT_EQ(refused.value("status").toString(), "SS_ER");
    EXPECT_EQ(compact(refused.value("error-description")), R"({"msg":""})");

    inject(packet(1u << 4)); // the first packet after the mappings releases
    EXPECT_EQ(inject(packet(1u << 4)).keyboard, keys({4}));
}

TEST_F(ControllerInputTest, MappingsAndStickActionsReachTheDevice)
{
    make();
    auto& holder = connect(holderAddress);

    const QJsonObject ok = setMappings(holder, R"({"mappings": []})");
    EXPECT_EQ(compact(ok), R"({"src-request":{"cmd":"set-user-input-mappings","params":{"mappings":[]}},"status":"OK"})");
    EXPECT_EQ(logs().count("Sensitivity data hasn't been provided!"), 1u);
    EXPECT_EQ(logs().count("Joystick function: 1"), 1u); // the defaults are dumped

    // Button 4 keeps its first reaction; the stick's up direction presses usage 4 as well.
    ASSERT_EQ(setMappings(holder, R"({"mappings": [{"button": 4, "reaction": [116]}, {"button": 4, "reaction": [117]},
                                                    {"button": 0, "reaction": [96, 225]}],
                                      "sensitivity-data": [50, 50, 0, 20, 0, 1, 116]})")
                  .value("status"),
              "OK");
    const Reports first = inject(packet(1u << 4 | 1u, 1, 5, -6));
    EXPECT_EQ(first.keyboard, keys({}));
    EXPECT_EQ(first.mouse, (std::vector<uint8_t>{0, 0, 0, 0}));
    const Reports pressed = inject(packet(1u << 4 | 1u, 1, 5, -6));
    EXPECT_EQ(pressed.keyboard, (std::vector<uint8_t>{0x02, 0, 4, 0, 0, 0, 0, 0}));
    EXPECT_EQ(pressed.mouse, (std::vector<uint8_t>{0x01, 5, 0xFA, 0}));
    EXPECT_EQ(inject(stick(0, 0, UserInputPacket::up)).keyboard, keys({4}));
    EXPECT_EQ(inject(stick(0, 0, UserInputPacket::down)).keyboard, keys({}));

    // An IMU packet is taken and sends nothing.
    const size_t before = controlWrites().size();
    send(packet(0xFFFFFFFF, 1, 1, 1, 0xFF, UserInputPacket::imuType));
    inject(stick(0, 0));
    EXPECT_EQ(controlWrites().size(), before + 2);
    EXPECT_EQ(logs().count("Packet type: IMU"), 1u);

    // Sixteen values: the first fourteen are used, which makes every stick action an invalid
    // code. The stick's direction stays in force over button-only packets; its actions are
    // left out and the buttons act, and go up when released.
    logs().clear();
    ASSERT_EQ(setMappings(holder, R"({"mappings": [{"button": 4, "reaction": [116]}],
                                      "sensitivity-data": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16]})")
                  .value("status"),
              "OK");
    EXPECT_EQ(logs().count("Too many data for 'SensitivityData'!"), 1u);
    EXPECT_EQ(logs().count("Joystick Right Secondary Action: 14"), 1u);
    inject(stick(0, 0)); // the release after new mappings
    EXPECT_EQ(inject(packet(1u << 4, 1, 0, 0, UserInputPacket::up)).keyboard, keys({4}));
    EXPECT_EQ(inject(packet(1u << 4)).keyboard, keys({4}));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(inject(packet(0)).keyboard, keys({}));
    EXPECT_EQ(logs().matching("Unexpected key code 7 for a stick direction, left out").size(), 1u);
    EXPECT_EQ(logs().matching("Exception caught").size(), 0u);
}

TEST_F(ControllerInputTest, WithoutTheDevicePacketsAreRefusedUntilTheCommandFindsIt)
{
    parts.noHid = true;
    auto& c = make();
    auto& holder = connect(holderAddress);
    auto& other = connect(otherAddress);

    send(packet(1, 0, 0, 0, 0, 3));
    send(packet(1));
    ASSERT_TRUE(pumpUntil([] { return logs().has("Failed to initialize vmulti driver! Can't process user input"); }));
    EXPECT_EQ(logs().linesAt(plog::error).size(), 1u); // the invalid packet has its own warning only
    EXPECT_EQ(logs().count("Wrong packet type mark or padding isn't zero!"), 1u);

    parts.noHid = false;
    EXPECT_EQ(setMappings(other, R"({"mappings": []})").value("status"), "SS_ER");
    EXPECT_EQ(c.impl().vmulti, nullptr);
    EXPECT_EQ(setMappings(holder, R"({"mappings": [{"button": 0, "reaction": [116]}]})").value("status"), "OK");
    EXPECT_NE(c.impl().vmulti, nullptr);
    inject(packet(1));
    EXPECT_EQ(inject(packet(1)).keyboard, keys({4}));
}

TEST_F(ControllerInputTest, DatagramsFromTheHolderBecomeXInputAndNothingElseDoes)
{
    XProbe x;
    ASSERT_TRUE(x.ok());
    auto& c = make(xtestDevice);
    ASSERT_NE(c.impl().vmulti, nullptr);
    auto& holder = connect(holderAddress);
    x.watchButtons();
    x.buttonPresses();

    ASSERT_EQ(setMappings(holder, R"({"mappings": [{"button": 0, "reaction": [116]}, {"button": 1, "reaction": [96, 225]},
                                                    {"button": 2, "reaction": [80]}],
                                      "sensitivity-data": [50, 50, 0, 20, 0, 1, 117]})")
                  .value("status"),
              "OK");
    x.warp(500, 400);
    // The first packet only releases: the pointer moves once, by the second.
    send(packet(1, 1, 10, -5));
    send(packet(1, 1, 10, -5));
    // Each packet is a mouse report, then a keyboard report: wait for both.
    ASSERT_TRUE(pumpUntil([&] { return x.pointer() == std::make_pair(510, 395) && x.keyDown(keycodeA); }));

    send(packet(2));
    ASSERT_TRUE(pumpUntil([&] {
        return x.buttonMask() == XProbe::button1Mask && !x.keyDown(keycodeA) && x.keyDown(keycodeLeftShift);
    }));
    send(packet(4));
    ASSERT_TRUE(pumpUntil([&] { return x.buttonMask() == 0 && !x.keyDown(keycodeLeftShift); }));
    EXPECT_EQ(x.buttonPresses(), (std::vector<int>{1, 4}));

    send(stick(0, 0, UserInputPacket::up));
    ASSERT_TRUE(pumpUntil([&] { return x.keyDown(keycodeB); }));
    send(packet(1, 1));
    ASSERT_TRUE(pumpUntil([&] { return x.keyDown(keycodeA) && !x.keyDown(keycodeB); }));

    // New mappings: the held key goes up with the next packet, whatever it holds.
    ASSERT_EQ(setMappings(holder, R"({"mappings": [{"button": 0, "reaction": [116]}]})").value("status"), "OK");
    send(packet(1));
    ASSERT_TRUE(pumpUntil([&] { return !x.keyDown(keycodeA); }));
    send(packet(0));

    // Another host, other sizes and invalid packets change nothing: had one of them been
    // taken, its move would show in the pointer after the holder's last packet.
    const auto at = x.pointer();
    const QByteArray away = packet(1, 1, 50, 50);
    send(away, otherAddress);
    send(away, otherAddress);
    send(away + '\0');
    send(away.left(20));
    QByteArray padded = away;
    padded[15] = 1;
    send(padded);
    send(packet(1, 1, 50, 50, 0, 0));
    send(stick(3, 0));
    ASSERT_TRUE(pumpUntil([&] { return x.pointer() == std::make_pair(at.first + 3, at.second); }));
    EXPECT_EQ(logs().count("User input from a host without a control connection dropped: 127.0.0.3"), 1u);
    EXPECT_EQ(logs().count("Wrong user input packet size: 22"), 1u);
    EXPECT_EQ(logs().count("Wrong packet type mark or padding isn't zero!"), 1u);
}

TEST_F(ControllerInputTest, AFloodOfBadDatagramsWritesAFewLines)
{
    parts.noHid = true;
    make();
    connect(holderAddress);
    const auto start = std::chrono::steady_clock::now();
    const QByteArray marker(7, '\0');
    const int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < 10; ++i) {
            send(packet(1));
            send(packet(1) + "xy");
            send(packet(1, 0, 0, 0, 0, 9));
            send(packet(1), otherAddress);
        }
        // Datagrams are handled in order: the marker's arrival means the round was handled.
        send(marker);
        ASSERT_TRUE(pumpUntil([&] { return logs().count("Got user input packet. Size: 7") == size_t(round + 1); }));
    }
    // One line per kind at first, and at most one more per kind for every 10 s the test took.
    const auto allowed = size_t(1 + (std::chrono::steady_clock::now() - start) / 10s);
    for (const char* kind : {"Failed to initialize vmulti driver!", "Wrong user input packet size: ",
                             "Wrong packet type mark", "User input from a host without a control connection"}) {
        SCOPED_TRACE(kind);
        const size_t n = logs().matching(kind).size();
        EXPECT_GE(n, 1u);
        EXPECT_LE(n, allowed);
    }
    EXPECT_LE(logs().linesAt(plog::warning).size() + logs().linesAt(plog::error).size(), 4 * allowed);
}

// A sender of its own, so that the packets race the main thread's mapping changes.
class PacketStream {
public:
    PacketStream(const char* from, quint16 port,
                 std::vector<QByteArray> packets = {packet(1 | 2, 1, 3, -3, UserInputPacket::up), packet(0, 1, -3, 3)})
        : packets_(std::move(packets))
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        to_.sin_family = AF_INET;
        to_.sin_port = htons(port);
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        thread_ = std::thread([this] { run(); });
    }

    ~PacketStream()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    int sent() const { return sent_; }

private:
    void run()
    {
        for (size_t i = 0; i < 200000 && !stop_; ++i) {
            const QByteArray& p = packets_[i % packets_.size()];
            ::sendto(fd_, p.constData(), size_t(p.size()), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
            ++sent_;
            std::this_thread::sleep_for(50us);
        }
    }

    std::vector<QByteArray> packets_;
    int fd_ = -1;
    sockaddr_in to_{};
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

TEST_F(ControllerInputTest, MappingChangesRaceAPacketStreamSafely)
{
    make();
    auto& holder = connect(holderAddress);
    const size_t before = controlWrites().size();
    {
        PacketStream stream(holderAddress, inputPort());
        for (int i = 0; i < 40; ++i) {
            const QJsonObject answer = setMappings(
                holder, i % 2 ? R"({"mappings": [{"button": 0, "reaction": [116, 225]}, {"button": 1, "reaction": [96]}],
                                   "sensitivity-data": [50, 50, 0, 20, 0, 1, 117]})"
                              : R"({"mappings": []})");
            EXPECT_EQ(answer.value("status").toString(), "OK");
        }
        EXPECT_TRUE(pumpUntil([&] { return controlWrites().size() > before + 100; }));
        EXPECT_GT(stream.sent(), 0);
    }
}

// Each reaction replaces the device's whole state, so a host that comes and goes without
// typing has nothing down: its leaving must not let go of what the holder holds.
TEST_F(ControllerInputTest, ABystanderThatComesAndGoesLeavesTheHoldersKeysDown)
{
    auto& c = make();
    auto& holder = connect(holderAddress);
    ASSERT_EQ(setMappings(holder, R"({"mappings": [{"button": 0, "reaction": [116, 96]}]})").value("status"), "OK");
    inject(packet(1)); // the release after new mappings
    ASSERT_EQ(inject(packet(1)).keyboard, keys({4}));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const size_t before = controlWrites().size();
        connect(otherAddress);
        clients.pop_back();
        ASSERT_TRUE(pumpUntil([&] { return c.impl().contexts.size() == 1; }));
        // A release is written on the main thread while the leaver is removed, so it would
        // be there by now.
        EXPECT_EQ(controlWrites().size(), before);
    }
    const Reports held = inject(packet(1));
    EXPECT_EQ(held.keyboard, keys({4}));
    EXPECT_EQ(held.mouse[0], 0x01);
}

// A device that sends its stick only when it changes leaves its direction in force over its
// stickless packets; another device's stickless packets must never press it, whatever has
// happened to control in between.
TEST_F(ControllerInputTest, AStickDirectionActsOnlyThroughItsOwnDevicesPackets)
{
    enum class Event { none, pointerConnectsAgain, pointerLeaves, overrideByTheOther, streamStop };
    struct Row {
        const char* name;
        const char* pointer; // points the stick up (stick-up is key a)
        const char* other;   // has no stick; its button 0 is key b
        Event event;
    };
    const Row rows[] = {
        {"both present", otherAddress, holderAddress, Event::none},
        {"the pointer opens a second connection", otherAddress, holderAddress, Event::pointerConnectsAgain},
        {"the pointer leaves", otherAddress, holderAddress, Event::pointerLeaves},
        {"override by the other", holderAddress, otherAddress, Event::overrideByTheOther},
        {"stream stop", otherAddress, holderAddress, Event::streamStop},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clients.clear();
        sessions.clear();
        controller.reset();
        auto& c = make();
        auto& holder = connect(holderAddress);
        auto& bystander = connect(otherAddress);
        ASSERT_EQ(setMappings(holder, R"({"mappings": [{"button": 0, "reaction": [117]}],
                                          "sensitivity-data": [50, 50, 0, 20, 0, 1, 116]})")
                      .value("status"),
                  "OK");
        inject(packet(0)); // the release after new mappings
        ASSERT_EQ(inject(stick(0, 0, UserInputPacket::up), row.pointer).keyboard, keys({4}));

        switch (row.event) {
        case Event::none:
            break;
        case Event::pointerConnectsAgain:
            connect(row.pointer);
            break;
        case Event::pointerLeaves: {
            const size_t before = controlWrites().size();
            clients.pop_back();
            ASSERT_TRUE(pumpUntil([&] { return c.impl().contexts.size() == 1; }));
            ASSERT_GT(controlWrites().size(), before) << "its key goes up when it leaves";
            break;
        }
        case Event::overrideByTheOther:
            bystander.received.clear();
            bystander.send(R"({"cmd": "override-control"})");
            ASSERT_EQ(bystander.waitAnswers(1).size(), 1u);
            break;
        case Event::streamStop:
            holder.received.clear();
            holder.send(R"({"cmd": "stream-stop"})");
            ASSERT_EQ(holder.waitAnswers(1).size(), 1u);
            break;
        }

        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(inject(packet(0), row.other).keyboard, keys({})) << "packet " << i;
        EXPECT_EQ(inject(packet(1), row.other).keyboard, keys({5}));
        if (row.event != Event::pointerLeaves) {
            EXPECT_EQ(inject(packet(0), row.pointer).keyboard, keys({4})) << "its own direction still holds";
        }
    }
}

// A client without control presses a key and leaves while its packets keep coming: the key
// must not stay down. Packets from a host are taken while it has a control connection, so
// its last one going has to release the keys and refuse its packets in one step.
TEST_F(ControllerInputTest, AHostThatLeavesWhilePressingLeavesNoKeyDown)
{
    // The window between a release and the refusal of the host's packets is too narrow to
    // hit by timing alone, so each release that the main thread writes also checks that it
    // is made with the packet path locked out and the leaver's packets already refused.
    struct Probe {
        std::thread::id mainThread = std::this_thread::get_id();
        std::atomic<Controller*> watched{nullptr};
        std::atomic<int> releases{0};
        std::atomic<int> withThePathOpen{0};
        std::atomic<int> whileTheLeaverIsTaken{0};
    };
    // Shared with the device, which the Controller's destructor still writes to.
    auto probe = std::make_shared<Probe>();
    platform::hid::FakeInterface control, input;
    control.path = "control";
    input.path = "input";
    input.caps.usage = 2;
    control.acceptWrite = [probe](const std::vector<uint8_t>& bytes) {
        const bool keyboardRelease = bytes.size() > 2 && bytes[2] == 7 &&
                                     std::all_of(bytes.begin() + 3, bytes.end(), [](uint8_t b) { return b == 0; });
        Controller* c = probe->watched;
        if (!c || !keyboardRelease || std::this_thread::get_id() != probe->mainThread)
            return true;
        ++probe->releases;
        auto& d = c->impl();
        // Another thread, as a packet would: it must find the lock taken.
        std::thread([&] {
            if (d.inputLock.try_lock()) {
                ++probe->withThePathOpen;
                d.inputLock.unlock();
            }
        }).join();
        if (d.inputHosts.contains(QHostAddress(otherAddress)))
            ++probe->whileTheLeaverIsTaken;
        return true;
    };
    parts.hid = std::make_shared<platform::hid::RecordingHidBackend>(std::vector<platform::hid::FakeInterface>{control, input});

    auto& c = make();
    auto& holder = connect(holderAddress);
    ASSERT_EQ(setMappings(holder, R"({"mappings": [{"button": 0, "reaction": [116]}]})").value("status"), "OK");
    const QByteArray marker(7, '\0');
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        connect(otherAddress);
        {
            PacketStream flood(otherAddress, inputPort(), {packet(1)});
            ASSERT_TRUE(pumpUntil([&] {
                const auto writes = controlWrites();
                return !writes.empty() && writes.back().bytes[2] == 7 && writes.back().bytes[5] == 4;
            }));
            probe->watched = &c;
            clients.pop_back();
            EXPECT_TRUE(pumpUntil([&] { return c.impl().contexts.size() == 1; }));
            probe->watched = nullptr;
        }
        // Datagrams are handled in order: once a marker is seen, the flood has been handled.
        // On a busy machine the flood can fill the socket's buffer and a marker is dropped,
        // so it is sent again until one arrives.
        const auto markersBefore = logs().count("Got user input packet. Size: 7");
        auto nextMarker = std::chrono::steady_clock::now();
        ASSERT_TRUE(pumpUntil([&] {
            if (std::chrono::steady_clock::now() >= nextMarker) {
                send(marker);
                nextMarker += std::chrono::milliseconds(100);
            }
            return logs().count("Got user input packet. Size: 7") > markersBefore;
        }));
        std::vector<uint8_t> lastKeyboard;
        for (const auto& w : controlWrites())
            if (w.bytes[2] == 7)
                lastKeyboard.assign(w.bytes.begin() + 3, w.bytes.begin() + 11);
        EXPECT_EQ(lastKeyboard, keys({}));
    }
    EXPECT_EQ(probe->releases, 20);
    EXPECT_EQ(probe->withThePathOpen, 0);
    EXPECT_EQ(probe->whileTheLeaverIsTaken, 0);
}

} // namespace
