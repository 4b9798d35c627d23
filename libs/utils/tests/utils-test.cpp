/*
 * Gtest coverage of the helpers in utils.h and init-com.h: the string hash, hex dumps and their
 * error messages, IPv4 and white-space checks, pattern search and replace, CancellablePause,
 * Timer, IdGenerator, the version string, the start-up guard and rethrow. The pattern tests trace
 * whole encoder byte streams through findPatterns and then replacePatterns with the size it
 * returned. The thread tests use generous deadlines and check elapsed time only loosely.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "init-com.h"
#include "utils.h"

using namespace std::chrono_literals;

TEST(UtilsStringHash, KnownValues)
{
    EXPECT_EQ(stringHash(""), 5381u);
    EXPECT_EQ(stringHash("ping"), 0x7C976C73u);
    EXPECT_EQ(stringHash("\xE9"), 0x2B58Eu);  // bytes >= 0x80 count negative
    static_assert(stringHash("ping") == 0x7C976C73u, "usable as a case label");
}

TEST(UtilsStringHash, LongInputDoesNotExhaustTheStack)
{
    // A 4 MiB name must hash without running out of stack; the comparison only needs the call to
    // complete and differ from a single "a".
    const std::string longName(4 << 20, 'a');
    EXPECT_NE(stringHash(longName.c_str()), stringHash("a"));
}

TEST(UtilsToHex, SizesAndText)
{
    const uint8_t bytes[] = {0x01, 0xAB};
    char out[6];
    // A zero output size asks only for the size, so a null output pointer is fine here.
    EXPECT_EQ(toHex(bytes, 2, nullptr, 0), 6u);
    EXPECT_EQ(toHex(bytes, 2, out, sizeof out), 6u);
    // Six bytes are compared, so the terminating NUL is checked as well.
    EXPECT_EQ(std::string(out, 6), std::string("01 AB\0", 6));

    EXPECT_EQ(toHex(nullptr, 0, nullptr, 0), 1u);
    char one = 'x';
    // With n == 0 just a NUL is written, into a one-byte buffer.
    EXPECT_EQ(toHex(bytes, 0, &one, 1), 1u);
    EXPECT_EQ(one, '\0');
}

TEST(UtilsToHex, Errors)
{
    const uint8_t bytes[] = {0x01, 0xAB};
    char out[5];
    const auto message = [](auto f) {
        try {
            f();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    // Two bytes need six output bytes, so a buffer of five is one byte short.
    EXPECT_EQ(message([&] { toHex(bytes, 2, out, 5); }), "Condition \"outSz >= needSz\" failed!");
    // The buffer is still too small, yet the data check is reported, so null pointers are checked
    // before the size.
    EXPECT_EQ(message([&] { toHex(nullptr, 2, out, 5); }), "Condition \"data\" failed!");
    EXPECT_EQ(message([&] { toHex(bytes, 2, nullptr, 5); }), "Condition \"out\" failed!");
    // A count whose text size does not fit the 32-bit result is refused, not wrapped.
    EXPECT_EQ(message([&] { toHex(bytes, 0x55555556u, nullptr, 0); }), "Condition \"n <= UINT32_MAX / 3\" failed!");
}

TEST(UtilsIsValidIPv4, Table)
{
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"192.168.0.1", true}, {"0.0.0.0", true}, {"255.255.255.255", true}, {"001.099.1.10", true},
        {"256.1.1.1", false}, {"260.1.1.1", false}, {"999.1.1.1", false}, {"1.2.3.1000", false},
        {"1.2.3", false}, {"1.2.3.4.5", false}, {"1.2.3.4.", false}, {".1.2.3.4", false},
        {"1..2.3", false}, {" 1.2.3.4", false}, {"1.2.3.4 ", false}, {"+1.2.3.4", false},
        {"1.2.3.a", false}, {"1.2.\xB9.4", false}, {"", false}, {nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidIPv4(c.text), c.valid) << (c.text ? c.text : "(null)");

    // Text from JSON may hold a NUL; with its length the whole text counts.
    const std::string withNul("1.2.3.4\0junk", 12);
    EXPECT_FALSE(isValidIPv4(withNul.data(), withNul.size()));
    EXPECT_FALSE(isValidIPv4("1.2.3.4\0", 8));
    // Length 7 stops just before the NUL, so the same bytes pass; length 5 cuts the text to
    // "1.2.3", which fails.
    EXPECT_TRUE(isValidIPv4(withNul.data(), 7));
    EXPECT_FALSE(isValidIPv4("1.2.3.4", 5));
    EXPECT_FALSE(isValidIPv4(nullptr, 0));
}

TEST(UtilsIsWhitespaceOnly, Table)
{
    EXPECT_TRUE(isWhitespaceOnly("\r\n"));
    EXPECT_TRUE(isWhitespaceOnly(""));
    EXPECT_TRUE(isWhitespaceOnly(" \r\n"));
    // Only NUL, space, CR and LF count, so a tab or the byte 0xA0 is not white space.
    EXPECT_FALSE(isWhitespaceOnly("\t"));
    EXPECT_FALSE(isWhitespaceOnly("\xA0"));
    EXPECT_FALSE(isWhitespaceOnly(" x"));
    // With a length, an inner NUL is white space and bytes after it are tested.
    EXPECT_TRUE(isWhitespaceOnly(" \0 ", 3));
    EXPECT_FALSE(isWhitespaceOnly(" \0x", 3));
    // Zero length is an empty range and so counts as white space only.
    EXPECT_TRUE(isWhitespaceOnly("xyz", 0));
}

TEST(UtilsPatterns, EncoderStartCodes)
{
    const uint8_t startCode[] = {0, 0, 1};
    const uint8_t zero[] = {0};
    const uint8_t longCode[] = {0, 0, 0, 1};
    // The hit at 0 is replaced; the four-byte code at 4 is left alone because at 4 its bytes are
    // 0,0,0 and at 5 the byte before is 0. That gives one hit and a size of 9 + 4 - 3 = 10.
    const std::vector<uint8_t> data = {0, 0, 1, 0x65, 0, 0, 0, 1, 0x41};
    // The stale entry shows that findPatterns clears the list first.
    std::vector<uint32_t> positions = {99};
    const uint32_t size = findPatterns(data.data(), uint32_t(data.size()), startCode, 3, 4, zero, 1, positions);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(positions, std::vector<uint32_t>{0});

    std::vector<uint8_t> out(size);
    replacePatterns(data.data(), uint32_t(data.size()), 3, longCode, 4, out.data(), positions);
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 1, 0x65, 0, 0, 0, 1, 0x41}));
}

TEST(UtilsPatterns, SeveralHitsAndNoHits)
{
    const uint8_t startCode[] = {0, 0, 1};
    const uint8_t zero[] = {0};
    const uint8_t longCode[] = {0, 0, 0, 1};
    // Each 0,0,1 is preceded by a nonzero byte (0x09, 0x01, 1), so all three count: 12 + 3 * (4 -
    // 3) = 15 bytes.
    const std::vector<uint8_t> data = {0x09, 0, 0, 1, 0x65, 0x01, 0, 0, 1, 0, 0, 1};
    std::vector<uint32_t> positions;
    const uint32_t size = findPatterns(data.data(), uint32_t(data.size()), startCode, 3, 4, zero, 1, positions);
    EXPECT_EQ(positions, (std::vector<uint32_t>{1, 6, 9}));
    std::vector<uint8_t> out(size);
    replacePatterns(data.data(), uint32_t(data.size()), 3, longCode, 4, out.data(), positions);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x09, 0, 0, 0, 1, 0x65, 0x01, 0, 0, 0, 1, 0, 0, 0, 1}));

    positions.clear();
    const std::vector<uint8_t> plain = {1, 2, 3};
    // No hits: the size stays 3 and replacePatterns copies the data unchanged.
    EXPECT_EQ(findPatterns(plain.data(), 3, startCode, 3, 4, zero, 1, positions), 3u);
    EXPECT_TRUE(positions.empty());
    std::vector<uint8_t> copy(3);
    replacePatterns(plain.data(), 3, 3, longCode, 4, copy.data(), positions);
    EXPECT_EQ(copy, plain);
}

TEST(UtilsPatterns, DataShorterThanPatternHasNoHits)
{
    const uint8_t startCode[] = {0, 0, 1};
    const uint8_t data[] = {0, 0};
    std::vector<uint32_t> positions = {7};
    // Two bytes cannot hold a three-byte pattern; a zero-size pattern below also yields no hits.
    EXPECT_EQ(findPatterns(data, 2, startCode, 3, 4, nullptr, 0, positions), 2u);
    EXPECT_TRUE(positions.empty());
    EXPECT_EQ(findPatterns(data, 0, startCode, 3, 4, nullptr, 0, positions), 0u);
    EXPECT_EQ(findPatterns(data, 2, startCode, 0, 4, nullptr, 0, positions), 2u);
    EXPECT_TRUE(positions.empty());
}

TEST(UtilsCancellablePause, CancelEndsWaitEarlyAndSticks)
{
    CancellablePause pause;
    // The lambda gets a copy of pause, and copies share state, so its cancel ends the wait in this
    // thread.
    std::thread canceller([pause]() mutable {
        std::this_thread::sleep_for(100ms);
        pause.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pause.pause(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
    canceller.join();
    // The flag is never reset, so a later pause returns false at once.
    EXPECT_FALSE(pause.pause(5000));  // cannot be re-armed
}

TEST(UtilsCancellablePause, FullWaitReturnsTrue)
{
    CancellablePause pause;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(pause.pause(30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    // A negative time is treated as zero and still counts as a full wait.
    EXPECT_TRUE(pause.pause(-5));
}

TEST(UtilsMisc, VersionComGuardAndRethrow)
{
    EXPECT_EQ(getModuleVersion(), "0.91.0.0");

    // The guard must be non-null, and its release runs the no-op deleter.
    auto guard = initCom();
    EXPECT_NE(guard.get(), nullptr);
    guard.reset();

    std::exception_ptr stored;
    EXPECT_NO_THROW(rethrowIfSet(stored));
    stored = std::make_exception_ptr(std::runtime_error("boom"));
    EXPECT_THROW(rethrowIfSet(stored), std::runtime_error);
    // The pointer is cleared by the rethrow, so a second call would not throw.
    EXPECT_FALSE(stored);
}

TEST(UtilsTimer, CallsUntilStoppedAndStopIsPrompt)
{
    std::atomic<int> calls{0};
    Timer timer([&] { ++calls; }, 5ms);
    timer.start();
    // The timer is already running, so this start does nothing and no second thread starts.
    timer.start();  // ignored
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (calls < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    timer.stop();
    const int after = calls;
    EXPECT_GE(after, 3);
    std::this_thread::sleep_for(30ms);
    // No calls after stop: stop joins the thread, so nothing is left to fire.
    EXPECT_EQ(calls, after);

    // With a one-hour interval, stop returns promptly only because its notify wakes the waiting
    // thread.
    Timer slow([] {}, std::chrono::hours(1));
    slow.start();
    const auto start = std::chrono::steady_clock::now();
    slow.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(UtilsIdGenerator, SequentialAcrossThreads)
{
    IdGenerator ids;
    std::vector<uint64_t> seen(4000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i)
                seen[size_t(t * 1000 + i)] = ids.next();
        });
    for (auto& th : threads)
        th.join();
    std::sort(seen.begin(), seen.end());
    // After sorting, the ids from four threads of 1000 calls each must be exactly 1 to 4000, with
    // no duplicates or gaps.
    for (size_t i = 0; i < seen.size(); ++i)
        ASSERT_EQ(seen[i], i + 1);
}
