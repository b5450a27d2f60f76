#pragma once

#include "service/http/HttpMessage.h"
#include "service/http/IpAddress.h"

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace snipwise::service {

// What one header of a trusted proxy says about the client.
struct ClientClaim
{
    enum class Kind {
        Absent, // no such header, or only empty ones
        Address, // `address`
        Unknown, // "unknown", an obfuscated identifier (RFC 7239 6.3), or no for=
        Malformed,
    };
    Kind kind = Kind::Absent;
    IpAddress address;
};

// The last element of RFC 7239 Forwarded (every line one list): its for=
// node, an IPv4 address or a quoted "[IPv6]", either with an optional
// ":port" (digits or an obfuscated "_port").
ClientClaim ForwardedClaim(const std::vector<std::string_view> &values);
// The last entry of X-Forwarded-For: the one the nearest proxy appended.
ClientClaim ForwardedForClaim(const std::vector<std::string_view> &values);
// X-Real-IP: one address, as nginx's proxy_set_header writes it.
ClientClaim RealIpClaim(const std::vector<std::string_view> &values);

// Who a request comes from.
struct RequestClient
{
    IpAddress address; // the client's; for an unnamed one, its proxy's
    // False when a trusted proxy sent the request and named no client it
    // could be told by: it is the proxy's own unknown client, never
    // loopback, and `why` says what the proxy sent.
    bool named = true;
    std::string why;
};

// The peer, or the client a trusted proxy names. Forwarded, X-Forwarded-For
// and X-Real-IP are all read and must agree: no header wins over another,
// since a proxy that writes one passes the others on from the client as
// they came. A proxy that names no client, or headers that name different
// ones, give the unnamed client. Nothing, with `error` saying why, when a
// trusted proxy's header is not of its form.
std::optional<RequestClient> ClientOf(const ServiceRequest &request,
    const std::vector<AddressRange> &trustedProxies, std::string *error = nullptr);

// Whether the request carries any of the headers a proxy names clients in.
bool HasForwardingHeaders(const ServiceRequest &request);

// Says once per proxy that it sends requests that name no client, so a
// flood of them is one log line (up to 256 proxies are remembered).
Handler WithUnnamedClientNotice(Handler inner, std::vector<AddressRange> trustedProxies,
    std::function<void(const std::string &)> log);

} // namespace snipwise::service
