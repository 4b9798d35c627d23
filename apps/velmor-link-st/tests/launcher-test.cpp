// The launcher as it is used: a copy of it sits in a folder of its own beside a stand-in
// velmor-link, and it is started from another working folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/scratch-folder.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Records how it was started in "record" beside itself, then stays until the test
// creates "release" (or 20 s have passed) and leaves "done".
const char kStandIn[] = R"sh(#!/bin/sh
here=$(dirname "$0")
fds="$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)"
{
  echo "args=$#"
  echo "cwd=$(pwd -P)"
  echo "pid=$$"
  echo "sid=$(cut -d' ' -f6 /proc/$$/stat)"
  echo "fds=$fds"
  echo "mark=$VELMOR_LAUNCH_TEST_MARK"
} > "$here/record.tmp" && mv "$here/record.tmp" "$here/record"
i=0
while [ ! -e "$here/release" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
: > "$here/done"
)sh";

using platform::testing::ScratchFolder;

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes `name` into the folder `dir` (given by descriptor, as it may lie deeper than a
// path can name).
void writeFile(int dir, const std::string& name, const std::string& content, mode_t mode)
{
    Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    ASSERT_GE(fd.get(), 0) << name << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(::fchmod(fd.get(), mode), 0);  // the umask does not decide
}

// A copy, not a link: the launcher finds its folder through /proc/self/exe, which
// resolves links.
void copyLauncher(int dir, const std::string& name)
{
    writeFile(dir, name, readFile(LAUNCHER), 0755);
}

// A folder below `base` whose path is `length` characters long; its descriptor.
int deepFolder(const std::string& base, std::size_t length)
{
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t have = base.size(); have < length && dir >= 0;) {
        std::size_t step = std::min<std::size_t>(201, length - have);  // '/' + name
        if (length - have - step == 1)
            --step;
        const std::string name(step - 1, 'd');
        const int next = ::mkdirat(dir, name.c_str(), 0755) == 0
            ? ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
            : -1;
        ::close(dir);
        dir = next;
        have += step;
    }
    return dir;
}

struct Ended {
    int status = -1;  // wait status; -1 when the launcher did not end within 10 s
    std::string stderrText;
};

// Starts `program` (relative to `workDir` when not absolute) with argv[0] = `argv0` and
// `args`, our environment plus VELMOR_LAUNCH_TEST_MARK, and collects its stderr until it
// closes. A started program that kept the launcher's stderr would hold that up.
Ended runLauncher(const std::string& program, const std::string& argv0, const std::vector<std::string>& args,
                  int workDir)
{
    std::vector<std::string> words{argv0};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string mark = "VELMOR_LAUNCH_TEST_MARK=handed on";
    std::vector<char*> env;
    for (char** var = environ; *var; ++var)
        env.push_back(*var);
    env.push_back(mark.data());
    env.push_back(nullptr);

    Ended ended;
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0)
        return ended;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::dup2(err[1], STDERR_FILENO) < 0 || ::fchdir(workDir) != 0)
            ::_exit(126);
        ::execve(program.c_str(), argv.data(), env.data());
        ::_exit(127);
    }
    ::close(err[1]);
    Fd reader(err[0]);
    if (pid < 0)
        return ended;

    const auto deadline = Clock::now() + 10s;
    char buffer[512];
    for (;;) {
        pollfd fd{reader.get(), POLLIN, 0};
        if (::poll(&fd, 1, 100) > 0) {
            const ssize_t got = ::read(reader.get(), buffer, sizeof buffer);
            if (got <= 0)
                break;
            ended.stderrText.append(buffer, static_cast<std::size_t>(got));
        }
        if (Clock::now() > deadline)
            break;
    }
    do {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended.status = status;
            return ended;
        }
        std::this_thread::sleep_for(10ms);
    } while (Clock::now() < deadline);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return ended;
}

bool waitForFile(const std::string& path)
{
    for (int i = 0; i < 1000; ++i) {
        if (::access(path.c_str(), F_OK) == 0)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::map<std::string, std::string> readRecord(const std::string& path)
{
    std::map<std::string, std::string> record;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos)
            record[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return record;
}

// The sanitizers' runtime, in a sanitizer build, says on its own that it cannot name a
// program whose path is too long; that line is not the launcher's.
std::string withoutSanitizerNote(const std::string& text)
{
    std::istringstream in(text);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("==", 0) != 0 || line.find("==WARNING: reading executable name failed") == std::string::npos)
            kept += line + "\n";
    }
    return kept;
}

void expectOneLineFailure(const Ended& ended, const std::string& part)
{
    ASSERT_NE(ended.status, -1) << "the launcher did not end";
    ASSERT_TRUE(WIFEXITED(ended.status));
    EXPECT_EQ(WEXITSTATUS(ended.status), 1);
    const std::string text = withoutSanitizerNote(ended.stderrText);
    EXPECT_EQ(text.rfind("velmor-link-st: ", 0), 0u) << text;
    EXPECT_NE(text.find(part), std::string::npos) << text;
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "not one line: " << text;
}

} // namespace

