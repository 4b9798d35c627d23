// Runs against the private sound server of scripts/with-env (PulseAudio, or PipeWire's pulse
// server): null sink "vsink" at 48000 Hz as the default, PULSE_SERVER pointing at its socket.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio-provider-loopback.h"
#include "plog/Appenders/LambdaAppender.h"
#include "plog/Log.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kPi = 3.14159265358979323846;

std::string runOutput(const std::string& command)
{
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe)
        return output;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0)
        output.append(chunk, n);
    return output;
}

bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A child process that is ended (SIGTERM) and reaped when the object goes.
class Child {
public:
    explicit Child(std::vector<std::string> args)
    {
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
    }
    ~Child()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // True when it exited with status 0 within the time.
    bool waitExit(std::chrono::milliseconds timeout)
    {
        const auto end = Clock::now() + timeout;
        while (Clock::now() < end) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    pid_t m_pid = -1;
};

std::string tempDir()
{
    const char* dir = std::getenv("VELMOR_ENV_DIR");
    return dir ? dir : "/tmp";
}

// Plays `seconds` of a sine of `hz` at `amplitude` into the sink, in the background.
std::unique_ptr<Child> playTone(double hz, double amplitude, double seconds, const std::string& sink = "vsink")
{
    static int serial = 0;
    const std::string path = tempDir() + "/tone-" + std::to_string(++serial) + ".raw";
    std::ofstream file(path, std::ios::binary);
    const int frames = static_cast<int>(seconds * 48000);
    for (int i = 0; i < frames; ++i) {
        const float sample = static_cast<float>(amplitude * std::sin(2 * kPi * hz * i / 48000));
        file.write(reinterpret_cast<const char*>(&sample), sizeof sample);
        file.write(reinterpret_cast<const char*>(&sample), sizeof sample);
    }
    file.close();
    return std::make_unique<Child>(std::vector<std::string>{"pacat", "--playback", "--raw", "--device=" + sink,
        "--format=float32le", "--rate=48000", "--channels=2", path});
}

// Pulls what the provider announces, `chunk` frames per getBuffer call until it has nothing
// left, the way the encoder's notify handler does.
class Collector {
public:
    Collector(AudioProviderLoopback& provider, unsigned chunk) : m_provider(provider), m_chunk(chunk)
    {
        provider.setNotifyHandler([this] { pull(); });
    }
    // The provider calls pull() until it is stopped, and a collector goes before its provider.
    ~Collector() { m_provider.stop(); }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    std::vector<float> samples()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_samples;
    }
    size_t frames()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_samples.size() / 2;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_samples.clear();
    }
    int notifications() const { return m_notifications; }

    // Waits until the left channel has held a sample louder than `level` and then gone
    // quiet again (or the time is up).
    bool waitForSoundThenQuiet(float level, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] {
            size_t lastLoud = 0;
            bool loud = false;
            for (size_t i = 0; i < m_samples.size(); i += 2) {
                if (std::fabs(m_samples[i]) > level) {
                    loud = true;
                    lastLoud = i / 2;
                }
            }
            return loud && m_samples.size() / 2 > lastLoud + 4800;
        });
    }

    // Waits until the left channel holds a sample louder than `level`.
    bool waitForSound(float level, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] {
            for (size_t i = 0; i < m_samples.size(); i += 2) {
                if (std::fabs(m_samples[i]) > level)
                    return true;
            }
            return false;
        });
    }

    bool waitFrames(size_t frames, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_samples.size() / 2 >= frames; });
    }

private:
    void pull()
    {
        ++m_notifications;
        std::vector<float> buffer(m_chunk * 2);
        for (;;) {
            const unsigned got = m_provider.getBuffer(m_chunk, buffer.data());
            EXPECT_LE(got, m_chunk);
            if (got == 0)
                break;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_samples.insert(m_samples.end(), buffer.begin(), buffer.begin() + got * 2);
            }
            m_cv.notify_all();
        }
    }

    AudioProviderLoopback& m_provider;
    const unsigned m_chunk;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<float> m_samples;
    std::atomic<int> m_notifications{0};
};

struct ToneCheck {
    size_t frames = 0;      // frames of the steady part of the tone
    double hz = 0;
    double rms = 0;
    double worstStep = 1e9; // largest break of the sine's sample-to-sample recurrence
};

