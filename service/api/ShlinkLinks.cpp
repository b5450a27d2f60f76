/*
 * Turns request input into checked values for the link catalog. It reads ISO 8601 times into Unix
 * seconds, a JSON creation or edit body into LinkFields, and a list query string into a LinkQuery
 * with paging, order, tag, date and exclusion filters, and it renders crawlable codes as
 * robots.txt. Each reader stops at the first bad value and returns with field and error set, so
 * callers must check error before using anything else. Members absent from the input leave their
 * fields unset, which lets an edit change only what was sent.
 */
#include "service/api/ShlinkLinks.h"

#include "core/AsciiText.h"
#include "service/api/Json.h"
#include "service/api/LongUrl.h"
#include "service/api/ShlinkAnswers.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace snipwise::service {

namespace {

// The shortest generated code Shlink takes, and this service's longest.
constexpr size_t MinCodeLength = 4;
constexpr size_t MaxCodeLength = 32;
// Upper bound on the decoded searchTerm, in bytes.
constexpr size_t MaxSearchBytes = 256;
// 2^52 lies within the range where a double holds every whole number exactly, so the cap read from
// JSON converts without loss.
constexpr std::int64_t MaxVisitsCap = std::int64_t(1) << 52;

bool digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), IsAsciiDigit);
}

// Callers must first check with digits that both characters are ASCII digits.
int twoDigits(std::string_view text, size_t at)
{
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// A whole number from a JSON value: nothing when it is no integer in range.
std::optional<std::int64_t> wholeNumber(
    const JsonValue &value, std::int64_t least, std::int64_t most)
{
    // Only JSON numbers, held as double, qualify. A fractional value such as 3.5 fails the floor
    // test, and the bounds are compared as doubles.
    const auto *number = std::get_if<double>(&value.value);
    if (!number || std::floor(*number) != *number || *number < double(least)
        || *number > double(most))
        return std::nullopt;
    return std::int64_t(*number);
}

} // namespace

std::optional<std::int64_t> ParseIsoTime(std::string_view text)
{
    // YYYY-MM-DD
    if (text.size() < 10 || !digits(text.substr(0, 4)) || text[4] != '-'
        || !digits(text.substr(5, 2)) || text[7] != '-' || !digits(text.substr(8, 2)))
        return std::nullopt;
    std::tm when {};
    // Four digits were checked above, so stoi cannot fail or overflow here.
    when.tm_year = std::stoi(std::string(text.substr(0, 4))) - 1900;
    when.tm_mon = twoDigits(text, 5) - 1;
    when.tm_mday = twoDigits(text, 8);
    std::int64_t offset = 0;
    if (text.size() > 10) {
        // THH:MM:SS[.fraction](Z|+HH:MM|-HH:MM|+HHMM)
        if (text.size() < 19 || (text[10] != 'T' && text[10] != ' ') || !digits(text.substr(11, 2))
            || text[13] != ':' || !digits(text.substr(14, 2)) || text[16] != ':'
            || !digits(text.substr(17, 2)))
            return std::nullopt;
        when.tm_hour = twoDigits(text, 11);
        when.tm_min = twoDigits(text, 14);
        when.tm_sec = twoDigits(text, 17);
        // Whatever follows the seconds: an optional fraction, then the zone.
        std::string_view zone = text.substr(19);
        // Fraction digits are skipped, not kept, so 12:00:00.999Z reads as 12:00:00. A lone dot
        // with no digits is refused.
        if (zone.starts_with('.')) {
            size_t end = 1;
            while (end < zone.size() && IsAsciiDigit(zone[end]))
                ++end;
            if (end == 1) return std::nullopt;
            zone.remove_prefix(end);
        }
        // A time with no zone is taken as UTC, as is a date with no time at all, which reads as
        // midnight.
        if (zone == "Z" || zone.empty()) {
            offset = 0;
        } else if ((zone[0] == '+' || zone[0] == '-')
            && ((zone.size() == 6 && zone[3] == ':' && digits(zone.substr(1, 2))
                    && digits(zone.substr(4, 2)))
                || (zone.size() == 5 && digits(zone.substr(1))))) {
            const int hours = twoDigits(zone, 1);
            const int minutes = twoDigits(zone, zone.size() == 6 ? 4 : 3);
            if (hours > 23 || minutes > 59) return std::nullopt;
            // A local time minus its offset gives UTC. For example, 10:00:00+02:00 gives an offset
            // of 7200, and the result is 08:00:00 UTC.
            offset = (zone[0] == '+' ? 1 : -1) * (hours * 3600 + minutes * 60);
        } else {
            return std::nullopt;
        }
    }
    // tm_sec may be 60 for a leap second; timegm carries it into the next minute.
    if (when.tm_mon > 11 || when.tm_mday < 1 || when.tm_mday > 31 || when.tm_hour > 23
        || when.tm_min > 59 || when.tm_sec > 60)
        return std::nullopt;
    const std::tm asked = when;
    // timegm reads the fields as UTC and normalizes them in place, which the check below relies
    // on.
    const std::int64_t seconds = timegm(&when);
    // timegm carries a 31st of a 30-day month into the next: not a date.
    if (when.tm_mday != asked.tm_mday || when.tm_mon != asked.tm_mon) return std::nullopt;
    return seconds - offset;
}

