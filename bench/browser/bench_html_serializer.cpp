// Body serialisation of a page of about 1 MiB: nested blocks, links with
// entity-laden attributes, tables, comments and a script.
//
//   build/bench/browser/bench_html_serializer [--benchmark_format=csv]

#include "browser/Charset.h"
#include "browser/HtmlSerializer.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// The page is built once, on the first call, in a function-local static, so both benchmarks share
// one string and its construction stays outside every timed loop.
const std::string &benchmarkPage()
{
    static const std::string page = [] {
        std::string p = "<!DOCTYPE html><html><head><meta charset=utf-8><title>Bench</title>"
                        "</head><body>";
        // Rows are appended until the page reaches 1 MiB (1u << 20 = 1,048,576 bytes), so the last
        // row can push it slightly past that size. The row number n makes each id, href and
        // comment distinct.
        for (int i = 0; p.size() < (1u << 20); ++i) {
            const std::string n = std::to_string(i);
            p += "<div class=row id=r" + n + "><p>Item " + n
                + " &amp; caf\xC3\xA9&nbsp;text <b>bold <i>nested</i></b><br>"
                  "<a href=\"http://short.example/s?a=1&amp;b="
                + n
                + "\" title='say \"hi\"'>link</a>"
                  "</p><!-- row "
                + n + " --><table><tr><td>" + n + "<td>x</table></div>\n";
            // Rows 0, 100, 200 and so on also get a script whose <, > and && must come through as
            // script text, not as markup or entities.
            if (i % 100 == 0) p += "<script>if (a < b && c > d) { go(); }</script>";
        }
        p += "</body></html>";
        return p;
    }();
    return page;
}

} // namespace

static void BM_SerializeBody1MiB(benchmark::State &state)
{
    const std::string &page = benchmarkPage();
    std::size_t size = 0;
    for (auto _ : state) {
        size = snipwise::browser::SerializeBodyInnerHtml(page).size();
        benchmark::DoNotOptimize(size);
    }
    // Only the last iteration's result is checked. A body of half the page or less marks the run
    // as failed instead of reporting a rate for a broken serialiser.
    if (size <= page.size() / 2) state.SkipWithError("body too short");
    // Throughput counts input page bytes, so both benchmarks report the same unit and their rates
    // compare directly.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.size()));
}
BENCHMARK(BM_SerializeBody1MiB)->Unit(benchmark::kMillisecond);

static void BM_DecodeAndSerialize1MiB(benchmark::State &state)
{
    const std::string &page = benchmarkPage();
    std::size_t size = 0;
    for (auto _ : state) {
        // Decoding runs inside every iteration, so the gap to BM_SerializeBody1MiB is the charset
        // decode's cost.
        const std::string text = snipwise::browser::DecodeToUtf8(page, "text/html; charset=utf-8");
        size = snipwise::browser::SerializeBodyInnerHtml(text).size();
        benchmark::DoNotOptimize(size);
    }
    if (size <= page.size() / 2) state.SkipWithError("body too short");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.size()));
}
BENCHMARK(BM_DecodeAndSerialize1MiB)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
