// Throughput of the streamers on loopback, each against a reference measured in the same
// run: UDP against a plain sendto loop of the same datagrams, TCP to one and to four
// clients. Prints figures; nothing here is checked against a limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "streamer-tcp.h"
#include "streamer-udp.h"

namespace {

using Clock = std::chrono::steady_clock;
// Size of every datagram, in the plain sendto loop and as the StreamerUdp packet size alike; one
// 64 KiB chunk splits into 32 of them.
constexpr int kDatagram = 2048;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the calling thread; wall figures swing with the machine's load, this less so.
double threadCpuSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // Converts the nanosecond part to seconds, so 2 s plus 500000000 ns gives 2.5.
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// CPU time (user + system, in clock ticks' resolution) of this process's thread of that name.
double namedThreadCpuSeconds(const char* name)
{
    // The closedir deleter closes the directory on every return path. When /proc/self/task cannot
    // be opened, the CPU figure is simply 0.
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), &::closedir);
    if (!tasks)
        return 0;
    double seconds = 0;
    while (const dirent* entry = ::readdir(tasks.get())) {
        // Skips the "." and ".." entries, which are not thread ids.
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream file(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string line;
        std::getline(file, line);
        const auto open = line.find('(');
        // The thread name sits in parentheses. Searching from the end for ')' keeps a name that
        // itself contains ')' whole. Only threads whose name matches exactly are counted.
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || line.substr(open + 1, close - open - 1) != name)
            continue;
        // Skipping ") " leaves the stream at field 3, the state. The loop numbers fields from 3,
        // so fields 14 and 15 are utime and stime.
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        long long utime = 0;
        long long stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::stoll(field);
            if (i == 15)
                stime = std::stoll(field);
        }
        // Converts ticks to seconds. Several threads sharing the name add up, and each is counted
        // once per call.
        seconds += static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return seconds;
}

// A UDP receiver on 127.0.0.1 that counts what arrives, on its own thread.
class UdpSink {
public:
    UdpSink()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // An 8 MiB receive buffer lets bursts wait in the kernel instead of being dropped, which
        // would lower the received percentage.
        int size = 8 * 1024 * 1024;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        // The 100 ms receive timeout makes recv return regularly, so the loop sees m_stop even
        // when nothing arrives.
        timeval timeout{0, 100000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Binding without a port takes an ephemeral one; getsockname reads back which port that
        // was.
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            std::vector<char> buffer(65536);
            while (!m_stop) {
                const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
                // Timeouts and errors return a negative n and are neither counted nor fatal.
                if (n > 0) {
                    m_bytes += n;
                    ++m_datagrams;
                }
            }
        });
    }
    ~UdpSink()
    {
        // Stop first, then join, which takes at most about one receive timeout, and only then
        // close. This way the thread never calls recv on a closed descriptor.
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }
    long long bytes() const { return m_bytes; }
    long long datagrams() const { return m_datagrams; }

private:
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    // Atomic because the benchmark thread reads these counters while the receiver thread adds to
    // them.
    std::atomic<long long> m_bytes{0};
    std::atomic<long long> m_datagrams{0};
    std::thread m_thread;
};

void report(const char* name, double seconds, long long bytes, long long datagrams, long long received,
            double cpuSeconds)
{
    // MB here means 1e6 bytes. "Received" is the share of sent bytes that reached the sink. Both
    // divisions guard against zero.
    std::printf("%-26s %7.1f MB/s %8.0f datagrams/s %6.2f us CPU/datagram  received %5.1f %%\n", name,
                bytes / seconds / 1e6, datagrams / seconds, datagrams ? cpuSeconds * 1e6 / datagrams : 0.0,
                bytes ? 100.0 * received / bytes : 0.0);
}

