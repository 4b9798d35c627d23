// Screen-to-client latency and CPU cost of the stream pipeline, against the ffmpeg
// command line doing the same job on the same display in the same run.
//
// Run inside the test environment (fixed ports, private X server):
//   scripts/with-env --x11 --pulse --netns -- build/<dir>/bin/bench-pipeline [flips]
//
// The driver flips the root window between red and blue with xsetroot and times, for
// each flip, how long it takes until a TCP client on loopback decodes a frame of the new
// colour. Our side: velmor-link's pipeline (VeStreamer with the real helper, encoder and
// TCP streamer) in a child process of this program ("serve" mode), read on the
// multiplex port. Reference: ffmpeg -f x11grab -framerate 45, libx264 veryfast
// zerolatency, mpegts to a TCP client.
//
// Threads: main runs the driver (or the serve mode's Qt loop); the "bench-decode" thread
// reads and decodes the stream and publishes the latest colour under a mutex.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include "platform/process-self.h"
#include "vestreamer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMuxPort = 5003;
constexpr int kReferencePort = 5103;

// ---------------------------------------------------------------- serve mode

// CPU seconds of this process's screen-host so far (whole seconds: ps has no finer unit).
double helperCpuSeconds()
{
    QProcess pgrep;
    pgrep.start("pgrep", {"-P", QString::number(QCoreApplication::applicationPid()), "-x", "screen-host"});
    pgrep.waitForFinished(5000);
    const QString pid = QString::fromLocal8Bit(pgrep.readAllStandardOutput()).trimmed();
    if (pid.isEmpty())
        return 0;
    QProcess ps;
    ps.start("ps", {"-o", "times=", "-p", pid});
    ps.waitForFinished(5000);
    return QString::fromLocal8Bit(ps.readAllStandardOutput()).trimmed().toDouble();
}

