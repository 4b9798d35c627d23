#include <memory>

#include "audio-provider-loopback.h"
#include "av-encoder-ffmpeg.h"
#include "vestreamer.h"
#include "video-provider-remote.h"

// The program's own pipeline; tests build VeStreamer with their own parts instead.

VeStreamer::Factories VeStreamer::defaultFactories()
{
    Factories factories;
    factories.audio = [] { return std::shared_ptr<AudioProviderInterface>(std::make_shared<AudioProviderLoopback>()); };
    factories.video = [] {
        auto remote = std::make_shared<VideoProviderRemote>();
        // Asked by the source's holder and by the provider's own threads while it reports,
        // never after its end. Not even a weak owner: a reporting thread that became the
        // last owner would have to join itself.
        VideoProviderRemote* provider = remote.get();
        return VideoSource{remote, [provider] { return provider->isLost(); }};
    };
    factories.encoder = [] { return std::make_unique<EncoderOf<AVEncoderFFmpeg>>(); };
    factories.streamer = &VeStreamer::makeStreamer;
    return factories;
}

VeStreamer::VeStreamer(QObject* parent) : VeStreamer(defaultFactories(), parent) {}
