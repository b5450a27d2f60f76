#include "service/store/LinkStore.h"

#include "service/ServiceErrors.h"
#include "service/store/ApiStore.h"
#include "service/store/PostgresLinkStore.h"
#include "service/store/SqliteLinkStore.h"

namespace snipwise::service {

bool IsPostgresUrl(std::string_view database)
{
    // Checks only the scheme prefix; the rest of the URL is left for libpq to parse when
    // connecting.
    return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

std::unique_ptr<LinkStore> OpenLinkStore(
    const std::string &database, std::chrono::milliseconds timeout)
{
    if (database.empty()) throw EStorageError("No database was given");
    if (IsPostgresUrl(database)) return std::make_unique<PostgresLinkStore>(database, timeout);
    return std::make_unique<SqliteLinkStore>(database, timeout);
}

ApiStore &ApiStoreOf(LinkStore &engine)
{
    // An engine whose class does not derive from ApiStore makes the cast yield null, which is
    // turned into an EStorageError.
    auto *api = dynamic_cast<ApiStore *>(&engine);
    if (!api) throw EStorageError("This link store serves no API");
    return *api;
}

} // namespace snipwise::service
