#include "control-server-protocol.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QStringList>

#include "control-server-json-filter.h"

#include "util-ex.h"
#include "plog/Log.h"
#include "utils.h"

namespace {

// Text from the peer goes into the log escaped and cut, so it can neither forge lines
// nor decide how long they get.
std::string escaped(const QString& text)
{
    return UtilEx::escapeControlChars(text.toStdString());
}

enum class ParamRule { NoneAllowed, ProtocolVersion, Unchecked };

enum class Command : uint32_t {
    Ping = stringHash("ping"),
    GetSwVersion = stringHash("get-sw-version"),
    GetProtocolVersions = stringHash("get-protocol-versions"),
    GetProtocolVersion = stringHash("get-protocol-version"),
    SetProtocolVersion = stringHash("set-protocol-version"),
    SetStreamSettings = stringHash("set-stream-settings"),
    StreamStart1 = stringHash("stream-start-1"),
    StreamStart2 = stringHash("stream-start-2"),
    StreamStop = stringHash("stream-stop"),
    OverrideControl = stringHash("override-control"),
    SetUserInputMappings = stringHash("set-user-input-mappings"),
};

// The wire values devices are built against; a change of the hash would break them.
static_assert(uint32_t(Command::Ping) == 0x7c976c73u);
static_assert(uint32_t(Command::GetSwVersion) == 0x369e254fu);
static_assert(uint32_t(Command::GetProtocolVersions) == 0xf925c42au);
static_assert(uint32_t(Command::GetProtocolVersion) == 0xd6a20b97u);
static_assert(uint32_t(Command::SetProtocolVersion) == 0xd6a20ba3u);
static_assert(uint32_t(Command::SetStreamSettings) == 0x90774e68u);
static_assert(uint32_t(Command::StreamStart1) == 0xe83f212au);
static_assert(uint32_t(Command::StreamStart2) == 0x237f5acbu);
static_assert(uint32_t(Command::StreamStop) == 0x7bd77124u);
static_assert(uint32_t(Command::OverrideControl) == 0x348a48b3u);
static_assert(uint32_t(Command::SetUserInputMappings) == 0x8b10f5a6u);

std::optional<ParamRule> ruleOf(uint32_t hash)
{
    switch (static_cast<Command>(hash)) {
    case Command::Ping:
    case Command::GetSwVersion:
    case Command::GetProtocolVersions:
    case Command::GetProtocolVersion:
    case Command::StreamStart1:
    case Command::StreamStop:
    case Command::OverrideControl:
        return ParamRule::NoneAllowed;
    case Command::SetProtocolVersion:
        return ParamRule::ProtocolVersion;
    case Command::SetStreamSettings:
    case Command::StreamStart2:
    case Command::SetUserInputMappings:
        return ParamRule::Unchecked;
    }
    return std::nullopt;
}

const QString protocolVersionKey = QStringLiteral("protocol-set-version");

constexpr qint64 tooLong = std::numeric_limits<qint64>::max();

// At least as many bytes as the writer spends on a string's text: a quote, a backslash
// and the control characters take escapes, the rest is UTF-8.
qint64 stringBytes(const QString& text)
{
    qint64 bytes = 2;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u == '"' || u == '\\')
            bytes += 2;
        else if (u < 0x20)
            bytes += 6;
        else
            bytes += u < 0x80 ? 1 : 3;
    }
    return bytes;
}

// At least as many bytes as QJsonDocument::Indented writes for `value` at `level` (its
// members and elements four spaces further in), or tooLong once that passes `budget`.
// Costs a walk over the value, never the text itself.
qint64 indentedBytes(const QJsonValue& value, int level, qint64 budget)
{
    const auto container = [&](auto begin, auto end, auto keyOf) {
        qint64 bytes = 2 + 4 * qint64(level) + 1;  // "[\n" ... "]"
        for (auto it = begin; it != end; ++it) {
            bytes += 4 * qint64(level + 1) + keyOf(it) + 2;  // indent ... ",\n"
            if (bytes > budget)
                return tooLong;
            const qint64 inner = indentedBytes(*it, level + 1, budget - bytes);
            if (inner == tooLong)
                return tooLong;
            bytes += inner;
        }
        return bytes > budget ? tooLong : bytes;
    };
    switch (value.type()) {
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        return container(array.constBegin(), array.constEnd(), [](auto) { return qint64(0); });
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        return container(object.constBegin(), object.constEnd(), [](auto it) { return stringBytes(it.key()) + 2; });
    }
    case QJsonValue::String: {
        const qint64 bytes = stringBytes(value.toString());
        return bytes > budget ? tooLong : bytes;
    }
    case QJsonValue::Double:
        // As the writer spells it; infinities and NaN, which it writes as null, are shorter.
        return QByteArray::number(value.toDouble(), 'g', QLocale::FloatingPointShortest).size();
    default:
        return 5;  // true, false or null
    }
}

