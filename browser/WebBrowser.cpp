/*
 * Runs each navigation as a job on a worker. load() fetches and parses through the network helper
 * on the worker thread and returns a callable that calls deliver(). deliver() stores the document
 * or an error text for bodyInnerHtml() and emits documentComplete. A generation counter, bumped by
 * navigate() and stop(), lets deliver() drop outcomes that have been superseded.
 */
#include "browser/WebBrowser.h"

#include "browser/Url.h"

#include <QMetaObject>

#include <exception>

namespace snipwise::browser {

HelperWebBrowser::HelperWebBrowser(http::FetchOptions options, QObject *parent)
    : HelperWebBrowser(std::move(options), NetworkHelperOptions {}, parent)
{ }

HelperWebBrowser::HelperWebBrowser(
    http::FetchOptions options, NetworkHelperOptions helper, QObject *parent)
    : HelperWebBrowser(
        std::move(options), std::make_shared<NetworkHelper>(std::move(helper)), parent)
{ }

HelperWebBrowser::HelperWebBrowser(
    http::FetchOptions options, std::shared_ptr<NetworkHelper> helper, QObject *parent)
    : WebBrowser(parent)
    , m_options(std::move(options))
    , m_helper(std::move(helper))
{
    // Registering the type lets documentComplete carry a NavigationResult through queued
    // connections.
    qRegisterMetaType<NavigationResult>();
}

HelperWebBrowser::~HelperWebBrowser() = default;

void HelperWebBrowser::navigate(const std::string &url)
{
    // The worker starts here rather than at construction, so that start-up
    // pays nothing for it.
    m_worker.submit([this, url, generation = ++m_generation](const std::atomic<bool> &cancel) {
        // The job holds the generation taken when navigate() ran; any later navigate() or stop()
        // changes m_generation, so deliver() ignores this outcome.
        auto outcome = std::make_shared<Outcome>(load(url, cancel));
        return [this, generation, outcome] { deliver(generation, *outcome); };
    });
}

void HelperWebBrowser::stop()
{
    // The generation is bumped before cancelling, so an outcome that completes anyway is still
    // discarded by deliver().
    ++m_generation;
    m_worker.cancel();
}

std::string HelperWebBrowser::bodyInnerHtml() const
{
    // A navigation that failed leaves no document, so the error text that deliver() stored is
    // reported instead.
    if (m_document) return *m_document;
    if (!m_lastError.empty()) throw EBrowserError("The page could not be loaded: " + m_lastError);
    throw EBrowserError("The browser holds no document");
}

HelperWebBrowser::Outcome HelperWebBrowser::load(
    const std::string &url, const std::atomic<bool> &cancel)
{
    Outcome outcome;
    outcome.result.url = url;
    try {
        // Fetched and parsed in the network helper: the program itself loads
        // no HTTP or TLS library, and a cancel kills the child at once.
        FetchedPage fetched = m_helper->fetch(RequestUrlFromTyped(url), m_options, true, &cancel);
        outcome.result.status = fetched.fetch.status;
        outcome.result.httpStatus = fetched.fetch.httpStatus;
        outcome.result.error = std::move(fetched.fetch.error);
        outcome.result.contentType = std::move(fetched.fetch.contentType);
        switch (fetched.page.kind) {
        case ParseOutcome::Kind::Parsed:
            // A parsed page becomes the document only when the transfer itself reported Ok.
            if (fetched.fetch.status == http::FetchStatus::Ok)
                outcome.document = std::move(fetched.page.text);
            break;
        case ParseOutcome::Kind::Unreadable:
            outcome.result.pageError = std::move(fetched.page.text);
            break;
        case ParseOutcome::Kind::Cancelled:
            outcome.result.status = http::FetchStatus::Cancelled;
            outcome.result.error = "The transfer was cancelled";
            break;
        }
    } catch (const std::exception &error) {
        // Nothing may unwind out of the worker; report it like a failed load.
        outcome.result.status = http::FetchStatus::Failed;
        outcome.result.error = error.what();
        // Fields set before the exception are cleared so that the failure alone is reported.
        outcome.result.pageError.clear();
        outcome.document.reset();
    }
    return outcome;
}

void HelperWebBrowser::deliver(std::uint64_t generation, Outcome &outcome)
{
    if (generation != m_generation) return; // a newer navigation or stop() has abandoned this one
    m_document = std::move(outcome.document);
    // The error text is empty when there is a document. Otherwise it is the page error, and
    // failing that the fetch error. The status name is used when both are empty.
    m_lastError = m_document                ? std::string()
        : !outcome.result.pageError.empty() ? outcome.result.pageError
                                            : outcome.result.error;
    if (!m_document && m_lastError.empty())
        m_lastError = http::FetchStatusName(outcome.result.status);
    Q_EMIT documentComplete(outcome.result);
}

} // namespace snipwise::browser
