// snipwise-service: the shortening service Snipwise talks to.
#include "core/Exception.h"
#include "core/FileDescriptor.h"
#include "service/AccessLog.h"
#include "service/CachedLinkStore.h"
#include "service/HttpServer.h"
#include "service/LinkStore.h"
#include "service/ServiceErrors.h"
#include "service/ServiceOptions.h"
#include "service/ServiceRules.h"
#include "service/ShortCode.h"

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

bool isPostgresUrl(const std::string &database)
{
    return database.starts_with("postgresql://") || database.starts_with("postgres://");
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
    const std::string database = options.database.empty() ? defaultDatabase() : options.database;
    const auto store = std::make_unique<CachedLinkStore>(OpenLinkStore(database));
    const ServiceConfig config { options.publicHost, NewShortCode };

    auto handler = [&store, &config](const ServiceRequest &request) {
        ServiceAnswer answer = Answer(request, *store, config);
        if (!answer.problem.empty()) sayError(answer.problem);
        return answer;
    };
    auto logger = [](const AccessRecord &record) {
        writeToStandardError(AccessLogLine(record, std::chrono::system_clock::now()));
    };
    // Storage calls block their thread (SQLite waits for the disk), so there
    // are more threads than cores; many more only add switching, which shows
    // in the redirects' tail latency (p99 7 ms with 8 threads on 2 cores, under
    // 5 ms with 4).
    const unsigned threads
        = options.threads ? options.threads : std::max(2u, 2 * std::thread::hardware_concurrency());
    HttpServer server(options.listenAddress, options.listenPort, handler, logger, threads);
    // A password in a PostgreSQL URL stays out of the log.
    sayError("listening on " + server.endpoint() + ", short URLs http://" + config.publicHost
        + "/<code>, links in " + (isPostgresUrl(database) ? std::string("PostgreSQL") : database));
    server.run();
    sayError("stopped");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    ServiceOptions options;
    try {
        options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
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
