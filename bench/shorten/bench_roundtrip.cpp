// The shortening round trip in-process, from the request's start (the click
// on "Shorten URL") to the caption set, against a loopback service page; and,
// interleaved with it in the same process, a bare libcurl GET of the same
// page: the floor. The difference of the medians is what the program adds.
//
//   QT_QPA_PLATFORM=offscreen build/bench/shorten/bench_roundtrip [runs]
//
// Last line: "roundtrip_ms=<median> curl_ms=<median> overhead_ms=<difference>".

#include "BenchPlatform.h"
#include "TestHttpServer.h"
#include "app/Application.h"
#include "app/MainForm.h"
#include "http/HttpClient.h"
#include "shorten/Shell.h"
#include "ui_MainForm.h"

#include <QElapsedTimer>
#include <QLineEdit>

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::size_t collect(char *data, std::size_t size, std::size_t count, void *body)
{
    static_cast<std::string *>(body)->append(data, size * count);
    return size * count;
}

// A fresh handle per request, as the browser takes one per fetch.
double bareGetMs(const std::string &url)
{
    QElapsedTimer clock;
    clock.start();
    CURL *curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    const double ms = clock.nsecsElapsed() / 1e6;
    if (code != CURLE_OK || body.empty()) std::printf("bare GET failed: %d\n", int(code));
    return ms;
}

// Peak resident memory of this process's child of that name (the browser's
// parser process, which fetches and parses the pages), 0 when there is none.
long childPeakKib(const std::string &name)
{
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream children(task.path() / "children");
        for (long pid = 0; children >> pid;) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string command;
            if (!std::getline(comm, command) || command != name) continue;
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
    const snipwise::http::CurlGlobal curl;
    PrintingDialogs dialogs;
    snipwise::app::Application app(argc, argv, dialogs);

    // The service's page as the program expects it: the short link among
    // ordinary markup.
    QByteArray page = "<html><head><title>Shortened</title></head><body><h1>Your short URL</h1>"
                      "<p><a href=\"http://short.bench/AbC12\">http://short.bench/AbC12</a></p>";
    for (int i = 0; i < 40; ++i)
        page += "<p class=info>Line " + QByteArray::number(i) + " of the page &amp; more</p>";
    page += "</body></html>";
    TestHttpServer server(
        [&page](const TestHttpServer::Request &) { return TestHttpServer::html(page); });
    const std::string host = "localhost:" + std::to_string(server.port());
    const std::string pageUrl = "http://www." + host + "/?url=https%3A%2F%2Fexample.org%2F";

    snipwise::shorten::XdgOpenShell shell;
    const snipwise::app::Platform platform
        = BenchPlatform(dialogs, shell, host, "http://short.bench");
    snipwise::app::TMainForm form(platform);
    form.show();
    form.ui().Edit->setText(QStringLiteral("https://example.org/"));

    const auto roundTripMs = [&form] {
        form.ui().lblShortURL->setText(QString());
        QElapsedTimer clock;
        clock.start();
        form.Button1Click();
        const double ms = clock.nsecsElapsed() / 1e6;
        if (form.ui().lblShortURL->text() != QStringLiteral("http://short.bench/AbC12"))
            std::printf("unexpected caption: %s\n", qPrintable(form.ui().lblShortURL->text()));
        return ms;
    };

    // One of each first, so that neither pays the first connection's set-up.
    roundTripMs();
    bareGetMs(pageUrl);
    std::vector<double> program, bare;
    for (int i = 0; i < runs; ++i) {
        if (i % 2) {
            program.push_back(roundTripMs());
            bare.push_back(bareGetMs(pageUrl));
        } else {
            bare.push_back(bareGetMs(pageUrl));
            program.push_back(roundTripMs());
        }
    }
    const double programMs = median(program), bareMs = median(bare);
    std::printf("round trip to the caption: median %.3f ms of %d\n", programMs, runs);
    std::printf("bare libcurl GET:          median %.3f ms of %d\n", bareMs, runs);
    std::printf("roundtrip_ms=%.3f curl_ms=%.3f overhead_ms=%.3f parse_helper_vmhwm_mib=%.1f\n",
        programMs, bareMs, programMs - bareMs, childPeakKib("snipwise-fetch") / 1024.0);
    return 0;
}
