#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace snipwise::service {

struct StoreCounters;

// The service's counters, read out in Prometheus' text format. Counting is
// a few relaxed atomic additions, so every request may count.
class Metrics final
{
public:
    // `routes` are the names answers carry (ServiceAnswer::route).
    explicit Metrics(std::vector<std::string> routes);

    void countRequest(std::string_view route, int status, std::chrono::nanoseconds elapsed);

    std::atomic<std::uint64_t> linksCreated { 0 };
    std::atomic<std::uint64_t> rateLimited { 0 };
    std::atomic<std::uint64_t> keyFailures { 0 }; // API keys and signatures that failed
    std::atomic<std::uint64_t> refusedInvalid { 0 }; // not a URL the service takes
    std::atomic<std::uint64_t> refusedBlocked { 0 }; // a host on the blocklist
    std::atomic<std::uint64_t> refusedDisabled { 0 }; // a link an operator disabled

    // What is not counted here but read when the metrics are asked for.
    struct Sources
    {
        const StoreCounters *store = nullptr;
        std::function<std::uint64_t()> openConnections;
        std::function<std::uint64_t()> databaseWaiting;
    };
    std::string exposition(const Sources &sources) const;

    // Upper bounds of the latency histogram's buckets, in seconds.
    static constexpr std::array<double, 12> LatencyBuckets { 0.0001, 0.00025, 0.0005, 0.001, 0.0025,
        0.005, 0.01, 0.025, 0.05, 0.1, 0.5, 1 };
    static constexpr std::array<int, 15> Statuses { 200, 301, 302, 303, 307, 308, 400, 403, 404,
        405, 410, 429, 500, 503, 0 }; // 0: any other

private:
    size_t routeIndex(std::string_view route) const;
    static size_t statusIndex(int status);

    std::vector<std::string> m_routes; // the last one counts unknown names
    std::unique_ptr<std::atomic<std::uint64_t>[]> m_requests; // route x status
    std::array<std::atomic<std::uint64_t>, LatencyBuckets.size() + 1> m_latency {};
    std::atomic<std::uint64_t> m_latencyNanoseconds { 0 };
};

} // namespace snipwise::service