// Collects every member sent and validates it. creation chooses between longUrl, which is read
// only for an edit, and shortCodeLength, which is read only for a creation.
LinkFieldsRead ReadLinkFields(const JsonValue &body, bool creation)
{
    LinkFieldsRead read;
    LinkFields &fields = read.fields;
    // Returns a copy of read with field and error filled in, so each check can return at once.
    const auto fail = [&](std::string field, std::string error) {
        read.field = std::move(field);
        read.error = std::move(error);
        return read;
    };
    if (!creation) {
        if (const JsonValue *longUrl = body.member("longUrl"); longUrl && !longUrl->isNull()) {
            if (!longUrl->string() || longUrl->string()->empty())
                return fail("longUrl", "longUrl must be a URL, as a string.");
            fields.longUrl = *longUrl->string();
        }
    }
    if (const JsonValue *title = body.member("title")) {
        if (title->isNull()) {
            // null sets an empty title, so an edit can clear it; an absent member leaves the title
            // untouched.
            fields.title = std::optional<std::string>();
        } else if (!title->string() || title->string()->size() > LinkCatalog::MaxTitleBytes) {
            return fail("title",
                "title must be a string of at most " + std::to_string(LinkCatalog::MaxTitleBytes)
                    + " bytes, or null.");
        } else {
            for (const char c : *title->string())
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    return fail("title", "title holds control characters.");
            fields.title = *title->string();
        }
    }
    // A null tags member is treated as absent. A list replaces all tags, and an empty list sets
    // none.
    if (const JsonValue *tags = body.member("tags"); tags && !tags->isNull()) {
        const auto *list = std::get_if<JsonValue::Array>(&tags->value);
        if (!list || list->size() > LinkCatalog::MaxTags)
            return fail("tags",
                "tags must be a list of at most " + std::to_string(LinkCatalog::MaxTags)
                    + " strings.");
        std::vector<std::string> names;
        for (const JsonValue &tag : *list) {
            if (!tag.string() || tag.string()->empty()
                || tag.string()->size() > LinkCatalog::MaxTagBytes)
                return fail("tags",
                    "each tag must be a string of 1 to " + std::to_string(LinkCatalog::MaxTagBytes)
                        + " bytes.");
            for (const char c : *tag.string())
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    return fail("tags", "a tag holds control characters.");
            names.push_back(*tag.string());
        }
        fields.tags = std::move(names);
    }
    for (const auto &[name, member] : { std::pair { "validSince", &LinkFields::validSince },
             std::pair { "validUntil", &LinkFields::validUntil } }) {
        const JsonValue *value = body.member(name);
        if (!value) continue;
        if (value->isNull()) {
            // null is stored as 0, the value that means no bound.
            fields.*member = 0;
            continue;
        }
        const auto when = value->string() ? ParseIsoTime(*value->string()) : std::nullopt;
        // Times at or before the epoch are refused. Since 1970-01-01T00:00:00Z parses to 0, a
        // stored 0 can only mean a cleared bound.
        if (!when || *when <= 0)
            return fail(name,
                std::string(name)
                    + " must be a date in ISO 8601, such as 2026-12-31T23:59:59+00:00.");
        fields.*member = *when;
    }
    // The order is checked only when both bounds come in this body and both are set, so an edit
    // sending just one of them is not compared with the stored value.
    if (fields.validSince && fields.validUntil && *fields.validSince && *fields.validUntil
        && *fields.validUntil < *fields.validSince)
        return fail("validUntil", "validUntil must not be before validSince.");
    if (const JsonValue *cap = body.member("maxVisits")) {
        if (cap->isNull()) {
            // null is stored as 0, meaning no cap.
            fields.maxVisits = 0;
        } else if (const auto visits = wholeNumber(*cap, 1, MaxVisitsCap)) {
            fields.maxVisits = *visits;
        } else {
            return fail("maxVisits", "maxVisits must be a whole number from 1, or null.");
        }
    }
    // null is treated as absent, so it leaves the flag unchanged.
    for (const auto &[name, member] : { std::pair { "crawlable", &LinkFields::crawlable },
             std::pair { "forwardQuery", &LinkFields::forwardQuery } }) {
        const JsonValue *value = body.member(name);
        if (!value || value->isNull()) continue;
        if (!value->boolean()) return fail(name, std::string(name) + " must be true or false.");
        fields.*member = *value->boolean();
    }
    if (creation) {
        // The length must lie between MinCodeLength and MaxCodeLength, 4 to 32, inclusive.
        if (const JsonValue *length = body.member("shortCodeLength"); length && !length->isNull()) {
            const auto value = wholeNumber(*length, MinCodeLength, MaxCodeLength);
            if (!value)
                return fail("shortCodeLength",
                    "shortCodeLength must be a whole number from " + std::to_string(MinCodeLength)
                        + " to " + std::to_string(MaxCodeLength) + ".");
            read.codeLength = size_t(*value);
        }
    }
    return read;
}

