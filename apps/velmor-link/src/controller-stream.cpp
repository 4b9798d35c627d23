/*
 * Handles the stream commands from control clients. set-stream-settings checks each key against a
 * table, stores the accepted values in the client's ClientState and, for the control holder,
 * pushes them into the streamer. stream-start-1 points the stream at the holder and turns it on,
 * and stream-start-2 does both with one answer by calling the two handlers through out-parameters
 * that hold back their own replies. Settings are gathered into a copy of the client's state first,
 * so a refused request changes nothing. A client without control may store settings only while
 * nothing streams; they reach the streamer when applySettings runs for it on taking control.
 */
#include <cassert>
#include <cstdint>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>

#include "controller-impl.h"
#include "controller.h"
#include "json-utils.h"
#include "net-utils.h"
#include "plog/Log.h"
#include "utils.h"

// Stream commands, the stream settings command and the video-change notification.

namespace {

const QString kOk = QStringLiteral("OK");

// One key of set-stream-settings: how its value is checked and where it is kept.
struct SettingKey {
    // stringHash of the key's name; the name itself is not kept.
    uint32_t hash;
    QJsonValue::Type type;
    // Bounds handed to validateJsonValue; nullopt leaves that side open.
    std::optional<QJsonValue> min;
    std::optional<QJsonValue> max;
    // Values accepted besides the range, such as port 0 to turn a stream off, or an empty
    // override-ip meaning the peer's own address.
    QList<QJsonValue> allowed;
    bool integer;
    // Writes the checked value into the client's state, converting it as the key needs.
    void (*store)(ClientState& state, const QJsonValue& value);
};

// Kept on its own because override-ip gets an extra single-host check in handle_setStreamSettings.
constexpr uint32_t kOverrideIpHash = stringHash("override-ip");

// Keys are known by their hash alone, so the slice-threading key is its number.
const std::vector<SettingKey>& settingKeys()
{
    // Built once, on first use; a function-local static is initialised only once even with several
    // threads.
    static const std::vector<SettingKey> keys = {
        {stringHash("audio-port"), QJsonValue::Double, 1100.0, 30000.0, {0.0}, true,
         [](ClientState& s, const QJsonValue& v) { s.audioPort = v.toInt(); }},
        {stringHash("video-port"), QJsonValue::Double, 1100.0, 30000.0, {0.0}, true,
         [](ClientState& s, const QJsonValue& v) { s.videoPort = v.toInt(); }},
        {stringHash("video-ts"), QJsonValue::Bool, std::nullopt, std::nullopt, {}, false,
         [](ClientState& s, const QJsonValue& v) { s.videoTs = v.toBool(); }},
        {kOverrideIpHash, QJsonValue::String, std::nullopt, std::nullopt, {QString()}, false,
         [](ClientState& s, const QJsonValue& v) { s.overrideIp = v.toString(); }},
        {stringHash("packet-size"), QJsonValue::Double, 512.0, 20000.0, {}, true,
         [](ClientState& s, const QJsonValue& v) { s.packetSize = v.toInt(); }},
        {stringHash("retry-count"), QJsonValue::Double, 1.0, 20.0, {}, true,
         [](ClientState& s, const QJsonValue& v) { s.retryCount = v.toInt(); }},
        // Kilobits per second, fractions allowed.
        {stringHash("enc-video-bitrate"), QJsonValue::Double, 100.0, 5000.0, {}, false,
         [](ClientState& s, const QJsonValue& v) { s.videoBitrate = int(v.toDouble() * 1024); }},
        {0xe7beb498u, QJsonValue::Bool, std::nullopt, std::nullopt, {}, false,
         [](ClientState& s, const QJsonValue& v) { s.allowSliceThreading = v.toBool(); }},
        // A fraction in range is cut to the whole percentage below it.
        {stringHash("screen-resolution"), QJsonValue::Double, 30.0, 100.0, {}, false,
         [](ClientState& s, const QJsonValue& v) { s.screenResolution = int(v.toDouble()); }},
    };
    return keys;
}

const SettingKey* findSettingKey(const QString& name)
{
    // Only hashes are compared: the first table entry with the name's hash is returned, and a name
    // whose hash is in no entry gives nullptr.
    const uint32_t hash = stringHash(name.toUtf8().constData());
    for (const auto& key : settingKeys()) {
        if (key.hash == hash)
            return &key;
    }
    return nullptr;
}

// The stream target a client names must be one host: the "any", broadcast, multicast and
// reserved ranges would spray the stream or go nowhere. Returns the address written as
// the streamers read it (a part with a leading zero is decimal here, octal to them).
std::optional<QString> singleHostTarget(const QString& text)
{
    // isValidIPv4 decides the syntax; the parts are then packed into a 32-bit number, most
    // significant part first.
    if (!isValidIPv4(text))
        return std::nullopt;
    quint32 address = 0;
    for (const QString& part : text.split(QLatin1Char('.')))
        address = address << 8 | quint32(part.toUInt());
    const quint32 top = address >> 28;
    if (address == 0 || top == 0xE || top == 0xF)
        return std::nullopt;
    // QHostAddress writes it as dotted decimal without leading zeros.
    return QHostAddress(address).toString();
}

} // namespace

