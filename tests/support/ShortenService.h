#pragma once

#include "TestHttpServer.h"
#include "shorten/ShortenRequest.h"

#include <QList>
#include <QMutex>
#include <QString>

#include <atomic>
#include <string>

// A loopback shortening service. Paths other than "/" answer as the test
// case asks; "/" hands the request to `kind`.
struct ShortenService
{
    std::atomic<int> kind { 0 };
    std::atomic<quint16> port { 0 };
    // Slow answers once the test opens this.
    const std::shared_ptr<TestGate> slowGate = std::make_shared<TestGate>();
    TestHttpServer server;

    enum Kind {
        Shorten,
        Slow,
        Redirect,
        ServerError,
        NoPrefix,
        Huge,
        Latin1,
        PrefixWithoutTag,
        TooDeep,
        HugeShortUrl,
        RefusedWithReason
    };

    ShortenService()
        : server([this](const TestHttpServer::Request &request) { return answer(request); })
    {
        port = server.port();
    }

    QByteArray prefix() const { return "http://localhost:" + QByteArray::number(port.load()); }

    snipwise::shorten::ServiceSettings settings() const
    {
        return snipwise::shorten::ServiceSettings::forHost(
            "localhost:" + std::to_string(port.load()));
    }

    QByteArray shortenPage(const QByteArray &code) const
    {
        return "<!DOCTYPE html><html><head><title>Short</title></head><body>\n<h1>Your short "
               "URL</h1>\n"
               "<p><a href=\""
            + prefix() + "/" + code + "\">" + prefix() + "/" + code + "</a></p>\n</body></html>";
    }

    TestHttpServer::Response answer(const TestHttpServer::Request &request) const
    {
        if (request.path == "/result") return TestHttpServer::html(shortenPage("r3d1r"));
        switch (kind.load()) {
        case Slow: {
            auto response = TestHttpServer::html(shortenPage("slow"));
            response.gate = slowGate;
            return response;
        }
        case Redirect:
            return TestHttpServer::redirect("/result?from=" + request.rawQuery);
        case ServerError:
            return TestHttpServer::html(shortenPage("err"), 500);
        case NoPrefix:
            return TestHttpServer::html("<html><body><p>The service is resting.</p></body></html>");
        case Huge:
            return TestHttpServer::html(shortenPage("big") + QByteArray(9 << 20, 'x'));
        case Latin1: {
            auto response = TestHttpServer::html("<html><body><p>R\xe9sultat\xa0:</p><a href=\""
                + prefix() + "/caf\xe9\">x</a></body></html>");
            response.headers.append(
                qMakePair(QByteArray("Content-Type"), QByteArray("text/html; charset=iso-8859-1")));
            return response;
        }
        case TooDeep:
            return TestHttpServer::html(
                "<html><body>" + QByteArray("<b>").repeated(150000) + shortenPage("deep"));
        case HugeShortUrl: // nearly 8 MiB inside the href, the page still under the cap
            return TestHttpServer::html("<html><body><a href=\"" + prefix() + "/"
                + QByteArray((8 << 20) - 4096, 'u') + "\">x</a></body></html>");
        case RefusedWithReason: // as snipwise-service words a refusal
            return TestHttpServer::html("<!DOCTYPE html><html><body><h1>URL not shortened</h1>\n"
                                        "<p id=\"reason\">The URL is longer than 8 KiB (8192 "
                                        "bytes).</p></body></html>",
                400);
        case PrefixWithoutTag:
            return TestHttpServer::html("<html><body>" + prefix() + "/abc</body></html>");
        case Shorten:
        default:
            return TestHttpServer::html(shortenPage("abc123"));
        }
    }
};

// The service's answers a shortening request fails on, with the words of its
// error and the request's time limit.
struct ShortenFailure
{
    const char *name;
    int kind; // ShortenService::Kind
    int timeoutMs;
    QString wording;
};

