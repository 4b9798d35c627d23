#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "log-path.h"
#include "util-ex.h"
#include "frame-outlet.h"
#include "helper-protocol.h"
#include "platform/frame-channel.h"
#include "platform/peer-owner.h"
#include "platform/process-self.h"
#include "platform/x11-capture.h"
#include "plog/Appenders/ColorConsoleAppender2.h"
#include "plog/Appenders/RollingFileAppender.h"
#include "plog/Formatters/TxtFormatter2.h"
#include "plog/Init.h"
#include "plog/Log.h"
#include "plog/Logger.h"
#include "rpc/client.h"
#include "rpc/server.h"
#include "shutdown-request.h"
#include "video-provider-scl.h"

namespace {

// Start times are steady-clock milliseconds; beyond this they no longer fit the clock's ticks.
constexpr int64_t kMaxStartTimeMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max()).count();

// Bound functions log what fails before the server turns it into an error reply.
template <class F>
auto logged(F&& body)
{
    try {
        return body();
    } catch (const std::exception& e) {
        LOGE << "Exception caught: " << e.what();
        throw;
    }
}

// Console and log file feed logger 0, the only one screen-host has; the console lock is
// velmor-link's, so lines of the two programs never interleave.
plog::Logger<0>& setUpLogging()
{
    auto consoleAppender = std::make_shared<plog::ColorConsoleAppender2>(
        [](const plog::Record& record) { return plog::TxtFormatter2::format(record); });
    consoleAppender->setAllColors(8);
    consoleAppender->setLock(UtilEx::namedMutexLock("velmor-link-mx"));
    auto& logger = plog::init<0>(plog::verbose, consoleAppender);
    logger.addAppender(std::make_shared<plog::RollingFileAppender<plog::TxtFormatter2>>(
        getLogPath("VelmorLink", "velmor-vp-log.txt"), 0, 0));
    return logger;
}

// The watcher that tells velmor-link of screen changes. One that could not be made, or
// whose X connection broke (the server went away), is made anew at the next start; until
// then every frame counts as a change.
// Threads: renew on the RPC thread, reported on the capture thread, both under m_mutex;
// the watcher's own thread only calls the outlet.
class ScreenChanges {
public:
    explicit ScreenChanges(FrameOutlet& outlet) : m_outlet(outlet) { renew(); }

    void renew()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_watcher && m_watcher->healthy())
            return;
        m_watcher.reset();
        try {
            m_watcher = std::make_unique<platform::x11::ChangeWatcher>([this] { m_outlet.noteChange(); });
        } catch (const std::exception& e) {
            LOGW << "Screen changes cannot be watched (" << e.what() << "); every frame counts as a change";
        }
    }

    bool reported()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_watcher && m_watcher->healthy();
    }

private:
    FrameOutlet& m_outlet;
    std::mutex m_mutex;
    std::unique_ptr<platform::x11::ChangeWatcher> m_watcher;
};

// "start", "stop", "getFormats", "getCurrentFormat": the capture and what it captures.
void bindCaptureCalls(rpc::Server& server, VideoProviderSCL& provider, FrameOutlet& outlet, ScreenChanges& changes)
{
    server.bind("start", [&] {
        logged([&] {
            if (!outlet.isReady())
                return;
            // velmor-link gave up on an earlier "start" that we served late: that capture
            // is not wanted any more, and a second start would be refused.
            if (provider.isStarted()) {
                LOGW << "Capture still running from an earlier start; restarting it";
                provider.stop();
            }
            changes.renew();
            provider.start();
        });
    });
    server.bind("stop", [&] {
        logged([&] {
            if (outlet.isReady())
                provider.stop();
        });
    });
    server.bind("getFormats", [&] {
        return logged([&] {
            std::vector<SharedVideoFormat> formats;
            for (const auto& format : provider.getFormats())
                formats.push_back(toSharedVideoFormat(format));
            return formats;
        });
    });
    server.bind("getCurrentFormat", [&] { return logged([&] { return toSharedVideoFormat(provider.getFormat()); }); });
}

// "setupIpcChannel", "updateIpcChannel": the frame channel the captured frames leave by.
void bindChannelCalls(rpc::Server& server, FrameOutlet& outlet)
{
    server.bind("setupIpcChannel", [&](int64_t size, std::string name) { logged([&] { outlet.setup(size, name); }); });
    server.bind("updateIpcChannel", [&](int64_t size) { logged([&] { outlet.update(size); }); });
}

