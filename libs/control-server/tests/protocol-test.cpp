/*
 * Checks the control protocol from bytes to answer text: raw JSON goes through
 * ControlServerJsonFilter into ControlServerProtocol::handle, which either emits a command signal
 * or sends an error answer, and every answer arrives through the response signal as indented JSON
 * text. The fixture keeps one protocol per test and records both the answer texts and the signals
 * raised, answering ping itself so that an answer echoes the request being handled. Later tests
 * compare answers byte for byte with what QJsonDocument writes and bound the size of answers and
 * of what a handled request keeps. Tests without the fixture read the logger's lines to check that
 * peer text is escaped, cut and throttled.
 */
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include "control-server-json-filter.h"
#include "control-server-protocol.h"
#include "log-lines.h"
#include "plog/Log.h"
#include "verbose-log.h"

// Table rows leave the echoed context out where the request has none.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// One connection's protocol with every command signal recorded; ping is answered the
// way the connection answers it, so the echo of a handled request shows too.
struct ProtocolFixture : ::testing::Test {
    ControlServerProtocol protocol;
    // Every answer text in the order sent; tests clear it before a request whose answer they
    // check.
    QStringList out;
    // Names of the signals raised, in order, across all requests until a test clears it.
    QStringList signalsSeen;
    // Params of the last params-taking command; a request without params leaves it undefined, not
    // null.
    QJsonValue lastParams;
    double lastVersion = 0;

    ProtocolFixture()
    {
        // Log lines of a protocol start with its id, as #9 and #4 show in the log tests below.
        protocol.setId(3);
        QObject::connect(&protocol, &ControlServerProtocol::response,
                         [this](const QByteArray& bytes) { out << QString::fromUtf8(bytes); });
        QObject::connect(&protocol, &ControlServerProtocol::ping, [this] {
            signalsSeen << "ping";
            // Answering inside the handler uses the request being handled, so the echoed
            // src-request and context are those of this ping.
            protocol.answer("OK", QJsonValue());
        });
        // Builds one recording handler per signal; name points at a string literal, so capturing
        // the pointer stays valid for the fixture's life.
        const auto record = [this](const char* name) { return [this, name] { signalsSeen << name; }; };
        const auto recordParams = [this](const char* name) {
            return [this, name](const QJsonValue& p) {
                signalsSeen << name;
                lastParams = p;
            };
        };
        QObject::connect(&protocol, &ControlServerProtocol::getSwVersion, record("getSwVersion"));
        QObject::connect(&protocol, &ControlServerProtocol::getProtocolVersions, record("getProtocolVersions"));
        QObject::connect(&protocol, &ControlServerProtocol::getProtocolVersion, record("getProtocolVersion"));
        // The version reaches the handler as a double, not as the JSON params.
        QObject::connect(&protocol, &ControlServerProtocol::setProtocolVersion, [this](double v) {
            signalsSeen << "setProtocolVersion";
            lastVersion = v;
        });
        QObject::connect(&protocol, &ControlServerProtocol::setStreamSettings, recordParams("setStreamSettings"));
        QObject::connect(&protocol, &ControlServerProtocol::streamStart1, record("streamStart1"));
        QObject::connect(&protocol, &ControlServerProtocol::streamStart2, recordParams("streamStart2"));
        QObject::connect(&protocol, &ControlServerProtocol::streamStop, record("streamStop"));
        QObject::connect(&protocol, &ControlServerProtocol::overrideControl, record("overrideControl"));
        QObject::connect(&protocol, &ControlServerProtocol::setUserInputMappings,
                         recordParams("setUserInputMappings"));
    }

    // Feeds bytes through ControlServerJsonFilter, so several JSON values in one buffer are
    // handled one at a time and in order.
    void send(const QByteArray& json)
    {
        ControlServerJsonFilter filter;
        filter.write(json.constData(), json.size());
        while (auto value = filter.read())
            protocol.handle(*value);
        // Fails if bytes remain that the filter did not turn into a value, such as a cut-off
        // object; as an ASSERT in a void helper it returns only from send, and the caller goes on.
        ASSERT_FALSE(filter.hasData()) << json.constData();
    }
};

