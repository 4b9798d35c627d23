#include "frame-pacing.h"

#include <algorithm>

FramePacingClock::time_point nextFrameTick(FramePacingClock::time_point tick, FramePacingClock::time_point now,
                                           FramePacingClock::duration period)
{
    tick += period;
    if (tick < now)
        tick += ((now - tick) / period + 1) * period;
    return tick;
}

void FramePacing::start(Clock::time_point now, Clock::duration framePeriod)
{
    *this = FramePacing{};
    period = framePeriod;
    // An answer later than half a period could not take its tick's place anyway.
    answerWait = std::min<Clock::duration>(period / 2, std::chrono::milliseconds(10));
    tick = now + period;
    askedAt = now;
    changed = true;  // nothing is known of the picture yet
}

void FramePacing::asking(Clock::time_point now)
{
    quietAsk = !changed;
    changed = false;
    awaiting = true;
    answered = false;
    askedAt = now;
}

void FramePacing::askAnswered(bool accepted)
{
    askFailed = !accepted;
    // A frame that arrived while the request was made has been pushed already.
    if (!accepted)
        awaiting = answered = false;
}

void FramePacing::changeReported()
{
    changed = true;
}

void FramePacing::frameArrived()
{
    kept = true;
    if (awaiting && quietAsk && !changed) {
        // The answer to a request made only to hear from a quiet provider, and nothing
        // changed since: the picture pushed already. It is kept, the ticks go on repeating
        // it, and the quiet moment goes on.
        awaiting = false;
        unsent = false;
        return;
    }
    unsent = true;
    answered = awaiting;
}

void FramePacing::pushed(Clock::time_point now, bool withPixels, bool reachedSink)
{
    if (withPixels)
        delivered = reachedSink;
    lastPushNew = unsent;
    unsent = false;
    tickPassed(now);
}

void FramePacing::tickPassed(Clock::time_point now)
{
    awaiting = answered = false;
    tick = nextFrameTick(tick, now, period);
}

PacingStep decidePacing(const FramePacing& s, FramePacingClock::time_point now)
{
    const auto pushKept = [&s] {
        if (!s.kept)
            return PacingStep{PacingStep::PassTick};
        return PacingStep{s.unsent || !s.delivered ? PacingStep::PushFrame : PacingStep::PushRepeat};
    };
    if (s.awaiting) {
        if (s.answered)
            return PacingStep{PacingStep::PushFrame};
        const auto late = s.askedAt + s.answerWait;
        if (now < late)
            return PacingStep{PacingStep::Wait, late};
        return pushKept();
    }
    const bool due = now >= s.tick;
    if (s.changed && (due || !s.lastPushNew))
        return PacingStep{PacingStep::Ask};
    // Once per tick: the failed request of this tick is not made again.
    if (due && s.askFailed && s.askedAt < s.tick)
        return PacingStep{PacingStep::Ask};
    if (due && now - s.askedAt >= FramePacing::kQuietAskInterval)
        return PacingStep{PacingStep::Ask};
    if (due)
        return pushKept();
    return PacingStep{PacingStep::Wait, s.tick};
}
