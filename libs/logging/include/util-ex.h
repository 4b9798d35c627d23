#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plog/IAppender.h"

// Clock and per-thread state behind the timing columns of every log line, and the
// cross-process console lock.
namespace UtilEx {

using Clock = std::chrono::steady_clock;
using NowFunction = Clock::time_point (*)();

// Fills the three timing fields of a record; called once per record.
void getTimings(uint64_t& sinceStart, uint64_t& sinceLast, uint64_t& inScope);

// Milliseconds since the steady clock's epoch; one machine-wide origin, so the value
// carries from velmor-link to screen-host.
int64_t getStartTime();
void setStartTime(int64_t msSinceEpoch);

int32_t getThreadNumber();
int32_t getThreadNumberBase();
void setThreadNumberBase(int32_t base);

int32_t getIndent();
void changeIndent(int32_t delta);
Clock::time_point& scopeMark(int32_t delta);

struct ScopeIndent {
    ScopeIndent();
    ~ScopeIndent();
    ScopeIndent(const ScopeIndent&) = delete;
    ScopeIndent& operator=(const ScopeIndent&) = delete;
    void release();

    bool active;
};

// A lock function over a per-user lock file named after `name`. The kernel drops the
// lock when its holder dies, so a crashed process never blocks the other one.
plog::LockFunction namedMutexLock(const std::string& name);

// How many bytes of one peer's text, once escaped, a log line shows.
constexpr size_t maxLoggedPeerBytes = 1024;

// What a UTF-8 sequence that starts with `lead` is: its length in bytes (0: no sequence
// starts so), and the bounds of its second byte, which refuse overlong forms, surrogates and
// code points past U+10FFFF (every further byte is 0x80-0xBF).
struct Utf8Lead {
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};
Utf8Lead utf8Lead(unsigned char lead);

// Length of the well-formed UTF-8 sequence at text[i], or 0 when there is none: overlong
// forms, surrogates, code points past U+10FFFF and sequences cut short are refused.
size_t utf8SequenceLength(std::string_view text, size_t i);

// Text from a peer goes into the log through this, so that it cannot forge lines or
// send terminal escapes: C0 controls become \n, \r, \t or \xNN, C1 controls (UTF-8)
// \u00NN, the format characters that reverse or break a line in a viewer (U+061C,
// U+200E/F, U+202A-E, U+2066-9, U+2028/9) \uNNNN, and bytes that are not UTF-8 \xNN.
// Nor can it decide how long a line gets, whichever characters it sends: past `maxBytes`
// bytes of escaped text (an escape or a UTF-8 character is never split) the rest is left
// out and only counted, "... (N bytes left out)".
std::string escapeControlChars(std::string_view text, size_t maxBytes = maxLoggedPeerBytes);

// Tests replace the clock that the timing fields read.
void setNowFunction(NowFunction now);
Clock::time_point now();

} // namespace UtilEx