// The answer a refused request gets, in the exact indented form.
QString errorAnswer(const QString& status, const QString& msg, const QString& srcRequest, const QString& context = {})
{
    // Keys come in sorted order (context, error-description, src-request, status) with four-space
    // indents, as QJsonDocument's indented output writes them. msg and status are pasted
    // unescaped, so they must hold no quote or backslash; context and srcRequest are given already
    // as JSON text.
    QString text = "{\n";
    // An empty context means the request had none, so the line is left out, as the answer leaves
    // the member out.
    if (!context.isEmpty())
        text += "    \"context\": " + context + ",\n";
    text += "    \"error-description\": {\n        \"msg\": \"" + msg + "\"\n    },\n";
    text += "    \"src-request\": " + srcRequest + ",\n";
    text += "    \"status\": \"" + status + "\"\n}\n";
    return text;
}

} // namespace

TEST_F(ProtocolFixture, PingAnswerEchoesRequestAndContext)
{
    // A number context is echoed both at the top level and inside src-request.
    send(R"({"cmd":"ping","context":7})");
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0], "{\n"
                      "    \"context\": 7,\n"
                      "    \"src-request\": {\n"
                      "        \"cmd\": \"ping\",\n"
                      "        \"context\": 7\n"
                      "    },\n"
                      "    \"status\": \"OK\"\n"
                      "}\n");
    out.clear();
    // Two objects in one buffer give two answers in order. A null context is echoed as null, a
    // request without the member gets none, params of {} and null are accepted for ping, and an
    // unknown member x stays in the echo.
    send(R"({"cmd":"ping","context":null,"params":{}} {"cmd":"ping","params":null,"x":[1]})");
    ASSERT_EQ(out.size(), 2);
    EXPECT_EQ(out[0], "{\n    \"context\": null,\n    \"src-request\": {\n        \"cmd\": \"ping\",\n"
                      "        \"context\": null,\n        \"params\": {\n        }\n    },\n"
                      "    \"status\": \"OK\"\n}\n");
    EXPECT_EQ(out[1], "{\n    \"src-request\": {\n        \"cmd\": \"ping\",\n        \"params\": null,\n"
                      "        \"x\": [\n            1\n        ]\n    },\n    \"status\": \"OK\"\n}\n");
    // Three pings in all: one from the first send and two from the second.
    EXPECT_EQ(signalsSeen, QStringList({"ping", "ping", "ping"}));
}

