#include "browser/RedirectProbe.h"

#include <QMetaObject>

#include <exception>

namespace snipwise::browser {

namespace {

FetchOptions fetchOptionsFor(const ProbeOptions &options, const std::atomic<bool> *cancel)
{
    FetchOptions fetch;
    fetch.connectTimeout = options.connectTimeout;
    fetch.totalTimeout = options.totalTimeout;
    fetch.maxBytes = options.maxBodyBytes;
    fetch.maxHeaderBytes = options.maxHeaderBytes;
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
    FetchOptions fetch = fetchOptionsFor(options, cancel);
    fetch.method = HttpMethod::Head;
    FetchResult result = fetchBy(url, fetch);
    if (result.status == FetchStatus::Ok && result.httpStatus == 405) {
        fetch.method = HttpMethod::Get;
        result = fetchBy(url, fetch);
        probe.askedWithGet = true;
    }
    probe.status = result.status;
    probe.httpStatus = result.httpStatus;
    probe.location = std::move(result.location);
    probe.error = std::move(result.error);
    return probe;
}

ProbeResult ProbeRedirectInParser(PageParserProcess &parser, const std::string &url,
    const ProbeOptions &options, const std::atomic<bool> *cancel)
{
    return ProbeRedirectBy(
        [&parser, cancel](const std::string &address, const FetchOptions &fetch) {
            return parser.fetch(address, fetch, /*parseBody*/ false, cancel).fetch;
        },
        url, options, cancel);
}

ParserRedirectProbe::ParserRedirectProbe(
    ProbeOptions options, PageParserOptions parserOptions, QObject *parent)
    : ThreadedRedirectProbe(
        [parser = std::make_shared<PageParserProcess>(std::move(parserOptions))](
            const std::string &url, const ProbeOptions &bounds, const std::atomic<bool> *cancel) {
            return ProbeRedirectInParser(*parser, url, bounds, cancel);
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

ThreadedRedirectProbe::~ThreadedRedirectProbe()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
        m_pending.reset();
        if (m_runningCancel) m_runningCancel->store(true);
    }
    m_wake.notify_all();
    if (m_worker.joinable()) m_worker.join();
}

void ThreadedRedirectProbe::probe(const std::string &url)
{
    Job job { url, ++m_generation, std::make_shared<std::atomic<bool>>(false) };
    {
        std::lock_guard lock(m_mutex);
        if (m_runningCancel) m_runningCancel->store(true);
        m_pending = std::move(job);
    }
    m_wake.notify_all();
    if (!m_worker.joinable()) m_worker = std::thread([this] { work(); });
}

void ThreadedRedirectProbe::cancel()
{
    ++m_generation;
    std::lock_guard lock(m_mutex);
    m_pending.reset();
    if (m_runningCancel) m_runningCancel->store(true);
}

void ThreadedRedirectProbe::work()
{
    while (true) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_quit || m_pending.has_value(); });
            if (m_quit) return;
            job = std::move(*m_pending);
            m_pending.reset();
            m_runningCancel = job.cancel;
        }
        ProbeResult result;
        try {
            result = m_run(job.url, m_options, job.cancel.get());
        } catch (const std::exception &error) {
            result.url = job.url;
            result.error = error.what();
        }
        std::lock_guard lock(m_mutex);
        m_runningCancel.reset();
        if (m_quit) return;
        if (job.cancel->load()) continue;
        // Posted under the lock, so the destructor cannot finish in between;
        // the generation check drops what was abandoned after this point.
        QMetaObject::invokeMethod(
            this,
            [this, generation = job.generation, result = std::move(result)] {
                if (generation == m_generation) Q_EMIT probed(result);
            },
            Qt::QueuedConnection);
    }
}

} // namespace snipwise::browser