// Streams the screen on the multiplex port until stdin ends, then prints its CPU time
// over the streamed span.
int serve(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    VeStreamer streamer;
    streamer.setUseTcp(true);
    streamer.setStreamAudio(false);
    streamer.setStreamVideo(false);
    streamer.setStreamMultiplex(true);
    streamer.setStreamEnabled(true);
    if (!streamer.streamEnabled()) {
        std::cout << "FAILED" << std::endl;
        return 1;
    }
    const double helperCpu0 = helperCpuSeconds();
    const std::clock_t cpu0 = std::clock();
    const auto wall0 = Clock::now();
    std::cout << "READY" << std::endl;

    std::thread stdinWatch([&app] {
        platform::setCurrentThreadName("bench-stdin");
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    app.exec();
    stdinWatch.join();
    const double cpuMs = double(std::clock() - cpu0) * 1000.0 / CLOCKS_PER_SEC;
    const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - wall0).count();
    const double helperCpuMs = (helperCpuSeconds() - helperCpu0) * 1000.0;
    streamer.setStreamEnabled(false);
    std::cout << "STATS " << cpuMs << " " << wallMs << " " << helperCpuMs << std::endl;
    return 0;
}

// ---------------------------------------------------------------- decoding client

enum class Colour { Unknown, Red, Blue };

struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

Colour classify(const AVFrame& frame)
{
    if (frame.format != AV_PIX_FMT_YUV420P && frame.format != AV_PIX_FMT_YUVJ420P)
        return Colour::Unknown;
    const int x = frame.width / 4, y = frame.height / 4; // chroma plane centre
    const int u = frame.data[1][y * frame.linesize[1] + x];
    const int v = frame.data[2][y * frame.linesize[2] + x];
    if (v > 180 && u < 150)
        return Colour::Red;
    if (u > 180 && v < 150)
        return Colour::Blue;
    return Colour::Unknown;
}

// Reads an MPEG-TS stream over TCP and records when each colour was first decoded.
class Decoder {
public:
    explicit Decoder(std::string url) : m_url(std::move(url)) { m_thread = std::thread([this] { run(); }); }
    ~Decoder()
    {
        m_stop = true;
        m_thread.join();
    }

    // Time of the first decoded frame of `colour` at or after `since`, waiting at most `bound`.
    std::optional<Clock::time_point> waitFor(Colour colour, Clock::time_point since, std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool seen = m_changed.wait_for(lock, bound, [&] {
            return m_colour == colour && m_since >= since;
        });
        return seen ? std::optional<Clock::time_point>(m_since) : std::nullopt;
    }
    // Pictures decoded a second since `since`.
    double frameRate(Clock::time_point since)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto first = std::lower_bound(m_frameTimes.begin(), m_frameTimes.end(), since);
        if (m_frameTimes.end() - first < 2)
            return 0;
        const double seconds = std::chrono::duration<double>(m_frameTimes.back() - *first).count();
        return seconds > 0 ? double(m_frameTimes.end() - first - 1) / seconds : 0;
    }
    bool opened() const { return m_opened; }
    bool failed() const { return m_failed; }

private:
    static int interrupt(void* self) { return static_cast<Decoder*>(self)->m_stop ? 1 : 0; }

    void run()
    {
        platform::setCurrentThreadName("bench-decode");
        AVDictionary* options = nullptr;
        av_dict_set(&options, "fflags", "nobuffer", 0);
        av_dict_set(&options, "probesize", "65536", 0);
        av_dict_set(&options, "analyzeduration", "200000", 0);
        AVFormatContext* raw = avformat_alloc_context();
        raw->interrupt_callback = {&Decoder::interrupt, this};
        const AVInputFormat* mpegts = av_find_input_format("mpegts");
        // The server may not listen yet: retry for a while.
        int err = -1;
        for (int attempt = 0; attempt < 100 && !m_stop; ++attempt) {
            err = avformat_open_input(&raw, m_url.c_str(), mpegts, &options);
            if (err == 0)
                break;
            raw = avformat_alloc_context();
            raw->interrupt_callback = {&Decoder::interrupt, this};
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        av_dict_free(&options);
        if (err != 0) {
            avformat_free_context(raw);
            m_failed = true;
            return;
        }
        std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
        if (avformat_find_stream_info(format.get(), nullptr) < 0) {
            m_failed = true;
            return;
        }
        const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (stream < 0) {
            m_failed = true;
            return;
        }
        const AVCodec* codec = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
        std::unique_ptr<AVCodecContext, CodecFreer> context(avcodec_alloc_context3(codec));
        avcodec_parameters_to_context(context.get(), format->streams[stream]->codecpar);
        context->thread_count = 1; // frame threads would add their own delay
        context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (avcodec_open2(context.get(), codec, nullptr) < 0) {
            m_failed = true;
            return;
        }
        m_opened = true;
        std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
        std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
        while (!m_stop && av_read_frame(format.get(), packet.get()) >= 0) {
            if (packet->stream_index == stream && avcodec_send_packet(context.get(), packet.get()) >= 0) {
                while (avcodec_receive_frame(context.get(), frame.get()) >= 0) {
                    const Colour colour = classify(*frame);
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_frameTimes.size() < kMaxFrameTimes)
                        m_frameTimes.push_back(Clock::now());
                    if (colour != m_colour) {
                        m_colour = colour;
                        m_since = Clock::now();
                        m_changed.notify_all();
                    }
                }
            }
            av_packet_unref(packet.get());
        }
    }

    const std::string m_url;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_opened{false};
    std::atomic<bool> m_failed{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Colour m_colour = Colour::Unknown;
    Clock::time_point m_since;
    static constexpr size_t kMaxFrameTimes = 1 << 20;
    std::vector<Clock::time_point> m_frameTimes;
    std::thread m_thread;
};

// ---------------------------------------------------------------- driver

bool setRoot(const char* colour)
{
    QProcess xsetroot;
    xsetroot.start("xsetroot", {"-solid", colour});
    return xsetroot.waitForFinished(5000) && xsetroot.exitCode() == 0;
}

struct Figures {
    int flips = 0;
    int seen = 0;
    double p50 = 0, p95 = 0;
    double fps = 0; // decoded pictures a second while flipping
    double cpuMsPerSecond = 0;
    double helperCpuMsPerSecond = -1; // ours only: screen-host's capture
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

// Flips the screen and measures what the decoder of `url` sees.
Figures measureFlips(const std::string& url, int flips)
{
    Figures figures;
    Decoder decoder(url);
    setRoot("#0000ff");
    if (!decoder.waitFor(Colour::Blue, Clock::time_point(), std::chrono::seconds(20))) {
        std::cerr << "no picture from " << url << (decoder.failed() ? " (could not open)" : "") << std::endl;
        return figures;
    }
    std::vector<double> latencies;
    const auto begin = Clock::now();
    for (int i = 0; i < flips; ++i) {
        const bool red = i % 2 == 0;
        setRoot(red ? "#ff0000" : "#0000ff");
        const auto flipped = Clock::now(); // xsetroot has synced with the server
        const auto seen = decoder.waitFor(red ? Colour::Red : Colour::Blue, flipped, std::chrono::seconds(3));
        ++figures.flips;
        if (seen) {
            ++figures.seen;
            latencies.push_back(std::chrono::duration<double, std::milli>(*seen - flipped).count());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + (i * 37) % 150));
    }
    figures.fps = decoder.frameRate(begin);
    figures.p50 = percentile(latencies, 0.50);
    figures.p95 = percentile(latencies, 0.95);
    return figures;
}

std::string readLine(QProcess& process, int timeoutMs)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!process.canReadLine()) {
        if (Clock::now() > end || !process.waitForReadyRead(200)) {
            if (Clock::now() > end || process.state() == QProcess::NotRunning)
                return {};
        }
    }
    return process.readLine().trimmed().toStdString();
}

