// The loopback provider against a sound server that goes away, hangs or comes back, and a
// default output device that changes: runs against the private server of scripts/with-env.

#include "audio-loopback-test-support.h"

namespace {

using namespace loopbacktest;
using namespace std::chrono_literals;

// A listening socket at a sound server's path that never accepts: connections to it are
// queued and never answered, as with a hung server. Closed when the object goes.
class MuteServer {
public:
    explicit MuteServer(const std::string& path) : m_path(path)
    {
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (m_fd < 0 || path.size() >= sizeof address.sun_path)
            return;
        path.copy(address.sun_path, path.size());
        unlink(path.c_str());
        m_listening = bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(m_fd, 8) == 0;
    }
    ~MuteServer()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    MuteServer(const MuteServer&) = delete;
    MuteServer& operator=(const MuteServer&) = delete;

    bool listening() const { return m_listening; }
    // Frees the path for another server; the connections made so far stay unanswered.
    void leavePath() { unlink(m_path.c_str()); }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_listening = false;
};

// Puts PULSE_SERVER back when it goes, so the cases after this one reach the real server.
class PulseServerRestorer {
public:
    PulseServerRestorer()
    {
        if (const char* server = std::getenv("PULSE_SERVER"))
            m_server = server;
    }
    ~PulseServerRestorer()
    {
        if (m_server.empty())
            unsetenv("PULSE_SERVER");
        else
            setenv("PULSE_SERVER", m_server.c_str(), 1);
    }
    PulseServerRestorer(const PulseServerRestorer&) = delete;
    PulseServerRestorer& operator=(const PulseServerRestorer&) = delete;

private:
    std::string m_server;
};

TEST(AudioProviderLoopback, NoSoundServerMakesTheConstructorThrow)
{
    const PulseServerRestorer restorer;
    const std::string missing = tempDir() + "/no-such-server";
    const std::string mute = tempDir() + "/mute-server";
    MuteServer hung(mute);
    ASSERT_TRUE(hung.listening());
    for (const std::string& path : {missing, mute}) {
        setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
        const auto begin = Clock::now();
        EXPECT_THROW(AudioProviderLoopback provider, std::runtime_error) << path;
        EXPECT_LT(Clock::now() - begin, 30s) << "the wait for a server that never answers is bounded";
    }
}

// A server started by restartServer(); see there.
std::unique_ptr<Child> restartedServer;

// The sound server that answers PULSE_SERVER: at first the one scripts/with-env started (its
// process id is in VELMOR_SOUND_SERVER_PID), after restartServer() the one started there.
pid_t serverPid()
{
    if (restartedServer)
        return restartedServer->pid();
    const char* pid = std::getenv("VELMOR_SOUND_SERVER_PID");
    return pid ? static_cast<pid_t>(std::atoi(pid)) : -1;
}

std::string serverSocket()
{
    const std::string server = std::getenv("PULSE_SERVER");
    return server.substr(server.find(':') + 1);
}

// The NUL-separated fields of /proc/<pid>/<file> (its command line or its environment).
std::vector<std::string> procFields(pid_t pid, const char* file)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::vector<std::string> fields;
    std::string field;
    while (std::getline(in, field, '\0'))
        fields.push_back(field);
    return fields;
}

// How the server was started, to start it again the same way.
struct ServerLaunch {
    std::vector<std::string> command;
    std::vector<std::string> environment;
};
ServerLaunch serverLaunch;

void killServer()
{
    const pid_t old = serverPid();
    ASSERT_GT(old, 0);
    serverLaunch = {procFields(old, "cmdline"), procFields(old, "environ")};
    ASSERT_FALSE(serverLaunch.command.empty());
    kill(old, SIGKILL);
    // One of ours stays a zombie until it is reaped.
    if (restartedServer && restartedServer->pid() == old)
        restartedServer.reset();
    while (kill(old, 0) == 0)
        std::this_thread::sleep_for(10ms);
}

// The server that killServer() ended, started again the same way, with the null sink "vsink"
// as default (a PipeWire pulse server made it on request, so it went with the server). It
// stays up for the cases that follow in this process and is ended with the process; a later
// restart replaces it.
bool restartServer()
{
    std::vector<std::string> command{"setpriv", "--pdeathsig", "KILL", "env", "-i"};
    command.insert(command.end(), serverLaunch.environment.begin(), serverLaunch.environment.end());
    command.insert(command.end(), serverLaunch.command.begin(), serverLaunch.command.end());
    restartedServer = std::make_unique<Child>(command);
    bool up = false;
    for (int i = 0; i < 200 && restartedServer->started() && !up; ++i) {
        std::this_thread::sleep_for(50ms);
        up = run("pactl info");
    }
    // Just after its start a server may still refuse modules.
    auto haveSink = [] { return runOutput("pactl list short sinks 2>/dev/null").find("\tvsink\t") != std::string::npos; };
    for (int i = 0; i < 100 && up && !haveSink(); ++i) {
        run("pactl load-module module-null-sink sink_name=vsink rate=48000");
        std::this_thread::sleep_for(50ms);
    }
    return up && haveSink() && setDefault("sink", "vsink");
}

