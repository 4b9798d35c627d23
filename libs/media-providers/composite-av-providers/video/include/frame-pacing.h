#pragma once

#include <chrono>

// The frame-rate adapter's rules, kept apart from its threads and its clock so that each
// can be checked case by case: what the adapter knows (FramePacing), and what it does next
// at a given moment (decidePacing). The adapter's threads only feed events in, under the
// adapter's lock, and carry out the step decided.
//
// The rules:
// - One push stands for one tick of a grid fixed at the start; ticks missed in a stall are
//   skipped, not made up in a burst.
// - The kept frame (the latest the provider delivered) goes with its pixels when it was
//   not pushed yet or has never reached the sink, else as a repeat (the sink keeps the
//   picture itself). A kept frame that does not fit the current format is not pushed; its
//   tick passes.
// - A provider that captures on demand is asked for a frame at a tick when its picture
//   changed, and at once when the change follows a quiet moment (the last push carried no
//   new picture). The frame asked for is pushed as it arrives and takes the coming tick's
//   place; when it is later than `answerWait`, the kept frame stands in.
// - While the picture stays quiet a frame is still asked for at the first tick
//   kQuietAskInterval after the last request: a provider notices that its source stopped
//   answering only when it asks. Its answer, when nothing changed meanwhile, shows the
//   picture pushed already: it becomes the kept frame and the ticks go on repeating.
// - A provider that cannot be asked is tried again at the next tick.

using FramePacingClock = std::chrono::steady_clock;

// The adapter's next push time: one period after `tick`, or, when that has passed by
// `now` (a stall), the first point of the same grid after `now`.
FramePacingClock::time_point nextFrameTick(FramePacingClock::time_point tick, FramePacingClock::time_point now,
                                           FramePacingClock::duration period);

struct PacingStep {
    enum Action {
        Ask,         // ask the provider for a frame
        PushFrame,   // push the kept frame with its pixels
        PushRepeat,  // push the kept frame as a repeat
        PassTick,    // nothing fit to push: the tick passes without a push
        Wait,        // nothing to do before `until` (or an event)
    };
    Action action = Wait;
    FramePacingClock::time_point until{};
};

struct FramePacing {
    using Clock = FramePacingClock;

    // How long a quiet picture goes without a request.
    static constexpr std::chrono::milliseconds kQuietAskInterval{1000};

    // Fixed at the start.
    Clock::duration period{};
    Clock::duration answerWait{};

    Clock::time_point tick;     // the grid point the next push stands for
    Clock::time_point askedAt;  // the last request, answered or not
    bool awaiting = false;      // asked, the answer has not been pushed
    bool answered = false;      // the frame asked for arrived and is the kept frame
    bool quietAsk = false;      // the request went out while the picture was quiet
    bool changed = true;        // the picture changed since the last request
    bool askFailed = false;     // the provider could not be asked
    bool kept = false;          // a kept frame that fits the current format exists
    bool unsent = false;        // the kept frame has not been pushed yet
    bool lastPushNew = false;   // the last push carried a new picture, not a repeat
    bool delivered = false;     // the kept frame reached the sink with its pixels

    // Events, in the adapter's words.
    void start(Clock::time_point now, Clock::duration framePeriod);
    void asking(Clock::time_point now);  // before the request goes out
    void askAnswered(bool accepted);     // the provider took the request, or could not
    void changeReported();
    void frameArrived();                 // the provider delivered a frame that fits: kept
    void pushed(Clock::time_point now, bool withPixels, bool reachedSink);
    void tickPassed(Clock::time_point now);
};

// What the adapter does next, from what it knows and the time alone.
PacingStep decidePacing(const FramePacing& state, FramePacingClock::time_point now);