void Controller::handle_getSwVersion(CSContextPtr ctx)
{
    LOGD;
    LOGI_PEER(ctx->protocol(), "Cmd: get sw version");
    ctx->protocol()->answer(kOk, QString::fromStdString(getModuleVersion()));
}

void Controller::handle_setStreamSettings(CSContextPtr ctx, QJsonValue params)
{
    LOGI_PEER(ctx->protocol(), "Cmd: set stream settings");
    // The null out makes the inner handler answer the client itself.
    handle_setStreamSettings(std::move(ctx), std::move(params), nullptr);
}

void Controller::handle_setStreamSettings(CSContextPtr ctx, QJsonValue params, ParamsErrorsInfo* out)
{
    LOGD;
    assert(impl().contexts.contains(ctx));
    // A copy, so that the values of a refused request never reach the stored state.
    ClientState copy = impl().contexts.value(ctx);
    bool failed = false;
    ParamsErrorsInfo info;

    // A non-holder is refused while a stream runs. With out set, the keys are still checked, so
    // stream-start-2 can report them as well.
    if (!copy.hasControl && streamEnabled()) {
        failed = true;
        info.status = QStringLiteral("SS_ER");
        // stream-start-2 still reports what is wrong with its keys.
        if (!out) {
            sendError(ctx, info);
            return;
        }
    }
    // Null or missing params mean no keys, and only another type is an error; toObject gives an
    // empty object for every non-object, so the loop then does nothing.
    if (!params.isObject() && !params.isNull() && !params.isUndefined()) {
        failed = true;
        info.status = QStringLiteral("PAR_WR");
        info.messages << QStringLiteral("Invalid type of 'params' field");
    }

    const QJsonObject members = params.toObject();
    // Every key is checked even after a failure, so one answer lists all the bad and unknown keys;
    // once failed is set, no further key is stored in the copy.
    for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
        const SettingKey* key = findSettingKey(it.key());
        if (!key) {
            failed = true;
            info.unknownParams << it.key();
            continue;
        }
        int code = JsonValid;
        // validateJsonValue can set failed and code; nothing below clears failed.
        validateJsonValue(it.value(), failed, &code, key->type, key->min, key->max, key->allowed, key->integer);
        addWrongParam(info, it.key(), code);
        std::optional<QString> target;
        // An empty override-ip is stored as it is and means the peer's own address at start; any
        // other value must name a single host.
        if (key->hash == kOverrideIpHash && code == JsonValid && !it.value().toString().isEmpty()) {
            target = singleHostTarget(it.value().toString());
            if (!target) {
                failed = true;
                addWrongParam(info, it.key(), JsonNotNull);
            }
        }
        if (failed)
            continue;
        // When a target was found, its rewritten form is stored instead of the text as sent.
        key->store(copy, target ? QJsonValue(*target) : it.value());
    }

    // The holder's ports are checked before anything is kept, so a refused request leaves
    // the stored settings as they were.
    if (!failed && copy.hasControl) {
        // Ports missing from the request fall back to what the streamer uses now, or 0 when that
        // stream is off. For example, a request with only audio-port 5000 while video streams on
        // 5000 fails as equal ports.
        const int audio = copy.audioPort ? *copy.audioPort : streamAudio() ? streamPortA() : 0;
        const int video = copy.videoPort       ? *copy.videoPort
                          : streamVideo()      ? streamPortV()
                          : streamMultiplex() ? streamPortM()
                                               : 0;
        // Both zero would stream nothing, and equal ports would send audio and video to the same
        // port.
        if ((audio == 0 && video == 0) || audio == video) {
            failed = true;
            addWrongParam(info, QStringLiteral("audio-port"), JsonNotNull);
            addWrongParam(info, QStringLiteral("video-port"), JsonNotNull);
            info.messages << QStringLiteral("Both 'audio-port' and 'video-port' are set to zero or equal to each other!");
        }
    }

    if (!failed) {
        // The result of find is checked because the assert above is gone in release builds.
        auto own = impl().contexts.find(ctx);
        if (own != impl().contexts.end())
            *own = copy;
        if (copy.hasControl) {
            // The stream is stopped for the change and restarted only if it was running, so new
            // ports, target and encoder settings take effect together.
            const bool wasStreaming = streamEnabled();
            setStreamEnabled(false);
            applySettings(ctx);
            setStreamEnabled(wasStreaming);
            // The device must not be told that its stream runs when it does not.
            if (wasStreaming && !streamEnabled())
                info.status = QStringLiteral("CMD_FAIL");
        }
    }

    // A failure that set no status, from a key check or the port rule, is a parameter error.
    if (failed && info.status.isEmpty()) {
        assert(info.wrongParams.size() || info.unknownParams.size());
        info.status = QStringLiteral("PAR_WR");
    }
    // stream-start-2 gets the record and answers itself; otherwise exactly one answer goes out.
    if (out)
        *out = info;
    else if (info.hasErrors())
        sendError(ctx, info);
    else
        ctx->protocol()->answer(kOk, QJsonValue());
}

