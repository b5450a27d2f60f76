/*
 * Registers the two instance-level routes that Shlink clients call, domains and mercure-info,
 * under /rest/v1, v2 and v3, each behind the key check and the storage-error wrapper. The domains
 * answer is built on each request from the configured public host, listed as the single default
 * domain with every redirect null. mercure-info always answers 501.
 */
#include "service/api/ShlinkInstance.h"

#include "service/ServiceContext.h"
#include "service/api/ShlinkAnswers.h"

namespace snipwise::service {

namespace {

// Used both for the single domain's own redirects and for the default redirects, so both list the
// same three null members.
std::string noRedirects()
{
    return JsonObject()
        .null("baseUrlRedirect")
        .null("regular404Redirect")
        .null("invalidShortUrlRedirect")
        .str();
}

ServiceAnswer mercureInfo(const ServiceRequest &)
{
    return shlink::problem(501, "mercure-not-configured", "Mercure integration not configured",
        "This Shlink instance is not integrated with a mercure hub.");
}

} // namespace

std::vector<std::string> ShlinkInstanceRouteNames()
{
    return { "shlink-domains", "shlink-mercure" };
}

void AddShlinkInstanceRoutes(Router &router, ServiceParts &parts)
{
    const std::vector<std::string> read { "GET", "HEAD" };
    const ServiceConfig &config = parts.config;
    // Captures the config by reference, so the ServiceParts must outlive the router's handlers.
    const auto domains = [&config](const ServiceRequest &) {
        const std::string domain = JsonObject()
                                       .text("domain", config.publicHost)
                                       .boolean("isDefault", true)
                                       .raw("redirects", noRedirects())
                                       .str();
        return shlink::jsonAnswer(200,
            JsonObject()
                .raw("domains",
                    JsonObject()
                        .raw("data", "[" + domain + "]")
                        .raw("defaultRedirects", noRedirects())
                        .str())
                .str());
    };
    for (const std::string version : { "1", "2", "3" }) {
        const std::string base = "/rest/v" + version;
        // The key check reads the keys, so each waits on the database.
        router.add({ "shlink-domains", read, base + "/domains",
            shlink::withErrors(shlink::withKey(domains, parts)), AlwaysNeedsDatabase });
        // The key check still runs first, so a request without a valid key never reaches the 501.
        router.add({ "shlink-mercure", read, base + "/mercure-info",
            shlink::withErrors(shlink::withKey(&mercureInfo, parts)), AlwaysNeedsDatabase });
    }
}

} // namespace snipwise::service
