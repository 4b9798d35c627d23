#include "util-ex.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/console-lock.h"

namespace UtilEx {

namespace {

std::atomic<NowFunction> g_now{&Clock::now};

std::atomic<int64_t>& startTimeNs()
{
    static std::atomic<int64_t> value{Clock::now().time_since_epoch().count()};
    return value;
}

// Take the start time during static initialisation, before main runs.
[[maybe_unused]] const int64_t g_startTaken = startTimeNs().load();

std::atomic<int32_t> g_threadCounter{1};
std::atomic<int32_t> g_threadNumberBase{0};

thread_local int32_t t_threadNumber = 0;
thread_local bool t_hasThreadNumber = false;
thread_local int32_t t_indent = 0;
thread_local std::vector<Clock::time_point> t_scopeMarks;

uint64_t wholeMsNonNegative(Clock::duration d)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // Clocks of two processes or a test clock can make a difference negative; such a
    // column reads 0 rather than a huge unsigned number.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

} // namespace

void setNowFunction(NowFunction now)
{
    g_now.store(now ? now : &Clock::now);
}

Clock::time_point now()
{
    return g_now.load(std::memory_order_relaxed)();
}

void getTimings(uint64_t& sinceStart, uint64_t& sinceLast, uint64_t& inScope)
{
    static std::atomic<int64_t> lastRecordNs{now().time_since_epoch().count()};

    const Clock::time_point current = now();
    const int64_t currentNs = current.time_since_epoch().count();
    const int64_t prevNs = lastRecordNs.exchange(currentNs);

    sinceStart = wholeMsNonNegative(Clock::duration(currentNs - startTimeNs().load()));
    sinceLast = wholeMsNonNegative(Clock::duration(currentNs - prevNs));
    Clock::time_point& mark = scopeMark(0);
    inScope = wholeMsNonNegative(current - mark);
    mark = current;
}

int64_t getStartTime()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(startTimeNs().load())).count();
}

void setStartTime(int64_t msSinceEpoch)
{
    // The value arrives over the network; one outside the clock's range is clamped to it
    // instead of overflowing the conversion to clock ticks.
    constexpr int64_t maxMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count();
    const int64_t ms = std::clamp<int64_t>(msSinceEpoch, 0, maxMs);
    startTimeNs().store(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms)).count());
}

int32_t getThreadNumber()
{
    if (!t_hasThreadNumber) {
        t_threadNumber = g_threadCounter.fetch_add(1);
        t_hasThreadNumber = true;
    }
    return t_threadNumber;
}

int32_t getThreadNumberBase()
{
    return g_threadNumberBase.load(std::memory_order_relaxed);
}

void setThreadNumberBase(int32_t base)
{
    g_threadNumberBase.store(base, std::memory_order_relaxed);
}

int32_t getIndent()
{
    return t_indent;
}

void changeIndent(int32_t delta)
{
    t_indent += delta;
    scopeMark(delta);
}

Clock::time_point& scopeMark(int32_t delta)
{
    if (t_scopeMarks.empty())
        t_scopeMarks.push_back(now());
    if (delta > 0)
        t_scopeMarks.push_back(now());
    else if (delta < 0 && t_scopeMarks.size() > 1)
        t_scopeMarks.pop_back();
    // A depth outside the marks (an unmatched decrease) measures from the outermost one.
    const int32_t depth = t_indent;
    if (depth < 0 || static_cast<size_t>(depth) >= t_scopeMarks.size())
        return t_scopeMarks.front();
    return t_scopeMarks[static_cast<size_t>(depth)];
}

ScopeIndent::ScopeIndent() : active(true)
{
    changeIndent(+1);
}

ScopeIndent::~ScopeIndent()
{
    release();
}

void ScopeIndent::release()
{
    if (active) {
        changeIndent(-1);
        active = false;
    }
}

plog::LockFunction namedMutexLock(const std::string& name)
{
    return [name]() -> plog::LockToken {
        auto lock = std::make_unique<platform::FileLock>(name);
        // Without the lock file the line is written without the cross-process lock.
        if (!lock->isHeld())
            return plog::LockToken(nullptr, [](void*) {});
        return plog::LockToken(lock.release(), [](void* held) { delete static_cast<platform::FileLock*>(held); });
    };
}