// Measures the tone in the left channel between its first and last loud samples, minus a
// margin at both ends. A lost, repeated or zeroed frame breaks x[i-1] + x[i+1] = 2cos(w) x[i].
ToneCheck measureTone(const std::vector<float>& samples, double expectedHz, uint32_t rate)
{
    std::vector<float> left;
    for (size_t i = 0; i < samples.size(); i += 2)
        left.push_back(samples[i]);
    ToneCheck result;
    auto loud = [](float x) { return std::fabs(x) > 0.05f; };
    const auto first = std::find_if(left.begin(), left.end(), loud);
    const auto last = std::find_if(left.rbegin(), left.rend(), loud);
    if (first == left.end())
        return result;
    // Signed, so that a short or scattered tone cannot wrap the bounds around.
    const long margin = rate / 20;
    const long begin = static_cast<long>(first - left.begin()) + margin;
    const long end = static_cast<long>(left.size()) - 1 - static_cast<long>(last - left.rbegin()) - margin;
    if (begin < 1 || end <= begin + static_cast<long>(rate / 10))
        return result;
    result.frames = end - begin;
    double energy = 0;
    int crossings = 0;
    result.worstStep = 0;
    const double twoCos = 2 * std::cos(2 * kPi * expectedHz / rate);
    for (long i = begin; i < end; ++i) {
        energy += left[i] * left[i];
        if (left[i - 1] < 0 && left[i] >= 0)
            ++crossings;
        result.worstStep = std::max(result.worstStep, std::fabs(left[i - 1] + left[i + 1] - twoCos * left[i]));
    }
    result.rms = std::sqrt(energy / result.frames);
    result.hz = crossings * static_cast<double>(rate) / result.frames;
    return result;
}

void expectTone(const std::vector<float>& samples, uint32_t rate, double hz = 1000)
{
    const ToneCheck tone = measureTone(samples, hz, rate);
    ASSERT_GT(tone.frames, rate / 2) << "no steady tone captured";
    EXPECT_NEAR(tone.hz, hz, 10);
    EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_LT(tone.worstStep, 0.01) << "frames were lost, repeated or zeroed";
}

// Plays one second of a tone (1 kHz unless told) at half scale into "vsink", then stops the
// provider once the tone is over and checks what came out.
void playToneAndExpectIt(AudioProviderLoopback& provider, Collector& collector, double hz = 1000)
{
    auto player = playTone(hz, 0.5, 1.0);
    ASSERT_TRUE(player->waitExit(15s));
    ASSERT_TRUE(collector.waitForSoundThenQuiet(0.3f, 10s)) << "no tone that ended, or sound that never ends";
    provider.stop();
    expectTone(collector.samples(), 48000, hz);
}

// Every message of logger 0 from info up, for the whole process: the logger keeps the
// severity of its first initialisation.
class LogLines {
public:
    static LogLines& get()
    {
        static LogLines* lines = [] {
            auto* made = new LogLines;
            plog::init<0>(plog::info, std::make_shared<plog::LambdaAppender>([made](const plog::Record& record) {
                std::lock_guard<std::mutex> lock(made->m_mutex);
                made->m_messages.emplace_back(record.getMessage());
                made->m_cv.notify_all();
            }));
            return made;
        }();
        return *lines;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.clear();
    }
    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] {
            return std::any_of(m_messages.begin(), m_messages.end(),
                [&](const std::string& message) { return message.find(text) != std::string::npos; });
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_messages;
};

// A module of the sound server, unloaded when the object goes.
class ServerModule {
public:
    explicit ServerModule(const std::string& arguments)
    {
        const std::string index = runOutput("pactl load-module " + arguments + " 2>/dev/null");
        m_index = std::atoi(index.c_str());
        m_loaded = !index.empty() && index.find_first_not_of("0123456789\n") == std::string::npos;
    }
    ~ServerModule()
    {
        if (m_loaded)
            run("pactl unload-module " + std::to_string(m_index));
    }
    ServerModule(const ServerModule&) = delete;
    ServerModule& operator=(const ServerModule&) = delete;

    bool loaded() const { return m_loaded; }

private:
    long m_index = 0;
    bool m_loaded = false;
};

