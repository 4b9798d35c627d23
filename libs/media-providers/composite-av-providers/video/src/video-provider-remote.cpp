#include "video-provider-remote.h"

#include <pthread.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "check.h"
#include "platform/frame-channel.h"
#include "helper-protocol.h"
#include "log-throttle.h"
#include "platform/child-process.h"
#include "platform/peer-owner.h"
#include "plog/Log.h"
#include "rpc/client.h"
#include "rpc/errors.h"
#include "rpc/server.h"
#include "util-ex.h"

namespace {

std::string describeStatus(int status)
{
    if (WIFEXITED(status))
        return "exited with code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

int64_t steadyNow()
{
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

} // namespace

struct VideoProviderRemote::impl_t {
    Options options;

    // screen-host was told to "start" and not yet to "stop".
    std::atomic<bool> isStarted{false};

    std::unique_ptr<rpc::Server> server;
    std::unique_ptr<platform::ChildProcess> process;

    std::mutex connectMutex;  // guards client (while it is being set), childEnded, handshakeDone, destroying
    std::condition_variable connectCv;
    std::unique_ptr<rpc::Client> client;  // set once by "connect", then only read
    bool childEnded = false;
    bool handshakeDone = false;
    bool destroying = false;

    // Chosen by the hand-shake, before the receive thread starts; constant from then on.
    std::string channelName;
    std::atomic<uint32_t> frameBytes{0};
    std::atomic<bool> resizeBuffer{false};
    std::atomic<bool> stopReceiving{false};
    std::atomic<bool> lost{false};
    // From a successful "start" until "stop" or a video change, screen-host captures what it
    // is asked for; `owedSince` is when it was first asked after its last frame (steady-clock
    // ticks, 0: it owes none). Set by requestFrame (and taken back when the request could not
    // be made), cleared by the receive thread, which gives the helper up when a frame stays
    // owed too long.
    std::atomic<bool> answersDue{false};
    std::atomic<int64_t> owedSince{0};
    // Video changes being handled: screen-host stopped its capture when it reported one, and
    // the calls back to it may take as long as a frame may be owed, so nothing is owed then.
    std::atomic<int> changesInHand{0};
    std::thread receiveThread;
    // Made and dropped by the receive thread; requestFrame asks through it from the
    // adapter's thread, which the receiver allows. Guarded by receiverMutex.
    std::mutex receiverMutex;
    std::shared_ptr<fc::FrameReceiver> receiver;

    rpc::Client& rpcClient()
    {
        std::lock_guard<std::mutex> lock(connectMutex);
        if (!client)
            throw std::runtime_error("screen-host is not connected");
        return *client;
    }
};

VideoProviderRemote::VideoProviderRemote() : VideoProviderRemote(Options{}) {}

VideoProviderRemote::VideoProviderRemote(Options options)
{
    LOGV;
    initImpl();
    auto& d = impl();
    d.options = std::move(options);
    if (d.options.helperPaths.empty()) {
        const std::string dir = platform::executableDir();
        d.options.helperPaths = {dir + "/../screen-host/screen-host", dir + "/screen-host"};
    }

    // Loopback and our own user only: nobody else may pose as screen-host, call
    // "videoChanged", feed frames or hold the connections.
    d.server = std::make_unique<rpc::Server>(helper::kLoopback, helper::kProviderPort);
    d.server->setConnectionFilter(platform::peerIsOwnUser);
    d.server->bind("connect", [this] { onConnect(); });
    d.server->bind("pushFrame", [this](const std::vector<char>& frame) { onPushFrame(frame); });
    d.server->bind("videoChanged", [this] { onVideoChanged(); });
    d.server->asyncRun(1);

    try {
        bool startResult = false;
        // What the user is told: the first file that is there but would not start, else
        // the last place looked at, which is the program's own folder.
        std::string failure;
        bool failureIsAbsence = true;
        for (const auto& path : d.options.helperPaths) {
            std::error_code error;
            startResult = startHelperProcess(path, error);
            if (startResult)
                break;
            if (failureIsAbsence) {
                failure = std::filesystem::path(path).lexically_normal().string() + ": " + error.message();
                failureIsAbsence = error == std::errc::no_such_file_or_directory;
            }
        }
        if (!startResult) {
            LOGE << "Can't start screen-host " << failure;
            throw std::runtime_error("Error: Failed to start remote video provider!. Failed condition:startResult");
        }

        {
            std::unique_lock<std::mutex> lock(d.connectMutex);
            const bool connected = d.connectCv.wait_for(lock, d.options.connectTimeout,
                                                        [&d] { return d.client || d.childEnded; });
            if (!d.client) {
                throw std::runtime_error(connected ? "screen-host ended before it connected"
                                                   : "screen-host did not connect within "
                                                       + std::to_string(d.options.connectTimeout.count()) + " ms");
            }
        }

        if (!readFormats().isValid())
            throw std::runtime_error("screen-host reports no valid video format");
        rpc::Client& client = *d.client;
        const auto* logger = plog::get<0>();
        client.callFor(helper::kCallTimeout, "sync-logging", static_cast<int64_t>(UtilEx::getStartTime()),
                       static_cast<int>(logger ? logger->getMaxSeverity() : plog::none));
        LOGI << "Logger synchronized (local)";
        setUpFrameChannel();

        d.resizeBuffer = true;
        d.receiveThread = std::thread([this] { receiveLoop(); });
        {
            std::lock_guard<std::mutex> lock(d.connectMutex);
            d.handshakeDone = true;
        }
        d.connectCv.notify_all();
    } catch (...) {
        shutdown();
        throw;
    }
}

VideoProviderRemote::~VideoProviderRemote()
{
    LOGV;
    try {
        setFormatChangedHandler(nullptr);
        stop();
    } catch (const std::exception& e) {
        LOGE << "Exception caught: " << e.what();
    }
    shutdown();
}

void VideoProviderRemote::shutdown()
{
    auto& d = impl();
    {
        std::lock_guard<std::mutex> lock(d.connectMutex);
        d.destroying = true;
    }
    d.connectCv.notify_all();

    if (d.process) {
        bool asked = false;
        {
            std::lock_guard<std::mutex> lock(d.connectMutex);
            if (d.client)
                asked = d.client->send("exit");
        }
        // A helper that was asked gets a second at most to exit. One that cannot be asked
        // has mostly died already (its connection dropped with it) and is only reaped; one
        // that still lives a moment later is stopped or hung.
        const std::chrono::milliseconds grace(asked ? 1000 : 100);
        if (!d.process->waitForExit(grace)) {
            LOGW << "Killing screen-host: "
                 << (asked ? "it did not exit within 1000 ms" : "it cannot be asked to exit");
            d.process->kill();
        }
        d.process.reset();  // reaps it
        try {
            // A killed helper cannot remove its channel itself.
            if (!d.channelName.empty())
                fc::removeAbandoned(d.channelName);
        } catch (const std::exception& e) {
            LOGW << "Exception caught: " << e.what();
        }
    }
    d.server.reset();
    d.stopReceiving = true;
    if (d.receiveThread.joinable())
        d.receiveThread.join();
    // Destroyed outside the lock: its I/O thread may be waiting for the lock in onLost.
    std::unique_ptr<rpc::Client> client;
    {
        std::lock_guard<std::mutex> lock(d.connectMutex);
        client = std::move(d.client);
    }
}

bool VideoProviderRemote::startHelperProcess(const std::string& path, std::error_code& error)
{
    auto& d = impl();
    try {
        d.process = std::make_unique<platform::ChildProcess>(path, std::vector<std::string>{}, [this](int status) {
            {
                std::lock_guard<std::mutex> lock(impl().connectMutex);
                impl().childEnded = true;
            }
            impl().connectCv.notify_all();
            onLost("screen-host " + describeStatus(status));
        });
    } catch (const std::system_error& e) {
        LOGD << "Can't start " << path << ": " << e.what();
        error = e.code();
        return false;
    }
    LOGI << "Started " << path << " as process " << d.process->pid();
    return true;
}

bool VideoProviderRemote::isLost() const
{
    return impl().lost.load();
}

void VideoProviderRemote::initImpl()
{
    VIDEO_CHECK(!_impl);
    _impl = std::make_unique<impl_t>();
}

VideoProviderRemote::impl_t& VideoProviderRemote::impl() const
{
    VIDEO_CHECK(_impl);
    return *_impl;
}

VideoFormat VideoProviderRemote::readFormats()
{
    auto& d = impl();
    rpc::Client& client = d.rpcClient();
    const auto shared = client.callFor<std::vector<SharedVideoFormat>>(helper::kCallTimeout, "getFormats");
    std::vector<VideoFormat> formats;
    for (const auto& format : shared)
        formats.push_back(toVideoFormat(format));
    setFormats(formats);
    const VideoFormat current
        = toVideoFormat(client.callFor<SharedVideoFormat>(helper::kCallTimeout, "getCurrentFormat"));
    setCurrentFormat(current);
    // A helper that sees no monitor reports an all-zero format: no frame fits it.
    d.frameBytes = current.isValid() ? current.frameSize() : 0;
    return current;
}

void VideoProviderRemote::setUpFrameChannel()
{
    auto& d = impl();
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        d.channelName = fc::uniqueName(helper::kChannelNamePrefix);
        try {
            d.rpcClient().callFor(helper::kCallTimeout, "setupIpcChannel", d.frameBytes.load(), d.channelName);
            return;
        } catch (const rpc::RpcError& e) {
            if (attempt == kAttempts)
                throw;
            // Most likely another user's object holds the name: it is left alone, and a
            // fresh name is as good.
            LOGW << "screen-host cannot open frame channel " << d.channelName << ": " << e.what()
                 << "; trying another name";
        }
    }
}

void VideoProviderRemote::onConnect()
{
    auto& d = impl();
    LOGD;
    // Under connectMutex.
    const auto refuseUnexpected = [&d] {
        if (d.client)
            throw std::runtime_error("Already connected");
        if (d.destroying)
            throw std::runtime_error("Shutting down");
    };
    {
        std::lock_guard<std::mutex> lock(d.connectMutex);
        refuseUnexpected();
    }
    // Connected outside the lock: the constructor's bounded wait and the exit handler take
    // it meanwhile. The owner check keeps another local user who holds the port from
    // receiving our calls and answering them.
    auto client = std::make_unique<rpc::Client>(helper::kLoopback, helper::kHelperPort, platform::peerIsOwnUser,
                                                helper::kConnectTimeout);
    client->setDisconnectHandler([this] { onLost("the connection to screen-host dropped"); });
    {
        std::lock_guard<std::mutex> lock(d.connectMutex);
        refuseUnexpected();
        d.client = std::move(client);
    }
    d.connectCv.notify_all();
}

void VideoProviderRemote::onPushFrame(const std::vector<char>& frame)
{
    const uint32_t expected = impl().frameBytes.load();
    if (frame.size() != expected) {
        throw std::runtime_error("Frame of " + std::to_string(frame.size()) + " bytes, expected "
                                 + std::to_string(expected));
    }
    pushFrame(frame.data(), static_cast<unsigned>(frame.size()));
}

void VideoProviderRemote::onVideoChanged()
{
    auto& d = impl();
    LOGI << "Video changed";
    // screen-host stopped its capture before it reported the change: a frame asked for
    // before is never coming, and none is owed until the change is handled (the next
    // "start" resumes the capture).
    struct InHand {
        std::atomic<int>& count;
        explicit InHand(std::atomic<int>& count) : count(count) { ++count; }
        ~InHand() { --count; }
    } inHand(d.changesInHand);
    d.owedSince = 0;
    {
        // A change reported while the hand-shake is still running is handled after it. One
        // reported before "connect" is refused at once: waiting would hold the only server
        // worker, which "connect" needs, and the hand-shake reads the formats anyway.
        std::unique_lock<std::mutex> lock(d.connectMutex);
        if (!d.client)
            throw std::runtime_error("screen-host has not connected yet");
        if (!d.connectCv.wait_for(lock, helper::kVideoChangedTimeout, [&d] { return d.handshakeDone || d.destroying; }))
            throw std::runtime_error("Hand-shake not finished");
        if (d.destroying)
            throw std::runtime_error("Shutting down");
    }
    // Without a valid format the channel is not re-armed and every frame is dropped, but
    // the owner still hears of the change (and a later start fails on the format).
    if (readFormats().isValid())
        d.rpcClient().callFor(helper::kCallTimeout, "updateIpcChannel", d.frameBytes.load());
    d.resizeBuffer = true;
    // Also after a "start" served meanwhile: it found the channel not ready and started nothing.
    d.answersDue = false;
    notifyFormatChanged();
}

void VideoProviderRemote::onLost(const std::string& why)
{
    auto& d = impl();
    {
        std::lock_guard<std::mutex> lock(d.connectMutex);
        if (d.destroying || !d.handshakeDone)
            return;
    }
    if (d.lost.exchange(true))
        return;
    LOGE << "Lost screen-host: " << why;
    d.isStarted = false;
    // The owner stops a running stream and tells the device, as for a video change. This
    // runs on the process keeper or the RPC client's I/O thread: nothing may escape.
    try {
        notifyFormatChanged();
    } catch (const std::exception& e) {
        LOGE << "Exception caught: " << e.what();
    }
}

void VideoProviderRemote::doStart()
{
    auto& d = impl();
    VIDEO_CHECK(!impl().isStarted);
    if (d.lost)
        throw std::runtime_error("screen-host is gone");
    d.isStarted = true;
    try {
        d.rpcClient().callFor(helper::kStartTimeout, "start");
        d.owedSince = 0;
        d.answersDue = true;
    } catch (const rpc::TimeoutError&) {
        d.isStarted = false;
        // A helper that cannot answer in time (hung, or stopped by a signal) may still act
        // on this "start" later, and would cost every later start the same wait: it is
        // ended, and the owner builds a new one for the next start.
        abandonHelper("it did not answer \"start\" in time");
        throw;
    } catch (...) {
        d.isStarted = false;
        // The capture may have started before the error: "stop" leaves screen-host ready
        // for the next "start".
        std::lock_guard<std::mutex> lock(d.connectMutex);
        if (d.client)
            d.client->send("stop");
        throw;
    }
}

void VideoProviderRemote::abandonHelper(const std::string& why)
{
    auto& d = impl();
    // Marked lost first, so that the reports of its death that follow are not repeated.
    if (!d.lost.exchange(true)) {
        LOGE << "Lost screen-host: " << why;
    }
    if (d.process)
        d.process->kill();
}

void VideoProviderRemote::doStop()
{
    auto& d = impl();
    d.answersDue = false;
    if (d.isStarted.exchange(false)) {
        std::lock_guard<std::mutex> lock(d.connectMutex);
        if (d.client)
            d.client->send("stop");
    }
}

bool VideoProviderRemote::requestFrame()
{
    auto& d = impl();
    if (!d.isStarted || d.lost)
        return false;
    std::shared_ptr<fc::FrameReceiver> receiver;
    {
        std::lock_guard<std::mutex> lock(d.receiverMutex);
        receiver = d.receiver;
    }
    // Owed from before the request, since the frame may arrive before the call returns.
    const int64_t now = steadyNow();
    int64_t none = 0;
    const bool owed = d.answersDue && d.changesInHand == 0 && d.owedSince.compare_exchange_strong(none, now);
    if (receiver && receiver->requestFrame())
        return true;
    int64_t ours = now;
    if (owed)
        d.owedSince.compare_exchange_strong(ours, 0);
    return false;
}

void VideoProviderRemote::checkAnswered()
{
    auto& d = impl();
    const int64_t since = d.owedSince.load();
    if (!since || !d.answersDue || !d.isStarted || d.changesInHand > 0)
        return;
    const auto owedFor = std::chrono::steady_clock::duration(steadyNow() - since);
    if (owedFor < helper::kFrameAnswerTimeout)
        return;
    d.answersDue = false;
    // As if it had died: the owner stops the stream, and the next start builds a new
    // helper. Killed after the report, so that its death is not reported again.
    onLost("it did not deliver a frame within "
           + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(owedFor).count())
           + " ms of being asked");
    std::lock_guard<std::mutex> lock(d.connectMutex);
    if (!d.destroying && d.process)
        d.process->kill();
}

