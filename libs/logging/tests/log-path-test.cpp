#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <QCoreApplication>

#include "log-path.h"
#include "plog/Appenders/RollingFileAppender.h"
#include "plog/Formatters/TxtFormatter2.h"
#include "plog/Record.h"
#include "test-support.h"

namespace {

std::string freshDataHome()
{
    char tmpl[] = "/tmp/velmor-logpath.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    return dir;
}

bool isDir(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

TEST(LogPath, FolderUnderLocalDataIsCreated)
{
    const std::string home = freshDataHome();
    EXPECT_EQ(getLogPath("VelmorLink", "velmor-log.txt"), home + "/VelmorLink/velmor-log.txt");
    EXPECT_TRUE(isDir(home + "/VelmorLink"));
    EXPECT_EQ(getLogPath("VelmorLink", "velmor-vp-log.txt"), home + "/VelmorLink/velmor-vp-log.txt");
}

TEST(LogPath, MissingNames)
{
    freshDataHome();
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, ""}, {"VelmorLink", nullptr}, {"", ""}};
    for (const auto& [folder, file] : cases) {
        try {
            getLogPath(folder, file);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Log name not provided!");
        }
    }
    for (const char* folder : {static_cast<const char*>(nullptr), ""}) {
        try {
            getLogPath(folder, "x.txt");
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Can't get logs dir, no app name provided!");
        }
    }
}

namespace {

// Prints both paths for a program with the application name "SomeApp" and exits.
[[noreturn]] void printPathsAsSomeApp()
{
    int argc = 1;
    char name[] = "velmor-test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("SomeApp");
    // Without a folder name the application's own folder serves.
    std::fprintf(stderr, "[%s] [%s]\n", getLogPath("VelmorLink", "velmor-log.txt").c_str(),
                 getLogPath(nullptr, "a.txt").c_str());
    std::_Exit(0);
}

} // namespace

TEST(LogPath, ApplicationFolderIsSwappedForOurs)
{
    // An application object leaves its names in Qt's process-wide state, so it lives in a
    // child process of its own.
    const std::string home = freshDataHome();
    EXPECT_EXIT(printPathsAsSomeApp(), ::testing::ExitedWithCode(0),
                "\\[" + home + "/VelmorLink/velmor-log.txt\\] \\[" + home + "/SomeApp/a.txt\\]");
}

namespace {

// Gives up every capability of this (single-threaded) process, so that permissions hold for
// it as for any user: the tests may run as root.
void dropCapabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, data) != 0)
        std::perror("capset");
}

// What the program does at its start: the log path, then the first line to the file.
[[noreturn]] void startLogging()
{
    dropCapabilities();
    plog::RollingFileAppender<plog::TxtFormatter2> file(getLogPath("VelmorLink", "velmor-log.txt"), 0, 0);
    plog::Record record(plog::fatal, "main", 1, "file", nullptr, 0);
    record << "App started";
    file.write(record);
    std::_Exit(0);
}

} // namespace

// The folder made at the start may be deleted before the first line (someone clearing out
// old logs): the file's open makes it anew and opens the file again, so no line is lost.
TEST(LogPath, AFolderDeletedAfterTheStartIsMadeAnewByTheFirstLine)
{
    const std::string home = freshDataHome();
    const std::string path = getLogPath("VelmorLink", "velmor-log.txt");
    ASSERT_EQ(::rmdir((home + "/VelmorLink").c_str()), 0);
    plog::RollingFileAppender<plog::TxtFormatter2> file(path, 0, 0);
    plog::Record record(plog::info, "main", 1, "file", nullptr, 0);
    record << "written after the folder went";
    testing::internal::CaptureStderr();
    file.write(record);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(isDir(home + "/VelmorLink"));
    EXPECT_NE(readFile(path).find("written after the folder went"), std::string::npos);
}

// A folder that cannot be made is reported with the system's reason, and so is the log
// file that cannot be opened for it; the program goes on without its file.
TEST(LogPath, AnUncreatableFolderAndItsFileAreReportedWithTheReason)
{
    const std::string readOnly = freshDataHome();
    ASSERT_EQ(::chmod(readOnly.c_str(), 0555), 0);
    const struct {
        std::string dataHome;
        std::string reason;
    } cases[] = {
        {readOnly, std::strerror(EACCES)},
        {"/proc/velmor-cannot-exist", std::strerror(ENOENT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dataHome);
        ::setenv("XDG_DATA_HOME", c.dataHome.c_str(), 1);
        const std::string folder = c.dataHome + "/VelmorLink";
        // Each run in a child of its own: the folder is reported once per process.
        EXPECT_EXIT(startLogging(), ::testing::ExitedWithCode(0),
                    "velmor: can't create the log folder " + folder + ": " + c.reason + "\n" +
                        "velmor: can't open log file " + folder + "/velmor-log.txt: " + c.reason +
                        "; its lines are dropped\n");
        struct stat st {};
        EXPECT_NE(::stat(folder.c_str(), &st), 0);
    }
    ::chmod(readOnly.c_str(), 0755);
    ::rmdir(readOnly.c_str());
}
