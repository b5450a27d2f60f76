#include "service/LinkStore.h"

#include "service/ServiceErrors.h"
#include "service/SqliteLinkStore.h"

#ifdef SNIPWISE_HAVE_POSTGRES
#include "service/PostgresLinkStore.h"
#endif

namespace snipwise::service {

std::unique_ptr<LinkStore> OpenLinkStore(const std::string &database)
{
    // An empty string is refused before it could be taken as a file path.
    if (database.empty()) throw EStorageError("No database was given");
    if (database.starts_with("postgresql://") || database.starts_with("postgres://")) {
#ifdef SNIPWISE_HAVE_POSTGRES
        return std::make_unique<PostgresLinkStore>(database);
#else
        throw EStorageError("PostgreSQL support is not built into this snipwise-service");
#endif
    }
    return std::make_unique<SqliteLinkStore>(database);
}

} // namespace snipwise::service
