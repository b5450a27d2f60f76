#pragma once

#include "service/store/LinkCatalog.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace snipwise::service {

struct JsonValue;

// The fields of a link as Shlink's API sends them when it creates or edits
// one, read and checked; `error` (with the `field` it is about) when one is
// wrong. `codeLength` is a creation's shortCodeLength.
struct LinkFieldsRead
{
    LinkFields fields;
    std::optional<size_t> codeLength;
    std::string error;
    std::string field;
};
LinkFieldsRead ReadLinkFields(const JsonValue &body, bool creation);

// The list's parameters, read and checked, as Shlink's GET /short-urls
// takes them (page, itemsPerPage, searchTerm, orderBy, tags[], tagsMode,
// startDate, endDate, excludeMaxVisitsReached, excludePastValidUntil).
struct LinkQueryRead
{
    LinkQuery query;
    size_t page = 1;
    size_t perPage = 10;
    std::string error;
    std::string field;
};
LinkQueryRead ReadLinkQuery(std::string_view rawQuery, std::int64_t now);

// Every value of the parameter `name` of a raw query string, decoded.
std::vector<std::string> QueryValues(std::string_view rawQuery, std::string_view name);

// "2026-12-17T10:25:17+02:00", "...Z", with optional fractions of a second,
// or a date alone (its midnight, UTC): Unix seconds. Nothing when it is none
// of these.
std::optional<std::int64_t> ParseIsoTime(std::string_view text);

// /robots.txt as Shlink serves it: crawlers may visit the codes given, and
// nothing else.
std::string RobotsText(const std::vector<std::string> &crawlableCodes);

// Most items a page of Shlink's lists holds.
inline constexpr size_t MaxItemsPerPage = 100;

} // namespace snipwise::service
