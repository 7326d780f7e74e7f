// Certificate::fromPem on long PEM-shaped texts such as a hostile "SIGN" reply
// may carry (within the 5 MB reply cap): base64 lines of 64 characters with CR
// LF, line ends only, and armour lines only, at 256 KiB, 1 MiB and 4 MiB. The
// time must grow linearly with the length (the report's complexity line: O(N);
// 4 MiB should take about four times as long as 1 MiB, well under a second).
#include <benchmark/benchmark.h>

#include <string>

#include "certificates/Certificate.h"

namespace {

std::string repeatTo(const std::string& unit, size_t length) {
    std::string text;
    text.reserve(length + unit.size());
    while (text.size() < length)
        text += unit;
    return text;
}

std::string shaped(int shape, size_t length) {
    switch (shape) {
        case 0:
            return "-----BEGIN CERTIFICATE-----\r\n" +
                   repeatTo(std::string(64, 'A') + "\r\n", length) +
                   "-----END CERTIFICATE-----\r\n";
        case 1:
            return repeatTo("\r\n", length);
        default:
            return repeatTo("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", length);
    }
}

void fromPem(benchmark::State& state, int shape) {
    const std::string text = shaped(shape, static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(qb::Certificate::fromPem(text));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}

}  // namespace

BENCHMARK_CAPTURE(fromPem, base64Lines, 0)
    ->RangeMultiplier(4)
    ->Range(256 << 10, 4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(fromPem, lineEndsOnly, 1)
    ->RangeMultiplier(4)
    ->Range(256 << 10, 4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(fromPem, armourLinesOnly, 2)
    ->RangeMultiplier(4)
    ->Range(256 << 10, 4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

BENCHMARK_MAIN();
