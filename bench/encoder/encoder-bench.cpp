// 1920x1080 BGRA frames through scale + H.264 encode + MPEG-TS mux, one frame at a time
// as the stream does it, against the ffmpeg command line doing the same job on the same
// frames in the same run.
//
//   bench-encoder [frames=180] [bitrate=1024000]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audio-provider-null.h"
#include "av-encoder-ffmpeg.h"
#include "platform/memory.h"
#include "video-provider-interface.h"

namespace {

// Both sides use the same frame size: the provider's format and ffmpeg's `-s`, and each frame is
// width × height × 4 bytes, 8,294,400 for 1920x1080.
constexpr uint32_t width = 1920;
constexpr uint32_t height = 1080;
constexpr uint32_t fps = 45;
// The run cycles through these frames, so frame i is frames[i % 16]; frame 20, for example, reuses
// frame 4.
constexpr int distinctFrames = 16;

using Frame = std::vector<uint8_t>;

// Moving bars over fixed noise: enough detail that the encoder has real work.
std::vector<Frame> makeFrames()
{
    // A fixed seed gives the same noise on every run, so separate runs encode the same pictures.
    std::mt19937 random(7);
    Frame noise(size_t{width} * height);
    for (auto& n : noise)
        n = static_cast<uint8_t>(random() % 48);
    std::vector<Frame> frames;
    for (int i = 0; i < distinctFrames; ++i) {
        Frame frame(size_t{width} * height * 4);
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                const size_t p = size_t{y} * width + x;
                // Bars are 96 pixels wide and shift 24 pixels per frame. For example, x = 0 in
                // frame 4 gives (0 + 96) / 96 % 5 = 1, a bar of 40.
                const uint8_t bar = static_cast<uint8_t>(((x + i * 24) / 96 % 5) * 40);
                frame[p * 4 + 0] = static_cast<uint8_t>(bar + noise[p]);
                frame[p * 4 + 1] = static_cast<uint8_t>((y * 200) / height + noise[p] / 2);
                frame[p * 4 + 2] = static_cast<uint8_t>(200 - bar);
                frame[p * 4 + 3] = 255;
            }
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

// A provider fed only through push; start, stop and format changes do nothing, so frames arrive
// exactly when the loop sends them.
class BenchVideo : public VideoProviderInterface {
public:
    BenchVideo()
    {
        // Its single format is set as current here, so the encoder finds it before start.
        const VideoFormat format{width, height, fps, 4, 1};
        setFormats({format});
        setCurrentFormat(format);
    }
    void push(const Frame& frame) { pushFrame(frame.data(), static_cast<unsigned>(frame.size())); }

protected:
    void doStart() override {}
    void doStop() override {}
    void doSetFormat(const VideoFormat&) override {}
};

struct Figures {
    double wallMs = 0;
    double cpuMs = 0;
    uint64_t bytes = 0;
};

// Each frame is pushed and then waited on until its Muxed chunk arrives, so the wall figure is the
// latency of one frame through the whole path, with no frames queued behind it.
Figures runEncoder(const std::vector<Frame>& frames, int count, int bitrate)
{
    std::mutex mutex;
    std::condition_variable condition;
    int muxedChunks = 0;
    uint64_t bytes = 0;

    auto video = std::make_shared<BenchVideo>();
    AVEncoderFFmpeg encoder;
    encoder.setVideoBitrate(bitrate);
    // Never has audio waiting: the bench measures the video path alone.
    encoder.setAudioProvider(std::make_shared<AudioProviderNull>());
    encoder.setVideoProvider(video);
    // Only Muxed chunks are counted, so `bytes` is the transport stream alone. The mutex guards
    // the count that the loop below waits on.
    encoder.setDataHandler([&](const void*, unsigned size, AVEncoderInterface::DataType type) {
        if (type != AVEncoderInterface::DataType::Muxed)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        ++muxedChunks;
        bytes += size;
        condition.notify_all();
    });
    encoder.start();

    // std::clock is the process's CPU time, so the encoder's own threads count too. Timing starts
    // after start() and ends before stop(), so setup and teardown are left out.
    const std::clock_t cpuStart = std::clock();
    const auto wallStart = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        video->push(frames[static_cast<size_t>(i) % frames.size()]);
        // The Muxed chunk ends the frame's loop pass.
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [&] { return muxedChunks > i; });
    }
    const auto wall = std::chrono::steady_clock::now() - wallStart;
    const std::clock_t cpu = std::clock() - cpuStart;
    encoder.stop();

    Figures figures;
    // main keeps count at least 1, so these divisions never divide by zero.
    figures.wallMs = std::chrono::duration<double, std::milli>(wall).count() / count;
    figures.cpuMs = 1000.0 * static_cast<double>(cpu) / CLOCKS_PER_SEC / count;
    figures.bytes = bytes;
    return figures;
}

