#pragma once

#include "service/http/Router.h"

#include <string>
#include <vector>

namespace snipwise::service {

struct ServiceParts;

// What Shlink's clients ask of the instance itself on every page: its
// domains (the public host, as the default domain with no redirects of its
// own) and its real-time updates, which this service does not publish, so
// /mercure-info answers 501 mercure-not-configured as Shlink does without a
// hub.
void AddShlinkInstanceRoutes(Router &router, ServiceParts &parts);
std::vector<std::string> ShlinkInstanceRouteNames();

} // namespace snipwise::service
