#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace snipwise::service {

class LinkStore;

// What the service is: its public host (short URLs are http://<host>/<code>)
// and where new codes come from.
struct ServiceConfig
{
    std::string publicHost;
    std::function<std::string()> newCode;
};

// A request as the HTTP layer read it: the target is raw (path and query).
struct ServiceRequest
{
    std::string_view method;
    std::string_view target;
    std::string_view host;
};

struct ServiceAnswer
{
    int status = 200;
    std::string contentType; // empty: no body
    std::string body;
    std::string location; // for redirects
    bool cacheable = false; // the banner
    std::string problem; // a failure worth a line in the log, never sent
};

// The service's answer to one request: shorten at "/?url=", redirect a code,
// serve the banner, refuse the rest. Storage failures become 503.
ServiceAnswer Answer(const ServiceRequest &request, LinkStore &store, const ServiceConfig &config);

// The short URL of a code on this service.
std::string ShortUrlOf(std::string_view code, const ServiceConfig &config);

} // namespace snipwise::service
