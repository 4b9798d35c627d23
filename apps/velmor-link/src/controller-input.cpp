/*
 * Checks and applies the input mappings command, and turns each controller datagram into a device
 * reaction. handle_setUserInputMappings runs checkMappings and checkSensitivity over the whole
 * request before buildReactions and sensitivityFrom build anything, so a refused request leaves
 * the mapper untouched; the new mappings reach the mapper under inputLock. onUserInput holds the
 * same lock for a whole packet. It drops datagrams from hosts without a control connection, of the
 * wrong size, malformed, or arriving while no device exists, and hands the rest to the mapper
 * together with the sender's stick directions. Each reason for a drop is logged through its own
 * throttle.
 */
#include <array>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include "control-server-protocol.h"
#include "controller-impl.h"
#include "controller.h"
#include "json-utils.h"
#include "plog/Log.h"
#include "reaction.h"
#include "user-input-packet.h"
#include "util-ex.h"

// The input mappings command and the controller datagrams. The command runs on the main
// thread, the datagrams on the user-input thread; they meet only under impl().inputLock.

namespace {

// Fills the record for a failed parameter check; false, so that a check can end with it.
bool wrongParam(ParamsErrorsInfo& info, const QString& key, int code, const QStringList& messages = {})
{
    // The status is overwritten rather than added to, and addWrongParam skips a zero code, so a
    // call with code 0 only sets the status and messages.
    info.status = QStringLiteral("PAR_WR");
    Controller::addWrongParam(info, key, code);
    info.messages += messages;
    return false;
}

// A button is a whole number from 0 to 18. Qt's integer conversion turns 2.5 (or 1e10) into
// 0, which would silently map button 0.
bool isButtonNumber(const QJsonValue& value)
{
    // The JSON number is read as it came. For example, 3.5 fails because trunc gives 3, -1 fails
    // the lower bound, and a value equal to InputMapper::maxButtons fails the upper bound.
    const double number = value.toDouble();
    return number >= 0 && number < InputMapper::maxButtons && std::trunc(number) == number;
}

// Every check of "mappings", in document order; the first failure fills `info`.
bool checkMappings(const QJsonValue& params, ParamsErrorsInfo& info)
{
    // Null or missing params fail here too, since only an object is accepted.
    if (!params.isObject())
        return wrongParam(info, QStringLiteral("params"), JsonWrongType);
    const QJsonObject object = params.toObject();
    // A key that is present with a null value passes this test and is caught by the array test
    // below.
    if (!object.contains(QStringLiteral("mappings")))
        return wrongParam(info, QStringLiteral("params.mappings"), JsonNotNull,
                          {QStringLiteral("Missing 'mappings' field")});
    const QJsonValue mappings = object.value(QStringLiteral("mappings"));
    if (!mappings.isArray())
        return wrongParam(info, QStringLiteral("params.mappings"), JsonWrongType);

    // Each entry is checked in full before the next one, and the first bad entry ends the check,
    // so later entries go unreported.
    for (const QJsonValue mapping : mappings.toArray()) {
        if (!mapping.isObject())
            return wrongParam(info, QStringLiteral("params.mappings[N]"), JsonWrongType,
                              {QStringLiteral("Value in params.mappings is not json-object"), toJsonString(mapping)});
        const QJsonObject entry = mapping.toObject();
        const QJsonValue button = entry.value(QStringLiteral("button"));
        LOGV << UtilEx::escapeControlChars(toJsonString(QStringLiteral("Button"), button).toStdString());
        if (!button.isDouble())
            return wrongParam(info, QStringLiteral("params.mappings[N].button"), JsonWrongType, {toJsonString(button)});
        const QJsonValue reaction = entry.value(QStringLiteral("reaction"));
        if (!reaction.isArray())
            return wrongParam(info, QStringLiteral("params.mappings[N].reaction"), JsonWrongType,
                              {toJsonString(reaction)});
        // The range is checked only after the reaction's type, so an entry with both an
        // out-of-range button and a non-array reaction reports the reaction.
        if (!isButtonNumber(button))
            return wrongParam(info, QStringLiteral("params.mappings[N].button"), JsonNotNull,
                              {QStringLiteral("Value out of range"), toJsonString(button)});
        for (const QJsonValue code : reaction.toArray()) {
            LOGV << UtilEx::escapeControlChars(toJsonString(QStringLiteral("Reaction code"), code).toStdString());
            if (!code.isDouble())
                return wrongParam(info, QStringLiteral("params.mappings[N].reaction[M]"), JsonWrongType,
                                  {toJsonString(code)});
            // Each code must belong to some class of IM::ActionCode; buildReactions later reads it
            // through the same toInt.
            if (IM::ActionCode::classify(code.toInt()) == IM::ActionCode::Class::none)
                return wrongParam(info, QStringLiteral("params.mappings[N].reaction[M]"), JsonNotNull,
                                  {QStringLiteral("Invalid action code"), toJsonString(code)});
        }
        // Ends the verbose record of this entry with an empty line.
        LOGV;
    }
    return true;
}

// "sensitivity-data" is optional; each value is one byte.
bool checkSensitivity(const QJsonObject& params, QJsonArray& values, ParamsErrorsInfo& info,
                      ControlServerProtocol& connection)
{
    // Missing data is allowed: the caller then passes an empty array, and sensitivityFrom returns
    // a default-built SensitivityData.
    if (!params.contains(QStringLiteral("sensitivity-data"))) {
        PLOG_DUE_(0, plog::warning, connection.appLine(plog::warning, "Sensitivity data hasn't been provided!"));
        return true;
    }
    const QJsonValue data = params.value(QStringLiteral("sensitivity-data"));
    if (!data.isArray())
        return wrongParam(info, QStringLiteral("params.sensitivity-data"), JsonWrongType);
    // The array is handed back before its elements are checked; on a failure the caller sends the
    // error and does not use it.
    values = data.toArray();
    for (const QJsonValue value : values) {
        bool failed = false;
        int code = JsonValid;
        // The arguments ask for a whole number from 0 to 255, so the uint8_t cast in
        // sensitivityFrom keeps each value as sent.
        validateJsonValue(value, failed, &code, QJsonValue::Double, QJsonValue(0), QJsonValue(255), {}, true);
        if (failed)
            return wrongParam(info, QStringLiteral("params.sensitivity-data[N]"), code);
    }
    return true;
}

// The reactions by button; a button named twice keeps its first reaction. Throws as
// IM::Reaction::fromCodes does.
std::unordered_map<int, IM::Reaction> buildReactions(const QJsonArray& mappings)
{
    std::unordered_map<int, IM::Reaction> reactions;
    for (const QJsonValue mapping : mappings) {
        const QJsonObject entry = mapping.toObject();
        std::vector<int> codes;
        // The checks already proved every entry an object and every code a number, so these
        // conversions read checked values.
        for (const QJsonValue code : entry.value(QStringLiteral("reaction")).toArray())
            codes.push_back(code.toInt());
        // emplace does nothing when the key already exists, which is what keeps the first reaction
        // for a repeated button.
        reactions.emplace(entry.value(QStringLiteral("button")).toInt(), IM::Reaction::fromCodes(codes));
    }
    return reactions;
}

// Copies the values into the fields in the order of the table below, the first value going to
// imuGyroscopeSensitivityGain; fields past the last value keep their defaults. For example, three
// values fill only the first three fields.
IM::SensitivityData sensitivityFrom(const QJsonArray& values, ControlServerProtocol& connection)
{
    IM::SensitivityData data;
    // The order of this table is the meaning of each position in sensitivity-data; reordering it
    // changes what every client's array sets.
    const std::array<uint8_t*, 14> fields = {
        &data.imuGyroscopeSensitivityGain, &data.imuAngleMotionThreshold,   &data.imuJoystickThreshold,
        &data.joystickSensitivityGain,     &data.imuReportType,             &data.joystickFunction,
        &data.joystickUpPrimaryAction,     &data.joystickDownPrimaryAction, &data.joystickLeftPrimaryAction,
        &data.joystickRightPrimaryAction,  &data.joystickUpSecondaryAction, &data.joystickDownSecondaryAction,
        &data.joystickLeftSecondaryAction, &data.joystickRightSecondaryAction,
    };
    size_t taken = 0;
    for (const QJsonValue value : values) {
        // Values past the fourteenth are ignored after one warning; for example, 16 values fill
        // all fields and drop the last two.
        if (taken == fields.size()) {
            PLOG_DUE_(0, plog::warning, connection.appLine(plog::warning, "Too many data for 'SensitivityData'!"));
            break;
        }
        *fields[taken++] = static_cast<uint8_t>(value.toInt());
    }
    return data;
}

} // namespace

