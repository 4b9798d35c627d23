#include "control-server-protocol.h"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <string>
#include <utility>

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include "control-server-json-filter.h"
#include "reused-buffers.h"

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

// Qt's indented text of a value is its compact text plus white space that depends only
// on the nesting: a line feed after every opening bracket, after every element and before
// every closing bracket, four spaces per level at the start of each line, and a space
// after every member's colon. So an answer is built from the compact text of what it
// echoes, which is made once per request, and its size is known before it is built.

// The index of the quote that closes the string opening at `open`. Qt writes every
// escape as a backslash and one character (\uXXXX goes on with plain characters).
size_t stringEnd(const char* text, size_t size, size_t open)
{
    size_t i = open + 1;
    while (i < size) {
        const void* stop = std::memchr(text + i, '"', size - i);
        const size_t quote = stop ? size_t(static_cast<const char*>(stop) - text) : size;
        // The quote closes the string unless an odd number of backslashes comes before it.
        size_t backslashes = 0;
        while (quote - backslashes > i && text[quote - backslashes - 1] == '\\')
            ++backslashes;
        if (quote == size || backslashes % 2 == 0)
            return quote;
        i = quote + 1;
    }
    return size;
}

// How many bytes the indented text of the compact text `text` takes at `level`.
qint64 indentedSize(const QByteArray& text, int level)
{
    const char* c = text.constData();
    const size_t n = size_t(text.size());
    qint64 size = qint64(n);
    qint64 depth = level;
    for (size_t i = 0; i < n; ++i) {
        switch (c[i]) {
        case '"': i = stringEnd(c, n, i); break;
        case '{':
        case '[':
            ++depth;
            if (i + 1 < n && (c[i + 1] == '}' || c[i + 1] == ']')) {
                size += 1 + 4 * (depth - 1);
                --depth;
                ++i;
            } else {
                size += 1 + 4 * depth;
            }
            break;
        case '}':
        case ']':
            size += 1 + 4 * (depth - 1);
            --depth;
            break;
        case ',': size += 1 + 4 * depth; break;
        case ':': size += 1; break;
        default: break;
        }
    }
    return size;
}

// Writes the indented text of the compact text `text` at `level` from `out` on, exactly
// indentedSize(text, level) bytes; returns the end.
char* writeIndented(char* out, const QByteArray& text, int level)
{
    const char* c = text.constData();
    const size_t n = size_t(text.size());
    size_t copied = 0;  // bytes of text before this are written
    qint64 depth = level;
    const auto copyTo = [&](size_t end) {
        std::memcpy(out, c + copied, end - copied);
        out += end - copied;
        copied = end;
    };
    const auto newLine = [&](qint64 indent) {
        *out++ = '\n';
        std::memset(out, ' ', size_t(4 * indent));
        out += 4 * indent;
    };
    for (size_t i = 0; i < n; ++i) {
        switch (c[i]) {
        case '"': i = stringEnd(c, n, i); break;
        case '{':
        case '[':
            copyTo(i + 1);
            ++depth;
            if (i + 1 < n && (c[i + 1] == '}' || c[i + 1] == ']')) {
                newLine(depth - 1);
                --depth;
                ++i;
                copyTo(i + 1);
            } else {
                newLine(depth);
            }
            break;
        case '}':
        case ']':
            copyTo(i);
            newLine(depth - 1);
            --depth;
            copyTo(i + 1);
            break;
        case ',':
            copyTo(i + 1);
            newLine(depth);
            break;
        case ':':
            copyTo(i + 1);
            *out++ = ' ';
            break;
        default: break;
        }
    }
    copyTo(n);
    return out;
}

// Qt's compact text of any value; empty for undefined, which an object leaves out.
QByteArray compactText(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Object: return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    case QJsonValue::Array: return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    case QJsonValue::Undefined: return QByteArray();
    default: {
        // A document holds only objects and arrays: the value is written as an array's element.
        const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        return array.mid(1, array.size() - 2);
    }
    }
}

// The value that compactText made `text` of.
QJsonValue valueOf(const QByteArray& text)
{
    if (text.isEmpty())
        return QJsonValue(QJsonValue::Undefined);
    const QJsonDocument document = QJsonDocument::fromJson('[' + text + ']');
    return document.array().first();
}

