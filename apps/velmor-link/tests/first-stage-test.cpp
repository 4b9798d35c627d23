// velmor-link's first stage as an installed copy: beside it a stand-in for the program
// proper reports what it was handed.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/scratch-folder.h"
#include "platform/started-program.h"
#include "platform/termination-signal-actions.h"

namespace {

std::string hex(const std::string& text)
{
    std::string out;
    for (const unsigned char c : text) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", c);
        out += digits;
    }
    return out;
}

} // namespace

// The termination signals are held across the exec, except those the starter set to be
// ignored (nohup, a shell's background job, `trap ''`): these stay ignored and unheld. The
// arguments reach the program proper as they were given, argv[0] included.
TEST(FirstStage, HandsOverHeldSignalsIgnoredOnesAndTheArgumentsUnchanged)
{
    const platform::testing::ScratchFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string firstStage = folder.path() + "/velmor-link";
    std::filesystem::copy_file(FIRST_STAGE, firstStage);
    std::filesystem::copy_file(STAND_IN, folder.path() + "/velmor-link-program");

    const std::vector<std::string> args = {"-vv", "two words", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93", "", "--"};
    std::string expectedArgs = hex(firstStage);
    for (const auto& arg : args)
        expectedArgs += "," + hex(arg);

    const struct {
        const char* starter;
        std::initializer_list<int> ignored;
        const char* signals;
    } cases[] = {
        {"a terminal", {}, "HUP=held INT=held TERM=held"},
        {"nohup", {SIGHUP}, "HUP=ignored INT=held TERM=held"},
        {"a background job of a script", {SIGINT}, "HUP=held INT=ignored TERM=held"},
        {"everything ignored", {SIGHUP, SIGINT, SIGTERM}, "HUP=ignored INT=ignored TERM=ignored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.starter);
        platform::testing::StartedProgram started;
        {
            const platform::testing::TerminationSignalActions actions(c.ignored);
            started = platform::testing::startReadingFirstLine(firstStage, args);
        }
        ASSERT_NE(started.pid, -1) << started.problem;
        int status = 0;
        ASSERT_EQ(::waitpid(started.pid, &status, 0), started.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(started.firstLine, std::string(c.signals) + " args=" + expectedArgs + "\n");
    }
}
