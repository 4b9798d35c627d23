// What one control document costs the main thread, shape by shape: the costliest
// documents a peer may send, pushed through the whole path the program takes (the
// server's socket, the splitter and its member filter, Qt's parse, the protocol, the
// answer's text and its write), as ms of the main thread's CPU per document. A client
// thread plays the device over loopback (plain TCP or WebSocket) and waits for the whole
// answer; the figure also covers what follows the answer on the main thread (the budget's
// checks, the heap handed back a second later).
//
// For each shape two documents: one as large as a request may be, and one whose answer
// (the request echoed, indented) is as large as an answer may be; and one document over
// the bound, which is refused. A second table splits the cost of the largest ones into
// the splitter (its scan, the member filter and Qt's parse), the member filter alone,
// Qt's parse alone (in a warm heap, and in one whose free pages went back to the system),
// and the protocol's handling of the parsed value.
//
// Usage: bench-control-documents [--ws] [--reps N] [--bound BYTES] [--only SHAPE]
//   --bound: the size of the largest documents (default: the splitter's bound).
//   --only: one shape, sent again and again, for a profile (perf record -t <main thread>).
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include "control-server-json-filter.h"
#include "control-server-protocol.h"
#include "control-server.h"
#include "json-overridden-members.h"

namespace {

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// --- the documents ------------------------------------------------------------------------

// {"cmd":"ping","x":<payload>} of at most `size` bytes; the payload fills the rest.
using Payload = std::function<std::string(size_t room)>;

const std::string head = R"({"cmd":"ping","x":)";

std::string request(const Payload& payload, size_t size)
{
    const size_t room = size > head.size() + 1 ? size - head.size() - 1 : 0;
    return head + payload(room) + "}";
}

std::string flatString(size_t room)
{
    return "\"" + std::string(room >= 2 ? room - 2 : 0, 'x') + "\"";
}

// `open`, then items (the i-th is item(i)) separated by commas as long as they fit in
// `room` with `close`, then `close`.
std::string filled(char open, char close, size_t room, const std::function<std::string(uint32_t)>& item)
{
    std::string text(1, open);
    for (uint32_t i = 0;; ++i) {
        const std::string next = item(i);
        if (text.size() + next.size() + 2 > room)
            break;
        if (i)
            text += ',';
        text += next;
    }
    return text + close;
}

// Single digits: the most elements a byte count holds.
std::string integers(size_t room)
{
    return filled('[', ']', room, [](uint32_t i) { return std::string(1, char('0' + i % 10)); });
}

// Distinct names in no order: the parser keeps an object's members sorted.
std::string shuffledNames(size_t room)
{
    return filled('{', '}', room, [](uint32_t i) {
        char member[32];
        std::snprintf(member, sizeof member, "\"k%08x\":0", i * 2654435761u);
        return std::string(member);
    });
}

// Doubles of seventeen digits: each is read and written again digit by digit.
std::string doubles(size_t room)
{
    std::mt19937_64 random(20260512);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    return filled('[', ']', room, [&](uint32_t) {
        char number[40];
        std::snprintf(number, sizeof number, "%.17g", uniform(random));
        return std::string(number);
    });
}

// As many containers as a document may hold, as deep as it may nest (the request and
// "x" are two levels), each chain's innermost array holding its share of digits.
std::string containers(size_t room)
{
    const int depth = ControlServerJsonFilter::maxDepth - 2;
    const int chains = (ControlServerJsonFilter::maxContainers - 2) / depth;
    // Each chain: a comma, its brackets and its digits, each digit but the first after a comma.
    const size_t perChain = room / size_t(chains);
    const size_t digits = perChain > size_t(2 * depth) + 2 ? (perChain - size_t(2 * depth) - 1) / 2 : 0;
    std::string text = "[";
    for (int c = 0; c < chains; ++c) {
        if (c)
            text += ',';
        text += std::string(size_t(depth), '[');
        for (size_t i = 0; i < digits; ++i) {
            if (i)
                text += ',';
            text += char('0' + i % 10);
        }
        text += std::string(size_t(depth), ']');
    }
    return text + "]";
}

struct Shape {
    const char* name;
    Payload payload;
};

const std::vector<Shape> shapes = {
    {"flat string", flatString},
    {"integers", integers},
    {"shuffled names", shuffledNames},
    {"doubles", doubles},
    {"containers", containers},
};

QByteArray indentedAnswerOf(const std::string& text)
{
    const QJsonObject request = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
    return QJsonDocument(QJsonObject{{"src-request", request}, {"status", "OK"}}).toJson();
}

// The largest request of this shape, up to `bound`, whose answer is sent whole.
std::string answerNearItsBound(const Payload& payload, size_t bound)
{
    size_t low = 64, high = bound;
    while (high - low > 64) {
        const size_t mid = (low + high) / 2;
        if (indentedAnswerOf(request(payload, mid)).size() <= ControlServerProtocol::maxAnswerBytes)
            low = mid;
        else
            high = mid;
    }
    return request(payload, low);
}

// --- the device -----------------------------------------------------------------------------

// Sends a document and reads until its answer is whole, on a thread of its own, so that
// the main thread's clock counts only the program's side.
class Device {
public:
    Device(int port, bool webSocket)
        : webSocket(webSocket)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            std::perror("connect");
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        worker = std::thread([this] { run(); });
    }

