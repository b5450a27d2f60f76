// Bytes from a client to the request the HTTP layer hands the routes: the
// reader every connection uses (Beast's parser with our head checks), the
// framing rules and the absolute-form target, and the request's accessors.
#include "service/http/HttpServer.h"
#include "service/http/RequestFraming.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace snipwise::service;
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);

    HttpLimits limits;
    limits.headBytes = 4096; // small bounds, so that inputs reach them
    limits.bodyBytes = 1024;
    const RequestRead read = ReadRequest(bytes, limits);
    const ServiceRequest &request = read.request;
    if (read.complete) {
        // A request that is handed on was read whole, within its bounds.
        if (!request.unreadable.empty() || request.body.size() > limits.bodyBytes) std::abort();
        // Its target is origin-form by now: a path, maybe with a query.
        const std::string_view path = request.path();
        const std::string_view query = request.query();
        if (path.size() + query.size() > request.target.size()) std::abort();
        (void)request.header("Host");
        (void)request.headerValues("Transfer-Encoding");
    }

    // The framing rules on the fields as the first lines give them.
    FieldList fields;
    std::string_view rest = bytes;
    std::string_view target = "/";
    for (bool first = true; !rest.empty() && fields.size() < 64; first = false) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (first) {
            target = line;
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) break;
        fields.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    }
    (void)FramingProblem(fields, 11, target);
    (void)FramingProblem(fields, 10, target);
    if (const auto origin = OriginFormOf(target)) {
        if (origin->target.empty() || origin->target.front() != '/') std::abort();
    }
    return 0;
}
