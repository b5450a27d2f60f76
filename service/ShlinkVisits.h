#pragma once

#include "service/Router.h"

#include <string>
#include <vector>

namespace snipwise::service {

struct ServiceParts;

// Shlink's visit overview, GET /rest/vN/visits: the visits of every link as
// nonOrphanVisits, and orphanVisits (of unknown codes and other 404s),
// which this service does not record, as zeros.
void AddShlinkVisitRoutes(Router &router, ServiceParts &parts);
std::vector<std::string> ShlinkVisitRouteNames();

} // namespace snipwise::service
