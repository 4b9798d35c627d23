// Runs in a private network namespace: the Controller takes the fixed ports 2000-2002 and
// the beacon broadcasts over that namespace's loopback only.
#include <gtest/gtest.h>

#include <dirent.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QSysInfo>
#include <QUdpSocket>

#include "log-lines.h"
#include "controller-fixture.h"

namespace {

using testsupport::pumpFor;
using testsupport::pumpUntil;
using namespace std::chrono_literals;

// Lines captured from plog instance 0, which the tests search by severity and count.
LogLines<0>& logs()
{
    return LogLines<0>::instance();
}

// Lines captured from plog instance 1, which the SendErrorTest checks for per-connection error
// records.
LogLines<1>& connectionLogs()
{
    return LogLines<1>::instance();
}

// Each entry of /proc/self/task apart from "." and ".." is one thread of this process; the count
// is 0 when the directory cannot be opened.
int threadCount()
{
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            n += entry->d_name[0] != '.' ? 1 : 0;
        closedir(dir);
    }
    return n;
}

class ControllerTest : public ::testing::Test {
protected:
    // Both captures are cleared so that each test counts only its own lines.
    void SetUp() override
    {
        testsupport::ensureApp();
        logs().clear();
        connectionLogs().clear();
    }

    // make_unique builds the new Controller before the assignment destroys any previous one, so
    // for a moment both exist.
    Controller& make()
    {
        controller = std::make_unique<Controller>(parts.services());
        return *controller;
    }

    testsupport::ControllerParts parts;
    std::unique_ptr<Controller> controller;
};

// The values set by parts.services() and the Controller's own defaults, including the user-input
// server bound on port 2002.
TEST_F(ControllerTest, StartsWithItsServicesDefaultsAndControllerInput)
{
    auto& c = make();
    EXPECT_FALSE(c.beaconEnabled());
    EXPECT_EQ(c.beaconPort(), 2000);
    EXPECT_EQ(c.beaconInterval(), 1000);
    EXPECT_EQ(c.beaconPcName(), QSysInfo::machineHostName());
    EXPECT_FALSE(c.serverEnabled());
    EXPECT_EQ(c.serverPort(), 2001);
    EXPECT_EQ(c.connectionsCnt(), 0);
    EXPECT_FALSE(c.streamEnabled());
    EXPECT_EQ(c.streamTarget(), "127.0.0.1");
    EXPECT_EQ(c.streamPortA(), 5001);
    EXPECT_EQ(c.streamPortV(), 5002);
    EXPECT_EQ(c.streamPortM(), 5003);
    EXPECT_TRUE(c.streamAudio());
    EXPECT_TRUE(c.streamVideo());
    EXPECT_FALSE(c.streamMultiplex());
    EXPECT_EQ(c.videoResolutionFactor(), 100);
    EXPECT_FALSE(c.useWebSocket());
    EXPECT_FALSE(c.useNullTermination());
    EXPECT_FALSE(c.useTcpStream());
    EXPECT_TRUE(c.acceptSettingsFromClient());
    EXPECT_NE(c.impl().vmulti, nullptr);
    EXPECT_EQ(c.impl().userInputServer.boundPort(), 2002);
}

// With noHid the vmulti client stays null, and that absence is not reported as an error.
TEST_F(ControllerTest, WithoutTheDeviceTheVmultiClientIsEmptyAndNothingIsLogged)
{
    parts.noHid = true;
    auto& c = make();
    EXPECT_EQ(c.impl().vmulti, nullptr);
    EXPECT_TRUE(logs().linesAt(plog::error).empty());
}

// The first construction and destruction let Qt start its lasting threads, and the 50 ms pump lets
// exiting threads finish, so the second round compares like with like.
TEST_F(ControllerTest, ConstructionAndDestructionLeaveNoThreadBehind)
{
    make();
    controller.reset(); // the first run may start Qt's own lasting threads
    pumpFor(50ms);
    const int before = threadCount();
    make();
    EXPECT_GT(threadCount(), before); // the user-input thread at least
    controller.reset();
    pumpFor(50ms);
    EXPECT_EQ(threadCount(), before);
}

