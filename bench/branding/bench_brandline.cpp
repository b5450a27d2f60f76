// Decoding speed of one brand line, short and long, and the splitting of a
// brand file of the largest size allowed. Start-up decodes three lines, each
// with a fresh cipher state.
//
//   build/bench/branding/bench_brandline [--benchmark_format=csv]

#include "branding/BrandFile.h"
#include "branding/BrandLine.h"

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

using namespace snipwise::branding;

static void BM_DecodeBrandLine(benchmark::State &state)
{
    const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
    const std::string line = EncodeBrandLine(text, BuildBrandKey(), BuildBrandIV());
    for (auto _ : state) {
        std::string decoded = DecodeBrandLine(line);
        benchmark::DoNotOptimize(decoded);
    }
    if (DecodeBrandLine(line) != text) state.SkipWithError("decoded text differs");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
// A title, a URL, a long line.
BENCHMARK(BM_DecodeBrandLine)->Arg(20)->Arg(120)->Arg(4096);

static void BM_SplitBrandLines(benchmark::State &state)
{
    std::string bytes;
    while (bytes.size() < MaxBrandFileSize - 100)
        bytes += std::string(60, 'A') + "\r\n";
    std::size_t lines = 0;
    for (auto _ : state) {
        lines = SplitBrandLines(bytes).size();
        benchmark::DoNotOptimize(lines);
    }
    if (lines <= 3) state.SkipWithError("too few lines");
}
BENCHMARK(BM_SplitBrandLines);

BENCHMARK_MAIN();