void benchUdp(long long total)
{
    const std::vector<char> chunk(64 * 1024, 'u');
    {
        UdpSink sink;
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(sink.port()));
        const auto start = Clock::now();
        const double cpuStart = threadCpuSeconds();
        long long sent = 0;
        long long datagrams = 0;
        // Only datagrams that sendto accepted count toward sent, so a refused send is made up by
        // another round. With 256 MiB in whole 64 KiB chunks, sent ends exactly at total.
        while (sent < total) {
            for (size_t offset = 0; offset < chunk.size(); offset += kDatagram) {
                const ssize_t n = ::sendto(fd, chunk.data() + offset, kDatagram, 0,
                                           reinterpret_cast<sockaddr*>(&to), sizeof to);
                if (n > 0) {
                    sent += n;
                    ++datagrams;
                }
            }
        }
        const double seconds = secondsSince(start);
        const double cpu = threadCpuSeconds() - cpuStart;
        ::close(fd);
        // Gives the sink time to drain before its counters are read; the timing already stopped
        // above.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        report("sendto loop (reference)", seconds, sent, datagrams, sink.bytes(), cpu);
    }
    {
        UdpSink sink;
        StreamerUdp streamer;
        streamer.setPacketSize(kDatagram);
        std::mutex mutex;
        std::condition_variable done;
        long long accounted = 0;
        long long sent = 0;
        // The counters are shared with the wait below, so they are kept under the mutex. accounted
        // adds both arguments, while sent counts only the first.
        streamer.setStatsHandler([&](int s, int d) {
            std::lock_guard<std::mutex> lock(mutex);
            accounted += s + d;
            sent += s;
            done.notify_all();
        });
        const auto start = Clock::now();
        const double producerCpuStart = threadCpuSeconds();
        // The worker thread is not reachable from here, so its CPU time is read from /proc by its
        // name, before and after.
        const double workerCpuStart = namedThreadCpuSeconds("vl-udp-streamer");
        long long queued = 0;
        while (queued < total) {
            // Stay below the queue bound: 4 MiB at a time, then wait for the worker.
            for (int i = 0; i < 64 && queued < total; ++i) {
                streamer.send(chunk.data(), static_cast<unsigned>(chunk.size()), "127.0.0.1", sink.port());
                queued += static_cast<long long>(chunk.size());
            }
            std::unique_lock<std::mutex> lock(mutex);
            // Waits until every queued byte has been accounted one way or the other. Each batch's
            // time therefore includes the worker finishing it.
            done.wait(lock, [&] { return accounted >= queued; });
        }
        const double seconds = secondsSince(start);
        const double producerCpu = threadCpuSeconds() - producerCpuStart;
        const double workerCpu = namedThreadCpuSeconds("vl-udp-streamer") - workerCpuStart;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The datagram count is derived, e.g. 268435456 bytes / 2048 = 131072 datagrams.
        report("StreamerUdp, worker", seconds, sent, sent / kDatagram, sink.bytes(), workerCpu);
        report("StreamerUdp, sender+worker", seconds, sent, sent / kDatagram, sink.bytes(), producerCpu + workerCpu);
    }
}

// A TCP client on its own thread that reads and counts.
class TcpClient {
public:
    explicit TcpClient(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        m_thread = std::thread([this] {
            std::vector<char> buffer(256 * 1024);
            for (;;) {
                const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
                // Returns 0 when the peer closes or after the shutdown in the destructor, which
                // ends the thread.
                if (n <= 0)
                    break;
                m_bytes += n;
            }
        });
    }
    ~TcpClient()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    long long bytes() const { return m_bytes; }

private:
    int m_fd = -1;
    std::atomic<long long> m_bytes{0};
    std::thread m_thread;
};

void benchTcp(int clientCount, long long total)
{
    StreamerTcp streamer;
    streamer.setPeerFilter([](const QHostAddress&) { return true; });
    streamer.start({0});
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < clientCount; ++i)
        clients.push_back(std::make_unique<TcpClient>(streamer.serverPort(0)));
    // Events must be pumped so that the streamer can accept the connections; the clients connect
    // without waiting for acceptance.
    while (streamer.clientsCount(0) < clientCount)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    const std::vector<char> chunk(64 * 1024, 't');
    auto slowest = [&] {
        // Starts above any count a client can reach, because no client receives more than sent,
        // which is at most total. With no clients the waits below therefore never block.
        long long least = total * 2;
        for (const auto& client : clients)
            least = std::min(least, client->bytes());
        return least;
    };
    const auto start = Clock::now();
    long long sent = 0;
    while (sent < total) {
        streamer.send(chunk.data(), static_cast<unsigned>(chunk.size()), "127.0.0.1", 0);
        sent += static_cast<long long>(chunk.size());
        // Keep every client well inside the backlog bound.
        while (sent - slowest() > 2 * 1024 * 1024)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    // Drains until every client has everything, so the time covers delivery and not just queueing.
    while (slowest() < sent)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    const double seconds = secondsSince(start);
    std::printf("StreamerTcp, %d client(s)     %8.1f MB/s per client, %8.1f MB/s in all, %d connected\n",
                clientCount, sent / seconds / 1e6, sent * clientCount / seconds / 1e6, streamer.clientsCount(0));
    streamer.close();
}

} // namespace

int main(int argc, char** argv)
{
    // Needed for the Qt event processing that benchTcp pumps.
    QCoreApplication app(argc, argv);
    // 256 MiB; total >> 20 prints it as 256.
    const long long total = 256LL * 1024 * 1024;
    // "udp" or "tcp" runs one half only, for a profiler.
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    std::printf("Loopback, %lld MiB per run, %d-byte datagrams\n", total >> 20, kDatagram);
    // An argument other than "udp" or "tcp", or none at all, runs both halves.
    if (only != "tcp")
        benchUdp(total);
    if (only != "udp") {
        benchTcp(1, total);
        benchTcp(4, total);
    }
    return 0;
}
