// Random bytes through one connection's splitter and protocol, in the chunking a
// socket may produce. Every answer must be one well-formed JSON object, the splitter
// must agree with parsing the whole buffer, and nothing may leak (LeakSanitizer). Run it
// with duplicate-members.dict beside it, which holds names repeated in every spelling.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <QJsonDocument>
#include <QList>
#include <QJsonObject>

#include "control-server-json-filter.h"
#include "control-server-protocol.h"
#include "whole-buffer-splitter.h"
#include "plog/Appenders/LambdaAppender.h"
#include "plog/Init.h"

namespace {

void checkAnswer(const QByteArray& bytes)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        std::abort();
}

void answerLikeTheConnection(ControlServerProtocol& protocol)
{
    auto ok = [&protocol] { protocol.answer(QStringLiteral("OK"), QJsonValue()); };
    auto okParams = [&protocol](const QJsonValue& params) { protocol.answer(QStringLiteral("OK"), params); };
    QObject::connect(&protocol, &ControlServerProtocol::response, checkAnswer);
    QObject::connect(&protocol, &ControlServerProtocol::ping, ok);
    QObject::connect(&protocol, &ControlServerProtocol::getSwVersion, ok);
    QObject::connect(&protocol, &ControlServerProtocol::getProtocolVersions, ok);
    QObject::connect(&protocol, &ControlServerProtocol::getProtocolVersion, ok);
    QObject::connect(&protocol, &ControlServerProtocol::setProtocolVersion, [&protocol](double v) {
        if (v == 1.0)
            protocol.answer(QStringLiteral("OK"), QJsonValue());
        else
            protocol.answerError(QStringLiteral("PRV_WR_HIGH"), QString());
    });
    QObject::connect(&protocol, &ControlServerProtocol::setStreamSettings, okParams);
    QObject::connect(&protocol, &ControlServerProtocol::streamStart1, ok);
    QObject::connect(&protocol, &ControlServerProtocol::streamStart2, okParams);
    QObject::connect(&protocol, &ControlServerProtocol::streamStop, [&protocol] {
        protocol.notify(QStringLiteral("ST_STP"), QJsonObject{{"a", 1}});
    });
    QObject::connect(&protocol, &ControlServerProtocol::overrideControl, ok);
    QObject::connect(&protocol, &ControlServerProtocol::setUserInputMappings, okParams);
}

// Answers are written from the request's compact text: echoing the request just handled,
// and a request given, they must be the very bytes Qt writes for the same object.
void checkEcho(ControlServerProtocol& protocol, const QJsonValue& request)
{
    if (protocol.handleNotificationResponse(request))
        return;  // dropped: the request kept is the one before
    QJsonObject expected{{"src-request", request}, {"status", "OK"}};
    if (request.isObject() && request.toObject().contains(QStringLiteral("context")))
        expected.insert(QStringLiteral("context"), request.toObject().value(QStringLiteral("context")));
    const QByteArray wanted = QJsonDocument(expected).toJson();
    if (wanted.size() > ControlServerProtocol::maxAnswerBytes)
        return;  // a short answer goes in its place
    QList<QByteArray> got;
    const auto connection = QObject::connect(&protocol, &ControlServerProtocol::response,
                                             [&got](const QByteArray& bytes) { got << bytes; });
    protocol.answer(QStringLiteral("OK"), QJsonValue());
    protocol.answer(QStringLiteral("OK"), QJsonValue(), request);
    QObject::disconnect(connection);
    if (got.size() != 2 || got[0] != wanted || got[1] != wanted)
        std::abort();
}

void drain(ControlServerJsonFilter& filter, ControlServerProtocol& protocol)
{
    while (auto value = filter.read()) {
        protocol.handle(*value);
        checkEcho(protocol, *value);
    }
    if (filter.overflowed()) {
        const QString text = filter.takeAllPrintable(ControlServerJsonFilter::maxEchoedChars);
        filter.clear();
        if (!text.isEmpty())
            protocol.answerError(QStringLiteral("REQ_WR"), QStringLiteral("Can't parse request"), QJsonValue(),
                                 QJsonValue(text));
    }
}

// The splitter refuses a document whose names the parser may read in two ways; such a
// name holds a backslash or a byte >= 0x80.
bool mayHoldNameReadTwoWays(const QByteArray& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return c == '\\' || (c & 0x80); });
}

// The splitter must find what parsing the whole buffer at every read finds. NUL, which
// the splitter alone skips between documents, is replaced; long inputs are left out,
// as the plain way is quadratic.
void compareWithWholeBufferParsing(const uint8_t* data, size_t size, size_t chunk)
{
    if (size > 512)
        return;
    std::string input(reinterpret_cast<const char*>(data), size);
    for (char& c : input) {
        if (c == '\0')
            c = '\x01';
    }
    ControlServerJsonFilter filter;
    WholeBufferSplitter reference;
    for (size_t pos = 0; pos < size; pos += chunk) {
        const int n = static_cast<int>(std::min(chunk, size - pos));
        filter.write(input.data() + pos, n);
        reference.write(input.data() + pos, n);
        for (;;) {
            const auto expected = reference.read();
            const auto got = filter.read();
            // Refused: it stays stuck, and the rest cannot be compared.
            if (expected && !got && mayHoldNameReadTwoWays(reference.lastDocument()))
                return;
            // Where a name repeats, the parser alone may keep another member than the
            // last; then only whether a document came out can be compared.
            if (bool(got) != bool(expected) || (got != expected && !reference.repeatedNames()))
                std::abort();
            if (!expected)
                break;
        }
        if (filter.hasData() == reference.leftover().isEmpty())
            std::abort();
    }
    ControlServerJsonFilter leftover;
    leftover.write(reference.leftover().constData(), reference.leftover().size());
    if (filter.takeAllPrintable() != leftover.takeAllPrintable())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool logging = [] {
        // Log at every severity so the record and escaping paths run too.
        plog::init<0>(plog::verbose, std::make_shared<plog::LambdaAppender>([](const plog::Record& r) {
            (void)r.getMessage();
        }));
        plog::init<1>(plog::verbose, std::make_shared<plog::LambdaAppender>([](const plog::Record& r) {
            (void)r.getMessage();
        }));
        return true;
    }();
    (void)logging;

    ControlServerJsonFilter filter;
    ControlServerProtocol protocol;
    protocol.setId(1);
    answerLikeTheConnection(protocol);

    // The first byte picks the chunk size, so documents get split at every place.
    const size_t chunk = size > 0 ? (data[0] % 16) + 1 : 1;
    const char* bytes = reinterpret_cast<const char*>(data);
    for (size_t pos = size > 0 ? 1 : 0; pos < size; pos += chunk) {
        const size_t n = std::min(chunk, size - pos);
        filter.write(bytes + pos, static_cast<int>(n));
        drain(filter, protocol);
    }
    const QString leftover = filter.takeAllPrintable();
    if (!leftover.isEmpty())
        protocol.answerError(QStringLiteral("REQ_WR"), QStringLiteral("Can't parse request"), QJsonValue(),
                             QJsonValue(leftover));
    compareWithWholeBufferParsing(data, size, chunk);
    return 0;
}
