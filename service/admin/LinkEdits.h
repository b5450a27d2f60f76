#pragma once

#include "service/store/LinkCatalog.h"

#include <string>
#include <utility>
#include <vector>

namespace snipwise::service {

// The options of `links edit CODE ...`, as (name, value) pairs, read into
// the fields they set: --long-url URL, --title TEXT (empty: none), --tags
// a,b (empty: none), --valid-since and --valid-until ISO-8601 (empty:
// none), --max-visits N (0: no cap), --crawlable and --forward-query
// yes|no. Throws EOptionError naming the option that is wrong.
LinkFields ReadEditOptions(const std::vector<std::pair<std::string, std::string>> &options);

// Whether `name` is one of those options.
bool IsEditOption(const std::string &name);

} // namespace snipwise::service