TEST_F(RunningLoopback, FollowsTheDefaultSinkWhenItChanges)
{
    LogLines<>& lines = LogLines<>::instance();
    lines.clear();
    ServerModule other("module-null-sink sink_name=othersink rate=48000");
    ASSERT_TRUE(other.loaded());
    // Back on "vsink" before "othersink" goes.
    DefaultSinkRestored restored;
    // A tone on the sink that becomes the default; "vsink" plays only silence.
    auto tone = playTone(440, 0.5, 10.0, "othersink");
    ASSERT_TRUE(waitSinkRunning("othersink"));
    collector.clear();

    const auto changed = Clock::now();
    ASSERT_TRUE(setDefault("sink", "othersink"));
    // Generous for a loaded machine; an unfollowed change never brings the tone.
    ASSERT_TRUE(collector.waitForSound(0.3f, 5s)) << "the capture stayed on the old default sink";
    std::cout << "the new default sink's sound arrived after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - changed).count() << " ms\n";
    ASSERT_TRUE(collector.waitFrames(collector.frames() + 48000, 10s));
    provider.stop();
    expectTone(collector.samples(), 48000, 440);
    EXPECT_THAT(lines.lines(), ::testing::Contains(::testing::HasSubstr(
                                   "Default output device changed to othersink, loopback capture moves to othersink.monitor")));
}

// Two changes close together (A to B to C): the second comes while the capture still asks
// which sink the first one made the default, and it must not be lost. The same again while a
// provider opens its capture: a change between reading the default and opening the stream.
TEST_F(RunningLoopback, TwoChangesInOneStepEndOnTheLastSink)
{
    LogLines<>& lines = LogLines<>::instance();
    ServerModule second("module-null-sink sink_name=secondsink rate=48000");
    ServerModule third("module-null-sink sink_name=thirdsink rate=48000");
    ASSERT_TRUE(second.loaded() && third.loaded());
    DefaultSinkRestored restored;
    auto tone = playTone(440, 0.5, 20.0, "thirdsink");
    ASSERT_TRUE(waitSinkRunning("thirdsink"));
    const std::string bothChanges = "pactl set-default-sink secondsink && pactl set-default-sink thirdsink";

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        lines.clear();
        ASSERT_TRUE(setDefault("sink", "vsink"));
        if (round > 0) {
            ASSERT_TRUE(lines.waitFor("loopback capture moves to vsink.monitor", 10s));
        }
        lines.clear();
        ASSERT_TRUE(run(bothChanges));
        ASSERT_TRUE(setDefault("sink", "thirdsink"));
        EXPECT_TRUE(lines.waitFor("loopback capture moves to thirdsink.monitor", 10s))
            << "the capture stayed behind: " << ::testing::PrintToString(lines.lines());
        collector.clear();
        EXPECT_TRUE(collector.waitForSound(0.3f, 5s)) << "no sound from thirdsink";
    }
    provider.stop();

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(setDefault("sink", "vsink"));
        std::thread changing([&bothChanges] { run(bothChanges); });
        AudioProviderLoopback opening;
        changing.join();
        ASSERT_TRUE(setDefault("sink", "thirdsink"));
        Collector sound{opening, 96000};
        opening.start();
        EXPECT_TRUE(sound.waitForSound(0.3f, 5s)) << "the capture opened during the changes stayed behind";
        opening.stop();
    }
}

// A default sink that goes away (a headset unplugged) leaves the stream on none, or on the
// server's pick for it, which may be a microphone: the capture goes to the next default's monitor.
TEST_F(RunningLoopback, FollowsTheDefaultSinkWhenItGoesAway)
{
    LogLines<>& lines = LogLines<>::instance();
    {
        ServerModule headset("module-null-sink sink_name=headset rate=48000");
        ASSERT_TRUE(headset.loaded());
        ASSERT_TRUE(setDefault("sink", "headset"));
        ASSERT_TRUE(lines.waitFor("loopback capture moves to headset.monitor", 10s));
        lines.clear();
    }
    ASSERT_TRUE(lines.waitFor("Default output device changed to vsink, loopback capture moves to vsink.monitor", 10s))
        << "the capture did not come back to vsink: " << ::testing::PrintToString(lines.lines());
    EXPECT_THAT(lines.lines(), ::testing::Not(::testing::Contains(::testing::HasSubstr("connection lost"))))
        << "the connection to the server stayed up";
    collector.clear();
    ASSERT_TRUE(collector.waitFrames(4800, 10s));
    playToneAndExpectIt(provider, collector);
}

TEST_F(RunningLoopback, ReconnectsToARestartedServerAndTheToneComesBack)
{
    LogLines<>& lines = LogLines<>::instance();
    lines.clear();
    killServer();
    std::this_thread::sleep_for(1500ms); // long enough for the watch thread to fall back to polling
    ASSERT_TRUE(restartServer());

    // The capture and the silence renderer both come back without a stream restart.
    EXPECT_THAT(waitForSilenceInput(), ::testing::HasSubstr("velmor-link silence"));
    collector.clear();
    ASSERT_TRUE(collector.waitFrames(4800, 10s));
    playToneAndExpectIt(provider, collector);

    const auto messages = lines.lines();
    EXPECT_THAT(messages, ::testing::Contains(::testing::HasSubstr("Sound server connection lost")));
    // Straight to vsink's monitor, or there once vsink is made anew and the default again.
    EXPECT_THAT(messages, ::testing::Contains(::testing::HasSubstr("vsink.monitor")));
}

TEST_F(RunningLoopback, GivesUpOnAServerThatNeverAnswersAndReachesTheNextOne)
{
    const std::string socket = serverSocket();
    killServer();
    {
        // The first reconnection attempt finds a server that takes the connection and then
        // hangs; it keeps hanging after the next server has taken over the socket's path.
        MuteServer hung(socket);
        ASSERT_TRUE(hung.listening());
        std::this_thread::sleep_for(1s);
        hung.leavePath();
        ASSERT_TRUE(restartServer());

        collector.clear();
        EXPECT_TRUE(collector.waitFrames(4800, 20s)) << "the capture stayed with the hung server";
        provider.stop();
    }
}

} // namespace
