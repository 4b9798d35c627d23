/*
 * Supplies VeStreamer's default parts when it is built without its own: loopback audio, a remote
 * video provider whose loss can be checked, an FFmpeg encoder and makeStreamer.
 */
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
        // The loss check holds only a weak reference, so it never keeps the provider alive, and a
        // provider already freed counts as lost.
        std::weak_ptr<VideoProviderRemote> weak = remote;
        return VideoSource{remote, [weak] {
                               auto provider = weak.lock();
                               return !provider || provider->isLost();
                           }};
    };
    factories.encoder = [] { return std::make_unique<EncoderOf<AVEncoderFFmpeg>>(); };
    factories.streamer = &VeStreamer::makeStreamer;
    return factories;
}

VeStreamer::VeStreamer(QObject* parent) : VeStreamer(defaultFactories(), parent) {}
