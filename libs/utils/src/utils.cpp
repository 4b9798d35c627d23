/*
 * General helpers: a cancellable wait, hex dumps, IPv4 and white-space checks, byte-pattern search
 * and replace, the version string, and rethrow of a stored exception. findPatterns and
 * replacePatterns form a pair: the first lists the hit positions and the final size, and the
 * caller allocates a buffer of that size for the second. CancellablePause keeps its flag behind a
 * shared pointer, so a copy handed to another thread cancels the same wait.
 */
#include "utils.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "velmor-version.h"

CancellablePause::CancellablePause()
    : impl_(std::make_shared<impl_t>())
{
}

bool CancellablePause::pause(int32_t ms)
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // A negative time is clamped to zero, so pause(-5) returns at once with true unless a cancel
    // already happened.
    const auto timeout = std::chrono::milliseconds(std::max<int32_t>(ms, 0));
    // The predicate is checked before any waiting, so a pause that starts after cancel returns
    // false immediately.
    impl_->cv.wait_for(lock, timeout, [this] { return impl_->cancelled; });
    return !impl_->cancelled;
}

void CancellablePause::cancel()
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->cancelled = true;
    }
    impl_->cv.notify_all();
}

uint32_t toHex(const void* data, uint32_t n, char* out, uint32_t outSz)
{
    // 3 * n must fit in 32 bits; 0x55555556 times 3 would wrap, so such a count is refused.
    if (n > UINT32_MAX / 3)
        throw std::runtime_error("Condition \"n <= UINT32_MAX / 3\" failed!");
    const uint32_t needSz = n == 0 ? 1 : 3 * n;
    // The size query comes before the pointer checks, so (nullptr, 0, nullptr, 0) returns 1
    // without throwing.
    if (outSz == 0)
        return needSz;
    if (!data)
        throw std::runtime_error("Condition \"data\" failed!");
    if (!out)
        throw std::runtime_error("Condition \"out\" failed!");
    if (outSz < needSz)
        throw std::runtime_error("Condition \"outSz >= needSz\" failed!");
    if (n == 0) {
        out[0] = '\0';
        return 1;
    }
    static const char digits[] = "0123456789ABCDEF";
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < n; ++i) {
        out[3 * i] = digits[bytes[i] >> 4];
        out[3 * i + 1] = digits[bytes[i] & 0x0F];
        out[3 * i + 2] = ' ';
    }
    // The last separator becomes the terminator: for two bytes 01 and AB the six bytes are "01 AB"
    // followed by NUL.
    out[needSz - 1] = '\0';
    return needSz;
}

bool isValidIPv4(const char* text, size_t length)
{
    if (!text)
        return false;
    if (length == wholeString)
        length = std::strlen(text);
    const char* p = text;
    const char* const end = text + length;
    for (int part = 0; part < 4; ++part) {
        int digits = 0;
        int value = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            // A fourth digit fails at once, which rejects "1000" and keeps `value` small.
            if (++digits > 3)
                return false;
            value = value * 10 + (*p - '0');
            ++p;
        }
        if (digits == 0 || value > 255)
            return false;
        // The last part must end exactly at `end`, so trailing text, a trailing dot or a NUL
        // within the given length is refused.
        if (part == 3)
            return p == end;
        if (p == end || *p != '.')
            return false;
        ++p;
    }
    return false;
}

bool isWhitespaceOnly(const char* s, size_t length)
{
    // A null pointer counts as white space only, and so does a zero length, because all_of is true
    // on an empty range.
    if (!s)
        return true;
    const auto isSpace = [](char c) { return c == '\0' || c == ' ' || c == '\r' || c == '\n'; };
    if (length == wholeString)
        length = std::strlen(s);
    return std::all_of(s, s + length, isSpace);
}

uint32_t findPatterns(const uint8_t* data, uint32_t size, const uint8_t* pattern, uint32_t patternSize,
                      uint32_t replacementSize, const uint8_t* context, uint32_t contextSize,
                      std::vector<uint32_t>& positions)
{
    positions.clear();
    // Without a possible hit the size is returned unchanged and positions is left empty.
    if (patternSize == 0 || size < patternSize || !data || !pattern)
        return size;
    const bool checkContext = contextSize > 0 && context;
    uint32_t i = 0;
    // size - patternSize cannot wrap because of the check above.
    while (i <= size - patternSize) {
        // A position directly preceded by the context is skipped. For data 0,0,0,1 with pattern
        // 0,0,1 and context 0: at i=0 the bytes are 0,0,0, and at i=1 the byte before is 0, so
        // there is no hit.
        if (checkContext && i >= contextSize && std::memcmp(data + i - contextSize, context, contextSize) == 0) {
            ++i;
            continue;
        }
        if (std::memcmp(data + i, pattern, patternSize) == 0) {
            positions.push_back(i);
            // Jumping past the hit keeps the hits from overlapping.
            i += patternSize;
        } else {
            ++i;
        }
    }
    const auto n = static_cast<uint32_t>(positions.size());
    // Evaluated in unsigned arithmetic: one hit in 9 bytes replacing 3 bytes with 4 gives 9 + 4 -
    // 3 = 10.
    return size + n * replacementSize - n * patternSize;
}

void replacePatterns(const uint8_t* source, uint32_t size, uint32_t patternSize, const uint8_t* replacement,
                     uint32_t replacementSize, uint8_t* destination, const std::vector<uint32_t>& positions)
{
    uint32_t from = 0;
    for (uint32_t pos : positions) {
        // Positions must be ascending and non-overlapping, as findPatterns lists them, or pos -
        // from would wrap.
        std::memcpy(destination, source + from, pos - from);
        destination += pos - from;
        std::memcpy(destination, replacement, replacementSize);
        destination += replacementSize;
        from = pos + patternSize;
    }
    // Copies the tail after the last hit, or the whole source when there are no positions.
    if (size > from)
        std::memcpy(destination, source + from, size - from);
}

std::string getModuleVersion()
{
    return VELMOR_VERSION_STRING;
}

void rethrowIfSet(std::exception_ptr& stored)
{
    if (!stored)
        return;
    std::exception_ptr e;
    // Swapping empties `stored` before the throw, so the same exception is not thrown twice.
    std::swap(e, stored);
    std::rethrow_exception(e);
}
