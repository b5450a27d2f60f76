/*
 * Builds short URLs from the configured public host, tells which codes are reserved for the
 * service's own paths, and formats values for the HTTP Date header. The last formatted text is
 * cached per thread, so repeated calls within one second skip the formatting.
 */
#include "service/ServiceContext.h"

#include <cstdio>
#include <ctime>

namespace snipwise::service {

std::string ShortUrlOf(std::string_view code, const ServiceConfig &config)
{
    std::string url = "http://" + config.publicHost + "/";
    url += code;
    return url;
}

bool IsReservedCode(std::string_view code)
{
    // "rest" leads to the Shlink API's paths; "admin" is YOURLS's own.
    return code == "healthz" || code == "metrics" || code == "rest" || code == "admin";
}

std::string HttpDate(std::chrono::system_clock::time_point when)
{
    // Written once a second per thread; every answer carries one.
    thread_local std::time_t lastSecond = -1;
    thread_local std::string lastText;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    // The format has one-second resolution, so a call in the same whole second as the last one on
    // this thread can reuse the cached text unchanged.
    if (seconds == lastSecond) return lastText;
    static constexpr const char *days[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static constexpr const char *months[]
        = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    std::tm utc {};
    // gmtime_r fills a caller-owned struct, so threads do not share a result buffer. tm_wday and
    // tm_mon index the name tables, and tm_year counts from 1900.
    gmtime_r(&seconds, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
        utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    lastSecond = seconds;
    lastText = text;
    return lastText;
}

} // namespace snipwise::service
