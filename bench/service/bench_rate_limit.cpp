// The cost of the creation limit's check per request: one token taken from a
// client's bucket, with few clients, many, and more than the limiter keeps
// (every take then forgets the oldest). The floor is what any such check
// pays anyway: reading the clock and one uncontended lock.
//
//   build/bench/service/bench_rate_limit [--benchmark_format=csv]

#include "service/http/IpAddress.h"
#include "service/http/RateLimiter.h"

#include <benchmark/benchmark.h>

#include <mutex>
#include <vector>

using namespace snipwise::service;

namespace {

std::vector<IpAddress> clients(size_t count)
{
    std::vector<IpAddress> addresses(count);
    for (size_t i = 0; i < count; ++i) {
        addresses[i].bytes = { 10, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i) };
        addresses[i].v4 = true;
    }
    return addresses;
}

} // namespace

static void BM_Floor_ClockAndLock(benchmark::State &state)
{
    std::mutex mutex;
    for (auto _ : state) {
        const auto now = RateLimiter::Clock::now();
        std::lock_guard lock(mutex);
        benchmark::DoNotOptimize(now);
    }
}
BENCHMARK(BM_Floor_ClockAndLock);

static void BM_TakeToken(benchmark::State &state)
{
    const auto addresses = clients(size_t(state.range(0)));
    // Generous, so that the measure is the bookkeeping, not the refusals.
    RateLimiter limiter({ 1000000, 1000000 }, 65536);
    size_t next = 0;
    for (auto _ : state) {
        auto wait = limiter.take(addresses[next], RateLimiter::Clock::now());
        benchmark::DoNotOptimize(wait);
        next = next + 1 == addresses.size() ? 0 : next + 1;
    }
}
// One client, a busy service's worth, and more than the 65,536 kept.
BENCHMARK(BM_TakeToken)->Arg(1)->Arg(10000)->Arg(200000);
BENCHMARK(BM_TakeToken)->Arg(10000)->Threads(2);

BENCHMARK_MAIN();