TEST_F(ProtocolFixture, RefusedRequests)
{
    const QString noParams = "Parameters are given for command, which doesn't expect them. Command: ";
    // context is the JSON text of the echoed context, or empty when the request has none.
    const struct {
        QByteArray request;
        QString status;
        QString msg;
        QString srcRequest;
        QString context;
    } cases[] = {
        {"[1]", "REQ_WR", "Received json message, but it is not Object", "[\n        1\n    ]"},
        {R"({"context":"c"})", "CMD_MIS", "Command field is missing", "{\n        \"context\": \"c\"\n    }", "\"c\""},
        {R"({"response":"ok"})", "CMD_MIS", "Command field is missing", "{\n        \"response\": \"ok\"\n    }"},
        {R"({"response":true})", "CMD_MIS", "Command field is missing", "{\n        \"response\": true\n    }"},
        {R"({"cmd":5})", "CMD_WR", "Command field is not string", "{\n        \"cmd\": 5\n    }"},
        {R"({"cmd":"Ping"})", "CMD_WR", "Command not found: Ping", "{\n        \"cmd\": \"Ping\"\n    }"},
        {R"({"cmd":""})", "CMD_WR", "Command not found: ", "{\n        \"cmd\": \"\"\n    }"},
        {R"({"cmd":"ping "})", "CMD_WR", "Command not found: ping ", "{\n        \"cmd\": \"ping \"\n    }"},
        {R"({"cmd":"ping","params":[]})", "PAR_WR", noParams + "ping",
         "{\n        \"cmd\": \"ping\",\n        \"params\": [\n        ]\n    }"},
        {R"({"cmd":"stream-stop","params":false})", "PAR_WR", noParams + "stream-stop",
         "{\n        \"cmd\": \"stream-stop\",\n        \"params\": false\n    }"},
        {R"({"cmd":"override-control","params":0})", "PAR_WR", noParams + "override-control",
         "{\n        \"cmd\": \"override-control\",\n        \"params\": 0\n    }"},
        {R"({"cmd":"get-sw-version","params":""})", "PAR_WR", noParams + "get-sw-version",
         "{\n        \"cmd\": \"get-sw-version\",\n        \"params\": \"\"\n    }"},
        {R"({"cmd":"stream-start-1","params":{"a":1}})", "PAR_WR", noParams + "stream-start-1",
         "{\n        \"cmd\": \"stream-start-1\",\n        \"params\": {\n            \"a\": 1\n        }\n    }"},
        {R"({"cmd":"set-protocol-version"})", "PAR_WR", "Field 'params' is missing",
         "{\n        \"cmd\": \"set-protocol-version\"\n    }"},
        {R"({"cmd":"set-protocol-version","params":null})", "PAR_WR", "Field 'params' is missing",
         "{\n        \"cmd\": \"set-protocol-version\",\n        \"params\": null\n    }"},
        {R"({"cmd":"set-protocol-version","params":1})", "PAR_WR", "Wrong type of 'params' field",
         "{\n        \"cmd\": \"set-protocol-version\",\n        \"params\": 1\n    }"},
        {R"({"cmd":"set-protocol-version","params":{}})", "PAR_WR", "Missing params: protocol-set-version.",
         "{\n        \"cmd\": \"set-protocol-version\",\n        \"params\": {\n        }\n    }"},
        {R"({"cmd":"set-protocol-version","params":{"protocol-set-version":"1"}})", "PAR_WR",
         "Wrong params type: protocol-set-version.",
         "{\n        \"cmd\": \"set-protocol-version\",\n        \"params\": {\n"
         "            \"protocol-set-version\": \"1\"\n        }\n    }"},
        {R"({"cmd":"set-protocol-version","params":{"protocol-set-version":1,"v":2}})", "PAR_WR",
         "Unexpected params: v.",
         "{\n        \"cmd\": \"set-protocol-version\",\n        \"params\": {\n"
         "            \"protocol-set-version\": 1,\n            \"v\": 2\n        }\n    }"},
        {R"({"cmd":"set-protocol-version","params":{"version":1}})", "PAR_WR",
         "Unexpected params: version. Missing params: protocol-set-version.",
         "{\n        \"cmd\": \"set-protocol-version\",\n        \"params\": {\n"
         "            \"version\": 1\n        }\n    }"},
    };
    // Rows follow the order of the checks: a non-object, then a missing cmd even beside a response
    // member, then a non-string cmd or an unknown one matched exactly and case by case. After that
    // come params on a command that takes none, and finally set-protocol-version's params: missing
    // or null, not an object, then each member, unexpected names reported before missing ones in
    // one message.
    for (const auto& c : cases) {
        out.clear();
        send(c.request);
        // Each refused request gets exactly one answer.
        ASSERT_EQ(out.size(), 1) << c.request.constData();
        EXPECT_EQ(out[0], errorAnswer(c.status, c.msg, c.srcRequest, c.context)) << c.request.constData();
    }
    // No refused request raises a signal, ping included.
    EXPECT_TRUE(signalsSeen.isEmpty());
}

