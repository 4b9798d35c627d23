#pragma once

namespace fc {

// Capture on demand: what the receivers of a frame channel want of the capture that feeds
// it. A receiver may drive the channel, asking for each frame it wants; the capture then
// grabs only when asked.
enum class Demand {
    Asked,     // a receiver asked for a frame: capture now
    Driven,    // nobody asked, but a live receiver drives the channel: capture nothing
    Undriven,  // nobody drives the channel: capture on the own pace
};

} // namespace fc
