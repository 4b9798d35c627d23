// Cost of cutting a control connection's byte stream into requests. The reference is
// the naive splitter that re-parses the whole buffer at every arrival: for a request
// that trickles in byte by byte its cost grows with the square of the request size.
// First it prints, for requests of 1 MiB, the time of the member filter (which takes
// out the members that a later one of the same name overrides) as a ratio to Qt's
// parse of the same text, both measured in this run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <QJsonDocument>
#include <QJsonParseError>

#include "control-server-json-filter.h"
#include "json-overridden-members.h"

namespace {

std::string requestOfSize(size_t size)
{
    std::string text = R"({"cmd":"set-user-input-mappings","params":{"pad":")";
    text.append(size > text.size() + 3 ? size - text.size() - 3 : 0, 'x');
    text += "\"}}";
    return text;
}

void BM_SplitterTrickle(benchmark::State& state)
{
    const std::string request = requestOfSize(size_t(state.range(0)));
    for (auto _ : state) {
        ControlServerJsonFilter filter;
        int found = 0;
        for (char c : request) {
            filter.write(&c, 1);
            while (filter.read())
                ++found;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(request.size()));
}
BENCHMARK(BM_SplitterTrickle)->Arg(1 << 10)->Arg(8 << 10)->Arg(64 << 10);

void BM_NaiveReparseTrickle(benchmark::State& state)
{
    const std::string request = requestOfSize(size_t(state.range(0)));
    for (auto _ : state) {
        QByteArray buffer;
        int found = 0;
        for (char c : request) {
            buffer.append(c);
            QJsonParseError error{};
            QJsonDocument::fromJson(buffer, &error);
            if (error.error == QJsonParseError::NoError) {
                ++found;
                buffer.clear();
            }
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(request.size()));
}
BENCHMARK(BM_NaiveReparseTrickle)->Arg(1 << 10)->Arg(8 << 10);

// Many small requests that arrive in one piece, against parsing each of them alone.
void BM_SplitterBurst(benchmark::State& state)
{
    std::string burst;
    for (int i = 0; i < state.range(0); ++i)
        burst += R"({"cmd":"ping","context":)" + std::to_string(i) + "}\r\n";
    for (auto _ : state) {
        ControlServerJsonFilter filter;
        filter.write(burst.data(), int(burst.size()));
        int found = 0;
        while (filter.read())
            ++found;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SplitterBurst)->Arg(1000)->Arg(10000);

void BM_ParseEachAlone(benchmark::State& state)
{
    std::vector<QByteArray> requests;
    for (int i = 0; i < state.range(0); ++i)
        requests.push_back(QByteArray(R"({"cmd":"ping","context":)") + QByteArray::number(i) + "}");
    for (auto _ : state) {
        for (const auto& r : requests)
            benchmark::DoNotOptimize(QJsonDocument::fromJson(r));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ParseEachAlone)->Arg(1000)->Arg(10000);

// Twelve-character names whose 64-bit FNV-1a hashes agree in their low 18 bits: an
// unkeyed table of up to 2^18 slots that takes a slot from those bits puts them all in
// one probing cluster. FNV-1a's low bits depend only on the input's low bits, and each
// step can be undone, so names are met in the middle: 2^20 eight-character prefixes are
// run forward, and each four-character suffix is run back from the common value to the
// state a prefix must reach.
std::vector<std::string> collidingNames(size_t count)
{
    constexpr uint32_t bits = 18;
    constexpr uint64_t mask = (uint64_t(1) << bits) - 1;
    constexpr uint64_t prime = 1099511628211ull;
    uint64_t inverse = prime;  // prime^-1 modulo 2^64 by Newton's iteration
    for (int i = 0; i < 5; ++i)
        inverse *= 2 - prime * inverse;
    const auto letter = [](uint32_t n, int k) { return char('a' + ((n >> (4 * k)) & 15)); };
    std::vector<std::vector<uint32_t>> prefixesByState(size_t(1) << bits);
    for (uint32_t n = 0; n < (1u << 20); ++n) {
        uint64_t h = 14695981039346656037ull;
        for (int k = 0; k < 8; ++k) {
            h ^= uint64_t(uint8_t(k < 5 ? letter(n, k) : 'q'));
            h *= prime;
        }
        prefixesByState[h & mask].push_back(n);
    }
    std::vector<std::string> names;
    for (uint32_t suffix = 0; suffix < (1u << 16) && names.size() < count; ++suffix) {
        uint64_t h = 0;  // the common low bits
        for (int k = 3; k >= 0; --k)
            h = ((h * inverse) ^ uint64_t(uint8_t(letter(suffix, k)))) & mask;
        for (const uint32_t n : prefixesByState[h]) {
            std::string name;
            for (int k = 0; k < 5; ++k)
                name += letter(n, k);
            name += "qqq";
            for (int k = 0; k < 4; ++k)
                name += letter(suffix, k);
            names.push_back(name);
        }
    }
    names.resize(std::min(names.size(), count));
    return names;
}

// Objects of about `size` bytes: one request whose params hold members of distinct
// names, one of members that all have one name, an array of small objects that each
// repeat a name, and an object of distinct names shaped to collide in an unkeyed table.
struct Shape {
    const char* name;
    std::string text;
};

std::vector<Shape> shapesOfSize(size_t size)
{
    std::string distinct = R"({"cmd":"set-stream-settings","params":{)";
    for (int i = 0; distinct.size() < size - 32; ++i)
        distinct += "\"k" + std::to_string(i) + "\":" + std::to_string(i % 1000) + ",";
    distinct += R"("end":0}})";
    std::string oneName = "{";
    while (oneName.size() < size - 16)
        oneName += R"("a":1,)";
    oneName += R"("a":2})";
    std::string array = "[";
    while (array.size() < size - 32)
        array += R"({"a":1,"b":2,"a":3},)";
    array += R"({"a":1}])";
    std::string colliding = "{";
    for (const std::string& name : collidingNames(size / 17)) {
        if (colliding.size() + name.size() + 8 > size)
            break;
        colliding += "\"" + name + "\":0,";
    }
    colliding.back() = '}';
    return {{"distinct names", distinct},
            {"all one name", oneName},
            {"array of small objects", array},
            {"names colliding in FNV-1a", colliding}};
}

double bestMs(const std::function<void()>& run)
{
    double best = 1e9;
    for (int i = 0; i < 15; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void printFilterToParseRatios()
{
    std::printf("%-24s %9s %10s %9s %7s\n", "1 MiB request", "members", "filter ms", "Qt ms", "ratio");
    for (const Shape& shape : shapesOfSize(1 << 20)) {
        const auto& text = shape.text;
        const auto filtered = withoutOverriddenMembers(text.data(), text.size());
        if (!filtered || QJsonDocument::fromJson(*filtered).isNull()) {
            std::printf("%-24s not a valid document\n", shape.name);
            continue;
        }
        const auto members = std::count(text.begin(), text.end(), ':');
        const double filterMs = bestMs([&] { benchmark::DoNotOptimize(withoutOverriddenMembers(text.data(), text.size())); });
        const double parseMs = bestMs([&] {
            benchmark::DoNotOptimize(QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), int(text.size()))));
        });
        std::printf("%-24s %9ld %10.2f %9.2f %7.2f\n", shape.name, long(members), filterMs, parseMs, filterMs / parseMs);
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    printFilterToParseRatios();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