    ~Device()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        worker.join();
        ::close(fd);
    }

    // Starts the exchange; `done` is called on the device's thread once the answer is
    // whole (or the connection ended), with the answer's size.
    void exchange(std::string bytes, std::function<void(size_t)> done)
    {
        std::lock_guard<std::mutex> lock(mutex);
        job = std::move(bytes);
        onDone = std::move(done);
        wake.notify_all();
    }

    // The WebSocket upgrade, which the main thread's event loop must serve meanwhile.
    void upgrade(std::function<void()> done)
    {
        const std::string request =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        upgrading = true;
        exchange(request, [done](size_t) { done(); });
    }

private:
    static std::string frame(const std::string& payload)
    {
        std::string bytes;
        bytes += char(0x82);  // one binary frame
        const uint64_t n = payload.size();
        if (n < 126) {
            bytes += char(0x80 | n);
        } else if (n < 65536) {
            bytes += char(0x80 | 126);
            bytes += char(n >> 8);
            bytes += char(n & 0xFF);
        } else {
            bytes += char(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8)
                bytes += char((n >> shift) & 0xFF);
        }
        return bytes + std::string(4, '\0') + payload;  // a zero mask leaves the payload as it is
    }

    // The size of the answer once `in` holds it whole.
    std::optional<size_t> whole(const std::string& in) const
    {
        if (upgrading) {
            const size_t end = in.find("\r\n\r\n");
            return end == std::string::npos ? std::nullopt : std::optional<size_t>(end + 4);
        }
        if (!webSocket) {
            // Only the closing brace of an indented answer starts a line.
            if (in.size() >= 3 && in.compare(in.size() - 3, 3, "\n}\n") == 0)
                return in.size();
            return std::nullopt;
        }
        // Frames from the server are unmasked; the message ends with a final frame.
        size_t at = 0, payload = 0;
        while (in.size() >= at + 2) {
            const auto b0 = uint8_t(in[at]), b1 = uint8_t(in[at + 1]);
            uint64_t n = b1 & 0x7F;
            size_t headSize = 2;
            if (n == 126) {
                if (in.size() < at + 4)
                    return std::nullopt;
                n = (uint64_t(uint8_t(in[at + 2])) << 8) | uint8_t(in[at + 3]);
                headSize = 4;
            } else if (n == 127) {
                if (in.size() < at + 10)
                    return std::nullopt;
                n = 0;
                for (int i = 0; i < 8; ++i)
                    n = (n << 8) | uint8_t(in[at + 2 + size_t(i)]);
                headSize = 10;
            }
            if (in.size() < at + headSize + n)
                return std::nullopt;
            at += headSize + n;
            payload += n;
            if (b0 & 0x80)
                return payload;
        }
        return std::nullopt;
    }

    void run()
    {
        for (;;) {
            std::string out;
            std::function<void(size_t)> done;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return stopping || onDone; });
                if (stopping)
                    return;
                out = upgrading || !webSocket ? std::move(job) : frame(job);
                done = std::move(onDone);
                onDone = nullptr;
            }
            std::string in;
            size_t sent = 0;
            std::optional<size_t> answer;
            std::vector<char> chunk(1 << 20);
            while (!answer) {
                pollfd p{fd, short(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
                if (::poll(&p, 1, 60000) <= 0)
                    break;
                if ((p.revents & POLLOUT) && sent < out.size()) {
                    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                    if (n > 0)
                        sent += size_t(n);
                }
                if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
                    if (n <= 0)
                        break;
                    in.append(chunk.data(), size_t(n));
                    answer = whole(in);
                }
            }
            // The rest of a refused document still goes out; the program drops it.
            while (sent < out.size()) {
                const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += size_t(n);
            }
            upgrading = false;
            done(answer.value_or(0));
        }
    }

    int fd = -1;
    const bool webSocket;
    bool upgrading = false;
    std::thread worker;
    std::mutex mutex;
    std::condition_variable wake;
    std::string job;
    std::function<void(size_t)> onDone;
    bool stopping = false;
};