void VideoProviderRemote::doSetFormat(const VideoFormat&)
{
    throw std::runtime_error("Error: Not supported. Failed condition:false");
}

void VideoProviderRemote::receiveLoop()
{
    auto& d = impl();
    pthread_setname_np(pthread_self(), "vp-receive");
    std::shared_ptr<fc::FrameReceiver> receiver;
    const auto setReceiver = [&d, &receiver](std::shared_ptr<fc::FrameReceiver> fresh) {
        receiver = std::move(fresh);
        std::lock_guard<std::mutex> lock(d.receiverMutex);
        d.receiver = receiver;
    };
    uint32_t expected = 0;
    uint64_t wrongSize = 0;
    // A channel that cannot be opened (descriptors run out, say) fails every pass alike.
    LogThrottle failures;
    // Each frame goes to the sink where it lies in shared memory: the sink copies what it
    // keeps, so a frame buffer here would only add a copy.
    const auto deliver = [&](const uint8_t* data, std::size_t size) {
        // Whatever its size, a frame shows the capture alive.
        d.owedSince = 0;
        if (d.stopReceiving || d.resizeBuffer)
            return;  // the frame may be of the old size; the new size comes first
        if (size != expected) {
            // Once per burst: a frame of the previous size may still sit in the channel.
            if (wrongSize++ % 100 == 0) {
                LOGW << "Dropping a frame of " << size << " bytes, expected " << expected;
            }
            return;
        }
        if (!d.isStarted)
            return;
        try {
            pushFrame(data, static_cast<unsigned>(size));
        } catch (const std::exception& e) {
            LOGE << "Exception caught: " << e.what();
        }
    };
    while (!d.stopReceiving) {
        if (d.resizeBuffer.exchange(false))
            expected = d.frameBytes.load();
        try {
            if (!receiver)
                setReceiver(std::make_shared<fc::FrameReceiver>(d.channelName));
            // screen-host saw the picture change after its last frame: whoever captures on
            // demand hears of it and asks for a fresh one.
            if (receiver->receiveInPlace(deliver, std::chrono::milliseconds(100)) == fc::FrameReceiver::Status::Changed
                && d.isStarted && !d.stopReceiving)
                notifyChange();
        } catch (const std::exception& e) {
            if (const auto suffix = failures.pass()) {
                LOGE << "Exception caught: " << e.what() << *suffix;
            }
            setReceiver(nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        checkAnswered();
    }
    setReceiver(nullptr);
}