void Controller::handle_setUserInputMappings(CSContextPtr ctx, QJsonValue params)
{
    LOGD;
    LOGI_PEER(ctx->protocol(), "Cmd: set user input mappings");
    // In release builds the assert is gone, and value() for a missing context gives a default
    // ClientState whose hasControl is false, so the command is refused.
    assert(impl().contexts.contains(ctx) && "impl().contexts.contains(ctx)");
    if (!impl().contexts.value(ctx).hasControl) {
        ctx->protocol()->answerError(QStringLiteral("SS_ER"), QString());
        return;
    }

    ParamsErrorsInfo info;
    // The device may have appeared since start-up.
    createVmulti();

    QJsonArray sensitivity;
    // checkSensitivity runs only when the mappings pass, and toObject reads an object here because
    // checkMappings has already refused anything else.
    if (!checkMappings(params, info) || !checkSensitivity(params.toObject(), sensitivity, info, *ctx->protocol())) {
        sendError(ctx, info);
        return;
    }

    std::unordered_map<int, IM::Reaction> reactions;
    // fromCodes can still throw on codes the checks let through; that is answered as CMD_FAIL with
    // the exception text rather than PAR_WR.
    try {
        reactions = buildReactions(params.toObject().value(QStringLiteral("mappings")).toArray());
    } catch (const std::exception& e) {
        info.status = QStringLiteral("CMD_FAIL");
        info.messages << QString::fromUtf8(e.what());
        sendError(ctx, info);
        return;
    }

    // Built outside the lock, so the user-input thread waits only for the swap in setMappings.
    const IM::SensitivityData data = sensitivityFrom(sensitivity, *ctx->protocol());
    data.dump();
    {
        // The user-input thread uses the mapper under this lock for each packet, so a packet sees
        // either the old mappings or the new ones in full.
        std::lock_guard<std::mutex> lock(impl().inputLock);
        impl().inputMapper.setMappings(reactions, data);
    }
    ctx->protocol()->answer(QStringLiteral("OK"), QJsonValue());
}

