// A URL's host as written to its one canonical form (addresses in every
// spelling, IDNA): the canonical form is a fixed point, and the address
// tests take any of them.
#include "service/api/HostName.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace snipwise::service;
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);

    const auto host = CanonicalHost(bytes);
    if (!host) return 0;
    if (host->empty()) std::abort();
    (void)IsLoopbackAddress(*host);
    (void)IsUnspecifiedAddress(*host);
    // Written again, the canonical form is itself.
    const auto again = CanonicalHost(*host);
    if (!again || *again != *host) std::abort();
    return 0;
}