// The squatter holds the UDP user-input port first, so the Controller's bind fails. It must log
// exactly one error naming 2002, leave boundPort at 0, and still serve control connections.
TEST_F(ControllerTest, TakenUserInputPortLeavesAWorkingController)
{
    QUdpSocket squatter;
    ASSERT_TRUE(squatter.bind(QHostAddress::Any, Controller::userInputPort));
    auto& c = make();
    EXPECT_EQ(c.impl().userInputServer.boundPort(), 0);
    const auto errors = logs().linesAt(plog::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("2002"), std::string::npos) << errors[0];

    c.setServerPort(0);
    c.setServerEnabled(true);
    EXPECT_TRUE(c.serverEnabled());
    ControlTestClient client(c.impl().server.listeningPort());
    // No answers are expected, because nothing was sent; the connection is then checked by count.
    EXPECT_EQ(client.waitAnswers(0).size(), 0);
    EXPECT_TRUE(pumpUntil([&] { return c.connectionsCnt() == 1; }));
}

// Setting each value to what it already holds must emit nothing. Enabling twice emits once.
TEST_F(ControllerTest, OwnSettersEmitOnlyOnChangeAndKeepTheBeaconRunning)
{
    auto& c = make();
    QSignalSpy enabled(&c, &Controller::beaconEnabledChanged);
    QSignalSpy port(&c, &Controller::beaconPortChanged);
    QSignalSpy interval(&c, &Controller::beaconIntervalChanged);
    QSignalSpy name(&c, &Controller::beaconPcNameChanged);
    QSignalSpy accept(&c, &Controller::acceptSettingsFromClientChanged);

    c.setBeaconPort(2000);
    c.setBeaconInterval(1000);
    c.setBeaconPcName(c.beaconPcName());
    c.setAcceptSettingsFromClient(true);
    c.setBeaconEnabled(false);
    EXPECT_EQ(enabled.size() + port.size() + interval.size() + name.size() + accept.size(), 0);

    c.setBeaconInterval(60000);
    c.setBeaconEnabled(true);
    c.setBeaconEnabled(true);
    EXPECT_TRUE(c.beaconEnabled());
    EXPECT_EQ(enabled.size(), 1);
    EXPECT_EQ(interval.size(), 1);

    // The port change reaches the running beacon, not just the property.
    c.setBeaconPort(2100);
    c.setAcceptSettingsFromClient(false);
    ASSERT_EQ(port.size(), 1);
    EXPECT_EQ(port[0][0].toInt(), 2100);
    EXPECT_EQ(c.impl().beacon.port(), 2100);
    ASSERT_EQ(accept.size(), 1);
    EXPECT_FALSE(accept[0][0].toBool());
}

// ShareAddress lets the listener share port 2000 with other sockets. The ring is announced
// synchronously, once. The datagram carries the machine's host name, not the "x" set here. The 100
// ms pump shows that exactly one datagram was sent.
TEST_F(ControllerTest, RingIsAnnouncedAfterTheDatagramAndThePcNameStaysLocal)
{
    QUdpSocket listener;
    ASSERT_TRUE(listener.bind(QHostAddress::AnyIPv4, 2000, QUdpSocket::ShareAddress));
    auto& c = make();
    QSignalSpy name(&c, &Controller::beaconPcNameChanged);

    c.setBeaconPcName("x");
    ASSERT_EQ(name.size(), 1);
    EXPECT_EQ(name[0][0].toString(), "x");
    EXPECT_EQ(c.beaconPcName(), "x");

    QSignalSpy rings(&c, &Controller::ringed);
    c.beaconRing();
    EXPECT_EQ(rings.size(), 1);
    ASSERT_TRUE(pumpUntil([&] { return listener.hasPendingDatagrams(); }));
    EXPECT_EQ(listener.receiveDatagram().data(),
              QByteArray("--Velmor--") + QSysInfo::machineHostName().toLocal8Bit());
    pumpFor(100ms);
    EXPECT_FALSE(listener.hasPendingDatagrams());
    EXPECT_EQ(rings.size(), 1);
}

// Changes made directly on the streamer come back as exactly one Controller signal each; 1 << 40
// checks that streamSent is not cut to 32 bits.
TEST_F(ControllerTest, StreamerChangesAreSeenOnceOnTheControllerSignals)
{
    auto& c = make();
    QSignalSpy portA(&c, &Controller::streamPortAChanged);
    QSignalSpy sent(&c, &Controller::streamSentChanged);
    QSignalSpy tcp(&c, &Controller::useTcpStreamChanged);
    c.impl().streamer.setStreamPortA(6001);
    c.impl().streamer.setStreamSent(qint64(1) << 40); // beyond 32 bits, as long streams count
    c.setUseTcpStream(true);
    ASSERT_EQ(portA.size(), 1);
    EXPECT_EQ(portA[0][0].toInt(), 6001);
    EXPECT_EQ(c.streamPortA(), 6001);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0][0].toLongLong(), qint64(1) << 40);
    EXPECT_EQ(c.property("streamSent").toLongLong(), qint64(1) << 40);
    ASSERT_EQ(tcp.size(), 1);
    EXPECT_TRUE(c.useTcpStream());
}

