#pragma once

#include "service/http/Router.h"

#include <string>
#include <vector>

namespace snipwise::service {

struct ServiceParts;

// YOURLS's action API at /yourls-api.php, GET or form POST: the actions
// shorturl, expand, url-stats, stats, db-stats and version, answered as xml
// (the default), json, jsonp or simple text (also for a format it does not
// know) with YOURLS's fields, messages and statuses. Who may ask is checked
// as YourlsAuth.h says.
void AddYourlsRoutes(Router &router, ServiceParts &parts);
std::vector<std::string> YourlsRouteNames();

} // namespace snipwise::service