Figures runOurs(const QString& self, int flips)
{
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(self, {"serve"});
    // screen-host shares the server's stdout for its console log: skip its lines.
    std::string line;
    do {
        line = readLine(server, 30000);
    } while (!line.empty() && line != "READY" && line != "FAILED");
    if (line != "READY") {
        std::cerr << "velmor-link pipeline did not start" << std::endl;
        server.kill();
        server.waitForFinished();
        return {};
    }
    Figures figures = measureFlips("tcp://127.0.0.1:" + std::to_string(kMuxPort), flips);
    server.closeWriteChannel();
    std::string stats;
    do {
        stats = readLine(server, 15000);
    } while (!stats.empty() && stats.rfind("STATS", 0) != 0);
    server.waitForFinished(15000);
    double cpuMs = 0, wallMs = 0, helperMs = 0;
    if (std::sscanf(stats.c_str(), "STATS %lf %lf %lf", &cpuMs, &wallMs, &helperMs) == 3 && wallMs > 0) {
        figures.cpuMsPerSecond = cpuMs / (wallMs / 1000.0);
        figures.helperCpuMsPerSecond = helperMs / (wallMs / 1000.0);
    }
    return figures;
}

Figures runReference(int flips)
{
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::SeparateChannels);
    const QString display = qEnvironmentVariable("DISPLAY");
    ffmpeg.start("ffmpeg", {"-hide_banner", "-loglevel", "info", "-benchmark", "-f", "x11grab", "-draw_mouse", "0",
                            "-framerate", "45", "-i", display, "-c:v", "libx264", "-preset", "veryfast", "-tune",
                            "zerolatency", "-b:v", "1024k", "-g", "90", "-bf", "0", "-pix_fmt", "yuv420p", "-f",
                            "mpegts", QString("tcp://127.0.0.1:%1?listen=1").arg(kReferencePort)});
    if (!ffmpeg.waitForStarted(10000)) {
        std::cerr << "ffmpeg did not start" << std::endl;
        return {};
    }
    Figures figures = measureFlips("tcp://127.0.0.1:" + std::to_string(kReferencePort), flips);
    ffmpeg.write("q");
    ffmpeg.closeWriteChannel();
    if (!ffmpeg.waitForFinished(15000)) {
        ffmpeg.kill();
        ffmpeg.waitForFinished();
    }
    const QString log = QString::fromLocal8Bit(ffmpeg.readAllStandardError());
    // "bench: utime=1.234s stime=0.123s rtime=10.000s"
    const int at = log.lastIndexOf("bench: utime=");
    double user = 0, system = 0, real = 0;
    if (at >= 0 &&
        std::sscanf(log.mid(at).toStdString().c_str(), "bench: utime=%lfs stime=%lfs rtime=%lfs", &user, &system,
                    &real) == 3 &&
        real > 0)
        figures.cpuMsPerSecond = (user + system) * 1000.0 / real;
    else
        std::cerr << "no benchmark line from ffmpeg:\n" << log.right(2000).toStdString() << std::endl;
    return figures;
}

void print(const char* name, const Figures& f)
{
    std::printf("%-22s flips %3d seen %3d  %4.1f fps  latency p50 %7.1f ms  p95 %7.1f ms  CPU %7.1f ms per streamed s",
                name, f.flips, f.seen, f.fps, f.p50, f.p95, f.cpuMsPerSecond);
    if (f.helperCpuMsPerSecond >= 0)
        std::printf("  (+ screen-host ~%.0f ms/s)", f.helperCpuMsPerSecond);
    std::printf("\n");
}

double ratio(double a, double b)
{
    return b > 0 ? a / b : 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "serve")
        return serve(argc, argv);

    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::cerr << "needs an X display: scripts/with-env --x11 --pulse --netns -- " << argv[0] << std::endl;
        return 2;
    }
    const int flips = argc > 1 ? std::max(50, std::atoi(argv[1])) : 60;
    const Figures ours = runOurs(QCoreApplication::applicationFilePath(), flips);
    const Figures reference = runReference(flips);
    print("velmor-link pipeline", ours);
    print("ffmpeg x11grab", reference);
    std::printf("ratio (ours / ffmpeg)  latency p50 %.2f  p95 %.2f  CPU %.2f  CPU with screen-host %.2f\n",
                ratio(ours.p50, reference.p50), ratio(ours.p95, reference.p95),
                ratio(ours.cpuMsPerSecond, reference.cpuMsPerSecond),
                ratio(ours.cpuMsPerSecond + std::max(0.0, ours.helperCpuMsPerSecond), reference.cpuMsPerSecond));
    return ours.seen > 0 && reference.seen > 0 ? 0 : 1;
}
