#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "log-path.h"
#include "util-ex.h"
#include "fake-clock.h"
#include "plog/Appenders/ConsoleAppender.h"
#include "plog/Appenders/LambdaAppender.h"
#include "plog/Appenders/RollingFileAppender.h"
#include "plog/Formatters/TxtFormatter2.h"
#include "plog/Log.h"
#include "test-support.h"

using namespace std::chrono_literals;

namespace {

// Streaming it counts as building the record's message.
struct Counted {
    int* builds;
};
std::ostream& operator<<(std::ostream& os, const Counted& c)
{
    ++*c.builds;
    return os << "counted";
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Logs from an exit handler that runs after logger 9 is destroyed, and says what it found.
[[noreturn]] void logAfterTheLoggerIsDestroyed()
{
    // Registered before the logger exists, so it runs after the logger's destruction.
    std::atexit([] {
        LOGE_(9) << "too late";
        std::fputs(plog::get<9>() ? "logger still registered\n" : "logger gone\n", stderr);
    });
    plog::init<9>(plog::verbose, std::make_shared<plog::LambdaAppender>());
    std::exit(0);
}

} // namespace

TEST(LoggerLifetime, RecordsAfterTheLoggerIsDestroyedAreDropped)
{
    EXPECT_EXIT(logAfterTheLoggerIsDestroyed(), ::testing::ExitedWithCode(0), "logger gone");
}

TEST_F(FakeClock, FilteredRecordsAreNeverBuilt)
{
    auto appender = std::make_shared<plog::LambdaAppender>();
    int written = 0;
    appender->setFunction([&](const plog::Record&) { ++written; });
    plog::init<7>(plog::warning, appender);
    // A later init keeps the first severity.
    plog::init<7>(plog::verbose);
    EXPECT_EQ(plog::get<7>()->getMaxSeverity(), plog::warning);

    int builds = 0;
    LOGE_(7) << "first";
    advance(20ms);
    LOGI_(7) << Counted{&builds};
    LOGV_(4) << Counted{&builds}; // instance 4 is never created
    advance(10ms);
    LOGW_(7) << Counted{&builds};
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(written, 2);

    uint64_t sinceStart = 0, sinceLast = 0, inScope = 0;
    advance(1ms);
    UtilEx::getTimings(sinceStart, sinceLast, inScope);
    EXPECT_EQ(sinceLast, 1u);
}

// velmor-link's set-up at the default severity (no -v): instance 0 writes to the console
// and the file, instance 1 feeds the lambda appender and then instance 0, instances 2 and
// 3 only forward to instance 0, and instance 4 is never created.
TEST_F(FakeClock, VelmorLinkInstancesWriteEachRecordOnceToConsoleAndFile)
{
    ::setenv("XDG_DATA_HOME", tempDir().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", tempDir().c_str(), 1);
    const std::string logPath = getLogPath("VelmorLink", "velmor-log.txt");
    StdoutCapture console;

    auto consoleAppender = std::make_shared<plog::ColorConsoleAppender<plog::TxtFormatter2>>();
    auto& logger0 = plog::init<0>(plog::warning, consoleAppender);
    auto fileAppender = std::make_shared<plog::RollingFileAppender<plog::TxtFormatter2>>(logPath, 0, 0);
    logger0.addAppender(fileAppender);
    auto lambdaAppender = std::make_shared<plog::LambdaAppender>();
    plog::init<1>(plog::warning, lambdaAppender).addAppender(&logger0);
    plog::init<2>(plog::warning).addAppender(&logger0);
    plog::init<3>(plog::warning).addAppender(&logger0);
    consoleAppender->setLock(UtilEx::namedMutexLock("velmor-link-mx"));

    int builds = 0;
    LOGI_(1) << Counted{&builds};
    LOGE_(3) << "streamer error";
    LOGE_(2) << "encoder error";

    // The lambda appender comes first: the line is not in the file yet when it runs.
    bool lambdaRanFirst = false;
    lambdaAppender->setFunction([&](const plog::Record& record) {
        lambdaRanFirst = readFile(logPath).find(record.getMessage()) == std::string::npos;
    });
    LOGW_(1) << "#1 Cmd: ping";
    lambdaAppender->setFunction({});
    EXPECT_TRUE(lambdaRanFirst);

    // A record of the never-created instance does not move the clock.
    advance(10ms);
    LOGF_(4) << Counted{&builds};
    advance(5ms);
    LOGW_(0) << "after provider";
    EXPECT_EQ(builds, 0);

    // A second init keeps the first severity and adds its appender.
    // (The loggers outlive the test, so the new appender owns what it fills.)
    auto extra = std::make_shared<std::vector<std::string>>();
    plog::init<0>(plog::verbose, std::make_shared<plog::LambdaAppender>([extra](const plog::Record& record) {
        extra->emplace_back(record.getMessage());
    }));
    LOGI_(0) << Counted{&builds};
    LOGE_(0) << "second init";
    EXPECT_EQ(builds, 0);
    EXPECT_EQ(*extra, std::vector<std::string>{"second init"});

    const std::string consoleText = console.text();
    const std::string fileText = readFile(logPath);
    for (const char* message : {"streamer error", "encoder error", "#1 Cmd: ping", "after provider", "second init"}) {
        EXPECT_EQ(occurrences(consoleText, std::string(message) + "\n"), 1u) << message;
        EXPECT_EQ(occurrences(fileText, std::string(message) + "\r\n"), 1u) << message;
    }
    EXPECT_EQ(occurrences(consoleText, "counted"), 0u);
    const size_t lineEnd = consoleText.find("after provider\n");
    const size_t lineStart = consoleText.rfind('\n', lineEnd) + 1;
    EXPECT_NE(consoleText.substr(lineStart, lineEnd - lineStart).find(" +15  t+15 ]"), std::string::npos)
        << consoleText;
}