// While streaming, the streamer refuses a port change. The Controller catches and logs the
// exception instead of letting it leave setProperty, then re-emits the value that stays (5001) so
// a QML binding falls back to it. A port change on the running server is refused the same way,
// giving two error lines in all.
TEST_F(ControllerTest, RefusedForwardingSetterIsLoggedAndReannouncesTheValueThatStays)
{
    auto& c = make();
    c.setStreamEnabled(true);
    ASSERT_TRUE(c.streamEnabled());
    QSignalSpy portA(&c, &Controller::streamPortAChanged);
    // Written as QML writes a bound property: an exception here would end the process.
    EXPECT_TRUE(c.setProperty("streamPortA", 6001));
    EXPECT_EQ(c.streamPortA(), 5001);
    ASSERT_EQ(portA.size(), 1);
    EXPECT_EQ(portA[0][0].toInt(), 5001);
    EXPECT_EQ(logs().count("Exception caught: Condition \"!impl().streamEnabled\" failed!"), 1u);

    c.setServerPort(0);
    c.setServerEnabled(true);
    const int port = c.serverPort();
    QSignalSpy serverPort(&c, &Controller::serverPortChanged);
    c.setServerPort(port + 1);
    ASSERT_EQ(serverPort.size(), 1);
    EXPECT_EQ(serverPort[0][0].toInt(), port);
    EXPECT_EQ(c.serverPort(), port);
    EXPECT_EQ(logs().linesAt(plog::error).size(), 2u);
}

// A warning row gets the chocolate font tag and "[W]"; an info row is plain text with "[I]".
TEST_F(ControllerTest, LogRecordsBecomeRowsWithTheirSeverityLetter)
{
    auto& c = make();
    plog::Record warning(plog::warning, "f", 1, "file", nullptr, 0);
    warning << "careful";
    plog::Record info(plog::info, "f", 1, "file", nullptr, 0);
    info << "fine";
    c.onSSLog(warning);
    c.onSSLog(info);
    auto* model = c.logsModel();
    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_EQ(model->data(model->index(0), LogsModel::valueRole).toString(),
              "<font color='chocolate'>[W] careful</font>");
    EXPECT_EQ(model->data(model->index(1), LogsModel::valueRole).toString(), "[I] fine");
}

// sendError answers the request being handled; a ping makes one current.
class SendErrorTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        auto& c = make();
        // Keeps the server's context for the client as it connects, so that sendError can target
        // it.
        QObject::connect(&c.impl().server, &ControlServer::handle_connected, [this](CSContextPtr ctx) { context = ctx; });
        c.setServerPort(0);
        c.setServerEnabled(true);
        client = std::make_unique<ControlTestClient>(c.impl().server.listeningPort());
        ASSERT_TRUE(pumpUntil([&] { return context != nullptr; }));
        // The ping makes a request current, so every later error answer echoes it under
        // src-request.
        client->send(R"({"cmd": "ping"})");
        ASSERT_EQ(client->waitAnswers(1).size(), 1);
        client->received.clear();
    }

    // The client and the held context are released before the controller.
    void TearDown() override
    {
        client.reset();
        context.reset();
        controller.reset();
    }

    // Yields an empty object when anything other than exactly one answer arrives.
    QJsonObject answer(const ParamsErrorsInfo& info)
    {
        client->received.clear();
        controller->sendError(context, info);
        const auto answers = client->waitAnswers(1);
        return answers.size() == 1 ? answers[0] : QJsonObject();
    }

    CSContextPtr context;
    std::unique_ptr<ControlTestClient> client;
};