// Makes `name` the default sink or source and waits until the server reports it (PipeWire's
// session manager applies it a moment later).
bool setDefault(const std::string& kind, const std::string& name)
{
    if (!run("pactl set-default-" + kind + " " + name))
        return false;
    for (int i = 0; i < 200; ++i) {
        if (runOutput("pactl get-default-" + kind + " 2>/dev/null") == name + "\n")
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::string sinkInputs()
{
    // The labels ("Corked: no") are translated in other locales.
    return runOutput("LC_ALL=C pactl list sink-inputs 2>/dev/null");
}

// The server's sink inputs once the silence renderer's stream shows among them and plays (it
// is made paused and started after its first write), or with `present` false once it has left
// them (the server learns of a stream's end on its own time); or after 30 s.
std::string waitForSilenceInput(bool present = true)
{
    auto settled = [present](const std::string& inputs) {
        if (!present)
            return inputs.find("velmor-link silence") == std::string::npos;
        return inputs.find("velmor-link silence") != std::string::npos && inputs.find("Corked: no") != std::string::npos;
    };
    std::string inputs = sinkInputs();
    for (int i = 0; i < 600 && !settled(inputs); ++i) {
        std::this_thread::sleep_for(50ms);
        inputs = sinkInputs();
    }
    return inputs;
}

TEST(AudioProviderLoopback, FollowsTheDeviceRateWhereTheMp3EncoderTakesIt)
{
    // The later cases in this process capture from "vsink", where their tones play.
    struct DefaultSinkRestored {
        ~DefaultSinkRestored() { setDefault("sink", "vsink"); }
    } restored;
    struct Case {
        uint32_t deviceRate;
        uint32_t expected;
    };
    for (const Case c : {Case{48000, 48000}, Case{44100, 44100}, Case{22050, 22050}, Case{96000, 48000},
             Case{88200, 48000}}) {
        const std::string sink = "rate" + std::to_string(c.deviceRate);
        ASSERT_TRUE(run("pactl load-module module-null-sink sink_name=" + sink + " rate=" +
                        std::to_string(c.deviceRate) + " channels=6"));
        ASSERT_TRUE(setDefault("sink", sink));
        AudioProviderLoopback provider;
        const AudioFormat expected{c.expected, 2, 4};
        EXPECT_EQ(provider.getFormat(), expected) << "device rate " << c.deviceRate;
        ASSERT_EQ(provider.getFormats().size(), 1u);
        EXPECT_EQ(provider.getFormats()[0], expected);
    }
}

TEST(AudioProviderLoopback, RefusesAnotherFormat)
{
    AudioProviderLoopback provider;
    try {
        provider.setFormat({44100, 2, 4});
        FAIL() << "setFormat accepted a format";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error: Not supported!. Failed condition:false");
    }
    EXPECT_EQ(provider.getFormat(), (AudioFormat{48000, 2, 4}));
}

// The encoder pulls two seconds at a time; 7 frames is less than any packet, so most of
// each packet goes through `pending`.
class ToneThroughGetBuffer : public ::testing::TestWithParam<unsigned> {};

TEST_P(ToneThroughGetBuffer, ComesOutAtItsFrequencyAndLevelWithoutGaps)
{
    AudioProviderLoopback provider;
    Collector collector(provider, GetParam());
    provider.start();
    playToneAndExpectIt(provider, collector);
}

INSTANTIATE_TEST_SUITE_P(PullSizes, ToneThroughGetBuffer, ::testing::Values(96000u, 7u));

// A started provider that has delivered its first 100 ms, pulled as the encoder does.
class RunningLoopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        provider.start();
        ASSERT_TRUE(collector.waitFrames(4800, 5s));
    }

    AudioProviderLoopback provider;
    Collector collector{provider, 96000};
};

TEST_F(RunningLoopback, SilenceComesOutAsZerosAtTheRealTimeRate)
{
    collector.clear();
    const auto begin = Clock::now();
    std::this_thread::sleep_for(2s);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    provider.stop();

    const auto samples = collector.samples();
    const double rate = samples.size() / 2 / seconds;
    EXPECT_GT(rate, 48000 * 0.6);
    EXPECT_LT(rate, 48000 * 1.4);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float x) { return x == 0.0f; }));
}

TEST_F(RunningLoopback, StopsAndStartsAgain)
{
    provider.stop();

    // Nothing is announced while stopped.
    const int notifications = collector.notifications();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(collector.notifications(), notifications);

    collector.clear();
    provider.start();
    playToneAndExpectIt(provider, collector);
}

TEST(AudioProviderLoopback, SilenceRendererPlaysWhileTheProviderLives)
{
    EXPECT_THAT(waitForSilenceInput(false), ::testing::Not(::testing::HasSubstr("velmor-link silence")));
    {
        // Left running: destruction stops the capture before anything else goes.
        AudioProviderLoopback provider;
        provider.start();
        const std::string inputs = waitForSilenceInput();
        EXPECT_THAT(inputs, ::testing::HasSubstr("velmor-link silence"));
        EXPECT_THAT(inputs, ::testing::HasSubstr("Corked: no"));
    }
    EXPECT_THAT(waitForSilenceInput(false), ::testing::Not(::testing::HasSubstr("velmor-link silence")));
}

