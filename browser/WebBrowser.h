#pragma once

#include "browser/BrowserErrors.h"
#include "browser/LatestJobWorker.h"
#include "browser/NetworkHelper.h"
#include "http/HttpClient.h"

#include <QMetaType>
#include <QObject>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace snipwise::browser {

struct NavigationResult
{
    http::FetchStatus status = http::FetchStatus::Failed;
    long httpStatus = 0;
    std::string url; // as navigated
    std::string error; // libcurl's text when status != Ok
    std::string contentType; // the answer's Content-Type, as sent
    // Set when the page arrived (status Ok) but could not be read, or when the
    // parser process that fetches it failed: a sentence saying why (refused
    // as too deeply nested, the parser could not start, failed or overran).
    std::string pageError;
};

// An invisible browser: loads a page and hands out its body's markup. Abstract
// so that tests of its users can substitute a fake.
class WebBrowser : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Starts loading `url` with a GET and returns at once; documentComplete
    // follows through the event loop. A newer navigation abandons this one.
    virtual void navigate(const std::string &url) = 0;
    // Abandons the navigation in flight; no documentComplete comes for it.
    virtual void stop() = 0;
    // The innerHTML of the current document's body. Throws EBrowserError when
    // the browser holds no document (nothing loaded yet, or the last
    // navigation failed).
    virtual std::string bodyInnerHtml() const = 0;

Q_SIGNALS:
    void documentComplete(const snipwise::browser::NavigationResult &result);
};

// Has the page fetched (libcurl), decoded, parsed and serialised by the
// network helper (NetworkHelper), so that no page can crash or hang the
// program and the program itself loads no HTTP or TLS library; waits for it
// on a worker thread of its own, which is started by the first navigation;
// and reports on the thread the object lives in. Any HTTP status keeps the
// page as the document, as a browser shows error pages.
class HelperWebBrowser final : public WebBrowser
{
    Q_OBJECT
public:
    // With a helper of its own.
    explicit HelperWebBrowser(http::FetchOptions options = {}, QObject *parent = nullptr);
    HelperWebBrowser(
        http::FetchOptions options, NetworkHelperOptions helper, QObject *parent = nullptr);
    // With the program's helper, shared with others.
    HelperWebBrowser(http::FetchOptions options, std::shared_ptr<NetworkHelper> helper,
        QObject *parent = nullptr);
    // Cancels the fetch or parse in flight (which kills the helper's child)
    // and joins the worker; returns within a fraction of a second whatever
    // the page is doing.
    ~HelperWebBrowser() override;
    HelperWebBrowser(const HelperWebBrowser &) = delete;
    HelperWebBrowser &operator=(const HelperWebBrowser &) = delete;

    void navigate(const std::string &url) override;
    void stop() override;
    std::string bodyInnerHtml() const override;

private:
    struct Outcome
    {
        NavigationResult result;
        std::optional<std::string> document;
    };

    // On the worker thread.
    Outcome load(const std::string &url, const std::atomic<bool> &cancel);
    void deliver(std::uint64_t generation, Outcome &outcome);

    const http::FetchOptions m_options;
    // Its child is started with the first request, killed once the last
    // owner has gone.
    const std::shared_ptr<NetworkHelper> m_helper;

    // Owned by the object's thread.
    std::uint64_t m_generation = 0;
    std::optional<std::string> m_document;
    std::string m_lastError;

    LatestJobWorker m_worker { this }; // last: joined before the rest goes
};

} // namespace snipwise::browser

Q_DECLARE_METATYPE(snipwise::browser::NavigationResult)
