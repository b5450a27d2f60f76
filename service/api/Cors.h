#pragma once

#include "service/http/Router.h"

#include <memory>

namespace snipwise::service {

// Browsers on other origins (Shlink's web client) reach everything under
// /rest/ as they reach Shlink: every answer there, the route table's 404 and
// 405 included, allows any origin; an OPTIONS preflight of a path the table
// knows names the methods of its routes, the headers a client sends
// (X-Api-Key, Content-Type, Accept, X-Request-Id) and how long to keep that;
// and an error that is not a problem yet becomes one, in
// application/problem+json with Shlink's type for its status. Answers
// elsewhere pass as they are.
Handler WithShlinkCors(Handler inner, std::shared_ptr<const Router> routes);

bool IsRestPath(std::string_view path);

} // namespace snipwise::service