// "exit", "sync-logging": the helper program itself.
void bindProgramCalls(rpc::Server& server, plog::Logger<0>& logger, ShutdownRequest& shutdown)
{
    server.bind("exit", [&] { shutdown.request(0, "Exit requested"); });
    server.bind("sync-logging", [&](int64_t startTime, int64_t severity) {
        logged([&] {
            if (severity < plog::none || severity > plog::verbose)
                throw std::runtime_error("Severity out of range: " + std::to_string(severity));
            if (startTime < 0 || startTime > kMaxStartTimeMs)
                throw std::runtime_error("Start time out of range: " + std::to_string(startTime));
            UtilEx::setStartTime(startTime);
            logger.setMaxSeverity(static_cast<plog::Severity>(severity));
            LOGI << "Logger synchronized (remote)";
        });
    });
}

// Runs the helper from the provider's construction to the end of the server loop.
int serve(plog::Logger<0>& logger, ShutdownRequest& shutdown)
{
    // Channels of helpers that crashed, or of a session that ended abruptly, are left in
    // shared memory; nobody else would ever remove them.
    if (const std::size_t removed = fc::removeAbandonedChannels(helper::kChannelNamePrefix)) {
        LOGI << "Removed " << removed << " abandoned frame channel(s)";
    }
    auto provider = std::make_unique<VideoProviderSCL>();
    FrameOutlet outlet(openSharedMemoryChannel);
    // velmor-link asks for each frame it wants and hears when the screen changed, so it
    // can ask at once after a quiet moment; until it asks, the capture keeps its own pace.
    ScreenChanges changes(outlet);
    rpc::Server server(helper::kLoopback, helper::kHelperPort);
    // Another local user could otherwise call "exit" or "start", or hold every connection.
    server.setConnectionFilter(platform::peerIsOwnUser);
    std::unique_ptr<rpc::Client> connection;
    try {
        // Another local user holding the port would otherwise be sent the screen's formats
        // and could drive this helper.
        connection = std::make_unique<rpc::Client>(helper::kLoopback, helper::kProviderPort, platform::peerIsOwnUser,
                                                   helper::kConnectTimeout);
    } catch (const std::exception& e) {
        LOGF << "Can't reach velmor-link: " << e.what();
        return 1;
    }
    rpc::Client& client = *connection;
    // The provider's handlers use the outlet and the client: on every way out, its
    // watcher and capture end before they go.
    struct ProviderFirst {
        std::unique_ptr<VideoProviderSCL>& provider;
        ~ProviderFirst() { provider.reset(); }
    } providerFirst{provider};
    client.setDisconnectHandler([&shutdown] { shutdown.request(1, "velmor-link closed the connection"); });

    provider->setFormatChangedHandler([&outlet, &client] {
        outlet.clearReady();
        try {
            client.callFor(helper::kVideoChangedTimeout, "videoChanged");
        } catch (const std::exception& e) {
            LOGE << "Exception caught: " << e.what();
        }
    });
    provider->setDemandSource(
        [&outlet](std::chrono::steady_clock::time_point tick) { return outlet.waitForDemand(tick); });
    provider->setDataHandler([&outlet, &changes](const void* data, unsigned size) {
        outlet.sendFrame(data, size);
        // Without change reports, the next frame may differ: velmor-link asks every time.
        if (!changes.reported())
            outlet.noteChange();
    });

    bindCaptureCalls(server, *provider, outlet, changes);
    bindChannelCalls(server, outlet);
    bindProgramCalls(server, logger, shutdown);

    try {
        client.callFor(helper::kConnectTimeout, "connect");
    } catch (const std::exception& e) {
        LOGF << "Can't reach velmor-link: " << e.what();
        return 1;
    }

    {
        struct Attachment {
            ShutdownRequest& shutdown;
            ~Attachment() { shutdown.attach(nullptr); }
        } attachment{shutdown};
        // Whatever ends the program, the channel goes first: a later signal or the grace
        // period may end the process before its objects are destroyed.
        shutdown.attach([&server, &outlet] {
            outlet.close();
            server.stop();
        });
        server.run();
    }

    const int code = shutdown.exitCode();
    LOGI << "Screen-Host exits with code " << code;
    return code;
}

} // namespace

int main()
{
    UtilEx::setThreadNumberBase(100);
    // velmor-link's death, even by SIGKILL, reaches us as SIGTERM from the kernel.
    const bool tiedToParent = platform::exitWithParent(SIGTERM);
    platform::ignoreSigpipe();
    ShutdownRequest shutdown;
    // Before any other thread, so that every thread leaves these signals to it.
    platform::TerminationSignals signals(
        [&shutdown](int signal) { shutdown.request(1, "Terminated by signal " + std::to_string(signal)); });
    try {
        auto& logger = setUpLogging();
        LOGD << "Screen-Host started";
        if (!tiedToParent) {
            LOGF << "The parent process is gone";
            return 1;
        }
        return serve(logger, shutdown);
    } catch (const std::exception& e) {
        LOGF << "Exception caught: " << e.what();
    } catch (...) {
        LOGF << "Unknown exception caught";
    }
    return 2;
}
