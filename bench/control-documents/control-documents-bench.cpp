// What one control document costs the main thread, shape by shape: the costliest
// documents a peer may send, pushed through the whole path the program takes (the
// server's socket, the splitter and its member filter, Qt's parse, the protocol, the
// answer's text and its write), as ms of the main thread's CPU per document. A client
// thread plays the device over loopback (plain TCP or WebSocket) and waits for the whole
// answer; the figure also covers what follows the answer on the main thread (the budget's
// checks, the heap handed back once the program settled). Two figures: documents sent in a
// row, one after the other's answer, as a peer that keeps sending them (the heap stays as
// they left it), and a document alone, once the program settled and handed its heap back
// (it faults its pages in again).
//
// For each shape two documents: the costliest a request may be (as many values as it may
// hold, each as long as the size bound leaves room for), and one whose answer (the request
// echoed, indented) is as large as an answer may be; and two that are refused, one over
// the size bound and one of more values than a document may hold. A second table splits
// the cost of each into the splitter (its scan, the member filter and Qt's parse), the
// member filter alone, Qt's parse alone (in a warm heap, and in one whose free pages went
// back to the system), and the protocol's handling of the parsed value.
//
// Beside the in-a-row figure: the pages the main thread touched afresh per document, which
// on a virtual machine cost more than most of the work.
//
// Usage: bench-control-documents [--ws | --ws-text] [--reps N] [--bound BYTES] [--only SHAPE]
//   --ws, --ws-text: over a WebSocket, in binary or text messages (TCP without either).
//   --bound: the size of the largest documents (default: the splitter's bound).
//   --only: one shape, sent again and again, for a profile (perf record -t <main thread>).
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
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
#include "platform/memory.h"

