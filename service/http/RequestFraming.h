#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace snipwise::service {

// A request's header field lines as received, in order, one entry per line.
using FieldList = std::vector<std::pair<std::string_view, std::string_view>>;

// Why a request head cannot be answered safely, or nothing. Its framing must
// be the one every proxy in front would read (RFC 9112 6.1, 6.3): a body is
// either chunked, as the one and last transfer coding of an HTTP/1.1
// request, or has a single Content-Length, never both. HTTP/1.1 asks for
// exactly one valid Host (RFC 9112 3.2), and an absolute-form target must
// name a host without user information. A request that fails any of these
// is refused and its connection closed, since what follows it on the
// connection cannot be told apart from its body. `version` is 10 or 11.
std::optional<std::string> FramingProblem(
    const FieldList &fields, unsigned version, std::string_view target = "/");

// An absolute-form target ("http://host/path?query", RFC 9112 3.2.2) as an
// origin server reads it: the path and query, and the authority that
// replaces the Host field. Nothing for a target in any other form.
struct OriginForm
{
    std::string target;
    std::string authority;
};
std::optional<OriginForm> OriginFormOf(std::string_view target);

} // namespace snipwise::service
