#pragma once

#include "browser/HttpClient.h"

#include <QMetaType>
#include <QObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace snipwise::browser {

// The bounds of one probe, HEAD and GET together each within them.
struct ProbeOptions
{
    std::chrono::milliseconds connectTimeout { 10000 };
    std::chrono::milliseconds totalTimeout { 30000 };
    std::uint64_t maxHeaderBytes = 16u << 10;
    // A redirect's body is a line or two; a GET answer that is a whole page is
    // no redirect and is given up at this size.
    std::uint64_t maxBodyBytes = 64u << 10;
};

struct ProbeResult
{
    FetchStatus status = FetchStatus::Failed;
    long httpStatus = 0;
    std::string url; // as probed
    std::string location; // the answer's Location header, exactly as sent
    std::string error; // when status != Ok
    bool askedWithGet = false; // HEAD was answered with 405
};

// Asks `url` where it leads without going there: HEAD, redirects not followed,
// and GET when the server does not take HEAD (405). Synchronous; any thread.
ProbeResult ProbeRedirect(
    const std::string &url, const ProbeOptions &options, const std::atomic<bool> *cancel = nullptr);

// Asks a URL where it leads, in the background; reports on the thread the
// object lives in. Abstract so that tests (and another transport) can take
// its place.
class RedirectProbe : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Starts the probe and returns at once; probed follows through the event
    // loop. A newer probe abandons this one.
    virtual void probe(const std::string &url) = 0;
    // Abandons the probe in flight; no probed comes for it.
    virtual void cancel() = 0;

Q_SIGNALS:
    void probed(const snipwise::browser::ProbeResult &result);
};

// ProbeRedirect over libcurl on a worker thread of its own, started by the
// first probe.
class CurlRedirectProbe final : public RedirectProbe
{
    Q_OBJECT
public:
    explicit CurlRedirectProbe(ProbeOptions options = {}, QObject *parent = nullptr);
    // Cancels the probe in flight and joins the worker: returns within a
    // fraction of a second.
    ~CurlRedirectProbe() override;
    CurlRedirectProbe(const CurlRedirectProbe &) = delete;
    CurlRedirectProbe &operator=(const CurlRedirectProbe &) = delete;

    void probe(const std::string &url) override;
    void cancel() override;

private:
    struct Job
    {
        std::string url;
        std::uint64_t generation = 0;
        std::shared_ptr<std::atomic<bool>> cancel;
    };

    void run();

    const ProbeOptions m_options;
    std::uint64_t m_generation = 0; // owned by the object's thread

    // Shared with the worker, under m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<Job> m_pending;
    std::shared_ptr<std::atomic<bool>> m_runningCancel;
    bool m_quit = false;

    std::thread m_worker;
};

} // namespace snipwise::browser

Q_DECLARE_METATYPE(snipwise::browser::ProbeResult)
