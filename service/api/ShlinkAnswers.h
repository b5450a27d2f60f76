#pragma once

#include "service/api/Json.h"
#include "service/http/HttpMessage.h"

#include <string>
#include <string_view>

namespace snipwise::service {

struct ServiceParts;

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
// Refuses a request without a valid X-Api-Key, as Shlink does; an address
// that sends too many wrong keys is told to wait (ChargeFailedKey).
Handler withKey(Handler inner, ServiceParts &parts);

// "page" and "itemsPerPage" of a list; itemsPerPage absent is
// `fallbackSize`, and Shlink's "-1" (all on one page) `mostSize`. Nothing when
// either is no number in its range; `field` then names it.
struct Page
{
    std::int64_t number = 1;
    std::int64_t size = 0;
};
inline constexpr std::int64_t MostPageNumber = 1000000;
std::optional<Page> PageOf(std::string_view query, std::int64_t fallbackSize, std::int64_t mostSize,
    std::string *field = nullptr);
// Shlink's pagination object of a page of `total` items.
std::string PaginationJson(const Page &page, std::int64_t inPage, std::int64_t total);

} // namespace shlink
} // namespace snipwise::service