// The start of `value` written compactly, at most about `maxBytes` of it: enough to show
// which request it was, never the whole of a large one.
void compactStart(const QJsonValue& value, QByteArray& out, int maxBytes)
{
    if (out.size() >= maxBytes)
        return;
    const auto string = [&](const QString& text) {
        QString cut = text.left(std::max(0, maxBytes - out.size()));
        cut.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
        out += '"' + cut.toUtf8() + '"';
    };
    // Members or elements until the text is long enough; `item` writes one.
    const auto items = [&](char open, char close, auto begin, auto end, auto item) {
        out += open;
        for (auto it = begin; it != end && out.size() < maxBytes; ++it) {
            if (it != begin)
                out += ',';
            item(it);
        }
        out += close;
    };
    switch (value.type()) {
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        items('[', ']', array.constBegin(), array.constEnd(), [&](auto it) { compactStart(*it, out, maxBytes); });
        break;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        items('{', '}', object.constBegin(), object.constEnd(), [&](auto it) {
            string(it.key());
            out += ':';
            compactStart(*it, out, maxBytes);
        });
        break;
    }
    case QJsonValue::String: string(value.toString()); break;
    case QJsonValue::Double: out += QByteArray::number(value.toDouble(), 'g', 17); break;
    case QJsonValue::Bool: out += value.toBool() ? "true" : "false"; break;
    default: out += "null"; break;
    }
}

} // namespace

bool ParamsCheckResult::ok() const
{
    return unexpected.isEmpty() && missing.isEmpty() && wrongType.isEmpty() && !paramsMissing && !paramsNotObject;
}

QString ParamsCheckResult::toString() const
{
    if (paramsMissing)
        return QStringLiteral("Field 'params' is missing");
    if (paramsNotObject)
        return QStringLiteral("Wrong type of 'params' field");
    QString text;
    const auto part = [&text](const char* title, const QList<QString>& names) {
        if (!names.isEmpty())
            text += QLatin1String(title) + QStringList(names).join(QStringLiteral(", ")) + QStringLiteral(". ");
    };
    part("Unexpected params: ", unexpected);
    part("Missing params: ", missing);
    part("Wrong params type: ", wrongType);
    text.chop(1);
    return text;
}

ControlServerProtocol::ControlServerProtocol()
    : QObject(nullptr)
    , lines(std::make_shared<PeerLogThrottles>())
{
}

ControlServerProtocol::~ControlServerProtocol() = default;

void ControlServerProtocol::setId(int value)
{
    id = value;
}

void ControlServerProtocol::shareLineThrottles(std::shared_ptr<PeerLogThrottles> throttles, std::string peerHost)
{
    lines = std::move(throttles);
    host = std::move(peerHost);
}

std::optional<plog::DueLine> ControlServerProtocol::line(plog::Severity severity, std::string_view kind)
{
    auto due = lines->line<1>(severity, kind, host);
    if (due)
        due->head = "#" + std::to_string(id) + " " + due->head;
    return due;
}

std::optional<plog::DueLine> ControlServerProtocol::appLine(plog::Severity severity, std::string_view kind)
{
    return lines->line<0>(severity, kind, host);
}

bool ControlServerProtocol::isEmptyParams(const QJsonValue& value)
{
    if (value.isNull() || value.isUndefined())
        return true;
    return value.isObject() && value.toObject().isEmpty();
}