inline QList<ShortenFailure> shortenFailures()
{
    using S = ShortenService;
    return {
        { "error status", S::ServerError, 10000, QStringLiteral("HTTP status 500") },
        { "refusal with the service's reason", S::RefusedWithReason, 10000,
            QStringLiteral("answered with HTTP status 400 instead of a short URL. The service "
                           "says: The URL is longer than 8 KiB (8192 bytes)") },
        { "page without the prefix", S::NoPrefix, 10000, QStringLiteral("holds no short URL") },
        { "prefix but nothing to cut", S::PrefixWithoutTag, 10000,
            QStringLiteral("No short URL could be read") },
        { "page nested too deeply", S::TooDeep, 10000,
            QStringLiteral("nests its elements more than 1024 deep") },
        { "short URL of 8 MiB", S::HugeShortUrl, 10000, QStringLiteral("at most 2048 bytes") },
        { "huge page", S::Huge, 10000, QStringLiteral("larger than 8 MiB") },
        // Long enough for the first, good request of the same fixture on a
        // loaded machine under the sanitizers.
        { "slow page", S::Slow, 5000, QStringLiteral("did not answer within 5 seconds") },
    };
}

// A blank, an ampersand and a fragment: what services and proxies mangle.
inline const QString CheckedLongUrl = QStringLiteral("https://example.org/a b?q=fish&chips=1#menu");

// A loopback shortening service whose short links answer as the test asks.
struct LinkService
{
    enum Kind {
        Correct, // 301 to the long URL, its blank escaped
        Mangled, // 301 to the long URL with its ampersand escaped
        Page, // 200: a page, no redirect
        NotFound, // 404
        HeadRefused, // 405 to HEAD, the correct redirect to GET
        HeadRefusedMangled, // 405 to HEAD, the mangled redirect to GET
        Slow, // the mangled redirect, once slowGate opens
    };

    std::atomic<int> kind { Correct };
    mutable QMutex mutex;
    QByteArray longUrl; // as the service decoded it
    std::atomic<int> shortened { 0 };
    const std::shared_ptr<TestGate> slowGate = std::make_shared<TestGate>();
    TestHttpServer server;

    LinkService()
        : server([this](const TestHttpServer::Request &request) { return answer(request); })
    { }

    QByteArray prefix() const { return "http://localhost:" + QByteArray::number(server.port()); }

    snipwise::shorten::ServiceSettings settings() const
    {
        return snipwise::shorten::ServiceSettings::forHost(
            "localhost:" + std::to_string(server.port()));
    }

    QByteArray correct() const
    {
        QMutexLocker lock(&mutex);
        return QByteArray(longUrl).replace(" ", "%20");
    }
    QByteArray mangled() const
    {
        QMutexLocker lock(&mutex);
        return QByteArray(longUrl).replace("&", "%26");
    }

    TestHttpServer::Response answer(const TestHttpServer::Request &request)
    {
        if (request.path == "/") {
            {
                QMutexLocker lock(&mutex);
                longUrl = request.queryValue("url");
            }
            const QByteArray code = "s" + QByteArray::number(++shortened);
            return TestHttpServer::html("<html><body><a href=\"" + prefix() + "/" + code + "\">"
                + prefix() + "/" + code + "</a></body></html>");
        }
        switch (kind.load()) {
        case Mangled:
            return TestHttpServer::redirect(mangled(), 301);
        case Page:
            return TestHttpServer::html("<p>Here is your link</p>");
        case NotFound:
            return TestHttpServer::html("<p>gone</p>", 404);
        case HeadRefused:
        case HeadRefusedMangled:
            if (request.method == "HEAD") return TestHttpServer::html("GET only", 405);
            return TestHttpServer::redirect(kind == HeadRefused ? correct() : mangled(), 302);
        case Slow: {
            auto response = TestHttpServer::redirect(mangled(), 301);
            response.gate = slowGate;
            return response;
        }
        case Correct:
        default:
            return TestHttpServer::redirect(correct(), 301);
        }
    }

    int probes() const
    {
        int count = 0;
        for (const auto &request : server.requests())
            count += request.path != "/";
        return count;
    }
};
