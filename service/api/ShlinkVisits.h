#pragma once

#include "service/http/Router.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace snipwise::service {

struct ServiceParts;

// Shlink's visits, as its clients read and delete them: a link's
// (/short-urls/{code}/visits, with its counts as visitsSummary), a tag's, the
// default domain's (/domains/DEFAULT/visits), the orphans
// (/visits/orphan, of Shlink's three types), every link's
// (/visits/non-orphan) and the overview of both (/visits). Lists are newest
// first, paged, from startDate to endDate, without bots on excludeBots.
// A visit's userAgent is made up of its browser's and system's family, the
// only parts kept, so that a client reads them as it reads Shlink's.
void AddShlinkVisitRoutes(Router &router, ServiceParts &parts);
std::vector<std::string> ShlinkVisitRouteNames();

// A User-Agent that names just these families, as bowser and Shlink read one.
std::string AgentOfFamilies(std::string_view browser, std::string_view os);

} // namespace snipwise::service