namespace {



// The format characters that change how a viewer lays a line out: the marks and
// embeddings that reverse the order of what follows (U+061C, U+200E/F, U+202A-E,
// U+2066-9) and the line and paragraph separators, which some viewers break the line at
// (U+2028/9). Their code point when the sequence of `length` bytes at text[i] is one, else 0.
uint32_t layoutControl(std::string_view text, size_t i, size_t length)
{
    const auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(text[i + k])); };
    uint32_t cp = 0;
    if (length == 2)
        cp = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    else if (length == 3)
        cp = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    const bool layout = cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
                        (cp >= 0x2066 && cp <= 0x2069);
    return layout ? cp : 0;
}

} // namespace

Utf8Lead utf8Lead(unsigned char lead)
{
    Utf8Lead sequence;
    if (lead >= 0xC2 && lead <= 0xDF) {
        sequence.length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        sequence.length = 3;
        if (lead == 0xE0)
            sequence.low = 0xA0;
        else if (lead == 0xED)
            sequence.high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        sequence.length = 4;
        if (lead == 0xF0)
            sequence.low = 0x90;
        else if (lead == 0xF4)
            sequence.high = 0x8F;
    }
    return sequence;
}

size_t utf8SequenceLength(std::string_view text, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const Utf8Lead sequence = utf8Lead(byte(i));
    const size_t length = sequence.length;
    if (length == 0 || i + length > text.size() || byte(i + 1) < sequence.low || byte(i + 1) > sequence.high)
        return 0;
    for (size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    }
    return length;
}

std::string escapeControlChars(std::string_view text, size_t maxBytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(std::min(text.size(), maxBytes) + 32);
    size_t i = 0;
    while (i < text.size()) {
        // Each byte or UTF-8 sequence becomes one piece: itself, or an escape of two to
        // six characters. A piece that does not fit ends the text.
        char piece[6];
        size_t pieceBytes = 0;  // bytes it takes in `out`
        size_t consumed = 1;
        const auto c = static_cast<unsigned char>(text[i]);
        const auto put = [&](const char* s, size_t n) {
            std::copy(s, s + n, piece);
            pieceBytes = n;
        };
        const auto putHex = [&](const char* prefix, unsigned char code) {
            const size_t n = std::char_traits<char>::length(prefix);
            std::copy(prefix, prefix + n, piece);
            piece[n] = digits[code >> 4];
            piece[n + 1] = digits[code & 0xF];
            pieceBytes = n + 2;
        };
        switch (c) {
        case '\n': put("\\n", 2); break;
        case '\r': put("\\r", 2); break;
        case '\t': put("\\t", 2); break;
        case '\\': put("\\\\", 2); break;
        default:
            if (c < 0x20 || c == 0x7F) {
                putHex("\\x", c);
            } else if (c < 0x80) {
                piece[0] = static_cast<char>(c);
                pieceBytes = 1;
            } else if (const size_t length = utf8SequenceLength(text, i); length == 0) {
                // Not UTF-8: can only be shown as a byte.
                putHex("\\x", c);
            } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                // Terminals also act on the C1 controls (U+009B starts an escape sequence).
                putHex("\\u00", static_cast<unsigned char>(text[i + 1]));
                consumed = 2;
            } else if (const uint32_t cp = layoutControl(text, i, length)) {
                // "\u" and four digits: the high byte, then the low one.
                putHex("\\u", static_cast<unsigned char>(cp >> 8));
                piece[4] = digits[(cp >> 4) & 0xF];
                piece[5] = digits[cp & 0xF];
                pieceBytes = 6;
                consumed = length;
            } else {
                std::copy(text.begin() + static_cast<std::ptrdiff_t>(i),
                          text.begin() + static_cast<std::ptrdiff_t>(i + length), piece);
                pieceBytes = consumed = length;
            }
            break;
        }
        if (out.size() + pieceBytes > maxBytes)
            break;
        out.append(piece, pieceBytes);
        i += consumed;
    }
    if (i < text.size())
        out += "... (" + std::to_string(text.size() - i) + " bytes left out)";
    return out;
}

} // namespace UtilEx
