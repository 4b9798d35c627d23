#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "video-provider-interface.h"

// velmor-link's source of screen pictures: starts screen-host as a tied child process,
// speaks the helper RPC protocol with it and receives its frames through the shared-memory
// frame channel. Constructed means connected; a failed start leaves no child behind.
//
// Threads: the constructing thread runs the hand-shake; the RPC server's worker serves
// "connect", "pushFrame" and "videoChanged"; the receive thread ("vp-receive") owns the
// frame receiver and calls the frame sink and the change handler; requestFrame may come
// from any thread; the process keeper, the RPC client's I/O thread and the receive thread
// (a frame overdue) report a lost helper through the format-changed handler; the
// controlling thread calls start and stop; the destroying thread ends everything.
class VideoProviderRemote : public VideoProviderInterface {
public:
    struct Options {
        // Tried in order; empty means dirname(/proc/self/exe)/../screen-host/screen-host,
        // then dirname(/proc/self/exe)/screen-host.
        std::vector<std::string> helperPaths;
        // How long screen-host has to call "connect".
        std::chrono::milliseconds connectTimeout{5000};
    };

    VideoProviderRemote();
    explicit VideoProviderRemote(Options options);
    ~VideoProviderRemote() override;

    // screen-host died, its connection dropped, or it did not answer "start" or deliver a
    // frame it was asked for in time (then it is ended): this provider cannot deliver any
    // more, and the next start needs a new one.
    bool isLost() const;

    // Asks screen-host to capture now (through the frame channel). From the first request
    // on it captures only when asked, and tells when the picture changed. While started,
    // a frame asked for that does not come within helper::kFrameAnswerTimeout counts as
    // a lost helper (reported through the format-changed handler): whoever asks must ask
    // again now and then, also while the picture stays the same.
    bool requestFrame() override;

protected:
    void doStart() override;
    void doStop() override;
    void doSetFormat(const VideoFormat& format) override;

private:
    struct impl_t;
    impl_t& impl() const;
    void initImpl();

    // Starts screen-host from `path` as our tied child; false when it cannot be started,
    // with the system's reason in `error`.
    bool startHelperProcess(const std::string& path, std::error_code& error);
    void receiveLoop();
    void onConnect();
    void onPushFrame(const std::vector<char>& frame);
    void onVideoChanged();
    void onLost(const std::string& why);
    // On the receive thread: gives screen-host up when a frame it was asked for is overdue.
    void checkAnswered();
    // Kills screen-host and marks the provider lost, without reporting it to the owner
    // (the caller fails instead).
    void abandonHelper(const std::string& why);
    // Reads and stores the formats and the frame size; returns the current format.
    VideoFormat readFormats();
    // Has screen-host open the frame channel under a fresh name, with another name when
    // it cannot; throws when three names failed.
    void setUpFrameChannel();
    // Ends the child and the threads in the safe order; used by the destructor and by a
    // constructor that fails half-way.
    void shutdown();

    std::unique_ptr<impl_t> _impl;
};