TEST_F(ProtocolFixture, CommandsEmitTheirSignalsWithParams)
{
    // Commands without params accept them absent, null or as an empty object; commands that take
    // params get an array, an object or a string passed on unchanged.
    const struct {
        QByteArray request;
        const char* signal;
    } cases[] = {
        {R"({"cmd":"get-sw-version"})", "getSwVersion"},
        {R"({"cmd":"get-protocol-versions","params":{}})", "getProtocolVersions"},
        {R"({"cmd":"get-protocol-version","params":null})", "getProtocolVersion"},
        {R"({"cmd":"stream-start-1"})", "streamStart1"},
        {R"({"cmd":"stream-stop"})", "streamStop"},
        {R"({"cmd":"override-control"})", "overrideControl"},
        {R"({"cmd":"set-stream-settings","params":[1]})", "setStreamSettings"},
        {R"({"cmd":"stream-start-2","params":{"a":1}})", "streamStart2"},
        {R"({"cmd":"set-user-input-mappings","params":"x"})", "setUserInputMappings"},
    };
    for (const auto& c : cases) {
        signalsSeen.clear();
        send(c.request);
        // Each accepted request raises exactly its own signal once.
        EXPECT_EQ(signalsSeen, QStringList{c.signal}) << c.request.constData();
    }
    // An accepted command sends nothing by itself; only a handler could answer, and these handlers
    // don't.
    EXPECT_TRUE(out.isEmpty());
    // Left by the last row, set-user-input-mappings.
    EXPECT_EQ(lastParams, QJsonValue("x"));

    send(R"({"cmd":"set-stream-settings"})");
    // Absent params reach the handler as an undefined value rather than the null that QJsonValue
    // starts as.
    EXPECT_TRUE(lastParams.isUndefined());
    send(R"({"cmd":"set-protocol-version","params":{"protocol-set-version":2}})");
    // The member's number 2 reaches the handler as the double 2.0.
    EXPECT_EQ(lastVersion, 2.0);
}

TEST_F(ProtocolFixture, AcknowledgementsAreDroppedAndKeepTheCurrentRequest)
{
    send(R"({"cmd":"stream-stop","context":1})");
    // A message with a response member is taken as the peer's acknowledgement although it names
    // ping, so no signal is raised and no answer sent.
    send(R"({"response":"OK","cmd":"ping"})");
    EXPECT_EQ(signalsSeen, QStringList{"streamStop"});
    EXPECT_TRUE(out.isEmpty());
    // The answer still echoes the stream-stop request and its context 1, so the acknowledgement
    // did not become the current request; a non-null result goes under response.
    protocol.answer("OK", QJsonObject{{"r", 1}});
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0], "{\n    \"context\": 1,\n    \"response\": {\n        \"r\": 1\n    },\n"
                      "    \"src-request\": {\n        \"cmd\": \"stream-stop\",\n        \"context\": 1\n    },\n"
                      "    \"status\": \"OK\"\n}\n");
}

TEST_F(ProtocolFixture, AnswersBeforeAnyRequestNotificationsAndDetails)
{
    // With no request handled yet, src-request is null and no context appears; an empty msg is
    // still written.
    protocol.answerError("SS_ER", "", QJsonValue());
    // A notification carries only its name unless params are given, with no src-request or status.
    protocol.notify("SS_OVR", QJsonValue());
    protocol.notify("ST_STP", QJsonObject{{"why", "video"}});
    // The fourth argument replaces the echoed request, here with a string; an empty object given
    // as details is kept inside error-description.
    protocol.answerError("PAR_WR", "m", QJsonObject{}, QJsonValue(QStringLiteral("text")));
    ASSERT_EQ(out.size(), 4);
    EXPECT_EQ(out[0], "{\n    \"error-description\": {\n        \"msg\": \"\"\n    },\n"
                      "    \"src-request\": null,\n    \"status\": \"SS_ER\"\n}\n");
    EXPECT_EQ(out[1], "{\n    \"notification\": \"SS_OVR\"\n}\n");
    EXPECT_EQ(out[2], "{\n    \"notification\": \"ST_STP\",\n    \"params\": {\n        \"why\": \"video\"\n    }\n}\n");
    EXPECT_EQ(out[3], "{\n    \"error-description\": {\n        \"details\": {\n        },\n        \"msg\": \"m\"\n"
                      "    },\n    \"src-request\": \"text\",\n    \"status\": \"PAR_WR\"\n}\n");
}

