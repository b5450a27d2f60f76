// Long URLs and query strings as clients send them: the absolute-URL
// parser, the refusal rules and the query and form reader. First line: a
// query string or form body (its `url` parameter is read); the rest: a URL.
#include "service/api/LongUrl.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace snipwise::service;
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const size_t newline = bytes.find('\n');
    const std::string_view query = bytes.substr(0, newline);
    const std::string_view url
        = newline == std::string_view::npos ? bytes : bytes.substr(newline + 1);

    bool malformed = false;
    if (const auto value = QueryValue(query, "url", &malformed)) {
        // A decoded value is never longer than what it was written as.
        if (value->size() > query.size()) std::abort();
        (void)RefusalOf(*value, "snip.example");
    }

    bool badHost = false;
    if (const auto authority = ParseAbsoluteUrl(url, &badHost)) {
        if (authority->scheme.empty()) std::abort();
        for (const char c : authority->scheme)
            if (c >= 'A' && c <= 'Z') std::abort(); // lower-cased
    }
    (void)RefusalOf(url, "snip.example");
    (void)RefusalOf(url, "snip.example:8080");
    return 0;
}
