#include <cassert>
#include <mutex>

#include "controller-impl.h"
#include "controller.h"
#include "plog/Log.h"

// Client sessions and the control token. At most one client holds control; only it may
// start, stop and reconfigure the stream and set the input mappings.

void Controller::handle_connected(CSContextPtr ctx)
{
    LOGD;
    ClientState state;
    // Control goes to a client only when it is alone.
    state.hasControl = impl().contexts.isEmpty();
    impl().contexts.insert(ctx, state);

    // A further connection of a host keeps the stick directions its packets set.
    std::lock_guard<std::mutex> lock(impl().inputLock);
    auto& hosts = impl().inputHosts;
    if (!hosts.contains(ctx->peerHostAddress()))
        hosts.insert(ctx->peerHostAddress(), {});
}

void Controller::handle_disconnected(CSContextPtr ctx)
{
    LOGD;
    auto& contexts = impl().contexts;
    const bool hadControl = contexts.value(ctx).hasControl;
    contexts.remove(ctx);
    // The one client left is the only one that can control, whether or not it did.
    if (contexts.size() == 1)
        contexts.first().hasControl = true;

    // Any host with a control connection types on this PC, holder or not. When the leaving
    // host has no connection left, what it holds down goes up: that is everything when its
    // packet was the last one applied, since each reaction is made of its sender's buttons and
    // stick directions alone and replaces the whole state, and nothing otherwise (another
    // host's keys stay down). Its stick directions go with it, so no later packet of another
    // host can press them again. One hold of the input lock for the check, the release and
    // the host's removal: a packet of the host that is already being applied finishes first,
    // and none of its packets is applied after the release.
    const QHostAddress host = ctx->peerHostAddress();
    const bool lastConnection = !hasControlConnectionFrom(host);
    if (lastConnection) {
        {
            std::lock_guard<std::mutex> lock(impl().inputLock);
            impl().inputHosts.remove(host);
            if (hadControl || impl().lastInputFrom == host)
                releaseInputLocked();
        }
        // Its media connections go with its last control connection.
        impl().streamer.recheckAllowedPeers();
    }

    if (hadControl) {
        if (streamEnabled())
            setStreamEnabled(false);
        if (!lastConnection)
            releaseInput();
    }
}

void Controller::handle_overrideControl(CSContextPtr ctx)
{
    LOGD;
    LOGI_PEER(ctx->protocol(), "Cmd: override control");
    auto& contexts = impl().contexts;
    assert(contexts.contains(ctx));
    // Without its entry the sender could take control from the holder and keep none.
    if (!contexts.contains(ctx)) {
        ctx->protocol()->answerError(QStringLiteral("CMD_FAIL"), QString());
        return;
    }
    if (contexts.value(ctx).hasControl) {
        ctx->protocol()->answer(QStringLiteral("OK"), QJsonValue());
        return;
    }

    setStreamEnabled(false);
    for (auto it = contexts.begin(); it != contexts.end(); ++it) {
        if (it->hasControl) {
            it->hasControl = false;
            it.key()->protocol()->notify(QStringLiteral("SS_OVR"));
            break;
        }
    }
    applySettings(ctx);
    contexts.find(ctx)->hasControl = true;
    releaseInput();
    ctx->protocol()->answer(QStringLiteral("OK"), QJsonValue());
}

bool Controller::hasControlConnectionFrom(const QHostAddress& host) const
{
    const auto& contexts = impl().contexts;
    for (auto it = contexts.cbegin(); it != contexts.cend(); ++it) {
        if (it.key()->peerHostAddress() == host)
            return true;
    }
    return false;
}
