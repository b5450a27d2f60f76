#pragma once

#include "service/ServiceContext.h"
#include "service/http/Router.h"
#include "service/ops/AccessLog.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace snipwise::service {

// How the service is assembled from its wings: the route table and the rules
// every answer goes through around it.

// The route table: "/" shortens (on the public host and www.), "/{code}"
// redirects, "/banner.gif", "/healthz" and "/metrics", and the APIs' routes
// (api/ShlinkApi.h, api/YourlsApi.h). Each route turns a storage failure into
// 503, one that timed out with Retry-After. Shortening and redirects not in
// memory need the database (Route::needsDatabase).
Router ServiceRoutes(ServiceParts &parts);

// The handler the HTTP server calls: `router` inside the cross-cutting rules,
// in the order a request meets them (the standard headers, the access log,
// the metrics when `parts.metrics` is set, the notice of a trusted proxy that
// names no client, the log of the routes' problems).
Handler ServiceHandler(const ServiceParts &parts, std::shared_ptr<const Router> router,
    std::function<void(const AccessRecord &)> log,
    std::function<void(const std::string &)> sayProblem);

// Names of the routes and of the answers from no route, as the metrics count
// them.
std::vector<std::string> AnswerNames();

// Cross-cutting rules, each wrapped around a handler:
// Date and the security headers on every answer.
Handler WithStandardHeaders(Handler inner);
// One access log line per answer; a health probe's only when it fails.
Handler WithAccessLog(Handler inner, std::function<void(const AccessRecord &)> log);
// Counts every answer by route and status, and its time.
Handler WithMetrics(Handler inner, Metrics &metrics);
// Hands the problem an answer carries (ServiceAnswer::problem) to `say`.
Handler WithProblemLog(Handler inner, std::function<void(const std::string &)> say);

} // namespace snipwise::service
