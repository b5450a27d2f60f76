#pragma once

#include "service/http/HttpMessage.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace snipwise::service {

struct ServiceParts;
struct DayVisits;
struct VisitCounts;

// Largest body an API reads, and the HTTP layer's body bound.
inline constexpr size_t MaxApiBodyBytes = 64 * 1024;

// What became of an API's request for a short link.
struct Creation
{
    enum class Outcome {
        Created,
        Existing, // the long URL had this code already
        Disabled, // the long URL's link was disabled; it is not made again
        Refused, // the long URL is not accepted
        Blocked, // the long URL's host is on the blocklist
        Limited, // the client made too many: `retryAfter` seconds
        CodeTaken, // the chosen code is another link's or the service's own
        UrlHasCode, // the long URL has another code (`code`)
    };
    Outcome outcome = Outcome::Refused;
    std::string code;
    // Why no link was made (Refused, Blocked, Disabled, Limited), one
    // sentence, the same in every API.
    std::string reason;
    std::int64_t retryAfter = 0;
};

// Makes a link as the page does, with the same checks, blocklist and rate
// limit, optionally under a code the client chose (an empty `customCode`
// lets the service pick one). The caller checks customCode's form.
Creation CreateLink(ServiceParts &parts, const ServiceRequest &request, std::string_view longUrl,
    std::string_view customCode);
// The same under a code the service picks, but the store may answer after
// it returned, holding no thread while the link's commit is under way:
// `then` gets a function that gives the creation or throws what the store
// threw, once, from the thread that ends the call (LinkStore::shortenThen).
void CreateLinkThen(ServiceParts &parts, const ServiceRequest &request, std::string_view longUrl,
    std::function<void(std::function<Creation()>)> then);

// A wrong API key or signature: counted, and it costs the client a token of
// the creation limit, so a scan of keys shows and slows. The seconds the
// client must wait when its bucket is empty (the answer is then 429), or 0.
std::int64_t ChargeFailedKey(ServiceParts &parts, const ServiceRequest &request);

// A link's visits: what the store has and what this instance still holds.
VisitCounts VisitsOf(ServiceParts &parts, std::string_view code);
std::vector<DayVisits> VisitDaysOf(ServiceParts &parts, std::string_view code);

std::int64_t UnixNow();

// "2026-12-17T10:25:17+00:00" (ISO 8601, UTC).
std::string IsoTime(std::int64_t unixSeconds);

} // namespace snipwise::service
