#pragma once

#include "service/http/Router.h"

#include <string>
#include <vector>

namespace snipwise::service {

struct ServiceParts;

// Shlink's REST API, v3 (also under /rest/v1 and /rest/v2, which Shlink 4
// answers alike), as its clients use it: create, list, read and delete
// short URLs, their visit counts, and /rest/health. Keys come in X-Api-Key;
// errors are RFC 9457 problem details with Shlink's types; every answer
// allows other origins (CORS) and OPTIONS answers the preflight.
void AddShlinkRoutes(Router &router, ServiceParts &parts);
std::vector<std::string> ShlinkRouteNames();

} // namespace snipwise::service
