#pragma once

#include "service/http/Router.h"

#include <string>
#include <vector>

namespace snipwise::service {

struct ServiceParts;

// YOURLS's action API at /yourls-api.php, GET or form POST: the actions
// shorturl, expand, url-stats, db-stats and version, answered as xml (the
// default), json or simple text with YOURLS's fields, messages and statuses.
// A key comes as `signature`, or signs a `timestamp` (within 12 hours): the
// md5 (or `hash`=sha256, sha384, sha512) of the timestamp and the key's
// SHA-256 in hex, in either order.
void AddYourlsRoutes(Router &router, ServiceParts &parts);
std::vector<std::string> YourlsRouteNames();

} // namespace snipwise::service
