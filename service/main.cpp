// snipwise-service: the shortening service Snipwise talks to, and its
// operator's `links` command.
#include "core/Exception.h"
#include "core/FileDescriptor.h"
#include "service/AccessLog.h"
#include "service/ApiCreation.h"
#include "service/ApiKeys.h"
#include "service/ApiStore.h"
#include "service/Blocklist.h"
#include "service/CachedLinkStore.h"
#include "service/HealthCheck.h"
#include "service/HttpServer.h"
#include "service/KeysCommand.h"
#include "service/LinkStore.h"
#include "service/LinksCommand.h"
#include "service/Metrics.h"
#include "service/RateLimiter.h"
#include "service/ServiceErrors.h"
#include "service/ServiceOptions.h"
#include "service/ServiceRules.h"
#include "service/ShortCode.h"
#include "service/VisitCounter.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace snipwise;
using namespace snipwise::service;

namespace {

// One write per line, so lines from several threads never interleave; a
// stream that takes no more loses the line.
void writeToStandardError(const std::string &text)
{
    WriteAll(STDERR_FILENO, text);
}

void sayError(const std::string &message)
{
    writeToStandardError("snipwise-service: " + message + "\n");
}

std::string defaultDatabase()
{
    const std::filesystem::path path = DefaultDatabasePath();
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error)
        throw EStorageError(
            "Cannot make the folder " + path.parent_path().string() + ": " + error.message());
    return path.string();
}

int serve(const ServiceOptions &options)
{
    SharedBlocklist blocklist;
    if (!options.blocklistPath.empty()) blocklist.set(Blocklist::Load(options.blocklistPath));
    const std::string database = options.database.empty() ? defaultDatabase() : options.database;
    auto engine = OpenLinkStore(database);
    ApiStore &api = ApiStoreOf(*engine);
    const auto store = std::make_unique<CachedLinkStore>(std::move(engine));
    ApiKeys keys(api);

    ServiceConfig config;
    config.publicHost = options.publicHost;
    config.newCode = NewShortCode;
    config.redirectStatus = options.redirectStatus;
    config.redirectMaxAge = options.redirectMaxAge;
    config.trustedProxies = options.trustedProxies;
    config.metricsFrom = options.metricsFrom;
    RateLimiter limiter(options.createLimit);
    Metrics metrics(AnswerNames());
    HealthCheck health([&store] { store->ping(); });
    ServiceParts parts(*store, config);
    parts.blocklist = &blocklist;
    parts.limiter = &limiter;
    parts.metrics = &metrics;
    parts.health = &health;
    parts.metricSources.store = &store->counters();
    parts.api = &api;
    parts.keys = &keys;
    // Goes before the store: its last write is of the counts still held.
    VisitCounter visits(api, options.visitsDays, sayError);
    parts.visits = &visits;

    auto log = [](const AccessRecord &record) {
        writeToStandardError(AccessLogLine(record, std::chrono::system_clock::now()));
    };
    // The rules every answer goes through, around the route table.
    Handler routes = ServiceRoutes(parts);
    Handler handler
        = WithStandardHeaders(WithAccessLog(WithMetrics(
                                                [routes](const ServiceRequest &request) {
                                                    ServiceAnswer answer = routes(request);
                                                    if (!answer.problem.empty())
                                                        sayError(answer.problem);
                                                    return answer;
                                                },
                                                metrics),
            log));

    // Storage calls block their thread (SQLite waits for the disk), so there
    // are more threads than cores; many more only add switching, which shows
    // in the redirects' tail latency (p99 7 ms with 8 threads on 2 cores, under
    // 5 ms with 4).
    const unsigned threads
        = options.threads ? options.threads : std::max(2u, 2 * std::thread::hardware_concurrency());
    HttpLimits limits;
    limits.bodyBytes = MaxApiBodyBytes;
    HttpServer server(options.listenAddress, options.listenPort, handler, threads, limits);
    parts.metricSources.openConnections = [&server] { return server.openConnections(); };
    if (!options.blocklistPath.empty()) {
        server.onHangup([&blocklist, path = options.blocklistPath] {
            try {
                Blocklist list = Blocklist::Load(path);
                const size_t size = list.size();
                blocklist.set(std::move(list));
                sayError("blocklist " + path + " read again: " + std::to_string(size) + " hosts");
            } catch (const Exception &error) {
                sayError(error.message() + "; the blocklist read before stays in use");
            }
        });
    }
    // A password in a PostgreSQL URL stays out of the log.
    sayError("listening on " + server.endpoint() + ", short URLs http://" + config.publicHost
        + "/<code>, links in " + (IsPostgresUrl(database) ? std::string("PostgreSQL") : database));
    server.run();
    sayError("stopped");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && (arguments[0] == "links" || arguments[0] == "keys")) {
        std::string out, error;
        const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
        const int code = arguments[0] == "links" ? RunLinksCommand(rest, out, error)
                                                 : RunKeysCommand(rest, out, error);
        std::fputs(out.c_str(), stdout);
        if (!error.empty()) sayError(error);
        return code;
    }
    ServiceOptions options;
    try {
        options = ParseOptions(arguments);
    } catch (const Exception &error) {
        sayError(error.message() + " (see snipwise-service --help)");
        return 2;
    }
    if (options.help) {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }
    try {
        return serve(options);
    } catch (const Exception &error) {
        sayError(error.message());
    } catch (const std::exception &error) {
        sayError(std::string("unexpected failure: ") + error.what());
    }
    return 1;
}
