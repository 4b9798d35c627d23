#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/frame-demand.h"

// Shared-memory channel for raw video frames between two processes of the same user:
// one sender, any number of receivers, one message per whole frame, no header in the
// payload. The sender never blocks and never waits for receivers; a receiver that falls
// behind gets the newest frame and never a torn one. A receiver reads the frame in place
// (the sender writes other slots meanwhile) or copies it out when two others already
// read in place. Sending a larger frame grows the channel and the receivers follow. The
// object lives in POSIX shared memory, private to the user's session (uid and runtime
// folder in its name), mode 0600, and is removed when its sender closes.
// Besides frames, the channel carries two signals: a receiver may ask for each frame it
// wants (the sender then captures on demand instead of on its own timer), and the sender
// may tell the receivers that the picture changed after its newest frame.
namespace fc {

// Threads: one thread at a time sends and waits for demand (the object may move between
// threads); noteChange may come from any thread.
class FrameSender {
public:
    // Creates the channel `name`; a stale channel left by a dead sender is replaced.
    // Throws std::runtime_error when it cannot (for instance a live sender holds it).
    explicit FrameSender(const std::string& name);
    ~FrameSender();
    FrameSender(const FrameSender&) = delete;
    FrameSender& operator=(const FrameSender&) = delete;

    // Publishes one frame; returns at once. False when the frame is dropped: the channel
    // cannot grow to `size` (over 256 MiB, no room in shared memory, or a receiver still
    // reads a smaller frame in place; a later send grows it), or receivers moving between
    // slots while the sender looked for a free one made every slot seem held.
    bool send(const void* data, std::size_t size);
    // As send, but `write` fills the frame's `size` bytes in the channel itself, so a
    // frame that needs converting is converted in the one copy it takes anyway. `write`
    // runs on this thread before send returns, must write every byte and must not throw.
    using Writer = std::function<void(uint8_t* destination)>;
    bool send(std::size_t size, const Writer& write);

    uint64_t framesSent() const;

    // Capture on demand: a receiver may drive the channel, asking for each frame it wants
    // (FrameReceiver::requestFrame); the sender then captures only when asked.
    using Demand = fc::Demand;
    // Waits until a receiver asks for a frame or `deadline` passes (returns at once when a
    // request is already pending; several requests since the last Asked count as one);
    // never sleeps past `deadline`, after which it says whether a live receiver drives the
    // channel. Called by the thread that sends. A receiver whose process ended drives no more.
    Demand waitForDemand(std::chrono::steady_clock::time_point deadline);
    // Tells the receivers that the picture changed after the newest frame (they see
    // FrameReceiver::Status::Changed). Thread-safe: any thread, also while another thread sends.
    void noteChange();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Threads: one thread at a time receives (the object may move between threads);
// requestFrame and stopDriving may come from any thread.
class FrameReceiver {
public:
    enum class Status { Frame, Timeout, Changed };
    using FrameHandler = std::function<void(const uint8_t* data, std::size_t size)>;

    // Opens the channel `name` when it exists, otherwise on a later receive. Throws
    // std::runtime_error when the object belongs to another user or others can open it.
    explicit FrameReceiver(const std::string& name);
    ~FrameReceiver();
    FrameReceiver(const FrameReceiver&) = delete;
    FrameReceiver& operator=(const FrameReceiver&) = delete;

    // Waits at most `timeout` for a frame newer than the last one received, then copies
    // the newest into `frame` (resized to the frame's size). Follows a sender that grew
    // the channel or was replaced. Throws std::runtime_error for an object it refuses.
    // Returns Changed instead, and at once, when the sender called noteChange since this
    // receiver last returned Changed (or attached) and no newer frame is waiting: a newer
    // frame is delivered first and the Changed comes with the next call.
    Status receive(std::vector<uint8_t>& frame,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(100));

    // As receive, but calls `handler` with the newest frame where it lies in shared
    // memory, on this thread; the sender leaves it alone until the handler returns, and
    // the pointer is valid only until then. A handler that throws passes the exception
    // on, and the same frame is offered again by the next call.
    Status receiveInPlace(const FrameHandler& handler,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(100));

    // Frames published but never received by this receiver (it fell behind).
    uint64_t framesSkipped() const;

    // Asks the sender for a frame now, and from then on this receiver drives the channel
    // (also a sender that replaces this one). One receiver drives at a time: the last to
    // ask. False when no sender is attached yet (nothing asked; the receive thread
    // attaches). Thread-safe: any thread, also while another thread receives.
    bool requestFrame();
    // Stops driving: the sender goes back to its own pace. The destructor does it too.
    // Thread-safe.
    void stopDriving();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Removes channel `name` when its sender died without closing it (for the owner of a
// killed sender); true when something was removed.
bool removeAbandoned(const std::string& name);

// Removes this user's channels of this session whose names begin with `prefix` and a
// hyphen and whose sender died without closing them (a crash, a kill), leaving every
// channel with a live sender alone; returns how many it removed. The prefix is easy to
// guess: whatever else lies under it (another user's object, a FIFO, a socket, a folder,
// a link) is left untouched, and looking at it neither waits nor can crash the caller.
std::size_t removeAbandonedChannels(const std::string& prefix);

// A fresh channel name: `prefix`, a hyphen and 32 random hex digits. Another user who
// could guess a channel's name could create an object of that name first and block the
// channel; this one cannot be guessed, and a clash is met by asking for another.
std::string uniqueName(const std::string& prefix);

// The shared-memory object name used for channel `name` (for tests and tools).
std::string objectName(const std::string& name);

} // namespace fc
