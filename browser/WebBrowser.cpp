#include "browser/WebBrowser.h"

#include "browser/Url.h"

#include <QMetaObject>

#include <exception>

namespace snipwise::browser {

CurlWebBrowser::CurlWebBrowser(FetchOptions options, QObject *parent)
    : CurlWebBrowser(std::move(options), PageParserOptions {}, parent)
{ }

CurlWebBrowser::CurlWebBrowser(FetchOptions options, PageParserOptions parser, QObject *parent)
    : WebBrowser(parent)
    , m_options(std::move(options))
    , m_parserOptions(std::move(parser))
{
    qRegisterMetaType<NavigationResult>();
}

CurlWebBrowser::~CurlWebBrowser()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
        m_pending.reset();
        if (m_runningCancel) m_runningCancel->store(true);
    }
    m_wake.notify_all();
    if (m_worker.joinable()) m_worker.join();
    // Results the worker posted before it ended die with this object's
    // pending events.
}

void CurlWebBrowser::navigate(const std::string &url)
{
    Job job;
    job.url = url;
    job.generation = ++m_generation;
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(m_mutex);
        if (m_runningCancel) m_runningCancel->store(true);
        m_pending = std::move(job);
    }
    m_wake.notify_all();
    // Started here rather than at construction, so that start-up pays
    // nothing for it.
    if (!m_worker.joinable()) m_worker = std::thread([this] { run(); });
}

void CurlWebBrowser::stop()
{
    ++m_generation;
    std::lock_guard lock(m_mutex);
    m_pending.reset();
    if (m_runningCancel) m_runningCancel->store(true);
}

std::string CurlWebBrowser::bodyInnerHtml() const
{
    if (m_document) return *m_document;
    if (!m_lastError.empty()) throw EBrowserError("The page could not be loaded: " + m_lastError);
    throw EBrowserError("The browser holds no document");
}

void CurlWebBrowser::run()
{
    // Lives on this thread: started with the first page, killed when the
    // worker ends.
    PageParserProcess parser(m_parserOptions);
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
        auto outcome = std::make_shared<Outcome>(load(job, parser));
        {
            std::lock_guard lock(m_mutex);
            m_runningCancel.reset();
            // An abandoned navigation reports nothing; the generation check
            // in deliver() catches the ones abandoned after this point.
            if (m_quit) return;
            if (job.cancel->load()) continue;
            // Posted under the lock so the destructor cannot finish joining
            // in between; the event dies with the object if it is destroyed
            // before the event loop gets to it.
            QMetaObject::invokeMethod(
                this,
                [this, generation = job.generation, outcome] { deliver(generation, *outcome); },
                Qt::QueuedConnection);
        }
    }
}

CurlWebBrowser::Outcome CurlWebBrowser::load(const Job &job, PageParserProcess &parser) const
{
    Outcome outcome;
    outcome.result.url = job.url;
    try {
        // Fetched and parsed in the parser process: the program itself loads
        // no HTTP or TLS library, and a cancel kills the child at once.
        FetchedPage fetched
            = parser.fetch(RequestUrlFromTyped(job.url), m_options, true, job.cancel.get());
        outcome.result.status = fetched.fetch.status;
        outcome.result.httpStatus = fetched.fetch.httpStatus;
        outcome.result.error = std::move(fetched.fetch.error);
        outcome.result.contentType = std::move(fetched.fetch.contentType);
        switch (fetched.page.kind) {
        case ParseOutcome::Kind::Parsed:
            if (fetched.fetch.status == FetchStatus::Ok)
                outcome.document = std::move(fetched.page.text);
            break;
        case ParseOutcome::Kind::Unreadable:
            outcome.result.pageError = std::move(fetched.page.text);
            break;
        case ParseOutcome::Kind::Cancelled:
            outcome.result.status = FetchStatus::Cancelled;
            outcome.result.error = "The transfer was cancelled";
            break;
        }
    } catch (const std::exception &error) {
        // Nothing may unwind out of the worker; report it like a failed load.
        outcome.result.status = FetchStatus::Failed;
        outcome.result.error = error.what();
        outcome.result.pageError.clear();
        outcome.document.reset();
    }
    return outcome;
}

void CurlWebBrowser::deliver(std::uint64_t generation, Outcome &outcome)
{
    if (generation != m_generation) return; // a newer navigation or stop() has abandoned this one
    m_document = std::move(outcome.document);
    m_lastError = m_document                ? std::string()
        : !outcome.result.pageError.empty() ? outcome.result.pageError
                                            : outcome.result.error;
    if (!m_document && m_lastError.empty()) m_lastError = FetchStatusName(outcome.result.status);
    Q_EMIT documentComplete(outcome.result);
}

} // namespace snipwise::browser
