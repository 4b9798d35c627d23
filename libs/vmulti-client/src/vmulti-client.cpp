/*
 * Wraps the function-style client. The constructor connects and then sends an empty reaction,
 * which releases everything, and the destructor releases again before disconnecting. Each public
 * method takes the mutex and then calls sendMouse or sendKeyboard. Those two expect the mutex to
 * be held, since they share the one report buffer in context.
 */
#include "vmulti-client.h"

#include <cassert>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "log-throttle.h"
#include "plog/Log.h"
#include "vmulti-c-client.h"

struct VMultiClient::impl_t {
    std::mutex mutex;
    std::unique_ptr<vmultiClientState> context;
    // A device that refuses writes would otherwise cost a line per controller packet.
    // Under mutex, like every write.
    LogThrottle mouseFailures;
    LogThrottle keyboardFailures;
};

VMultiClient::VMultiClient(std::shared_ptr<platform::hid::HidBackend> backend)
{
    LOGV;
    initImpl();
    auto& d = impl();
    d.context = vmultiAlloc(std::move(backend));
    assert(d.context && "impl().context");
    // On failure the context is freed before throwing, so no handle outlives the failed
    // constructor.
    if (!vmultiConnect(d.context.get())) {
        vmultiFree(d.context);
        throw std::runtime_error("Error: Can't initialize vmulti. Failed condition:rsl");
    }
    // An empty reaction reports every key, modifier and mouse button up from the start.
    applyReaction(IM::Reaction());
}

VMultiClient::~VMultiClient()
{
    LOGV;
    // Sent while the handles are still open, so nothing stays pressed after the client is gone.
    applyReaction(IM::Reaction());
    auto& d = impl();
    vmultiDisconnect(d.context.get());
    vmultiFree(d.context);
}

void VMultiClient::initImpl()
{
    assert(!_impl && "!_impl");
    _impl = std::make_unique<impl_t>();
}

VMultiClient::impl_t& VMultiClient::impl()
{
    assert(_impl && "_impl");
    return *_impl;
}

bool VMultiClient::applyReaction(const IM::Reaction& reaction)
{
    std::lock_guard<std::mutex> lock(impl().mutex);
    // Both reports go out under one lock, so no report from another thread falls between them; the
    // mouse result is dropped.
    sendMouse(reaction);
    return sendKeyboard(reaction);
}

void VMultiClient::applyReactionMouse(const IM::Reaction& reaction)
{
    std::lock_guard<std::mutex> lock(impl().mutex);
    sendMouse(reaction);
}

bool VMultiClient::applyReactionKbd(const IM::Reaction& reaction)
{
    std::lock_guard<std::mutex> lock(impl().mutex);
    return sendKeyboard(reaction);
}

bool VMultiClient::moveMouse(int8_t dx, int8_t dy)
{
    std::lock_guard<std::mutex> lock(impl().mutex);
    // Sends no buttons and no wheel, so this report shows every mouse button up.
    return vmultiSendRelativeMouse(impl().context.get(), 0, dx, dy, 0);
}

bool VMultiClient::sendMouse(const IM::Reaction& reaction)
{
    const bool ok = vmultiSendRelativeMouse(impl().context.get(), reaction.mouseButtons, reaction.dx, reaction.dy,
                                            reaction.wheel);
    if (!ok) {
        // pass() gives a suffix only when the throttle lets a line through; otherwise the failure
        // goes unlogged.
        if (const auto suffix = impl().mouseFailures.pass()) {
            LOGE << "Can't apply mouse manipulation" << *suffix;
        }
    }
    return ok;
}

bool VMultiClient::sendKeyboard(const IM::Reaction& reaction)
{
    // The report always carries all six slots; keyCount is not sent.
    const bool ok = vmultiSendKeyboard(impl().context.get(), reaction.modifiers, reaction.keys.data());
    if (!ok) {
        if (const auto suffix = impl().keyboardFailures.pass()) {
            LOGE << "Can't apply keyboard manipulation" << *suffix;
        }
    }
    return ok;
}
