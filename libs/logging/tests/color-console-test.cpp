/*
 * Checks the colour console appender's output on stdout. The checks cover the attribute-to-SGR
 * mapping, the colour and reset on lines of each of the six severities, plain output when colour
 * is not forced and stdout is not a terminal, and whole coloured lines from three threads writing
 * through a counting lock. A formatter that prints only the message keeps every expected byte
 * exact.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plog/Appenders/ColorConsoleAppender2.h"
#include "test-support.h"

namespace {

// Only the message and a newline, so any other bytes in the output come from the appender.
std::string messageLine(const plog::Record& record)
{
    return std::string(record.getMessage()) + "\n";
}

void writeAt(plog::IAppender& appender, plog::Severity severity, const std::string& text)
{
    plog::Record record(severity, "f", 1, "file", nullptr, 0);
    record << text;
    appender.write(record);
}

} // namespace

TEST(ColorConsoleAppender2, AttributeToAnsi)
{
    const struct {
        int attribute;
        const char* sgr;
    } cases[] = {
        {0x00, "\x1B[30m"},    {0x08, "\x1B[90m"},    {0x01, "\x1B[34m"},    {0x02, "\x1B[32m"},
        {0x04, "\x1B[31m"},    {0x0C, "\x1B[91m"},    {0x0F, "\x1B[97m"},    {0x06, "\x1B[33m"},
        {0x1F, "\x1B[97;44m"}, {0xC0, "\x1B[30;101m"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plog::ColorConsoleAppender2::attributeToAnsi(c.attribute), c.sgr) << c.attribute;
}

TEST(ColorConsoleAppender2, ColoursEverySeverityAndRestoresBeforeTheLineEnd)
{
    // The second argument forces colour although stdout is captured. The defaults give attribute 0
    // to each of the six severities, which writes "\x1B[30m".
    plog::ColorConsoleAppender2 appender(messageLine, true);
    const auto defaults = appender.getColors();
    EXPECT_EQ(defaults.size(), 6u);
    for (const auto& [severity, attribute] : defaults)
        EXPECT_EQ(attribute, 0) << severity;

    StdoutCapture capture;
    writeAt(appender, plog::info, "black");
    appender.setAllColors(8);
    for (plog::Severity s : {plog::fatal, plog::error, plog::warning, plog::info, plog::debug, plog::verbose})
        writeAt(appender, s, "grey");
    // plog::none is not among the six coloured severities, so its line carries no codes.
    writeAt(appender, plog::none, "plain");

    std::string expected = "\x1B[30mblack\x1B[0m\n";
    for (int i = 0; i < 6; ++i)
        expected += "\x1B[90mgrey\x1B[0m\n";
    expected += "plain\n";
    EXPECT_EQ(capture.text(), expected);
}

TEST(ColorConsoleAppender2, NoCodesWhenStdoutIsNotATerminal)
{
    StdoutCapture capture;
    plog::ColorConsoleAppender2 appender(messageLine);
    appender.setAllColors(8);
    writeAt(appender, plog::error, "one");
    writeAt(appender, plog::debug, "two");
    EXPECT_EQ(capture.text(), "one\ntwo\n");
}

TEST(ColorConsoleAppender2, ThreadsWriteWholeColouredLinesUnderTheLock)
{
    plog::ColorConsoleAppender2 appender(messageLine, true);
    appender.setAllColors(8);
    std::atomic<int> locks{0};
    // Counts one call per write and locks a shared mutex; the token's deleter unlocks it when the
    // appender drops the token.
    appender.setLock([&locks]() {
        static std::mutex shared;
        shared.lock();
        ++locks;
        return plog::LockToken(&shared, [](void* m) { static_cast<std::mutex*>(m)->unlock(); });
    });

    constexpr int kLines = 300;
    StdoutCapture capture;
    std::vector<std::thread> threads;
    for (char c : {'a', 'b', 'c'}) {
        threads.emplace_back([&appender, c] {
            for (int i = 0; i < kLines; ++i)
                writeAt(appender, plog::warning, std::string(500, c));
        });
    }
    for (auto& t : threads)
        t.join();
    const std::string all = capture.text();

    // 3 threads times 300 lines: exactly one lock per write.
    EXPECT_EQ(locks.load(), 3 * kLines);
    std::istringstream lines(all);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // 5-byte colour code, 500 copies of one letter and the 4-byte reset: 509 bytes.
        ASSERT_EQ(line.size(), 5 + 500 + 4u);
        ASSERT_EQ(line.substr(0, 5), "\x1B[90m");
        ASSERT_EQ(line.substr(505), "\x1B[0m");
        ASSERT_EQ(line.find_first_not_of(line[5], 5), 505u) << "mixed line";
    }
    EXPECT_EQ(count, 3 * kLines);
}
