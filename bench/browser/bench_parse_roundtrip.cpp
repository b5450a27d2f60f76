// What running pages through the parser process costs: a shortening round
// trip through the real browser against a bare libcurl GET of the same
// loopback page in the same process, and the parser process's own costs
// (first start, one exchange with a running one).
//
//   build/bench/browser/bench_parse_roundtrip [rounds]
//
// The browser's median overhead over the bare GET should stay within 2 ms.

#include "TestHttpServer.h"
#include "browser/Charset.h"
#include "browser/HtmlSerializer.h"
#include "browser/NetworkHelper.h"
#include "browser/WebBrowser.h"
#include "http/HttpClient.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace snipwise::browser;
using namespace snipwise::http;
using Clock = std::chrono::steady_clock;

namespace {

// Times each call of step in milliseconds on the steady clock and returns the middle of the sorted
// times. For an even count it takes the upper middle, so 200 rounds gives index 100. rounds must
// be at least 1, or times[0] reads an empty vector; main passes at least 5.
double medianMs(int rounds, const std::function<void()> &step)
{
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        step();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Grows the page row by row until it reaches 1 MiB, giving each row's link its own path.
QByteArray bigPage()
{
    QByteArray page = "<html><body>";
    for (int i = 0; page.size() < (1 << 20); ++i)
        page += "<div class=row><p>Item " + QByteArray::number(i)
            + " &amp; text <b>bold</b> <a href=\"http://short.example/" + QByteArray::number(i)
            + "\">link</a></p></div>\n";
    return page + "</body></html>";
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A rounds argument is raised to at least 5, so a non-number (atoi gives 0) also runs 5
    // rounds. Without an argument the count is 200.
    const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 200;
    const CurlGlobal curl;
    const QByteArray shortPage = "<!DOCTYPE html><html><head><title>Short</title></head><body>"
                                 "<h1>Your short URL</h1><p><a href=\"http://short.example/Ab3\">"
                                 "http://short.example/Ab3</a></p></body></html>";
    const QByteArray largePage = bigPage();
    // The server answers /big with the large page and every other path with the short one.
    TestHttpServer server([&](const TestHttpServer::Request &request) {
        return TestHttpServer::html(request.path == "/big" ? largePage : shortPage);
    });
    NetworkHelperOptions parser;
    parser.program = SNIPWISE_HELPER_PROGRAM;

    for (const char *path : { "/", "/big" }) {
        const std::string url = (server.baseUrl() + path).toStdString();
        // The large page gets a tenth of the rounds, but at least 5: 200 rounds gives 20.
        const int n = std::string_view(path) == "/big" ? std::max(5, rounds / 10) : rounds;
        std::printf("page %s (%lld bytes), %d rounds, medians:\n", path,
            static_cast<long long>(
                std::string_view(path) == "/big" ? largePage.size() : shortPage.size()),
            n);

        // Fetched once, untimed. Its body and content type feed the direct helper exchanges
        // further down.
        const FetchResult sample = FetchToMemory(url, FetchOptions {});
        const double bare = medianMs(n, [&] { FetchToMemory(url, FetchOptions {}); });
        // The same fetch, decode and serialisation with no helper process: the cost of parsing
        // inside this process.
        const double inProcess = medianMs(n, [&] {
            const FetchResult fetched = FetchToMemory(url, FetchOptions {});
            SerializeBodyInnerHtml(DecodeToUtf8(fetched.body, fetched.contentType));
        });

        HelperWebBrowser browser(FetchOptions {}, parser);
        // One loop serves every navigation. Each loop.exec() returns when the next
        // documentComplete quits it, so a timed round covers one whole navigation.
        QEventLoop loop;
        QObject::connect(&browser, &WebBrowser::documentComplete, &loop, &QEventLoop::quit);
        browser.navigate(url); // the worker and the parser process start here
        loop.exec();
        const double throughBrowser = medianMs(n, [&] {
            browser.navigate(url);
            loop.exec();
        });

        // One untimed parse first, so the helper's start is kept out of the exchange median.
        NetworkHelper reused(parser);
        reused.parse(sample.contentType, sample.body);
        const double exchange = medianMs(n, [&] { reused.parse(sample.contentType, sample.body); });

        std::printf("  bare libcurl GET                 %8.3f ms\n", bare);
        std::printf("  GET + parse in this process      %8.3f ms\n", inProcess);
        // The overhead is measured against the bare GET's median, not against the in-process
        // parse.
        std::printf("  browser round trip (helper)      %8.3f ms  overhead %+.3f ms\n",
            throughBrowser, throughBrowser - bare);
        std::printf("  one exchange with the helper     %8.3f ms\n", exchange);
    }

    // Every round builds a fresh helper, parses a tiny page and lets the helper leave scope. This
    // measures the whole helper lifecycle rather than one exchange.
    const double spawn = medianMs(std::max(5, rounds / 10), [&] {
        NetworkHelper fresh(parser);
        fresh.parse("text/html", "<p>x</p>");
    });
    std::printf("helper start + first tiny page + kill: %.3f ms\n", spawn);
    return 0;
}