// Pushes the client's stored settings into the streamer; unset fields leave the streamer's values
// as they are.
void Controller::applySettings(CSContextPtr ctx)
{
    LOGD;
    LOGI_PEER(ctx->protocol(), "Applying settings");
    const ClientState s = impl().contexts.value(ctx);

    // Port 0 turns audio off and keeps the last port.
    if (s.audioPort) {
        if (*s.audioPort != 0) {
            setStreamPortA(*s.audioPort);
            setStreamAudio(true);
        } else {
            setStreamAudio(false);
        }
    }
    if (s.videoPort) {
        const int port = *s.videoPort;
        // video-ts picks the multiplexed stream instead of plain video, and this never turns both
        // on. For example, video-port 6000 with video-ts true sets port M to 6000, multiplex on
        // and video off. Without video-port, video-ts changes nothing.
        if (s.videoTs.value_or(false)) {
            if (port != 0)
                setStreamPortM(port);
            setStreamMultiplex(port != 0);
            setStreamVideo(false);
        } else {
            if (port != 0)
                setStreamPortV(port);
            setStreamMultiplex(false);
            setStreamVideo(port != 0);
        }
    }

    // Ports and the video mode always follow the client; the rest does so only while
    // acceptSettingsFromClient is set.
    if (!impl().acceptSettingsFromClient)
        return;
    if (s.packetSize)
        setStreamPktSz(*s.packetSize);
    if (s.retryCount)
        setStreamRetryCnt(*s.retryCount);
    if (s.videoBitrate)
        setVideoBitrate(*s.videoBitrate);
    if (s.allowSliceThreading)
        setAllowSliceThreading(*s.allowSliceThreading);
    if (s.screenResolution)
        setVideoResolutionFactor(*s.screenResolution);
}

void Controller::handle_streamStart1(CSContextPtr ctx)
{
    LOGI_PEER(ctx->protocol(), "Cmd: start stream - 1");
    handle_streamStart1(std::move(ctx), nullptr);
}

void Controller::handle_streamStart1(CSContextPtr ctx, QString* status)
{
    LOGD;
    assert(impl().contexts.contains(ctx));
    const ClientState state = impl().contexts.value(ctx);
    QString outcome;
    if (state.hasControl) {
        // An empty override-ip, like an unset one, means the requesting peer's address.
        const QString target =
            state.overrideIp && !state.overrideIp->isEmpty() ? *state.overrideIp : ctx->peerAddress();
        // The stream is stopped before the target changes; with the same target, a running stream
        // is left as it is.
        if (target != streamTarget()) {
            setStreamEnabled(false);
            setStreamTarget(target);
        }
        setStreamEnabled(true);
        // A refusal shows only as the stream staying off, since forward catches the exception.
        if (!streamEnabled())
            outcome = QStringLiteral("CMD_FAIL");
    } else {
        outcome = QStringLiteral("SS_ER");
    }

    if (status)
        *status = outcome;
    else if (outcome.isEmpty())
        ctx->protocol()->answer(kOk, QJsonValue());
    else
        ctx->protocol()->answerError(outcome, QString());
}

void Controller::handle_streamStart2(CSContextPtr ctx, QJsonValue params)
{
    LOGD;
    LOGI_PEER(ctx->protocol(), "Cmd: start stream - 2");
    assert(impl().contexts.contains(ctx));
    ParamsErrorsInfo info;
    // Settings come first; their errors, or SS_ER, come back in info without an answer.
    handle_setStreamSettings(ctx, params, &info);
    // Starts only when the settings were kept; its status, empty on success, becomes info's
    // status.
    if (!info.hasErrors())
        handle_streamStart1(ctx, &info.status);
    // One answer covers both steps.
    if (info.hasErrors())
        sendError(ctx, info);
    else
        ctx->protocol()->answer(kOk, QJsonValue());
}

void Controller::handle_streamStop(CSContextPtr ctx)
{
    LOGD;
    LOGI_PEER(ctx->protocol(), "Cmd: stop stream");
    assert(impl().contexts.contains(ctx));
    if (!impl().contexts.value(ctx).hasControl) {
        ctx->protocol()->answerError(QStringLiteral("SS_ER"), QString());
        return;
    }
    // Stopping the stream also lets go of any keys the last packets held down.
    setStreamEnabled(false);
    releaseInput();
    ctx->protocol()->answer(kOk, QJsonValue());
}

void Controller::onVideoChanged()
{
    // Only the control holder is told, and at most one client holds control, so the loop ends at
    // the first one.
    const auto& contexts = impl().contexts;
    for (auto it = contexts.cbegin(); it != contexts.cend(); ++it) {
        if (it->hasControl) {
            it.key()->protocol()->notify(QStringLiteral("ST_STP"));
            return;
        }
    }
}
