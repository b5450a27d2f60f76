// Measures the CPU time used while a shortening request waits for a service
// that answers after five seconds. The wait sleeps on the event queue, so the
// figure should stay in the low milliseconds; a polling wait would burn the
// whole five seconds of one core.
//
//   QT_QPA_PLATFORM=offscreen build/bench/shorten/bench_request_wait [seconds]
//
// Last line: "wait_s=<wall> process_cpu_ms=<CPU of all threads> thread_cpu_ms=<UI thread>".

#include "BenchPlatform.h"
#include "TestHttpServer.h"
#include "app/Application.h"
#include "app/MainForm.h"
#include "http/HttpClient.h"
#include "shorten/Shell.h"
#include "ui_MainForm.h"

#include <QElapsedTimer>
#include <QLineEdit>

#include <sys/resource.h>

#include <cstdio>
#include <string>

namespace {

double cpuSeconds(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    const int delaySeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const snipwise::http::CurlGlobal curl;
    PrintingDialogs dialogs;
    snipwise::app::Application app(argc, argv, dialogs);

    TestHttpServer server([delaySeconds](const TestHttpServer::Request &) {
        auto response = TestHttpServer::html("<a href=\"http://short.bench/x\">x</a>");
        response.delayMs = delaySeconds * 1000;
        return response;
    });
    const std::string host = "localhost:" + std::to_string(server.port());

    snipwise::shorten::XdgOpenShell shell;
    snipwise::app::Platform platform = BenchPlatform(dialogs, shell, host, "http://short.bench");
    platform.requestTimeout = std::chrono::seconds(delaySeconds + 10);
    snipwise::app::TMainForm form(platform);
    form.show();
    form.ui().Edit->setText(QStringLiteral("https://example.org/"));

    const double processBefore = cpuSeconds(RUSAGE_SELF);
    const double threadBefore = cpuSeconds(RUSAGE_THREAD);
    QElapsedTimer clock;
    clock.start();
    form.Button1Click();
    const double wall = clock.elapsed() / 1000.0;
    const double thread = cpuSeconds(RUSAGE_THREAD) - threadBefore;
    const double process = cpuSeconds(RUSAGE_SELF) - processBefore;

    std::printf("caption: %s\n", form.ui().lblShortURL->text().toUtf8().constData());
    std::printf("wall time of the request: %.2f s\n", wall);
    std::printf("CPU of the UI thread:     %.1f ms (%.2f %% of one core)\n", thread * 1000,
        100 * thread / wall);
    std::printf("CPU of the whole process: %.1f ms (%.2f %% of one core)\n", process * 1000,
        100 * process / wall);
    std::printf("wait_s=%.3f process_cpu_ms=%.3f thread_cpu_ms=%.3f\n", wall, process * 1000,
        thread * 1000);
    return 0;
}
