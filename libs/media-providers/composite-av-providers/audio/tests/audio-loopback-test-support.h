#pragma once

// What the loopback provider's tests share: tones played into the private sound server,
// a collector that pulls as the encoder does, and the server's own tools.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
#include "log-lines.h"

extern char** environ;

namespace loopbacktest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kPi = 3.14159265358979323846;

inline std::string runOutput(const std::string& command)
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

inline bool run(const std::string& command)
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

inline std::string tempDir()
{
    const char* dir = std::getenv("VELMOR_ENV_DIR");
    return dir ? dir : "/tmp";
}

// Plays `seconds` of a sine of `hz` at `amplitude` into the sink, in the background.
inline std::unique_ptr<Child> playTone(double hz, double amplitude, double seconds, const std::string& sink = "vsink")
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
inline ToneCheck measureTone(const std::vector<float>& samples, double expectedHz, uint32_t rate)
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

inline void expectTone(const std::vector<float>& samples, uint32_t rate, double hz = 1000)
{
    const ToneCheck tone = measureTone(samples, hz, rate);
    ASSERT_GT(tone.frames, rate / 2) << "no steady tone captured";
    EXPECT_NEAR(tone.hz, hz, 10);
    EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_LT(tone.worstStep, 0.01) << "frames were lost, repeated or zeroed";
}

// Plays one second of a tone (1 kHz unless told) at half scale into "vsink", then stops the
// provider once the tone is over and checks what came out.
inline void playToneAndExpectIt(AudioProviderLoopback& provider, Collector& collector, double hz = 1000)
{
    auto player = playTone(hz, 0.5, 1.0);
    ASSERT_TRUE(player->waitExit(15s));
    ASSERT_TRUE(collector.waitForSoundThenQuiet(0.3f, 10s)) << "no tone that ended, or sound that never ends";
    provider.stop();
    expectTone(collector.samples(), 48000, hz);
}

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
inline bool setDefault(const std::string& kind, const std::string& name)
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

// Makes "vsink" the default sink again when it goes.
struct DefaultSinkRestored {
    ~DefaultSinkRestored() { setDefault("sink", "vsink"); }
};

inline std::string sinkInputs()
{
    // The labels ("Corked: no") are translated in other locales.
    return runOutput("LC_ALL=C pactl list sink-inputs 2>/dev/null");
}

// The server's sink inputs once the silence renderer's stream shows among them and plays (it
// is made paused and started after its first write), or with `present` false once it has left
// them (the server learns of a stream's end on its own time); or after 30 s.
inline std::string waitForSilenceInput(bool present = true)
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

// True once the sink plays a stream (a player has started).
inline bool waitSinkRunning(const std::string& sink)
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

} // namespace loopbacktest
