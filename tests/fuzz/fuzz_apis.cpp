// Whole requests to the YOURLS and Shlink APIs, as a client sends them: the
// HTTP reader, the router, and each API's reading of its parameters (query,
// form body, JSON body, keys and signatures) down to the link store, an
// SQLite file in memory-backed storage. The key "fuzz-key" is known, so
// that inputs get past the key checks.
#include "service/ServiceRoutes.h"
#include "service/api/ApiKeys.h"
#include "service/http/HttpServer.h"
#include "service/store/ApiStore.h"
#include "service/store/LinkStore.h"
#include "service/store/ShortCode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace snipwise::service;

// One store and route table for the whole run, removed at its end.
struct Service
{
    Service()
    {
        const std::filesystem::path base = std::filesystem::exists("/dev/shm")
            ? "/dev/shm"
            : std::filesystem::temp_directory_path();
        std::string pattern = (base / "snipwise-fuzz-apis-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        store = OpenLinkStore((folder / "links.db").string());
        api = &ApiStoreOf(*store);
        api->addKey("fuzz", KeyDigest("fuzz-key"));
        keys = std::make_unique<ApiKeys>(*api);
        config.publicHost = "snip.example";
        config.newCode = NewShortCode;
        parts = std::make_unique<ServiceParts>(*store, config);
        parts->api = api;
        parts->keys = keys.get();
        router = std::make_unique<Router>(ServiceRoutes(*parts));
    }
    ~Service()
    {
        router.reset();
        parts.reset();
        keys.reset();
        store.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path folder;
    std::unique_ptr<LinkStore> store;
    ApiStore *api = nullptr;
    std::unique_ptr<ApiKeys> keys;
    ServiceConfig config;
    std::unique_ptr<ServiceParts> parts;
    std::unique_ptr<Router> router;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Service service;
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);

    HttpLimits limits;
    limits.bodyBytes = 8192;
    RequestRead read = ReadRequest(bytes, limits);
    // The APIs only: the pages' routes have their own tests.
    const std::string_view path = read.request.path();
    if (!read.complete || !(path.starts_with("/rest/") || path.starts_with("/yourls-api.php")))
        return 0;
    const ServiceAnswer answer = (*service.router)(read.request);
    // The service's failures are its own (503); nothing else is a 5xx.
    if (answer.status < 200 || (answer.status >= 500 && answer.status != 503)) std::abort();
    return 0;
}
