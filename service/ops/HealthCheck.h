#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace snipwise::service {

// Runs a probe of the database on a thread of its own, so that a caller
// waits at most its time limit however long the probe hangs. Callers at the
// same time share one probe; while one hangs, no second is started, and a
// caller after the first time limit hears so at once.
class HealthCheck final
{
public:
    // `probe` throws (a snipwise::Exception) when the database fails.
    explicit HealthCheck(std::function<void()> probe);
    ~HealthCheck();
    HealthCheck(const HealthCheck &) = delete;
    HealthCheck &operator=(const HealthCheck &) = delete;

    // Nothing when the probe succeeded within `limit`, else why not.
    std::optional<std::string> check(std::chrono::milliseconds limit);

private:
    void run();

    std::function<void()> m_probe;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_asked = 0; // probes asked for
    std::uint64_t m_done = 0; // probes finished
    std::chrono::steady_clock::time_point m_askedAt; // of the probe running
    std::optional<std::string> m_failure; // of the last finished probe
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace snipwise::service
