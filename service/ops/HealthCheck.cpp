/*
 * Runs a probe on a thread of its own and lets callers wait a bounded time for its result. check()
 * raises m_asked only when no probe is outstanding. run() wakes on that, calls the probe without
 * holding the lock, and publishes the result by setting m_done, so callers that arrive while it
 * runs share one run of the probe.
 */
#include "service/ops/HealthCheck.h"

#include "core/Exception.h"
#include "service/RequestScope.h"

namespace snipwise::service {

HealthCheck::HealthCheck(std::function<void()> probe)
    : m_probe(std::move(probe))
    , m_thread([this] { run(); })
{ }

HealthCheck::~HealthCheck()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    // join waits for a probe that is under way to return.
    m_thread.join();
}

void HealthCheck::run()
{
    std::unique_lock lock(m_mutex);
    while (true) {
        // m_asked is at most one above m_done, because check() raises it only when the two are
        // equal.
        m_changed.wait(lock, [this] { return m_stopping || m_asked > m_done; });
        if (m_stopping) return;
        const std::uint64_t answering = m_asked;
        lock.unlock();
        std::optional<std::string> failure;
        try {
            m_probe();
        } catch (const std::exception &error) {
            // The message becomes the result, and a probe that returns normally leaves no failure.
            failure = error.what();
        }
        lock.lock();
        m_failure = std::move(failure);
        m_done = answering;
        m_changed.notify_all();
    }
}

std::optional<std::string> HealthCheck::check(std::chrono::milliseconds limit)
{
    RefuseWaitOnIoThread("The health probe");
    std::unique_lock lock(m_mutex);
    // A probe already running answers this call too; none starts beside it.
    if (m_asked == m_done) {
        ++m_asked;
        m_askedAt = std::chrono::steady_clock::now();
        m_changed.notify_all();
    } else if (std::chrono::steady_clock::now() - m_askedAt >= limit) {
        // Hanging for longer than a caller waits already: no need to wait.
        return "the database has not answered for "
            + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - m_askedAt)
                                 .count())
            + " ms";
    }
    const std::uint64_t awaited = m_asked;
    // wait_for returns false when the limit passes first. The probe keeps running, and a later
    // call may pick up its result.
    if (!m_changed.wait_for(lock, limit, [&] { return m_done >= awaited; }))
        return "the database did not answer within " + std::to_string(limit.count()) + " ms";
    return m_failure;
}

} // namespace snipwise::service
