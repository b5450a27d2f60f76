// Request bodies of the Shlink API to JSON values; and every text the
// service writes as a JSON string must read back.
#include "service/api/Json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace snipwise::service;
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);

    std::string error;
    const auto value = ParseJson(bytes, &error);
    if (!value && error.empty()) std::abort(); // a refusal says why
    if (value) {
        if (const JsonValue *member = value->member("longUrl")) (void)member->string();
    }

    const std::string quoted = JsonQuote(bytes);
    const auto back = ParseJson(quoted);
    if (!back || !back->string()) std::abort();
    // Valid UTF-8 comes back unchanged (the rest with U+FFFD for bad bytes).
    if (JsonQuote(*back->string()) != quoted) std::abort();
    return 0;
}