TEST(ControlProtocolLog, PeerTextIsEscaped)
{
    // Taken first because the instance creates logger 1, which VerboseControlLog then sets to
    // verbose.
    auto& logs = LogLines<1>::instance();
    VerboseControlLog verbose;
    logs.clear();
    ControlServerProtocol protocol;
    protocol.setId(9);
    // The command name holds an escaped newline followed by text shaped like a log line, an ESC
    // colour sequence and the C1 control character U+009B.
    const QByteArray request = "{\"cmd\":\"x\\n2026 fake line\\u001b[31m\\u009b[32m\"}";
    ControlServerJsonFilter filter;
    filter.write(request.constData(), request.size());
    // An unknown command is logged as a warning that quotes the peer's name.
    protocol.handle(*filter.read());
    // Turned off before reading, so the loop sees only the lines this request wrote.
    verbose.off();
    bool found = false;
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_EQ(line.find('\x1b'), std::string::npos);
        EXPECT_EQ(line.find("\xC2\x9B"), std::string::npos);
        found = found || line == "#9 Command not found: x\\n2026 fake line\\x1B[31m\\u009B[32m";
    }
    EXPECT_TRUE(found);
}

TEST(ControlProtocolLog, PeerTextIsCutAndRepeatedWarningsThrottled)
{
    auto& logs = LogLines<1>::instance();
    VerboseControlLog verbose;
    logs.clear();
    // Returns the warning lines so far and their total bytes; later checks subtract the first
    // request's share.
    const auto warnings = [&logs] {
        auto lines = logs.linesAt(plog::warning);
        size_t bytes = 0;
        for (const auto& line : lines)
            bytes += line.size();
        return std::make_pair(lines, bytes);
    };
    ControlServerProtocol protocol;
    protocol.setId(4);
    QString answer;
    QObject::connect(&protocol, &ControlServerProtocol::response,
                     [&answer](const QByteArray& bytes) { answer = QString::fromUtf8(bytes); });
    const QString name(400000, QLatin1Char('n'));
    const QJsonObject request{{"cmd", name}};

    // The throttle's periods count from the first line, which the first request writes.
    QElapsedTimer timer;
    timer.start();
    // A long name costs about a kilobyte; the answer still carries all of it.
    protocol.handle(request);
    const auto [first, firstBytes] = warnings();
    ASSERT_EQ(first.size(), 2u);
    // The line keeps 1024 bytes of the name and reports 400000 - 1024 = 398976 as left out.
    EXPECT_EQ(first[0], "#4 Command not found: " + std::string(1024, 'n') + "... (398976 bytes left out)");
    EXPECT_EQ(first[1], "#4 Error sent: CMD_WR");
    EXPECT_LT(firstBytes, 1100u);
    // The answer is not cut: its msg holds all 400000 characters.
    EXPECT_EQ(QJsonDocument::fromJson(answer.toUtf8())["error-description"]["msg"].toString(),
              "Command not found: " + name);

    // A thousand more add a line per kind and period at most. Their names are shorter, so
    // that answering them takes no time, but still far over the bound.
    const QJsonObject longRequest{{"cmd", QString(5000, QLatin1Char('n'))}};
    for (int i = 0; i < 1000; ++i)
        protocol.handle(longRequest);
    // Elapsed milliseconds divided by 10000 counts whole ten-second periods, plus one for the
    // period under way; a run of 25 seconds gives three.
    const size_t periods = size_t(timer.elapsed() / 10000) + 1;
    const auto [flood, floodBytes] = warnings();
    // Two kinds of line, not-found and error-sent, each allowed once per period.
    EXPECT_LE(flood.size() - first.size(), 2 * periods);
    EXPECT_LT(floodBytes - firstBytes, 1100 * periods);

    // Another kind, or another connection, still gets its first line at once.
    protocol.handle(QJsonObject{{"context", 1}});
    ControlServerProtocol other;
    other.setId(5);
    other.handle(request);
    verbose.off();
    EXPECT_EQ(logs.count("#4 Command field is missing"), 1u);
    EXPECT_EQ(logs.count("#4 Error sent: CMD_MIS"), 1u);
    // Connection 5 keeps its own throttle, so its first not-found line shows at once.
    EXPECT_EQ(logs.matching("#5 Command not found: nnn").size(), 1u);
}

