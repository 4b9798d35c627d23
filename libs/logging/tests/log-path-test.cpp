#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <QCoreApplication>

#include "log-path.h"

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

TEST(LogPath, UncreatableFolderIsReported)
{
    ::setenv("XDG_DATA_HOME", "/proc/velmor-cannot-exist", 1);
    testing::internal::CaptureStderr();
    const std::string path = getLogPath("VelmorLink", "velmor-log.txt");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(path, "/proc/velmor-cannot-exist/VelmorLink/velmor-log.txt");
    EXPECT_NE(err.find("can't create the log folder"), std::string::npos);
}