// True once the sink plays a stream (a player has started).
bool waitSinkRunning(const std::string& sink)
{
    for (int i = 0; i < 200; ++i) {
        std::istringstream sinks(runOutput("pactl list short sinks 2>/dev/null"));
        for (std::string line; std::getline(sinks, line);) {
            std::istringstream fields(line);
            std::string index, name, field, state;
            fields >> index >> name;
            while (fields >> field)
                state = field;
            if (name == sink && state == "RUNNING")
                return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// On PipeWire's pulse server "@DEFAULT_MONITOR@" records the default input; on a PC with a
// headset or a webcam that is a microphone.
TEST(AudioProviderLoopback, RecordsTheDefaultSinkAndNotAMicrophoneThatIsTheDefaultInput)
{
    LogLines& lines = LogLines::get();
    lines.clear();
    ServerModule micSink("module-null-sink sink_name=micsink rate=48000");
    ServerModule mic("module-remap-source source_name=mic master=micsink.monitor");
    ASSERT_TRUE(micSink.loaded() && mic.loaded());
    ASSERT_TRUE(setDefault("source", "mic"));
    auto speech = playTone(1000, 0.5, 10.0, "micsink");
    ASSERT_TRUE(waitSinkRunning("micsink"));

    AudioProviderLoopback provider;
    Collector collector(provider, 96000);
    provider.start();
    ASSERT_TRUE(collector.waitFrames(24000, 10s));
    const auto before = collector.samples();
    EXPECT_TRUE(std::all_of(before.begin(), before.end(), [](float x) { return x == 0.0f; }))
        << "the capture carries the default input";
    collector.clear();
    playToneAndExpectIt(provider, collector, 440);
    EXPECT_THAT(lines.messages(), ::testing::Contains(::testing::HasSubstr(
                                      "Loopback capture records vsink.monitor, the monitor of the default output device vsink")));
}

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

// The sound server that answers PULSE_SERVER: at first the one scripts/with-env started (its
// process id is in VELMOR_SOUND_SERVER_PID), after restartServer() the one started there.
pid_t serverPid();

// A server started by restartServer(); see there.
std::unique_ptr<Child> restartedServer;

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
    LogLines& lines = LogLines::get();
    lines.clear();
    ServerModule other("module-null-sink sink_name=othersink rate=48000");
    ASSERT_TRUE(other.loaded());
    // Back on "vsink" before "othersink" goes.
    struct DefaultSinkRestored {
        ~DefaultSinkRestored() { setDefault("sink", "vsink"); }
    } restored;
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
    EXPECT_THAT(lines.messages(), ::testing::Contains(::testing::HasSubstr(
                                      "Default output device changed to othersink, loopback capture moves to othersink.monitor")));
}

// A default sink that goes away (a headset unplugged) leaves the stream on none, or on the
// server's pick for it, which may be a microphone: the capture goes to the next default's monitor.
TEST_F(RunningLoopback, FollowsTheDefaultSinkWhenItGoesAway)
{
    LogLines& lines = LogLines::get();
    {
        ServerModule headset("module-null-sink sink_name=headset rate=48000");
        ASSERT_TRUE(headset.loaded());
        ASSERT_TRUE(setDefault("sink", "headset"));
        ASSERT_TRUE(lines.waitFor("loopback capture moves to headset.monitor", 10s));
        lines.clear();
    }
    ASSERT_TRUE(lines.waitFor("Default output device changed to vsink, loopback capture moves to vsink.monitor", 10s))
        << "the capture did not come back to vsink: " << ::testing::PrintToString(lines.messages());
    EXPECT_THAT(lines.messages(), ::testing::Not(::testing::Contains(::testing::HasSubstr("connection lost"))))
        << "the connection to the server stayed up";
    collector.clear();
    ASSERT_TRUE(collector.waitFrames(4800, 10s));
    playToneAndExpectIt(provider, collector);
}

TEST_F(RunningLoopback, ReconnectsToARestartedServerAndTheToneComesBack)
{
    LogLines& lines = LogLines::get();
    lines.clear();
    killServer();
    std::this_thread::sleep_for(1500ms); // long enough for the watch thread to fall back to polling
    ASSERT_TRUE(restartServer());

    // The capture and the silence renderer both come back without a stream restart.
    EXPECT_THAT(waitForSilenceInput(), ::testing::HasSubstr("velmor-link silence"));
    collector.clear();
    ASSERT_TRUE(collector.waitFrames(4800, 10s));
    playToneAndExpectIt(provider, collector);

    const auto messages = lines.messages();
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
