/*
 * Reports where a URL redirects without following it. ProbeRedirectBy sends HEAD through any
 * ProbeFetch and repeats the request with GET when the server answers 405. ProbeRedirectInHelper
 * supplies a fetch that runs in the network helper. ThreadedRedirectProbe runs such a function on
 * its LatestJobWorker and emits probed on the object's thread. A generation counter, raised by
 * each probe and by cancel, discards results that arrive for abandoned probes.
 */
#include "browser/RedirectProbe.h"

#include <QMetaObject>

#include <exception>

namespace snipwise::browser {

namespace {

http::FetchOptions fetchOptionsFor(const ProbeOptions &options, const std::atomic<bool> *cancel)
{
    http::FetchOptions fetch;
    fetch.connectTimeout = options.connectTimeout;
    fetch.totalTimeout = options.totalTimeout;
    fetch.maxBytes = options.maxBodyBytes;
    fetch.maxHeaderBytes = options.maxHeaderBytes;
    // The Location header is what the probe reports, so the redirect must not be followed.
    fetch.followRedirects = false;
    fetch.cancel = cancel;
    return fetch;
}

} // namespace

ProbeResult ProbeRedirectBy(const ProbeFetch &fetchBy, const std::string &url,
    const ProbeOptions &options, const std::atomic<bool> *cancel)
{
    ProbeResult probe;
    probe.url = url;
    http::FetchOptions fetch = fetchOptionsFor(options, cancel);
    fetch.method = http::HttpMethod::Head;
    http::FetchResult result = fetchBy(url, fetch);
    // Only a completed transfer answered 405 is retried; the GET keeps the same bounds, so a full
    // page stops at maxBodyBytes.
    if (result.status == http::FetchStatus::Ok && result.httpStatus == 405) {
        fetch.method = http::HttpMethod::Get;
        result = fetchBy(url, fetch);
        probe.askedWithGet = true;
    }
    probe.status = result.status;
    probe.httpStatus = result.httpStatus;
    probe.location = std::move(result.location);
    probe.error = std::move(result.error);
    return probe;
}

ProbeResult ProbeRedirectInHelper(NetworkHelper &helper, const std::string &url,
    const ProbeOptions &options, const std::atomic<bool> *cancel)
{
    return ProbeRedirectBy(
        [&helper, cancel](const std::string &address, const http::FetchOptions &fetch) {
            // Only the status and headers matter here, so the helper is told not to parse the
            // body.
            return helper.fetch(address, fetch, /*parseBody*/ false, cancel).fetch;
        },
        url, options, cancel);
}

HelperRedirectProbe::HelperRedirectProbe(
    ProbeOptions options, NetworkHelperOptions helperOptions, QObject *parent)
    : HelperRedirectProbe(
        options, std::make_shared<NetworkHelper>(std::move(helperOptions)), parent)
{ }

HelperRedirectProbe::HelperRedirectProbe(
    ProbeOptions options, std::shared_ptr<NetworkHelper> helper, QObject *parent)
    : ThreadedRedirectProbe(
        [helper = std::move(helper)](
            const std::string &url, const ProbeOptions &bounds, const std::atomic<bool> *cancel) {
            return ProbeRedirectInHelper(*helper, url, bounds, cancel);
        },
        options, parent)
{ }

ThreadedRedirectProbe::ThreadedRedirectProbe(Run run, ProbeOptions options, QObject *parent)
    : RedirectProbe(parent)
    , m_run(std::move(run))
    , m_options(options)
{
    qRegisterMetaType<ProbeResult>();
}

ThreadedRedirectProbe::~ThreadedRedirectProbe() = default;

void ThreadedRedirectProbe::probe(const std::string &url)
{
    // Each job captures the incremented value: if probe A gets 1 and probe B gets 2, A's posted
    // callback sees 2 and emits nothing.
    m_worker.submit([this, url, generation = ++m_generation](const std::atomic<bool> &cancel) {
        ProbeResult result;
        try {
            result = m_run(url, m_options, &cancel);
        } catch (const std::exception &error) {
            result.url = url;
            result.error = error.what();
        }
        // The generation drops what was abandoned after the worker posted it.
        return [this, generation, result = std::move(result)] {
            if (generation == m_generation) Q_EMIT probed(result);
        };
    });
}

void ThreadedRedirectProbe::cancel()
{
    // Raising the generation here also drops a result the worker had already posted before the
    // cancel.
    ++m_generation;
    m_worker.cancel();
}

} // namespace snipwise::browser