TEST(ControlProtocolLog, PeerTextInALineIsCutByItsBytes)
{
    // However many bytes each character takes, a warning that shows a long name stays
    // about a kilobyte.
    auto& logs = LogLines<1>::instance();
    VerboseControlLog verbose;
    // Characters of one, two, three and four UTF-8 bytes; 1100 of each give names of 1100 to 4400
    // bytes, all past the 1024 bytes the log keeps.
    for (const char* character : {"n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        logs.clear();
        ControlServerProtocol protocol;
        protocol.setId(6);
        QString name;
        for (int i = 0; i < 1100; ++i)
            name += QString::fromUtf8(character);
        protocol.handle(QJsonObject{{"cmd", name}});
        const auto warnings = logs.linesAt(plog::warning);
        ASSERT_EQ(warnings.size(), 2u) << character;
        // rfind at position 0 tests that the line starts with the prefix and at least one whole
        // character, so the cut keeps the first character intact.
        EXPECT_EQ(warnings[0].rfind("#6 Command not found: " + std::string(character), 0), 0u) << character;
        // The bound is in bytes, so a cut cannot keep 1024 characters of four bytes each.
        EXPECT_LE(warnings[0].size(), 1100u) << character;
    }
}

TEST_F(ProtocolFixture, AnAnswerPastItsBoundIsReplacedByAShortOne)
{
    // A control character comes back as six bytes, and a context twice: the first request
    // makes an answer just under the bound, sent whole; the others would pass it.
    const QString whole(80000, QChar(1));
    // Each character is written as six bytes and the context twice, so whole comes to about 80000
    // × 6 × 2 = 960000 bytes and over to about 1200000.
    const QString over(100000, QChar(1));
    const struct {
        QJsonObject request;
        bool whole;
        QJsonValue context;  // echoed in the short answer
    } cases[] = {
        {QJsonObject{{"cmd", "ping"}, {"context", whole}}, true, QJsonValue::Undefined},
        {QJsonObject{{"cmd", "ping"}, {"context", over}}, false, QJsonValue::Undefined},
        {QJsonObject{{"cmd", "ping"}, {"context", 5}, {"x", over + over}}, false, 5},
    };
    for (const auto& c : cases) {
        out.clear();
        protocol.handle(c.request);
        ASSERT_EQ(out.size(), 1);
        const QByteArray answer = out[0].toUtf8();
        if (c.whole) {
            // The expected answer is QJsonDocument's own text for it, so a match means it went out
            // unchanged.
            const QJsonObject expected{{"context", c.request["context"]}, {"src-request", c.request}, {"status", "OK"}};
            EXPECT_TRUE(answer == QJsonDocument(expected).toJson()) << answer.size() << " bytes";
            EXPECT_GT(answer.size(), 900000);
            EXPECT_LE(answer.size(), ControlServerProtocol::maxAnswerBytes);
            continue;
        }
        // The oversized answer is replaced by a short one rather than cut.
        EXPECT_LT(answer.size(), 3000);
        const QJsonObject object = QJsonDocument::fromJson(answer).object();
        EXPECT_EQ(object["status"], "REQ_WR");
        EXPECT_EQ(object["error-description"], (QJsonObject{{"msg", "Request too large to answer"}}));
        // src-request becomes a string holding the request's compact text with each control
        // character shown as the text 0x01, cut to maxEchoedChars.
        const QString echoed = object["src-request"].toString();
        EXPECT_LE(echoed.size(), ControlServerJsonFilter::maxEchoedChars);
        EXPECT_TRUE(echoed.startsWith(c.context.isUndefined() ? R"({"cmd":"ping","context":"0x010x01)"
                                                             : R"({"cmd":"ping","context":5,"x":"0x010x01)"))
            << echoed.left(60).toStdString();
        // A small context is echoed as it was; one that was itself too large is left out, so value
        // gives undefined.
        EXPECT_EQ(object.value("context"), c.context);
    }
}

TEST_F(ProtocolFixture, AHandledRequestIsKeptAsItsCompactText)
{
    // Arrays nested fifteen deep, as a peer may send them: parsed, they cost dozens of
    // times their text; kept once handled, they must not. Whatever kind a request is, it
    // holds its compact text, and an answer given after it was handled still echoes it.
    QJsonArray nested;
    // Each of the 300 chains is an empty array wrapped 13 more times; with nested around them that
    // makes fifteen levels.
    for (int i = 0; i < 300; ++i) {
        QJsonValue chain = QJsonArray();
        for (int depth = 0; depth < 13; ++depth)
            chain = QJsonArray{chain};
        nested.append(chain);
    }
    // Objects with a large and a small context, and two arrays, which are refused as non-objects;
    // the last one holds a context inside an element.
    const QJsonValue requests[] = {
        QJsonObject{{"cmd", "stream-stop"}, {"context", nested}},
        QJsonObject{{"cmd", "stream-stop"}, {"context", 7}},
        nested,
        QJsonArray{1, "two", QJsonObject{{"context", 3}}},
    };
    // What it holds is judged while it is handled too, by the same text.
    qint64 heldWhileHandled = -1;
    // Read inside the streamStop signal, so the check covers what is held while the request is
    // handled, not only after.
    QObject::connect(&protocol, &ControlServerProtocol::streamStop,
                     [&] { heldWhileHandled = protocol.heldBytes(); });
    for (const QJsonValue& request : requests) {
        protocol.handle(request);
        // QJsonDocument takes only an object or an array, hence the two branches.
        const QByteArray text = request.isObject() ? QJsonDocument(request.toObject()).toJson(QJsonDocument::Compact)
                                                   : QJsonDocument(request.toArray()).toJson(QJsonDocument::Compact);
        EXPECT_EQ(protocol.heldBytes(), text.size()) << text.left(60).constData();
        if (request.isObject())
            EXPECT_EQ(heldWhileHandled, text.size()) << text.left(60).constData();
        // Arrays were already answered with REQ_WR during handle; that answer is dropped here.
        out.clear();
        // Given after handling, this answer must echo the request from the text that was kept.
        protocol.answer("OK", QJsonValue());
        ASSERT_EQ(out.size(), 1);
        QJsonObject expected{{"src-request", request}, {"status", "OK"}};
        // Only an object's own context is echoed; a context inside an array element is not.
        if (request.isObject())
            expected.insert("context", request.toObject()["context"]);
        EXPECT_EQ(out[0], QString::fromUtf8(QJsonDocument(expected).toJson())) << text.left(60).constData();
    }
}

namespace {

// Values of every kind, and spellings that the text of an answer must get right: escapes,
// characters beyond ASCII, brackets, colons and commas inside strings, empty containers.
QList<QJsonValue> valuesOfEveryKind()
{
    // Twelve wraps of [deep, i] around an object holding an empty array.
    QJsonValue deep = QJsonObject{{"k", QJsonArray{}}};
    for (int i = 0; i < 12; ++i)
        deep = QJsonArray{deep, i};
    return {
        QJsonValue(),
        true,
        false,
        0,
        -0.0,
        1.5,
        -2.25e-300,
        1e300,
        12345678901234567890.0,
        std::numeric_limits<double>::infinity(),
        "",
        "plain",
        "quote\" backslash\\ slash/ tab\t nl\n cr\r ff\f bs\b nul" + QString(QChar(0)) + "\x1f del\x7f",
        QString::fromUtf8("\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80 \xE2\x80\xA8"),
        QString(QChar(0xD800)) + "lone" + QString(QChar(0xDC00)),
        "{[,:]} \\\" \\",
        "ends with a backslash\\",
        QJsonArray{},
        QJsonObject{},
        QJsonArray{QJsonArray{QJsonArray{}}, QJsonObject{}},
        QJsonObject{{"k\"ey", 1}, {"con,text", QJsonArray{2, "]"}}, {"", QJsonObject{{"context", 3}}}, {"\xE9", "{"}},
        deep,
    };
}

} // namespace

TEST_F(ProtocolFixture, AnswersAreQtsIndentedTextForEveryKindOfValue)
{
    // A list of its own, because out holds QStrings and this test compares bytes.
    QList<QByteArray> bytes;
    QObject::connect(&protocol, &ControlServerProtocol::response, [&bytes](const QByteArray& b) { bytes << b; });
    // Compares the last answer with QJsonDocument's indented text for expected, prints the value
    // compactly when they differ, and clears for the next step.
    const auto expectAnswer = [&bytes](const QJsonObject& expected, const QJsonValue& value, const char* what) {
        ASSERT_FALSE(bytes.isEmpty()) << what;
        EXPECT_EQ(bytes.last(), QJsonDocument(expected).toJson())
            << what << ": " << QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).constData();
        bytes.clear();
    };
    for (const QJsonValue& value : valuesOfEveryKind()) {
        // Echoed as the context of the request being handled, and of the one handled last.
        const QJsonObject request{{"cmd", "ping"}, {"context", value}, {"x", value}};
        protocol.handle(request);
        expectAnswer({{"context", value}, {"src-request", request}, {"status", "OK"}}, value, "context");
        // As the result or the details of a later answer, which has no tree to look at.
        protocol.answer("OK", value);
        QJsonObject expected{{"context", value}, {"src-request", request}, {"status", "OK"}};
        // A null result leaves response out, as a null detail below leaves details out.
        if (!value.isNull())
            expected.insert("response", value);
        expectAnswer(expected, value, "response");
        protocol.answerError("PAR_WR", "m", value);
        QJsonObject description{{"msg", "m"}};
        if (!value.isNull())
            description.insert("details", value);
        expectAnswer({{"context", value}, {"error-description", description}, {"src-request", request},
                      {"status", "PAR_WR"}},
                     value, "details");
        // As a request given, and in a request that is no object.
        protocol.answer("OK", QJsonValue(), value);
        // A given request replaces src-request, and no context is echoed although the request
        // handled last had one.
        expectAnswer({{"src-request", value}, {"status", "OK"}}, value, "given request");
        // Handling an array refuses it and echoes it whole, with no context.
        protocol.handle(QJsonArray{value});
        expectAnswer({{"error-description", QJsonObject{{"msg", "Received json message, but it is not Object"}}},
                      {"src-request", QJsonArray{value}}, {"status", "REQ_WR"}},
                     value, "array");
    }
}