// Where the value of the member `name` lies in the compact text of an object, or empty.
std::optional<std::pair<int, int>> memberValue(const QByteArray& text, QLatin1String name)
{
    const char* c = text.constData();
    const size_t n = size_t(text.size());
    if (n < 2 || c[0] != '{')
        return std::nullopt;
    int depth = 0;
    size_t valueStart = 0;
    bool wanted = false;
    for (size_t i = 1; i < n; ++i) {
        switch (c[i]) {
        case '"': {
            const size_t end = stringEnd(c, n, i);
            // A name: the first string of a member, right after the object's opening or a comma.
            if (depth == 0 && (c[i - 1] == '{' || c[i - 1] == ',')) {
                wanted = end - i - 1 == size_t(name.size()) && std::memcmp(c + i + 1, name.data(), end - i - 1) == 0;
                valueStart = end + 2;
            }
            i = end;
            break;
        }
        case '{':
        case '[': ++depth; break;
        case ',':
            if (depth == 0 && wanted)
                return std::make_pair(int(valueStart), int(i - valueStart));
            break;
        case '}':
        case ']':
            if (depth == 0 && wanted)
                return std::make_pair(int(valueStart), int(i - valueStart));
            if (depth == 0)
                return std::nullopt;
            --depth;
            break;
        default: break;
        }
    }
    return std::nullopt;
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

// One buffer for the answers of this thread: an answer may take a megabyte, and fresh
// pages cost more than writing them. Taken afresh while a receiver still holds the last.
QByteArray& reusedAnswer()
{
    thread_local QByteArray buffer;
    return buffer;
}

QByteArray& answerBuffer(int size)
{
    QByteArray& buffer = reusedAnswer();
    if (!buffer.isDetached() || buffer.capacity() < size) {
        buffer = QByteArray();
        buffer.reserve(size);
    }
    buffer.resize(size);
    return buffer;
}

} // namespace

void releaseAnswerBuffer()
{
    reusedAnswer() = QByteArray();
}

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
    // Kept as text: a parsed request costs dozens of times its text, and the text is
    // what every answer echoes.
    keptRequest = compactText(msg);
    // The writer's buffer grew as it went, up to about twice the text; the budget counts the text.
    keptRequest.squeeze();
    currentRequest = msg;
    dispatch(msg);
    currentRequest.reset();
}

QJsonValue ControlServerProtocol::current() const
{
    return currentRequest ? *currentRequest : valueOf(keptRequest);
}

qint64 ControlServerProtocol::heldBytes() const
{
    return keptRequest.size();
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
    const QByteArray source = request ? compactText(*request) : keptRequest;

    // The members in the order Qt keeps them (by name); an empty text leaves one out.
    struct Member {
        QLatin1String name;
        QByteArray text;
    };
    Member members[] = {
        {QLatin1String("context"), QByteArray()},
        {ok ? QLatin1String("response") : QLatin1String("error-description"), QByteArray()},
        {QLatin1String("src-request"), source},
        {QLatin1String("status"), compactText(status)},
    };
    if (const auto context = memberValue(source, QLatin1String("context")))
        members[0].text = QByteArray::fromRawData(source.constData() + context->first, context->second);
    if (!response.isUndefined() && !response.isNull())
        members[1].text = compactText(response);

    // "{\n", each member as `    "name": value` and a line feed, a comma before all but the
    // first, and "}\n".
    qint64 size = 4;
    int count = 0;
    for (const Member& member : members) {
        if (member.text.isEmpty())
            continue;
        size += (count++ ? 2 : 1) + 4 + member.name.size() + 4 + indentedSize(member.text, 1);
    }
    if (size > maxAnswerBytes)
        return answerTooLong(request ? *request : current());

    QByteArray& text = answerBuffer(int(size));
    char* out = text.data();
    const auto put = [&out](const char* bytes, size_t n) {
        std::memcpy(out, bytes, n);
        out += n;
    };
    put("{\n", 2);
    count = 0;
    for (const Member& member : members) {
        if (member.text.isEmpty())
            continue;
        if (count++)
            put(",\n", 2);
        put("    \"", 5);
        put(member.name.data(), size_t(member.name.size()));
        put("\": ", 3);
        out = writeIndented(out, member.text, 1);
    }
    put("\n}\n", 3);
    Q_ASSERT(out == text.constData() + text.size());
    // A copy of the handle: a slot that answers again gets a buffer of its own.
    const QByteArray bytes = text;
    emit this->response(bytes);  // the signal, not the argument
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
    if (!context.isUndefined() && indentedSize(compactText(context), 1) <= ControlServerJsonFilter::maxEchoedChars)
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
