#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "audio-provider-null.h"
#include "control-test-client.h"
#include "controller-impl.h"
#include "controller.h"
#include "platform/hid-recording.h"
#include "test-support.h"
#include "vestreamer-fakes.h"

// A Controller on stand-in services: the fake encoder and streamer, a screen that the test
// can change, no sound server, and a recording vmulti device. Its fixed ports (2000-2002)
// need the private network namespace of the test runner.
// Threads: everything on the test's main thread, besides the Controller's user-input thread.
namespace testsupport {

struct ControllerParts {
    std::shared_ptr<FakeStreamer::Log> streamerLog = std::make_shared<FakeStreamer::Log>();
    std::shared_ptr<FakeVideoProvider> video; // the screen of the latest video build
    // The vmulti device's control collection ("control") and its input collection.
    std::shared_ptr<platform::hid::RecordingHidBackend> hid = [] {
        platform::hid::FakeInterface control, input;
        control.path = "control";
        input.path = "input";
        input.caps.usage = 2;
        return std::make_shared<platform::hid::RecordingHidBackend>(
            std::vector<platform::hid::FakeInterface>{control, input});
    }();
    bool noHid = false;

    Controller::Services services()
    {
        using namespace std::chrono_literals;
        Controller::Services s;
        s.streamer.audio = [] { return std::shared_ptr<AudioProviderInterface>(std::make_shared<AudioProviderNull>()); };
        s.streamer.video = [this] {
            auto provider = std::make_shared<FakeVideoProvider>();
            video = provider;
            return VeStreamer::VideoSource{provider, [provider] { return provider->lost.load(); }};
        };
        s.streamer.encoder = [] { return std::make_unique<VeStreamer::EncoderOf<FakeEncoder>>(); };
        s.streamer.streamer = [log = streamerLog](bool tcp, VeStreamer::AllowRule) {
            return tcp ? std::make_unique<FakeStreamer>(log, 1024, 1, true)
                       : std::make_unique<FakeStreamer>(log, 2048, 10, false);
        };
        s.streamer.videoRetryDelay = 1ms;
        s.hidBackend = [this]() -> std::shared_ptr<platform::hid::HidBackend> {
            if (noHid)
                return std::make_shared<platform::hid::RecordingHidBackend>(
                    std::vector<platform::hid::FakeInterface>{});
            return hid;
        };
        return s;
    }
};

} // namespace testsupport
