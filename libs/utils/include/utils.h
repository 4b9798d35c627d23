#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Command names and settings keys are dispatched on this value alone, so it must stay
// bit-exact: h = 33 * h + c over the characters from last to first, starting at 5381,
// each character taken as a signed byte, in wrapping 32-bit arithmetic. Iterative on
// purpose: names come from the network and may be long.
constexpr uint32_t stringHash(const char* s)
{
    if (!s)
        return 5381u;
    size_t n = 0;
    while (s[n] != '\0')
        ++n;
    uint32_t h = 5381u;
    while (n > 0) {
        --n;
        h = 33u * h + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(s[n])));
    }
    return h;
}

// A wait that another thread can end early. Copies share one state; once cancelled it
// stays cancelled. Any thread may pause or cancel; the shared mutex guards the flag.
class CancellablePause {
public:
    CancellablePause();

    // True when the whole time passed, false when cancelled (before or during the wait).
    bool pause(int32_t ms);
    void cancel();

private:
    struct impl_t {
        std::condition_variable cv;
        std::mutex mutex;
        bool cancelled = false;
    };
    std::shared_ptr<impl_t> impl_;
};

// Writes the bytes as upper-case hex pairs separated by spaces and NUL-terminated.
// Returns the bytes needed (3 * n, or 1 for n == 0); outSz == 0 only asks for that size.
// Throws std::runtime_error on a null pointer or a too small buffer.
uint32_t toHex(const void* data, uint32_t n, char* out, uint32_t outSz);

// NUL, space, CR and LF count as white space. Without a length the text ends at its NUL.
constexpr size_t wholeString = static_cast<size_t>(-1);

// Dotted quad of four decimal parts of 1-3 digits, each at most 255; leading zeros allowed.
// Text from a peer is checked with its length, so that a NUL inside it (JSON allows one)
// cannot hide what follows; without a length the text ends at its NUL.
bool isValidIPv4(const char* text, size_t length = wholeString);
bool isWhitespaceOnly(const char* s, size_t length = wholeString);

// Lists the non-overlapping positions of `pattern` that are not directly preceded by
// `context`, and returns the size the data will have once each hit is replaced by
// `replacementSize` bytes. Data shorter than the pattern (or an empty pattern) has no hits.
uint32_t findPatterns(const uint8_t* data, uint32_t size, const uint8_t* pattern, uint32_t patternSize,
                      uint32_t replacementSize, const uint8_t* context, uint32_t contextSize,
                      std::vector<uint32_t>& positions);

// Copies `source` to `destination` with each listed hit replaced; `destination` holds the
// size findPatterns returned for the same positions.
void replacePatterns(const uint8_t* source, uint32_t size, uint32_t patternSize, const uint8_t* replacement,
                     uint32_t replacementSize, uint8_t* destination, const std::vector<uint32_t>& positions);

// The program's version as four dot-separated numbers.
std::string getModuleVersion();

// Throws the stored exception, if any, leaving the stored pointer empty.
void rethrowIfSet(std::exception_ptr& stored);

// Calls a callback every interval on a thread of its own (named "vl-timer"), under the
// timer's mutex; the owner's thread starts and stops it, the destructor stops it.
class Timer {
public:
    explicit Timer(std::function<void()> callback,
                   std::chrono::milliseconds interval = std::chrono::milliseconds(30));
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void start();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Sequential ids from an atomic counter; safe from any thread.
class IdGenerator {
public:
    IdGenerator();
    ~IdGenerator();
    IdGenerator(const IdGenerator&) = delete;
    IdGenerator& operator=(const IdGenerator&) = delete;

    uint64_t next();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