TEST_F(SendErrorTest, AnswersFollowTheRecord)
{
    const QJsonObject ping{{"cmd", "ping"}};
    struct Case {
        const char* name;
        ParamsErrorsInfo info;
        QJsonObject description;
    };
    ParamsErrorsInfo statusOnly;
    statusOnly.status = "SS_ER";
    ParamsErrorsInfo oneMessage;
    oneMessage.status = "PAR_WR";
    oneMessage.messages << "Invalid type of 'params' field";
    ParamsErrorsInfo byCode;
    byCode.status = "PAR_WR";
    // wrongParams is keyed by code and inserted as a multi-map: the details list codes in
    // ascending order, and within one code the newest entry comes first. So c(3), a(1), b(1) gives
    // b, a, c.
    Controller::addWrongParam(byCode, "c", 3);
    Controller::addWrongParam(byCode, "a", 1);
    Controller::addWrongParam(byCode, "b", 1);
    Controller::addWrongParam(byCode, "a", 1); // recorded once
    Controller::addWrongParam(byCode, "d", 0); // a passed check records nothing
    byCode.unknownParams << "zz" << "aa";
    ParamsErrorsInfo ports;
    ports.status = "PAR_WR";
    Controller::addWrongParam(ports, "audio-port", 5);
    Controller::addWrongParam(ports, "video-port", 5);
    // With wrong params, msg is "Wrong parameters" followed by each message after "; ". With
    // messages only, msg is the message itself, and with neither it is empty.
    ports.messages << "Both 'audio-port' and 'video-port' are set to zero or equal to each other!";

    const Case cases[] = {
        {"status only", statusOnly, {{"msg", ""}, {"details", QJsonObject()}}},
        {"one message", oneMessage, {{"msg", "Invalid type of 'params' field"}, {"details", QJsonObject()}}},
        {"by code, newest first",
         byCode,
         {{"msg", "Wrong parameters"},
          {"details", QJsonObject{{"unknown-params", QJsonArray{"zz", "aa"}}, {"wrong-params", QJsonArray{"b", "a", "c"}}}}}},
        {"port conflict",
         ports,
         {{"msg", "Wrong parameters; Both 'audio-port' and 'video-port' are set to zero or equal to each other!"},
          {"details", QJsonObject{{"wrong-params", QJsonArray{"video-port", "audio-port"}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject got = answer(c.info);
        EXPECT_EQ(got.value("status").toString(), c.info.status);
        EXPECT_EQ(got.value("src-request").toObject(), ping);
        EXPECT_EQ(got.value("error-description").toObject(), c.description);
    }
    // One line per kind: the connection's later "PAR_WR" answers wait for the throttle.
    EXPECT_EQ(connectionLogs().count("#1 Error occured: SS_ER"), 1u);
    EXPECT_EQ(connectionLogs().count("#1 Error occured: PAR_WR"), 1u);
}

// Four identical error answers at info level produce a single info line in total.
TEST_F(SendErrorTest, EntryRecordsOfErrorAnswersPassThePeersThrottle)
{
    // At -v (info); from the debug level on every answer has its entry record.
    plog::get<0>()->setMaxSeverity(plog::info);
    ParamsErrorsInfo info;
    info.status = "SS_ER";
    for (int i = 0; i < 4; ++i)
        answer(info);
    // The level is restored so that later tests see verbose output again.
    plog::get<0>()->setMaxSeverity(plog::verbose);
    EXPECT_EQ(logs().linesAt(plog::info), std::vector<std::string>{""});
}

// A default record has no errors, and a non-empty status, wrong param, unknown param or message
// each makes one.
TEST(ParamsErrorsInfo, AnyEntryIsAnError)
{
    ParamsErrorsInfo info;
    EXPECT_FALSE(info.hasErrors());
    auto with = [](auto fill) {
        ParamsErrorsInfo i;
        fill(i);
        return i.hasErrors();
    };
    EXPECT_TRUE(with([](ParamsErrorsInfo& i) { i.status = "CMD_FAIL"; }));
    EXPECT_TRUE(with([](ParamsErrorsInfo& i) { i.wrongParams.insert(1, "x"); }));
    EXPECT_TRUE(with([](ParamsErrorsInfo& i) { i.unknownParams << "x"; }));
    EXPECT_TRUE(with([](ParamsErrorsInfo& i) { i.messages << "x"; }));
}

// The model is reachable from QML through the controller's logsModel property. Once registered
// under "Velmor", QML can name LogsModel but not create one.
TEST_F(ControllerTest, QmlReadsTheLogModelButCannotCreateOne)
{
    auto& c = make();
    LogsModel::registerQmlType("Velmor");
    c.onSSLog("seen from QML");
    QQmlEngine engine;
    engine.rootContext()->setContextProperty("controller", &c);
    QQmlComponent reader(&engine);
    reader.setData("import QtQml 2.15\nQtObject { property int rows: controller.logsModel.rowCount() }", QUrl());
    std::unique_ptr<QObject> object(reader.create());
    ASSERT_TRUE(object) << reader.errorString().toStdString();
    EXPECT_EQ(object->property("rows").toInt(), 1);

    QQmlComponent creator(&engine);
    creator.setData("import QtQml 2.15\nimport Velmor 1.0\nLogsModel {}", QUrl());
    EXPECT_EQ(creator.create(), nullptr);
    EXPECT_NE(creator.errorString().indexOf("Is instantiated only in C++"), -1) << creator.errorString().toStdString();
}

} // namespace
