#pragma once

#include "service/HttpMessage.h"
#include "service/Json.h"

#include <string>
#include <string_view>

namespace snipwise::service {

class ApiKeys;

// The parts every answer of Shlink's REST API shares, for the files that
// serve its routes (ShlinkApi.cpp, ShlinkVisits.cpp, ...).
namespace shlink {

inline constexpr std::string_view ErrorTypes = "https://shlink.io/api/error/";

ServiceAnswer jsonAnswer(int status, std::string body, std::string_view type = "application/json");
// An RFC 9457 problem of Shlink's type https://shlink.io/api/error/<type>,
// with `extras` as further members.
ServiceAnswer problem(int status, std::string_view type, std::string_view title,
    std::string_view detail, JsonObject extras = {});
ServiceAnswer invalidData(std::string_view detail, std::initializer_list<std::string_view> fields);
ServiceAnswer shortUrlNotFound(std::string_view code);

// A storage failure as a 503 problem (with Retry-After when it timed out),
// and the request id echoed.
Handler withErrors(Handler inner);
// Refuses a request without a valid X-Api-Key, as Shlink does.
Handler withKey(Handler inner, ApiKeys &keys);

// "page" and "itemsPerPage" of a list; itemsPerPage absent is `fallback`.
struct Page
{
    std::int64_t number = 1;
    std::int64_t size = 0;
};
// Nothing when either is no number in its range.
std::optional<Page> PageOf(
    std::string_view query, std::int64_t fallbackSize, std::int64_t mostSize);
// Shlink's pagination object of a page of `total` items.
std::string PaginationJson(const Page &page, std::int64_t inPage, std::int64_t total);

} // namespace shlink
} // namespace snipwise::service
