/*
 * Serves Shlink's visit overview for API versions 1 to 3, built from the API store's count of all
 * visits. Orphan visits are always reported as zeros. Each route checks the key and turns storage
 * failures into problems.
 */
#include "service/ShlinkVisits.h"

#include "service/ApiStore.h"
#include "service/ServiceRules.h"
#include "service/ShlinkAnswers.h"

namespace snipwise::service {

namespace {

// nonBots is total minus bots, the same as the per-link summary.
std::string summaryJson(const VisitCounts &counts)
{
    return JsonObject()
        .number("total", counts.total)
        .number("nonBots", counts.total - counts.bots)
        .number("bots", counts.bots)
        .str();
}

} // namespace

std::vector<std::string> ShlinkVisitRouteNames()
{
    return { "shlink-visit-overview" };
}

void AddShlinkVisitRoutes(Router &router, ServiceParts &parts)
{
    const std::vector<std::string> read { "GET", "HEAD" };
    ApiStore &store = *parts.api;
    // Captures the store by reference, so parts.api must outlive these routes.
    const auto overview = [&store](const ServiceRequest &) {
        return shlink::jsonAnswer(200,
            JsonObject()
                .raw("visits",
                    JsonObject()
                        .raw("nonOrphanVisits", summaryJson(store.allVisits()))
                        .raw("orphanVisits", summaryJson({}))
                        .str())
                .str());
    };
    // withKey is inside withErrors, so a storage failure while checking the key also becomes a
    // problem answer.
    for (const std::string version : { "1", "2", "3" })
        router.add({ "shlink-visit-overview", read, "/rest/v" + version + "/visits",
            shlink::withErrors(shlink::withKey(overview, *parts.keys)), AlwaysNeedsDatabase });
}

} // namespace snipwise::service
