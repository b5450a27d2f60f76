// A blocklist file as the operator writes it, and URLs checked against it:
// every name the file accepted blocks itself and its subdomains.
#include "service/ServiceErrors.h"
#include "service/api/Blocklist.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace snipwise::service;
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);

    try {
        const Blocklist list = Blocklist::Parse(bytes);
        // Each line is also tried as a URL's host and as a whole URL.
        std::string_view rest = bytes;
        for (int lines = 0; !rest.empty() && lines < 32; ++lines) {
            const size_t end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            (void)list.blocksUrl(line);
            (void)list.blocksUrl("http://" + std::string(line) + "/");
            (void)list.blocksHost(line);
        }
    } catch (const EBlocklistError &error) {
        if (error.message().empty()) std::abort();
    }
    (void)ComparableHostOf(bytes);
    return 0;
}