void Controller::onUserInput(const void* data, size_t size, const QHostAddress& sender)
{
    auto& d = impl();
    auto& warnings = d.inputWarnings;
    // From the sender check to the end of the injection: once a host's last control
    // connection is gone and its keys are released, no packet of its can press them again.
    std::lock_guard<std::mutex> lock(d.inputLock);

    // Anyone on the network could type on this PC otherwise.
    const auto host = d.inputHosts.find(sender);
    // The sender is checked before the size, so every datagram from a stranger counts under one
    // warning whatever it holds.
    if (host == d.inputHosts.end()) {
        if (const auto suffix = warnings.stranger.pass()) {
            LOGW << "User input from a host without a control connection dropped: " << sender.toString() << *suffix;
        }
        return;
    }
    // Only the exact packet size is passed on to fromBytes.
    if (size != UserInputPacket::size) {
        if (const auto suffix = warnings.wrongSize.pass()) {
            LOGW << "Wrong user input packet size: " << size << *suffix;
        }
        return;
    }
    const auto packet = UserInputPacket::fromBytes(data, size);
    // fromBytes may give nothing; isValid then checks the type mark and the padding.
    if (!packet || !packet->isValid()) {
        if (const auto suffix = warnings.invalid.pass()) {
            LOGW << "Wrong packet type mark or padding isn't zero!" << *suffix;
        }
        return;
    }
    // The device is missing when createVmulti found none at start-up and no mappings command has
    // found one since; packets are dropped until then.
    if (!d.vmulti) {
        if (const auto suffix = warnings.noDevice.pass()) {
            LOGE << "Failed to initialize vmulti driver! Can't process user input" << *suffix;
        }
        return;
    }
    LOGV << "Packet type: " << (packet->isImu() ? "IMU" : "Buttons & Stick");

    // A failed device write costs this packet only; the thread goes on with the next one.
    try {
        // sendInput gets the sender's stick directions from inputHosts. An empty result applies
        // nothing and leaves lastInputFrom as it was.
        if (const auto reaction = d.inputMapper.sendInput(*packet, *host)) {
            // Set before the write, so even a failed write marks this host as the one whose keys
            // may be down, and handle_disconnected releases them when it leaves.
            d.lastInputFrom = sender;
            d.vmulti->applyReaction(*reaction);
        }
    } catch (const std::exception& e) {
        if (const auto suffix = warnings.failed.pass()) {
            LOGW << "Exception caught: " << e.what() << *suffix;
        }
    }
}
