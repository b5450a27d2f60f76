#pragma once

#include "browser/LatestJobWorker.h"
#include "browser/NetworkHelper.h"
#include "http/HttpClient.h"

#include <QMetaType>
#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
    http::FetchStatus status = http::FetchStatus::Failed;
    long httpStatus = 0;
    std::string url; // as probed
    std::string location; // the answer's Location header, exactly as sent
    std::string error; // when status != Ok
    bool askedWithGet = false; // HEAD was answered with 405
};

// One transfer of a probe: `options` say the method, no redirects.
using ProbeFetch
    = std::function<http::FetchResult(const std::string &url, const http::FetchOptions &options)>;

// Asks `url` where it leads without going there: HEAD, redirects not followed,
// and GET when the server does not take HEAD (405), each by `fetch`.
ProbeResult ProbeRedirectBy(const ProbeFetch &fetch, const std::string &url,
    const ProbeOptions &options, const std::atomic<bool> *cancel = nullptr);

// ProbeRedirectBy over libcurl in this process. Synchronous; any thread.
ProbeResult ProbeRedirect(
    const std::string &url, const ProbeOptions &options, const std::atomic<bool> *cancel = nullptr);

// ProbeRedirectBy through the network helper's fetch: this process loads no
// HTTP or TLS library. A cancel kills the helper's child (the next request
// starts a new one). Synchronous; any thread.
ProbeResult ProbeRedirectInHelper(NetworkHelper &helper, const std::string &url,
    const ProbeOptions &options, const std::atomic<bool> *cancel = nullptr);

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

// A synchronous probe on a worker thread of its own, started by the first
// probe. `run` is called on that thread only.
class ThreadedRedirectProbe : public RedirectProbe
{
    Q_OBJECT
public:
    using Run = std::function<ProbeResult(
        const std::string &url, const ProbeOptions &options, const std::atomic<bool> *cancel)>;

    ThreadedRedirectProbe(Run run, ProbeOptions options, QObject *parent = nullptr);
    // Cancels the probe in flight and joins the worker: returns within a
    // fraction of a second.
    ~ThreadedRedirectProbe() override;
    ThreadedRedirectProbe(const ThreadedRedirectProbe &) = delete;
    ThreadedRedirectProbe &operator=(const ThreadedRedirectProbe &) = delete;

    void probe(const std::string &url) override;
    void cancel() override;

private:
    const Run m_run;
    const ProbeOptions m_options;
    std::uint64_t m_generation = 0; // owned by the object's thread

    LatestJobWorker m_worker { this }; // last: joined before the rest goes
};

// ProbeRedirect (libcurl in this process) on a worker thread.
class CurlRedirectProbe final : public ThreadedRedirectProbe
{
public:
    explicit CurlRedirectProbe(ProbeOptions options = {}, QObject *parent = nullptr);
};

// ProbeRedirectInHelper on a worker thread, through the network helper, so
// that the program keeps libcurl and OpenSSL out of its own process.
class HelperRedirectProbe final : public ThreadedRedirectProbe
{
public:
    // With a helper of its own (started by the first probe).
    explicit HelperRedirectProbe(ProbeOptions options = {}, NetworkHelperOptions helperOptions = {},
        QObject *parent = nullptr);
    // With the program's helper, shared with others.
    HelperRedirectProbe(
        ProbeOptions options, std::shared_ptr<NetworkHelper> helper, QObject *parent = nullptr);
};

} // namespace snipwise::browser

Q_DECLARE_METATYPE(snipwise::browser::ProbeResult)
