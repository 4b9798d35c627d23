// Screen-to-client latency and CPU cost of the stream pipeline, against the ffmpeg
// command line doing the same job on the same display in the same run.
//
// Run inside the test environment (fixed ports, private X server):
//   scripts/with-env --x11 --pulse --netns -- build/<dir>/apps/velmor-link/bench-pipeline
//       [flips (default 100)] [--rounds N (default 3)] [--port mux|video]
//
// The driver flips the root window between red and blue with xsetroot, with random gaps,
// and times for each flip how long it takes until a TCP client on loopback
//   - receives the first byte of the first frame of the new colour ("wire"), found by
//     decoding the stream and mapping each picture back to the arrival of its first byte
//     (not counting an access unit delimiter sent ahead with the previous picture);
//   - decodes that frame ("decoded").
// Our side: velmor-link's pipeline (VeStreamer with the real helper, encoder and TCP
// streamer) in a child process of this program ("serve" mode), read on the multiplex port
// (MPEG-TS) or the video port (H.264). Reference: ffmpeg -f x11grab -framerate 45, point
// scaling to YUV 4:2:0, libx264 veryfast zerolatency, the same container over TCP. The
// rounds alternate between the two, so both see the same load; the figures printed are
// the medians of the rounds. The frame rate is that of the pictures decoded while flipping.
//
// Threads: main runs the driver (or the serve mode's Qt loop); the "bench-decode" thread
// reads and decodes the stream and publishes the latest colour under a mutex.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <random>
#include <sstream>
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

#include "platform/memory.h"
#include "platform/process-self.h"
#include "vestreamer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMuxPort = 5003;
constexpr int kVideoPort = 5002;
constexpr int kReferencePort = 5103;

// Which of our ports is read, and the container that it carries.
struct Port {
    bool video = false;
    int ours() const { return video ? kVideoPort : kMuxPort; }
    const char* format() const { return video ? "h264" : "mpegts"; }
    const char* name() const { return video ? "video" : "mux"; }
};

// ---------------------------------------------------------------- serve mode

