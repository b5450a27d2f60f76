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
#include "service/Cors.h"
#include "service/HealthCheck.h"
#include "service/HttpServer.h"
#include "service/KeysCommand.h"
#include "service/LinkStore.h"
#include "service/LinksCommand.h"
#include "service/Metrics.h"
#include "service/RateLimiter.h"
#include "service/RedirectRules.h"
#include "service/ServiceErrors.h"
#include "service/ServiceOptions.h"
#include "service/ServiceRules.h"
#include "service/ShortCode.h"
#include "service/VisitCounter.h"
#include "service/VisitLog.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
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

// systemd and most shells start a process with a soft limit of 1,024
// descriptors, far below what idle keep-alive clients take; the hard limit is
// what the operator allows.
void raiseDescriptorLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        sayError("cannot raise the limit of open files above " + std::to_string(before));
}

int serve(const ServiceOptions &options)
{
    raiseDescriptorLimit();
    SharedBlocklist blocklist;
    if (!options.blocklistPath.empty()) blocklist.set(Blocklist::Load(options.blocklistPath));
    const std::string database = options.database.empty() ? defaultDatabase() : options.database;
    const std::chrono::milliseconds timeout(options.dbTimeoutMs);
    // A missing file is made empty, which after a mistake hides every link:
    // the log says so.
    std::error_code ignored;
    // An empty file is a new database too.
    const bool created = !IsPostgresUrl(database)
        && (!std::filesystem::exists(database, ignored)
            || std::filesystem::file_size(database, ignored) == 0);
    auto engine = OpenLinkStore(database, timeout);
    ApiStore &api = ApiStoreOf(*engine);
    const auto store
        = std::make_unique<CachedLinkStore>(std::move(engine), size_t(options.cacheMib) << 20);
    if (created) sayError("no link database at " + database + ": created a new, empty one");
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
    // A database that reads but keeps timing out writes is not healthy either.
    HealthCheck health([&store, timeout] {
        store->ping();
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        const auto since = now.count() - store->counters().lastBusyAt;
        if (since * 1000 < 2 * timeout.count() + 2000)
            throw EStorageBusy("a database call timed out " + std::to_string(since) + " s ago");
    });
    ServiceParts parts(*store, config);
    parts.blocklist = &blocklist;
    parts.limiter = &limiter;
    parts.metrics = &metrics;
    parts.health = &health;
    parts.metricSources.store = &store->counters();
    parts.isCached = [&store](std::string_view code) { return store->holds(code); };
    parts.api = &api;
    parts.keys = &keys;
    // Goes before the store: its last write is of the counts still held.
    VisitCounter visits(api, options.visitsDays, sayError);
    parts.visits = &visits;
    std::optional<VisitLog> visitLog;
    if (options.visitDetails) visitLog.emplace(api, options.visitsDays, sayError);
    parts.visitLog = visitLog ? &*visitLog : nullptr;
    RedirectRules redirectRules(api, sayError);
    parts.redirectRules = &redirectRules;

    auto log = [](const AccessRecord &record) {
        writeToStandardError(AccessLogLine(record, std::chrono::system_clock::now()));
    };
    // The rules every answer goes through, around the route table.
    const auto router = std::make_shared<Router>(ServiceRoutes(parts));
    Handler routes = WithShlinkCors(
        [router](const ServiceRequest &request) { return (*router)(request); }, router);
    if (visitLog) routes = WithOrphanVisits(std::move(routes), *visitLog);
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

    // I/O threads: one per core. They never wait on the database, so more
    // only add switching: with 16 on 8 cores each loop sleeps and wakes for
    // nearly every request, and cached redirects ran at 0.72x nginx instead
    // of 0.9x.
    const unsigned threads
        = options.threads ? options.threads : std::max(2u, std::thread::hardware_concurrency());
    HttpLimits limits;
    limits.connectionsPerPeer = options.maxConnectionsPerClient;
    limits.uncappedPeers = options.trustedProxies;
    limits.bodyBytes = MaxApiBodyBytes;
    DatabaseWork work;
    work.threads = options.dbThreads;
    work.queueBound = options.dbQueue;
    work.queueDeadline = timeout;
    work.needsDatabase
        = [router](const ServiceRequest &request) { return router->needsDatabase(request); };
    HttpServer server(options.listenAddress, options.listenPort, handler, threads, limits, work);
    parts.metricSources.openConnections = [&server] { return server.openConnections(); };
    parts.metricSources.databaseWaiting = [&server] { return server.databaseWaiting(); };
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