// "bench: utime=1.234s stime=0.056s rtime=0.789s" from ffmpeg's -benchmark.
bool parseBenchLine(const std::string& log, double& utime, double& stime, double& rtime)
{
    // rfind takes the last bench line. The parse succeeds only when all three times are read.
    const auto at = log.rfind("bench: utime=");
    if (at == std::string::npos)
        return false;
    return std::sscanf(log.c_str() + at, "bench: utime=%lfs stime=%lfs rtime=%lfs", &utime, &stime, &rtime) == 3;
}

// The same frames are written raw into ffmpeg's standard input; its stderr goes to a log, and the
// figures come from the line that -benchmark prints.
bool runCommandLine(const std::vector<Frame>& frames, int count, int bitrate, Figures& figures)
{
    // The process id keeps concurrent runs from sharing a folder.
    const auto folder = std::filesystem::temp_directory_path() / ("bench-encoder-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto output = folder / "out.ts";
    const auto log = folder / "ffmpeg.log";
    std::ostringstream command;
    // The pipeline follows main's heading: point scaling to yuv420p, libx264 without B-frames or
    // lookahead, NAL units of type 6 (SEI) removed, and an MPEG-TS output.
    command << "ffmpeg -hide_banner -nostats -loglevel info -benchmark -f rawvideo -pix_fmt bgra -s " << width
            << "x" << height << " -r " << fps << " -i pipe:0 -vf scale=flags=neighbor,format=yuv420p"
            << " -c:v libx264 -preset veryfast -tune zerolatency -rc-lookahead 0 -bf 0 -g 90 -b:v " << bitrate
            << " -bsf:v filter_units=remove_types=6 -f mpegts -y '" << output.string() << "' 2>'" << log.string()
            << "'";

    const auto wallStart = std::chrono::steady_clock::now();
    // The pclose deleter closes the pipe if this returns early. The write loop stops at the first
    // short write, such as when ffmpeg has exited.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.str().c_str(), "w"), &::pclose);
    if (!pipe)
        return false;
    bool written = true;
    for (int i = 0; i < count && written; ++i) {
        const Frame& frame = frames[static_cast<size_t>(i) % frames.size()];
        written = std::fwrite(frame.data(), 1, frame.size(), pipe.get()) == frame.size();
    }
    // release hands the pipe to pclose exactly once. pclose waits for ffmpeg to exit, so the wall
    // time below covers its whole process.
    const int status = ::pclose(pipe.release());
    const auto wall = std::chrono::steady_clock::now() - wallStart;

    std::ifstream logFile(log);
    const std::string text((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    double utime = 0, stime = 0, rtime = 0;
    const bool parsed = parseBenchLine(text, utime, stime, rtime);
    std::error_code ignored;
    figures.bytes = std::filesystem::file_size(output, ignored);
    // The folder goes before the status check; the log's text was already read, so a failure can
    // still print it.
    std::filesystem::remove_all(folder, ignored);
    if (!written || status != 0 || !parsed) {
        std::cerr << "ffmpeg failed (status " << status << "):\n" << text << "\n";
        return false;
    }
    // rtime counts the transcoding alone, not the program's start-up.
    figures.wallMs = rtime * 1000.0 / count;
    // For example, utime 1.2 s plus stime 0.06 s over 180 frames gives 7.0 ms of CPU per frame.
    figures.cpuMs = (utime + stime) * 1000.0 / count;
    std::cout << "ffmpeg command line, whole process wall:   "
              << std::chrono::duration<double, std::milli>(wall).count() / count << " ms/frame\n";
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // The allocator as the program sets it up: large blocks mapped of their own.
    platform::returnLargeBlocksWhenFreed();
    // A missing or non-numeric argument makes atoi return 0, which is raised to 1.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 180;
    const int bitrate = argc > 2 ? std::max(1, std::atoi(argv[2])) : AVEncoderFFmpeg::defaultVideoBitrate;
    std::cout << count << " frames of " << width << "x" << height << " BGRA at " << fps << " fps, " << bitrate
              << " b/s, scale (point) + libx264 veryfast zerolatency + filter_units + mpegts\n";

    const auto frames = makeFrames();
    const Figures ours = runEncoder(frames, count, bitrate);
    Figures cli;
    // If ffmpeg fails, nothing is printed for either side.
    if (!runCommandLine(frames, count, bitrate, cli))
        return 1;

    std::cout.setf(std::ios::fixed);
    std::cout.precision(2);
    std::cout << "AVEncoderFFmpeg:      wall " << ours.wallMs << " ms/frame, CPU " << ours.cpuMs << " ms/frame, "
              << ours.bytes << " bytes of transport stream\n";
    std::cout << "ffmpeg command line:  wall " << cli.wallMs << " ms/frame, CPU " << cli.cpuMs << " ms/frame, "
              << cli.bytes << " bytes of transport stream\n";
    // A ratio above 1 means AVEncoderFFmpeg spends more per frame than the command line.
    std::cout << "ratio (encoder / command line): wall " << ours.wallMs / cli.wallMs << ", CPU "
              << ours.cpuMs / cli.cpuMs << "\n";
    return 0;
}