// Gathers every value of a repeated parameter in the order given. For example,
// tags[]=a&x=1&tags[]=b gives a and b.
std::vector<std::string> QueryValues(std::string_view rawQuery, std::string_view name)
{
    std::vector<std::string> values;
    while (!rawQuery.empty()) {
        // find returns npos for the last pair, and min turns that into the end of the text.
        const size_t end = std::min(rawQuery.find('&'), rawQuery.size());
        if (auto value = QueryValue(rawQuery.substr(0, end), name))
            values.push_back(std::move(*value));
        // Steps past the '&', or to the end when none is left.
        rawQuery.remove_prefix(std::min(end + 1, rawQuery.size()));
    }
    return values;
}

// Every parameter is optional. An empty or missing value keeps its default, and a value that is
// present but malformed fails with that parameter named.
LinkQueryRead ReadLinkQuery(std::string_view rawQuery, std::int64_t now)
{
    LinkQueryRead read;
    LinkQuery &query = read.query;
    query.now = now;
    const auto fail = [&](std::string field, std::string error) {
        read.field = std::move(field);
        read.error = std::move(error);
        return read;
    };
    // A missing parameter gives an empty string; only malformed encoding gives nothing.
    const auto value = [&](std::string_view name) {
        bool malformed = false;
        auto text = QueryValue(rawQuery, name, &malformed);
        return malformed ? std::optional<std::string>() : text.value_or("");
    };
    std::string pageField;
    // Pages hold 10 links unless itemsPerPage says otherwise, up to MaxItemsPerPage. pageField
    // tells which of the two parameters was bad.
    const auto page = shlink::PageOf(rawQuery, 10, std::int64_t(MaxItemsPerPage), &pageField);
    if (!page)
        return pageField == "page"
            ? fail("page",
                "page must be a number from 1 to " + std::to_string(shlink::MostPageNumber) + ".")
            : fail("itemsPerPage",
                "itemsPerPage must be a number from 1 to " + std::to_string(MaxItemsPerPage) + ".");
    read.page = size_t(page->number);
    read.perPage = size_t(page->size);
    query.count = read.perPage;
    // For example, page 3 with 10 per page skips 20 links.
    query.skip = (read.page - 1) * read.perPage;

    const auto search = value("searchTerm");
    if (!search || search->size() > MaxSearchBytes)
        return fail("searchTerm",
            "searchTerm must be at most " + std::to_string(MaxSearchBytes) + " bytes.");
    query.searchTerm = *search;

    const auto order = value("orderBy");
    if (!order) return fail("orderBy", "orderBy is not percent-encoded rightly.");
    if (!order->empty()) {
        static const std::pair<std::string_view, LinkQuery::Order> fields[] {
            { "dateCreated", LinkQuery::Order::Created },
            { "longUrl", LinkQuery::Order::LongUrl },
            { "shortCode", LinkQuery::Order::Code },
            { "title", LinkQuery::Order::Title },
            { "visits", LinkQuery::Order::Visits },
            { "nonBotVisits", LinkQuery::Order::NonBotVisits },
        };
        // The split is at the last dash, so "nonBotVisits-DESC" gives nonBotVisits and DESC, and a
        // value with no dash sorts ascending.
        const size_t dash = order->rfind('-');
        const std::string_view field = std::string_view(*order).substr(0, dash);
        const std::string_view direction
            = dash == std::string::npos ? "ASC" : std::string_view(*order).substr(dash + 1);
        const auto known = std::find_if(std::begin(fields), std::end(fields),
            [&](const auto &entry) { return entry.first == field; });
        if (known == std::end(fields) || (direction != "ASC" && direction != "DESC"))
            return fail("orderBy",
                "orderBy must be dateCreated, longUrl, shortCode, title, visits or "
                "nonBotVisits, then -ASC or -DESC.");
        query.order = known->second;
        query.descending = direction == "DESC";
    }

    // Both the tags[] and tags forms are accepted and merged, and the cap applies to their sum.
    query.tags = QueryValues(rawQuery, "tags[]");
    for (std::string &tag : QueryValues(rawQuery, "tags"))
        query.tags.push_back(std::move(tag));
    if (query.tags.size() > LinkCatalog::MaxTags)
        return fail("tags", "At most " + std::to_string(LinkCatalog::MaxTags) + " tags.");
    const auto mode = value("tagsMode");
    if (!mode || (!mode->empty() && *mode != "any" && *mode != "all"))
        return fail("tagsMode", "tagsMode must be any or all.");
    // An empty mode means any.
    query.allTags = *mode == "all";

    // The bounds on creation time use the same ISO parser as the validity dates, but here an empty
    // value means no bound.
    for (const auto &[name, member] : { std::pair { "startDate", &LinkQuery::createdFrom },
             std::pair { "endDate", &LinkQuery::createdTo } }) {
        const auto text = value(name);
        if (!text) return fail(name, std::string(name) + " is not percent-encoded rightly.");
        if (text->empty()) continue;
        const auto when = ParseIsoTime(*text);
        if (!when) return fail(name, std::string(name) + " must be a date in ISO 8601.");
        query.*member = *when;
    }
    // An empty value means false; only the exact text true turns a filter on.
    for (const auto &[name, member] :
        { std::pair { "excludeMaxVisitsReached", &LinkQuery::excludeMaxVisitsReached },
            std::pair { "excludePastValidUntil", &LinkQuery::excludePastValidUntil } }) {
        const auto text = value(name);
        if (!text || (!text->empty() && *text != "true" && *text != "false"))
            return fail(name, std::string(name) + " must be true or false.");
        query.*member = *text == "true";
    }
    return read;
}

// Allow lines come before the final Disallow, so crawlers may visit only the listed codes. For
// example, codes abc and xyz give Allow: /abc, Allow: /xyz, then Disallow: /.
std::string RobotsText(const std::vector<std::string> &crawlableCodes)
{
    std::string text = "# For more information about the robots.txt standard, see:\n"
                       "# https://www.robotstxt.org/orig.html\n\nUser-agent: *\n";
    for (const std::string &code : crawlableCodes)
        text += "Allow: /" + code + "\n";
    return text + "Disallow: /\n";
}

} // namespace snipwise::service