TEST_F(ProtocolFixture, OnlyTheRequestsOwnContextMemberIsEchoed)
{
    // Numbers as the parser reads them, names near "context", and "context" inside values.
    const char* requests[] = {
        R"({"cmd":"ping","context":9007199254740993,"n":[-0,1E2,0.1e1,123456789012345678901234567890]})",
        R"({"cmd":"ping","x":{"context":1}})",
        R"({"cmd":"ping","x":"context","contex":1,"context2":2,"con,text":3})",
        R"({"cmd":"ping","a":{"context":1},"context":[{"context":2}],"z":"\"context\":"})",
        R"({"cmd":"ping","context":"a,b}c\"","d":"e"})",
    };
    // The rows cover a number past 2^53 and exponent forms, context inside nested values, names
    // close to context, and context inside strings.
    for (const char* text : requests) {
        out.clear();
        send(text);
        ASSERT_EQ(out.size(), 1) << text;
        // The expected text comes from Qt's own parse and write of the request, so numbers must
        // come out as Qt reads them.
        const QJsonObject request = QJsonDocument::fromJson(text).object();
        QJsonObject expected{{"src-request", request}, {"status", "OK"}};
        // Only a top-level context member is echoed; the second and third requests have none.
        if (request.contains("context"))
            expected.insert("context", request["context"]);
        EXPECT_EQ(out[0], QString::fromUtf8(QJsonDocument(expected).toJson())) << text;
    }
}