ParamsCheckResult ControlServerProtocol::checkParams(const QJsonValue& value,
                                                     const QMap<QString, QJsonValue::Type>& expected)
{
    ParamsCheckResult result;
    if (value.isNull() || value.isUndefined()) {
        result.paramsMissing = true;
        return result;
    }
    if (!value.isObject()) {
        result.paramsNotObject = true;
        return result;
    }
    const QJsonObject params = value.toObject();
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const auto member = params.constFind(it.key());
        if (member == params.constEnd())
            result.missing.append(it.key());
        else if (member->type() != it.value())
            result.wrongType.append(it.key());
    }
    for (auto it = params.constBegin(); it != params.constEnd(); ++it) {
        if (!expected.contains(it.key()))
            result.unexpected.append(it.key());
    }
    return result;
}

bool ControlServerProtocol::handleNotificationResponse(const QJsonValue& msg)
{
    if (!msg.isObject() || msg.toObject().value(QStringLiteral("response")).toString() != QStringLiteral("OK"))
        return false;
    LOGI_PEER(this, "Got notification response");
    return true;
}

void ControlServerProtocol::handle(const QJsonValue& msg)
{
    if (handleNotificationResponse(msg))
        return;
    LOGI_PEER(this, "Got some request");
    currentRequest = msg;
    keptRequest.clear();
    dispatch(msg);
    keepCompact();
}

void ControlServerProtocol::keepCompact()
{
    // Requests are objects or arrays; only those have a compact text of their own.
    if (!currentRequest.isObject() && !currentRequest.isArray())
        return;
    if (indentedBytes(currentRequest, 0, maxKeptTreeBytes) != tooLong)
        return;
    keptRequest = currentRequest.isObject() ? QJsonDocument(currentRequest.toObject()).toJson(QJsonDocument::Compact)
                                            : QJsonDocument(currentRequest.toArray()).toJson(QJsonDocument::Compact);
    // The writer's buffer grew as it went, up to about twice the text; the budget counts the text.
    keptRequest.squeeze();
    currentRequest = QJsonValue();
}

QJsonValue ControlServerProtocol::current() const
{
    if (keptRequest.isEmpty())
        return currentRequest;
    // The compact text of a document Qt parsed reads back as the same value.
    const QJsonDocument document = QJsonDocument::fromJson(keptRequest);
    return document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
}

qint64 ControlServerProtocol::heldBytes() const
{
    if (!keptRequest.isEmpty())
        return keptRequest.size();
    // A tree is small once handled; while it is being handled it may be as large as a
    // request can be, and costs far more than its text: the walk stops at the answer's bound.
    const qint64 bytes = indentedBytes(currentRequest, 0, maxAnswerBytes);
    return bytes == tooLong ? maxAnswerBytes : bytes;
}

void ControlServerProtocol::dispatch(const QJsonValue& msg)
{
    // The message is `text` (the kind of warning) followed by the peer's part.
    const auto refuse = [this](const QString& status, const char* text, const QString& peerPart = QString()) {
        LOGW_PEER(this, text) << escaped(peerPart);
        answerError(status, QLatin1String(text) + peerPart);
    };

    if (!msg.isObject())
        return refuse(QStringLiteral("REQ_WR"), "Received json message, but it is not Object");
    const QJsonObject request = msg.toObject();
    const auto cmd = request.constFind(QStringLiteral("cmd"));
    if (cmd == request.constEnd())
        return refuse(QStringLiteral("CMD_MIS"), "Command field is missing");
    if (!cmd->isString())
        return refuse(QStringLiteral("CMD_WR"), "Command field is not string");

    const QString name = cmd->toString();
    const uint32_t hash = stringHash(name.toUtf8().constData());
    const std::optional<ParamRule> rule = ruleOf(hash);
    if (!rule)
        return refuse(QStringLiteral("CMD_WR"), "Command not found: ", name);

    const QJsonValue params = request.value(QStringLiteral("params"));
    double version = 0;
    if (*rule == ParamRule::NoneAllowed && !isEmptyParams(params))
        return refuse(QStringLiteral("PAR_WR"), "Parameters are given for command, which doesn't expect them. Command: ",
                      name);
    if (*rule == ParamRule::ProtocolVersion) {
        const ParamsCheckResult check = checkParams(params, {{protocolVersionKey, QJsonValue::Double}});
        // The names in the message are the peer's.
        if (!check.ok())
            return refuse(QStringLiteral("PAR_WR"), "", check.toString());
        version = params.toObject().value(protocolVersionKey).toDouble();
    }

    switch (static_cast<Command>(hash)) {
    case Command::Ping: emit ping(); break;
    case Command::GetSwVersion: emit getSwVersion(); break;
    case Command::GetProtocolVersions: emit getProtocolVersions(); break;
    case Command::GetProtocolVersion: emit getProtocolVersion(); break;
    case Command::SetProtocolVersion: emit setProtocolVersion(version); break;
    case Command::SetStreamSettings: emit setStreamSettings(params); break;
    case Command::StreamStart1: emit streamStart1(); break;
    case Command::StreamStart2: emit streamStart2(params); break;
    case Command::StreamStop: emit streamStop(); break;
    case Command::OverrideControl: emit overrideControl(); break;
    case Command::SetUserInputMappings: emit setUserInputMappings(params); break;
    }
}

