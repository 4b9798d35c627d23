/*
 * Builds a run's streamer: UDP when useTcp is false, otherwise TCP with the allow rule as its peer
 * filter.
 */
#include <memory>
#include <utility>

#include "streamer-tcp.h"
#include "streamer-udp.h"
#include "vestreamer.h"

std::unique_ptr<StreamerInterface> VeStreamer::makeStreamer(bool useTcp, AllowRule allow)
{
    if (!useTcp)
        return std::make_unique<StreamerUdp>();
    auto tcp = std::make_unique<StreamerTcp>();
    tcp->setPeerFilter(std::move(allow));
    return tcp;
}
