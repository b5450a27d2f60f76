/*
 * Turns option and value pairs from the command line into LinkFields, checking each value as it
 * goes. IsEditOption tells a caller which names belong here; ReadEditOptions sets only the fields
 * whose options appear, and a later pair with the same name replaces an earlier one. An empty
 * value clears a field: no title, no tags, or 0 for a time. Once all pairs are read, the validity
 * window is checked as a whole.
 */
#include "service/admin/LinkEdits.h"

#include "core/AsciiText.h"
#include "service/ServiceErrors.h"
#include "service/api/LongUrl.h"
#include "service/api/ShlinkLinks.h"

#include <algorithm>

namespace snipwise::service {

namespace {

// Names outside this list have no branch in ReadEditOptions and are passed over without error.
constexpr const char *EditOptions[] = { "--long-url", "--title", "--tags", "--valid-since",
    "--valid-until", "--max-visits", "--crawlable", "--forward-query" };

void refuseControls(const std::string &name, const std::string &value)
{
    // Only bytes below 0x20 and DEL are refused, so UTF-8 text with bytes of 0x80 and up passes.
    for (const char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            throw EOptionError(name + " holds control characters, such as a line break");
}

std::int64_t timeOption(const std::string &name, const std::string &value)
{
    // An empty value gives 0, which the window check at the end reads as no bound.
    if (value.empty()) return 0;
    const auto when = ParseIsoTime(value);
    // Zero and earlier times are refused so that 0 keeps meaning unset.
    if (!when || *when <= 0)
        throw EOptionError(
            name + " wants a date in ISO 8601 (2026-12-31T23:59:59+00:00), not '" + value + "'");
    return *when;
}

bool yesNo(const std::string &name, const std::string &value)
{
    if (value == "yes") return true;
    if (value == "no") return false;
    throw EOptionError(name + " wants yes or no, not '" + value + "'");
}

} // namespace

bool IsEditOption(const std::string &name)
{
    return std::find(std::begin(EditOptions), std::end(EditOptions), name) != std::end(EditOptions);
}

LinkFields ReadEditOptions(const std::vector<std::pair<std::string, std::string>> &options)
{
    LinkFields fields;
    for (const auto &[name, value] : options) {
        if (name == "--long-url") {
            // The operator's own machine is not this service's public host,
            // so only the form and the loopback rules apply here.
            if (const auto why = RefusalOf(value, "")) throw EOptionError("--long-url: " + *why);
            fields.longUrl = value;
        } else if (name == "--title") {
            refuseControls(name, value);
            if (value.size() > LinkCatalog::MaxTitleBytes)
                throw EOptionError("--title is longer than "
                    + std::to_string(LinkCatalog::MaxTitleBytes) + " bytes");
            // An empty title becomes no title rather than an empty string.
            fields.title
                = value.empty() ? std::optional<std::string>() : std::optional<std::string>(value);
        } else if (name == "--tags") {
            refuseControls(name, value);
            std::vector<std::string> tags;
            // Splits at commas: "a,b" gives "a" and "b", ",a" and "a,,b" are refused for an empty
            // tag, and an empty value gives an empty list.
            for (size_t start = 0; start < value.size();) {
                // find returns npos when no comma is left, so min turns that into the end of the
                // value.
                const size_t comma = std::min(value.find(',', start), value.size());
                std::string tag = value.substr(start, comma - start);
                if (tag.empty() || tag.size() > LinkCatalog::MaxTagBytes)
                    throw EOptionError("--tags wants tags of 1 to "
                        + std::to_string(LinkCatalog::MaxTagBytes) + " bytes, split by commas");
                tags.push_back(std::move(tag));
                start = comma + 1;
            }
            if (tags.size() > LinkCatalog::MaxTags)
                throw EOptionError(
                    "--tags names more than " + std::to_string(LinkCatalog::MaxTags) + " tags");
            fields.tags = std::move(tags);
        } else if (name == "--valid-since") {
            fields.validSince = timeOption(name, value);
        } else if (name == "--valid-until") {
            fields.validUntil = timeOption(name, value);
        } else if (name == "--max-visits") {
            // At most 15 digits keeps the number below 10^15, well inside what stoll can return,
            // so it cannot throw.
            if (value.empty() || value.size() > 15
                || !std::all_of(value.begin(), value.end(), IsAsciiDigit))
                throw EOptionError("--max-visits wants a number (0: no cap), not '" + value + "'");
            fields.maxVisits = std::stoll(value);
        } else if (name == "--crawlable") {
            fields.crawlable = yesNo(name, value);
        } else if (name == "--forward-query") {
            fields.forwardQuery = yesNo(name, value);
        }
    }
    // The order is checked only when both bounds are given and non-zero; a value of 0 leaves that
    // side open.
    if (fields.validSince && fields.validUntil && *fields.validSince && *fields.validUntil
        && *fields.validUntil < *fields.validSince)
        throw EOptionError("--valid-until is before --valid-since");
    return fields;
}

} // namespace snipwise::service
