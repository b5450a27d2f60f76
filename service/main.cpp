// snipwise-service: the shortening service Snipwise talks to, and its
// operator's `links`, `keys`, `import` and `export` commands.
#include "core/Exception.h"
#include "core/FileDescriptor.h"
#include "service/ServiceErrors.h"
#include "service/ServiceOptions.h"
#include "service/ServiceRoutes.h"
#include "service/admin/AdminCommand.h"
#include "service/admin/HttpFetch.h"
#include "service/admin/ImportCommand.h"
#include "service/admin/KeysCommand.h"
#include "service/admin/LinksCommand.h"
#include "service/api/ApiCreation.h"
#include "service/api/ApiKeys.h"
#include "service/api/Blocklist.h"
#include "service/api/RedirectRules.h"
#include "service/api/VisitLog.h"
#include "service/http/ForwardedHeader.h"
#include "service/http/HttpServer.h"
#include "service/http/RateLimiter.h"
#include "service/ops/AccessLog.h"
#include "service/ops/HealthCheck.h"
#include "service/ops/Metrics.h"
#include "service/store/ApiStore.h"
#include "service/store/CachedLinkStore.h"
#include "service/store/LinkStore.h"
#include "service/store/ShortCode.h"
#include "service/store/VisitCounter.h"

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
    parts.forgetCached = [&store](std::string_view code) { store->forgetLink(code); };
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
    const Handler handler = ServiceHandler(parts, router, log, sayError);

    // I/O threads: one per core. They never wait on the database, so more
    // only add switching: each loop sleeps and wakes for nearly every
    // request (docs/performance.md, "Choices in the code").
    const unsigned threads
        = options.threads ? options.threads : std::max(2u, std::thread::hardware_concurrency());
    HttpLimits limits;
    limits.connectionsPerPeer = options.maxConnectionsPerClient;
    limits.uncappedPeers = options.trustedProxies;
    limits.bodyBytes = MaxApiBodyBytes;
    limits.bodyBytesOf = [router](const ServiceRequest &head) { return router->bodyBytes(head); };
    DatabaseWork work;
    work.threads = options.dbThreads;
    work.queueBound = options.dbQueue;
    work.queueDeadline = timeout;
    work.needsDatabase
        = [router](const ServiceRequest &request) { return router->needsDatabase(request); };
    // The APIs' reads (lists, tags, visits) take a quarter of the threads.
    work.apiThreads = std::max(1u, options.dbThreads / 4);
    work.isApiWork = [](const ServiceRequest &request) {
        return (request.method == "GET" || request.method == "HEAD")
            && request.path().starts_with("/rest/");
    };
    HttpServer server(options.listenAddress, options.listenPort, handler, threads, limits, work);
    server.onProblem(sayError);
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
    if (!arguments.empty() && IsAdminCommand(arguments[0])) {
        std::string out, error;
        const int code = RunAdminCommand(arguments, out, error);
        std::fputs(out.c_str(), stdout);
        if (!error.empty()) sayError(error);
        return code;
    }
    if (!arguments.empty() && (arguments[0] == "import" || arguments[0] == "export")) {
        std::string error;
        const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
        const TextSink out
            = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); };
        HttpFetcher fetcher;
        const int code = arguments[0] == "import" ? RunImportCommand(rest, fetcher, out, error)
                                                  : RunExportCommand(rest, out, error);
        std::fflush(stdout);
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