// Started by its full path from elsewhere, with arguments and a bare first word (as a
// shell that found it on PATH would give), it starts velmor-link beside itself without
// the arguments and ends while velmor-link still runs.
TEST(Launcher, StartsVelmorLinkFromItsOwnFolderAndEndsFirst)
{
    ScratchFolder programs, elsewhere;
    ASSERT_FALSE(programs.path().empty());
    ASSERT_FALSE(elsewhere.path().empty());
    Fd programsDir(::open(programs.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd elsewhereDir(::open(elsewhere.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    copyLauncher(programsDir.get(), "velmor-link-st");
    writeFile(programsDir.get(), "velmor-link", kStandIn, 0755);
    writeFile(programsDir.get(), "velmor-link-program", "#!/bin/sh\n", 0755);

    const Ended ended = runLauncher(programs.path() + "/velmor-link-st", "velmor-link-st",
                                    {"-vv", "two words"}, elsewhereDir.get());
    ASSERT_NE(ended.status, -1) << "the launcher did not end";
    ASSERT_TRUE(WIFEXITED(ended.status));
    EXPECT_EQ(WEXITSTATUS(ended.status), 0);
    EXPECT_EQ(ended.stderrText, "");

    const std::string record = programs.path() + "/record";
    ASSERT_TRUE(waitForFile(record)) << "velmor-link was not started";
    EXPECT_NE(::access((programs.path() + "/done").c_str(), F_OK), 0) << "the launcher waited for velmor-link";
    writeFile(programsDir.get(), "release", "", 0644);

    auto started = readRecord(record);
    EXPECT_EQ(started["args"], "0");
    EXPECT_EQ(started["cwd"], elsewhere.path());
    EXPECT_EQ(started["sid"], started["pid"]) << "not in a session of its own";
    EXPECT_EQ(started["fds"], "/dev/null /dev/null /dev/null");
    EXPECT_EQ(started["mark"], "handed on");
    EXPECT_TRUE(waitForFile(programs.path() + "/done"));
}

// velmor-link and the program proper it becomes (an installer may copy only some of the
// programs): whichever of them cannot run is named, in that order.
TEST(Launcher, AVelmorLinkThatCannotStartGivesExitCodeOneAndOneLine)
{
    const mode_t kMissing = 0, kFolder = S_IFDIR;
    const struct {
        const char* name;
        mode_t firstStage;     // velmor-link: file mode, kMissing or kFolder
        mode_t programProper;  // velmor-link-program: the same
        const char* named;     // the program the message names
        const char* reason;
        const char* folder;    // the launcher's folder below the scratch folder, as created
        const char* shown;     // ... and as the message shows it
    } cases[] = {
        {"velmor-link missing", kMissing, 0755, "velmor-link", "No such file or directory", "", ""},
        {"velmor-link not executable", 0644, 0755, "velmor-link", "Permission denied", "", ""},
        {"both missing", kMissing, kMissing, "velmor-link", "No such file or directory", "", ""},
        {"velmor-link-program missing", 0755, kMissing, "velmor-link-program", "No such file or directory", "", ""},
        {"velmor-link-program not executable", 0755, 0644, "velmor-link-program", "Permission denied", "", ""},
        {"velmor-link-program a folder", 0755, kFolder, "velmor-link-program", "Permission denied", "", ""},
        // A folder name may hold any byte but '/': the message stays one line.
        {"missing, in a folder with a line feed", kMissing, 0755, "velmor-link", "No such file or directory",
         "/two\nlines", "/two\\nlines"},
        {"not executable, in a folder with controls", 0755, 0644, "velmor-link-program", "Permission denied",
         "/a\rb\tc\x1b[2J", "/a\\rb\\tc\\x1B[2J"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        ASSERT_FALSE(scratch.path().empty());
        const std::string folder = scratch.path() + c.folder;
        ASSERT_TRUE(folder == scratch.path() || ::mkdir(folder.c_str(), 0755) == 0) << std::strerror(errno);
        Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        copyLauncher(dir.get(), "velmor-link-st");
        const std::pair<const char*, mode_t> programs[] = {{"velmor-link", c.firstStage},
                                                            {"velmor-link-program", c.programProper}};
        for (const auto& [name, mode] : programs) {
            if (mode == kFolder)
                ASSERT_EQ(::mkdirat(dir.get(), name, 0755), 0);
            else if (mode != kMissing)
                writeFile(dir.get(), name, kStandIn, mode);
        }

        const Ended ended = runLauncher(folder + "/velmor-link-st", folder + "/velmor-link-st", {}, dir.get());
        expectOneLineFailure(ended, "cannot start " + scratch.path() + c.shown + "/" + c.named + ": " + c.reason);
        EXPECT_NE(::access((folder + "/record").c_str(), F_OK), 0) << "velmor-link was started";
    }
}

// Paths longer than the kernel takes: the launcher's own (which the kernel cannot name),
// and velmor-link's beside a launcher with a short name whose own path still fits.
TEST(Launcher, APathTooLongGivesExitCodeOneAndOneLine)
{
    const struct {
        const char* name;
        std::size_t folderLength;
        const char* launcherName;
    } cases[] = {
        {"the launcher's path", 4200, "velmor-link-st"},
        {"velmor-link's path", 4090, "l"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder base;
        ASSERT_FALSE(base.path().empty());
        Fd dir(deepFolder(base.path(), c.folderLength));
        ASSERT_GE(dir.get(), 0) << std::strerror(errno);
        copyLauncher(dir.get(), c.launcherName);

        const Ended ended = runLauncher(std::string("./") + c.launcherName, c.launcherName, {}, dir.get());
        expectOneLineFailure(ended, std::strerror(ENAMETOOLONG));
    }
}