// Runs the event loop until the device has the whole answer, and as long again as the
// program takes to hand the heap back after a large request, so that the CPU of
// everything a document causes is counted.
struct Exchange {
    double cpuMs;
    size_t answerBytes;
};

void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

Exchange exchangeOnce(Device& device, const std::string& document, int settleMs)
{
    QEventLoop loop;
    std::atomic<size_t> answerBytes{0};
    const double start = threadCpuMs();
    device.exchange(document, [&](size_t bytes) {
        answerBytes = bytes;
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    loop.exec();
    runFor(settleMs);
    return {threadCpuMs() - start, answerBytes};
}

struct Case {
    std::string shape;
    std::string variant;
    std::string document;
};

void measure(ControlServer& server, bool webSocket, const std::vector<Case>& cases, int reps)
{
    std::printf("%-15s %-21s %9s %9s %9s %9s\n", "shape", "document", "bytes", "answer", "median ms", "min ms");
    for (const Case& c : cases) {
        Device device(server.listeningPort(), webSocket);
        if (webSocket) {
            QEventLoop loop;
            device.upgrade([&] { QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection); });
            loop.exec();
        }
        // The first one warms the heap; the time-outs that end a refused one's discarding
        // pass before the next.
        const int settleMs = ControlServerContext::chunkTimeoutMs + HostShares::returnDelayMs / 5;
        exchangeOnce(device, c.document, settleMs);
        std::vector<double> ms;
        size_t answer = 0;
        for (int i = 0; i < reps; ++i) {
            const Exchange e = exchangeOnce(device, c.document, settleMs);
            ms.push_back(e.cpuMs);
            answer = e.answerBytes;
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%-15s %-21s %9zu %9zu %9.1f %9.1f\n", c.shape.c_str(), c.variant.c_str(), c.document.size(),
                    answer, ms[ms.size() / 2], ms.front());
        std::fflush(stdout);
    }
}

// With `trimmed`, the heap's free pages go back to the system before each run, as the
// program hands them back after a large request: the run then faults its pages in again.
double bestCpuMs(const std::function<void()>& run, int reps, bool trimmed = false)
{
    double best = 1e9;
    for (int i = 0; i < reps; ++i) {
        if (trimmed)
            malloc_trim(0);
        const double start = threadCpuMs();
        run();
        best = std::min(best, threadCpuMs() - start);
    }
    return best;
}

// The largest document of each shape, step by step, without the sockets.
void splitCosts(const std::vector<Case>& cases, int reps)
{
    std::printf("\n%-15s %-21s %9s %9s %9s %9s %9s\n", "shape", "document", "splitter", "filter", "Qt parse",
                "trimmed", "protocol");
    for (const Case& c : cases) {
        const std::string& text = c.document;
        const double splitter = bestCpuMs(
            [&] {
                ControlServerJsonFilter filter;
                // As the socket hands it on: in reads of at most 256 KiB.
                for (size_t at = 0; at < text.size(); at += 256 * 1024) {
                    filter.write(text.data() + at, int(std::min<size_t>(256 * 1024, text.size() - at)));
                    while (filter.read()) {
                    }
                }
            },
            reps);
        const double filter = bestCpuMs([&] { (void)withoutOverriddenMembers(text.data(), text.size(), 16); }, reps);
        const QByteArray bytes = QByteArray::fromRawData(text.data(), int(text.size()));
        const double parse = bestCpuMs([&] { (void)QJsonDocument::fromJson(bytes); }, reps);
        const double parseTrimmed = bestCpuMs([&] { (void)QJsonDocument::fromJson(bytes); }, reps, true);
        const QJsonValue value = QJsonDocument::fromJson(bytes).object();
        const double protocol = bestCpuMs(
            [&] {
                ControlServerProtocol p;
                QObject::connect(&p, &ControlServerProtocol::ping, [&p] { p.answer("OK", QJsonValue()); });
                QObject::connect(&p, &ControlServerProtocol::response, [&p](const QByteArray&) { (void)p.heldBytes(); });
                p.handle(value);
                (void)p.heldBytes();
            },
            reps);
        std::printf("%-15s %-21s %9.1f %9.1f %9.1f %9.1f %9.1f\n", c.shape.c_str(), c.variant.c_str(), splitter,
                    filter, parse, parseTrimmed, protocol);
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bool webSocket = false;
    int reps = 5;
    size_t bound = size_t(ControlServerJsonFilter::maxBufferedBytes);
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--ws")
            webSocket = true;
        else if (arg == "--reps" && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--bound" && i + 1 < argc)
            bound = size_t(std::atol(argv[++i]));
        else if (arg == "--only" && i + 1 < argc)
            only = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--ws] [--reps N] [--bound BYTES] [--only SHAPE]\n", argv[0]);
            return 2;
        }
    }

    std::vector<Case> largest, all;
    for (const Shape& shape : shapes) {
        if (!only.empty() && only != shape.name)
            continue;
        largest.push_back({shape.name, "at the bound", request(shape.payload, bound)});
        all.push_back(largest.back());
        all.push_back({shape.name, "answer near its bound", answerNearItsBound(shape.payload, bound)});
    }
    // Over the bound, but within a WebSocket message's, which would close the connection.
    const size_t wsBound = size_t(ControlServerContext::maxIncomingWsBytes);
    const size_t over = bound < wsBound ? (bound + wsBound) / 2 : bound + 64 * 1024;
    if (only.empty() || only == "over-size")
        all.push_back({"flat string", "over-size (refused)", request(flatString, over)});

    ControlServer server;
    server.setUseWebSockets(webSocket);
    server.setPort(0);
    server.setEnabled(true);
    std::printf("ms of the main thread's CPU per document (%s; the bound %zu bytes; median of %d)\n",
                webSocket ? "WebSocket, binary" : "TCP", bound, reps);
    if (!only.empty()) {
        // For a profile: the same documents again and again.
        measure(server, webSocket, all, std::max(reps, 20));
        return 0;
    }
    measure(server, webSocket, all, reps);
    splitCosts(all, reps);
    return 0;
}