namespace {

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Pages the main thread touched for the first time: on a virtual machine each costs
// microseconds, often more than the work done in it.
long threadFreshPages()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// --- the documents ------------------------------------------------------------------------

// A request's own comma (between "cmd" and "x") counts against the bound too.
constexpr uint32_t maxItems = ControlServerJsonFilter::maxSeparators;

// {"cmd":"ping","x":<payload>} of at most `size` bytes; the payload fills the rest with
// at most `items` values.
using Payload = std::function<std::string(size_t room, uint32_t items)>;

const std::string head = R"({"cmd":"ping","x":)";

std::string request(const Payload& payload, size_t size, uint32_t items = maxItems)
{
    const size_t room = size > head.size() + 1 ? size - head.size() - 1 : 0;
    return head + payload(room, items) + "}";
}

std::string flatString(size_t room, uint32_t = 0)
{
    return "\"" + std::string(room >= 2 ? room - 2 : 0, 'x') + "\"";
}

// `open`, then items separated by commas as long as they fit in `room` with `close`, at
// most `items` of them, then `close`. The i-th item is item(i, width), `width` being the
// bytes each may take so that `items` of them fill `room`: a shape's costliest document
// holds as many values as it may, each as long as the room allows.
std::string filled(char open, char close, size_t room, uint32_t items,
                   const std::function<std::string(uint32_t, size_t)>& item)
{
    const size_t width = room > 2 + 2 * size_t(items) ? (room - 2) / items - 1 : 1;
    std::string text(1, open);
    for (uint32_t i = 0; i < items; ++i) {
        const std::string next = item(i, width);
        if (text.size() + next.size() + 2 > room)
            break;
        if (i)
            text += ',';
        text += next;
    }
    return text + close;
}

// `width` digits, the first not a zero.
std::string digits(uint32_t seed, size_t width)
{
    std::string text(std::max<size_t>(width, 1), '0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = char('0' + (seed + i * 7) % 10);
    if (text[0] == '0')
        text[0] = '1';
    return text;
}

// As many integers as a document may hold, each as long as the room allows (a long one
// is read as a double and written again digit by digit).
std::string integers(size_t room, uint32_t items)
{
    return filled('[', ']', room, items, [](uint32_t i, size_t width) { return digits(i, width); });
}

// As many distinct names as a document may hold, in no order (the parser keeps an
// object's members sorted), each as long as the room allows.
std::string shuffledNames(size_t room, uint32_t items)
{
    return filled('{', '}', room, items, [](uint32_t i, size_t width) {
        char name[16];
        std::snprintf(name, sizeof name, "k%08x", i * 2654435761u);
        std::string member = "\"" + std::string(name);
        if (width > member.size() + 3)
            member += std::string(width - member.size() - 3, 'n');
        return member + "\":0";
    });
}

// As many fractions as a document may hold, of seventeen significant digits and an
// exponent: each is read and written again digit by digit.
std::string doubles(size_t room, uint32_t items)
{
    std::mt19937_64 random(20260512);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    return filled('[', ']', room, items, [&](uint32_t, size_t) {
        char number[40];
        std::snprintf(number, sizeof number, "%.17g", uniform(random) * 1e-300);
        return std::string(number);
    });
}

// As many containers as a document may hold, as deep as it may nest (the request and
// "x" are two levels), each chain's innermost array holding its share of the commas,
// its numbers as long as the room allows.
std::string containers(size_t room, uint32_t items)
{
    const int depth = ControlServerJsonFilter::maxDepth - 2;
    const int chains = (ControlServerJsonFilter::maxContainers - 2) / depth;
    // The commas between the chains count too.
    const size_t numbers = items > uint32_t(chains) ? (items - size_t(chains)) / size_t(chains) + 1 : 1;
    // Each chain: a comma, its brackets, its numbers and the commas between them.
    const size_t perChain = room / size_t(chains);
    const size_t width = perChain > size_t(2 * depth) + 1 + 2 * numbers ? (perChain - size_t(2 * depth) - 1) / numbers - 1 : 1;
    std::string text = "[";
    for (int c = 0; c < chains; ++c) {
        if (c)
            text += ',';
        text += std::string(size_t(depth), '[');
        for (size_t i = 0; i < numbers; ++i) {
            if (i)
                text += ',';
            text += digits(uint32_t(i), width);
        }
        text += std::string(size_t(depth), ']');
    }
    return text + "]";
}

// Single digits to the bound: many more values than a document may hold, refused.
std::string tinyIntegers(size_t room, uint32_t = 0)
{
    std::string text = "[";
    for (uint32_t i = 0; text.size() + 3 <= room; ++i) {
        if (i)
            text += ',';
        text += char('0' + i % 10);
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

// The largest request of this shape, up to `bound` and as many values as a document may
// hold, whose answer is sent whole: both shrink together.
std::string answerNearItsBound(const Payload& payload, size_t bound)
{
    const auto scaled = [&](uint32_t k) { return request(payload, bound * k / 4096, uint32_t(maxItems * uint64_t(k) / 4096)); };
    uint32_t low = 1, high = 4096;
    if (indentedAnswerOf(scaled(high)).size() <= ControlServerProtocol::maxAnswerBytes)
        return scaled(high);
    while (high - low > 1) {
        const uint32_t mid = (low + high) / 2;
        if (indentedAnswerOf(scaled(mid)).size() <= ControlServerProtocol::maxAnswerBytes)
            low = mid;
        else
            high = mid;
    }
    return scaled(low);
}

// --- the device -----------------------------------------------------------------------------

// Sends a document and reads until its answer is whole, on a thread of its own, so that
// the main thread's clock counts only the program's side.
class Device {
public:
    Device(int port, bool webSocket, bool text)
        : webSocket(webSocket)
        , text(text)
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
    // whole (or the connection ended), with the answer's size. `bytes` must outlive it: the
    // main thread makes no copy, which its clock would count as the program's.
    void exchange(const std::string& bytes, std::function<void(size_t)> done)
    {
        std::lock_guard<std::mutex> lock(mutex);
        job = &bytes;
        onDone = std::move(done);
        wake.notify_all();
    }

    // The WebSocket upgrade, which the main thread's event loop must serve meanwhile.
    void upgrade(std::function<void()> done)
    {
        static const std::string request =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        upgrading = true;
        exchange(request, [done](size_t) { done(); });
    }

private:
    std::string frame(const std::string& payload) const
    {
        std::string bytes;
        bytes += char(text ? 0x81 : 0x82);  // one frame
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
            std::string framed;
            const std::string* job = nullptr;
            std::function<void(size_t)> done;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return stopping || onDone; });
                if (stopping)
                    return;
                job = this->job;
                done = std::move(onDone);
                onDone = nullptr;
            }
            if (webSocket && !upgrading)
                framed = frame(*job);
            const std::string& out = webSocket && !upgrading ? framed : *job;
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
    const bool text;  // WebSocket text messages, not binary ones
    bool upgrading = false;
    std::thread worker;
    std::mutex mutex;
    std::condition_variable wake;
    const std::string* job = nullptr;
    std::function<void(size_t)> onDone;
    bool stopping = false;
};

// Runs the event loop until the device has the whole answer, and as long again as the
// program takes to hand the heap back after a large request, so that the CPU of
// everything a document causes is counted.
struct Exchange {
    double cpuMs;
    size_t answerBytes;
    long freshPages;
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
    const long pages = threadFreshPages();
    device.exchange(document, [&](size_t bytes) {
        answerBytes = bytes;
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    loop.exec();
    runFor(settleMs);
    return {threadCpuMs() - start, answerBytes, threadFreshPages() - pages};
}

struct Case {
    std::string shape;
    std::string variant;
    std::string document;
    bool refused = false;  // what follows it is dropped until a pause
};

void measure(ControlServer& server, bool webSocket, bool text, const std::vector<Case>& cases, int reps)
{
    std::printf("%-15s %-21s %9s %9s %9s %9s %9s %9s\n", "shape", "document", "bytes", "answer", "in a row",
                "pages", "alone", "alone min");
    for (const Case& c : cases) {
        Device device(server.listeningPort(), webSocket, text);
        if (webSocket) {
            QEventLoop loop;
            device.upgrade([&] { QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection); });
            loop.exec();
        }
        // The first one warms the heap. Alone, each waits for what follows it: the time-out
        // that ends a refused one's discarding, and the heap handed back once the program
        // settled, whose pages the next one faults in again.
        const int settleMs = std::max(ControlServerContext::chunkTimeoutMs, HostShares::returnDelayMs) + 200;
        exchangeOnce(device, c.document, settleMs);
        std::vector<double> ms;
        size_t answer = 0;
        for (int i = 0; i < reps; ++i) {
            const Exchange e = exchangeOnce(device, c.document, settleMs);
            ms.push_back(e.cpuMs);
            answer = e.answerBytes;
        }
        std::sort(ms.begin(), ms.end());
        // In a row, as a peer that keeps sending them: one after another's answer, the
        // CPU of the whole run over the documents (a refused one still waits for the pause
        // that ends its discarding).
        const int inRow = 4 * reps;
        double rowMs = 0;
        long rowPages = 0;
        for (int i = 0; i < inRow; ++i) {
            const Exchange e =
                exchangeOnce(device, c.document, c.refused ? ControlServerContext::chunkTimeoutMs + 200 : 0);
            rowMs += e.cpuMs;
            rowPages += e.freshPages;
        }
        std::printf("%-15s %-21s %9zu %9zu %9.1f %9ld %9.1f %9.1f\n", c.shape.c_str(), c.variant.c_str(),
                    c.document.size(), answer, rowMs / inRow, rowPages / inRow, ms[ms.size() / 2], ms.front());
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
    // As the program sets its allocator up: large blocks are mappings of their own, given
    // back when freed, so each one is faulted in afresh.
    const bool largeBlocksReturn = platform::returnLargeBlocksWhenFreed();
    QCoreApplication app(argc, argv);
    bool webSocket = false;
    bool text = false;
    int reps = 5;
    size_t bound = size_t(ControlServerJsonFilter::maxBufferedBytes);
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--ws")
            webSocket = true;
        else if (arg == "--ws-text")
            webSocket = text = true;
        else if (arg == "--reps" && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--bound" && i + 1 < argc)
            bound = size_t(std::atol(argv[++i]));
        else if (arg == "--only" && i + 1 < argc)
            only = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--ws | --ws-text] [--reps N] [--bound BYTES] [--only SHAPE]\n", argv[0]);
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
        all.push_back({"flat string", "over-size (refused)", request(flatString, over), true});
    if (only.empty() || only == "too many values")
        all.push_back({"integers", "too many (refused)", request(tinyIntegers, bound), true});

    ControlServer server;
    server.setUseWebSockets(webSocket);
    server.setPort(0);
    server.setEnabled(true);
    if (!largeBlocksReturn)
        std::printf("(the allocator kept its own bound for large blocks, unlike the program's)\n");
    std::printf("ms of the main thread's CPU per document (%s; the bound %zu bytes; in a row: the mean of %d sent "
                "each after the last one's answer; alone: the median and the least of %d, each once the program "
                "settled)\n",
                webSocket ? (text ? "WebSocket, text" : "WebSocket, binary") : "TCP", bound, 4 * reps, reps);
    if (!only.empty()) {
        // For a profile: the same documents again and again.
        measure(server, webSocket, text, all, std::max(reps, 20));
        return 0;
    }
    measure(server, webSocket, text, all, reps);
    splitCosts(all, reps);
    return 0;
}