// CPU milliseconds that this process's screen-host has used so far, from the kernel's
// per-process count of its threads' time (clock ticks, not whole seconds).
double helperCpuMs()
{
    QProcess pgrep;
    pgrep.start("pgrep", {"-P", QString::number(QCoreApplication::applicationPid()), "-x", "screen-host"});
    pgrep.waitForFinished(5000);
    const QString pid = QString::fromLocal8Bit(pgrep.readAllStandardOutput()).trimmed();
    if (pid.isEmpty())
        return 0;
    std::ifstream stat("/proc/" + pid.toStdString() + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double user = 0, system = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            user = std::stod(field);
        if (index == 15)
            system = std::stod(field);
    }
    return (user + system) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// Streams the screen on the multiplex or the video port until stdin ends, then prints its
// CPU time over the streamed span.
int serve(int argc, char** argv, bool video)
{
    // The allocator as the program sets it up: large blocks mapped of their own.
    platform::returnLargeBlocksWhenFreed();
    QCoreApplication app(argc, argv);
    VeStreamer streamer;
    streamer.setUseTcp(true);
    streamer.setStreamAudio(false);
    streamer.setStreamVideo(video);
    streamer.setStreamMultiplex(!video);
    streamer.setStreamEnabled(true);
    if (!streamer.streamEnabled()) {
        std::cout << "FAILED" << std::endl;
        return 1;
    }
    const double helperCpu0 = helperCpuMs();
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
    const double helperMs = helperCpuMs() - helperCpu0;
    streamer.setStreamEnabled(false);
    std::cout << "STATS " << cpuMs << " " << wallMs << " " << helperMs << std::endl;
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

// When a colour was first seen: the arrival of the first byte of its first picture, and
// the moment that picture was decoded.
struct Sighting {
    Clock::time_point wire;
    Clock::time_point decoded;
};

// Where the picture of a raw H.264 packet begins. The packet's position is where its
// access unit begins, and a delimiter that opens the unit may have been sent at the end
// of the previous picture: the picture's own first byte is the one after it.
int64_t pictureStart(const AVPacket& packet)
{
    const uint8_t* d = packet.data;
    const int n = packet.size;
    const int header = n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1 ? 4
                       : n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1           ? 3
                                                                                 : 0;
    if (packet.pos < 0 || header == 0 || header >= n || (d[header] & 0x1F) != 9)
        return packet.pos;
    for (int i = header + 1; i + 2 < n; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)
            return packet.pos + (d[i - 1] == 0 ? i - 1 : i);
    }
    return packet.pos;
}

// Reads a stream (MPEG-TS or H.264) from TCP on loopback, noting when each byte arrived,
// and records when each colour was first seen.
class Decoder {
public:
    Decoder(int port, const char* format) : m_port(port), m_format(format)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~Decoder()
    {
        m_stop = true;
        m_thread.join();
        if (m_socket >= 0)
            close(m_socket);
    }

    // The first sighting of `colour` decoded at or after `since`, waiting at most `bound`.
    std::optional<Sighting> waitFor(Colour colour, Clock::time_point since, std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool seen = m_changed.wait_for(lock, bound, [&] {
            return m_colour == colour && m_seen.decoded >= since;
        });
        return seen ? std::optional<Sighting>(m_seen) : std::nullopt;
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
    bool failed() const { return m_failed; }

private:
    static int interrupt(void* self) { return static_cast<Decoder*>(self)->m_stop ? 1 : 0; }

    // The AVIO read callback: one recv, stamped with its arrival.
    static int readPacket(void* opaque, uint8_t* buffer, int size)
    {
        auto& self = *static_cast<Decoder*>(opaque);
        while (!self.m_stop) {
            pollfd pfd{self.m_socket, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0)
                continue;
            const ssize_t got = recv(self.m_socket, buffer, size_t(size), 0);
            if (got <= 0)
                return AVERROR_EOF;
            self.m_arrivals.push_back({self.m_received, Clock::now()});
            if (self.m_arrivals.size() > 100000)
                self.m_arrivals.pop_front();
            self.m_received += got;
            return int(got);
        }
        return AVERROR_EXIT;
    }

    // When the byte at stream offset `position` arrived; now when it is not known.
    Clock::time_point arrivalOf(int64_t position) const
    {
        auto after = std::upper_bound(m_arrivals.begin(), m_arrivals.end(), position,
                                      [](int64_t p, const Arrival& a) { return p < a.offset; });
        return position < 0 || after == m_arrivals.begin() ? Clock::now() : std::prev(after)->time;
    }

    bool connectSocket()
    {
        for (int attempt = 0; attempt < 100 && !m_stop; ++attempt) {
            m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(uint16_t(m_port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                return true;
            close(m_socket);
            m_socket = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    void run()
    {
        platform::setCurrentThreadName("bench-decode");
        if (!connectSocket()) {
            m_failed = true;
            return;
        }
        constexpr int kIoBufferSize = 4096;
        auto* ioBuffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
        AVIOContext* io = avio_alloc_context(ioBuffer, kIoBufferSize, 0, this, &Decoder::readPacket, nullptr, nullptr);
        AVFormatContext* raw = avformat_alloc_context();
        raw->pb = io;
        raw->flags |= AVFMT_FLAG_CUSTOM_IO;
        raw->interrupt_callback = {&Decoder::interrupt, this};
        AVDictionary* options = nullptr;
        av_dict_set(&options, "fflags", "nobuffer", 0);
        av_dict_set(&options, "probesize", "65536", 0);
        av_dict_set(&options, "analyzeduration", "200000", 0);
        const int err = avformat_open_input(&raw, nullptr, av_find_input_format(m_format), &options);
        av_dict_free(&options);
        struct IoFreer {
            AVIOContext*& io;
            ~IoFreer()
            {
                av_freep(&io->buffer);
                avio_context_free(&io);
            }
        } ioFreer{io};
        if (err != 0) {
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
        // Only a raw stream's packet positions are those of the access units themselves.
        const bool rawH264 = std::string(m_format) == "h264";
        std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
        std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
        while (!m_stop && av_read_frame(format.get(), packet.get()) >= 0) {
            if (rawH264)
                packet->pos = pictureStart(*packet);
            if (packet->stream_index == stream && avcodec_send_packet(context.get(), packet.get()) >= 0) {
                while (avcodec_receive_frame(context.get(), frame.get()) >= 0) {
                    const Colour colour = classify(*frame);
                    const auto now = Clock::now();
                    const auto wire = arrivalOf(frame->pkt_pos);
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_frameTimes.size() < kMaxFrameTimes)
                        m_frameTimes.push_back(now);
                    if (colour != m_colour) {
                        m_colour = colour;
                        m_seen = {std::min(wire, now), now};
                        m_changed.notify_all();
                    }
                }
            }
            av_packet_unref(packet.get());
        }
    }

    struct Arrival {
        int64_t offset;
        Clock::time_point time;
    };

    const int m_port;
    const char* const m_format;
    int m_socket = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};
    // The decode thread's own: which offsets arrived when.
    std::deque<Arrival> m_arrivals;
    int64_t m_received = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Colour m_colour = Colour::Unknown;
    Sighting m_seen;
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
    double wireP50 = 0, wireP95 = 0;
    double p50 = 0, p95 = 0; // decoded
    double fps = 0;           // decoded pictures a second while flipping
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

// Flips the screen and measures what a decoder of the stream on `port` sees.
Figures measureFlips(int port, const char* format, int flips, uint32_t seed)
{
    Figures figures;
    Decoder decoder(port, format);
    setRoot("#0000ff");
    if (!decoder.waitFor(Colour::Blue, Clock::time_point(), std::chrono::seconds(20))) {
        std::cerr << "no picture on port " << port << (decoder.failed() ? " (could not open)" : "") << std::endl;
        return figures;
    }
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> gap(100, 300);
    std::vector<double> wire, decoded;
    const auto begin = Clock::now();
    for (int i = 0; i < flips; ++i) {
        const bool red = i % 2 == 0;
        setRoot(red ? "#ff0000" : "#0000ff");
        const auto flipped = Clock::now(); // xsetroot has synced with the server
        const auto seen = decoder.waitFor(red ? Colour::Red : Colour::Blue, flipped, std::chrono::seconds(3));
        ++figures.flips;
        if (seen) {
            ++figures.seen;
            wire.push_back(std::chrono::duration<double, std::milli>(seen->wire - flipped).count());
            decoded.push_back(std::chrono::duration<double, std::milli>(seen->decoded - flipped).count());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(gap(random)));
    }
    figures.fps = decoder.frameRate(begin);
    figures.wireP50 = percentile(wire, 0.50);
    figures.wireP95 = percentile(wire, 0.95);
    figures.p50 = percentile(decoded, 0.50);
    figures.p95 = percentile(decoded, 0.95);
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

Figures runOurs(const QString& self, Port port, int flips, uint32_t seed)
{
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(self, {"serve", port.name()});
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
    Figures figures = measureFlips(port.ours(), port.format(), flips, seed);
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

Figures runReference(Port port, int flips, uint32_t seed)
{
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::SeparateChannels);
    const QString display = qEnvironmentVariable("DISPLAY");
    ffmpeg.start("ffmpeg", {"-hide_banner", "-loglevel", "info", "-benchmark", "-f", "x11grab", "-draw_mouse", "0",
                            "-framerate", "45", "-i", display, "-sws_flags", "neighbor", "-c:v", "libx264", "-preset",
                            "veryfast", "-tune", "zerolatency", "-b:v", "1024k", "-g", "90", "-bf", "0", "-pix_fmt",
                            "yuv420p", "-f", port.format(),
                            QString("tcp://127.0.0.1:%1?listen=1").arg(kReferencePort)});
    if (!ffmpeg.waitForStarted(10000)) {
        std::cerr << "ffmpeg did not start" << std::endl;
        return {};
    }
    Figures figures = measureFlips(kReferencePort, port.format(), flips, seed);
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

double median(std::vector<double> values)
{
    return percentile(std::move(values), 0.5);
}

// The median of each figure over the rounds.
Figures medianOf(const std::vector<Figures>& rounds)
{
    Figures m;
    auto of = [&rounds](auto field) {
        std::vector<double> values;
        for (const auto& f : rounds)
            values.push_back(double(f.*field));
        return median(values);
    };
    m.flips = int(of(&Figures::flips));
    m.seen = int(of(&Figures::seen));
    m.wireP50 = of(&Figures::wireP50);
    m.wireP95 = of(&Figures::wireP95);
    m.p50 = of(&Figures::p50);
    m.p95 = of(&Figures::p95);
    m.fps = of(&Figures::fps);
    m.cpuMsPerSecond = of(&Figures::cpuMsPerSecond);
    m.helperCpuMsPerSecond = of(&Figures::helperCpuMsPerSecond);
    return m;
}

void print(const char* name, const Figures& f)
{
    std::printf("%-22s seen %3d/%3d  %4.1f fps  wire p50 %6.1f p95 %6.1f  decoded p50 %6.1f p95 %6.1f ms  "
                "CPU %6.1f ms/s",
                name, f.seen, f.flips, f.fps, f.wireP50, f.wireP95, f.p50, f.p95, f.cpuMsPerSecond);
    if (f.helperCpuMsPerSecond >= 0)
        std::printf(" (+ screen-host %.0f)", f.helperCpuMsPerSecond);
    std::printf("\n");
    std::fflush(stdout);
}

double ratio(double a, double b)
{
    return b > 0 ? a / b : 0;
}

double loadAverage()
{
    std::ifstream file("/proc/loadavg");
    double load = 0;
    file >> load;
    return load;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::string(argv[1]) == "serve")
        return serve(argc, argv, std::string(argv[2]) == "video");

    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::cerr << "needs an X display: scripts/with-env --x11 --pulse --netns -- " << argv[0] << std::endl;
        return 2;
    }
    int flips = 100, rounds = 3;
    Port port;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--port" && i + 1 < argc)
            port.video = std::string(argv[++i]) == "video";
        else
            flips = std::max(20, std::atoi(argv[i]));
    }
    std::printf("port %s, %d flips, %d rounds, load average %.1f\n", port.name(), flips, rounds, loadAverage());
    std::vector<Figures> ours, reference;
    for (int round = 0; round < rounds; ++round) {
        const uint32_t seed = uint32_t(round + 1);
        // Each side goes first in every other round.
        for (int side = 0; side < 2; ++side) {
            if ((side + round) % 2 == 0) {
                ours.push_back(runOurs(QCoreApplication::applicationFilePath(), port, flips, seed));
                print("  velmor-link", ours.back());
            } else {
                reference.push_back(runReference(port, flips, seed));
                print("  ffmpeg", reference.back());
            }
        }
    }
    const Figures o = medianOf(ours), r = medianOf(reference);
    std::printf("medians over %d rounds, load average %.1f\n", rounds, loadAverage());
    print("velmor-link pipeline", o);
    print("ffmpeg x11grab", r);
    std::printf("ratio (ours / ffmpeg)  wire p50 %.2f p95 %.2f  decoded p50 %.2f p95 %.2f  fps %.2f  CPU %.2f  "
                "CPU with screen-host %.2f\n",
                ratio(o.wireP50, r.wireP50), ratio(o.wireP95, r.wireP95), ratio(o.p50, r.p50), ratio(o.p95, r.p95),
                ratio(o.fps, r.fps), ratio(o.cpuMsPerSecond, r.cpuMsPerSecond),
                ratio(o.cpuMsPerSecond + std::max(0.0, o.helperCpuMsPerSecond), r.cpuMsPerSecond));
    return o.seen > 0 && r.seen > 0 ? 0 : 1;
}
