// Cost of cutting a control connection's byte stream into requests. The reference is
// the naive splitter that re-parses the whole buffer at every arrival: for a request
// that trickles in byte by byte its cost grows with the square of the request size.
#include <string>

#include <benchmark/benchmark.h>
#include <QJsonDocument>
#include <QJsonParseError>

#include "control-server-json-filter.h"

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

} // namespace

BENCHMARK_MAIN();