void ControlServerProtocol::answer(const QString& status, const QJsonValue& response,
                                   const std::optional<QJsonValue>& request)
{
    const bool ok = status == QStringLiteral("OK");
    if (ok) {
        LOGI_PEER(this, "Sent answer: OK");
    }
    const QJsonValue source = request ? *request : current();

    QJsonObject object;
    object.insert(QStringLiteral("status"), status);
    object.insert(QStringLiteral("src-request"), source);
    if (!response.isUndefined() && !response.isNull())
        object.insert(ok ? QStringLiteral("response") : QStringLiteral("error-description"), response);
    if (source.isObject()) {
        const QJsonObject sourceObject = source.toObject();
        const auto context = sourceObject.constFind(QStringLiteral("context"));
        if (context != sourceObject.constEnd())
            object.insert(QStringLiteral("context"), *context);
    }
    // The document ends with a line feed after its closing brace.
    if (indentedBytes(object, 0, maxAnswerBytes - 1) == tooLong)
        return answerTooLong(source);
    emitObject(object);
}

void ControlServerProtocol::answerTooLong(const QJsonValue& source)
{
    LOGW_PEER(this, "Answer would exceed") << " " << maxAnswerBytes << " bytes; a short one is sent";
    QByteArray text;
    compactStart(source, text, ControlServerJsonFilter::maxEchoedChars);
    QJsonObject object;
    object.insert(QStringLiteral("status"), QStringLiteral("REQ_WR"));
    object.insert(QStringLiteral("error-description"),
                  QJsonObject{{QStringLiteral("msg"), QStringLiteral("Request too large to answer")}});
    object.insert(QStringLiteral("src-request"),
                  ControlServerJsonFilter::printable(text.constData(), size_t(text.size()),
                                                     ControlServerJsonFilter::maxEchoedChars));
    // A short context still lets the device tell which of its requests this answers.
    const QJsonValue context = source.toObject().value(QStringLiteral("context"));
    if (!context.isUndefined() && indentedBytes(context, 1, ControlServerJsonFilter::maxEchoedChars) != tooLong)
        object.insert(QStringLiteral("context"), context);
    emitObject(object);
}

void ControlServerProtocol::answerError(const QString& status, const QString& msg, const QJsonValue& details,
                                        const std::optional<QJsonValue>& request)
{
    Q_ASSERT_X(status != QStringLiteral("OK"), "ControlServerProtocol::answerError", "status != \"OK\"");
    LOGW_PEER(this, "Error sent: " + status.toStdString());
    QJsonObject description;
    description.insert(QStringLiteral("msg"), msg);
    if (!details.isNull() && !details.isUndefined())
        description.insert(QStringLiteral("details"), details);
    answer(status, description, request);
}

void ControlServerProtocol::notify(const QString& notification, const QJsonValue& params)
{
    LOGI_PEER(this, "Notification sent");
    QJsonObject object;
    object.insert(QStringLiteral("notification"), notification);
    if (params.isObject())
        object.insert(QStringLiteral("params"), params);
    emitObject(object);
}

void ControlServerProtocol::emitObject(const QJsonObject& object)
{
    emit response(QJsonDocument(object).toJson(QJsonDocument::Indented));
}
