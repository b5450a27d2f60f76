/*
 * Works out which client a request from a trusted proxy stands for. Forwarded, X-Forwarded-For and
 * X-Real-IP are each reduced to one ClientClaim, taken from the entry the nearest proxy added.
 * ClientOf accepts an address only when every present claim names the same one and none says
 * unknown; otherwise it keeps the peer and records why. A malformed claim makes ClientOf fail
 * outright. WithUnnamedClientNotice logs, once per proxy and reason, when a trusted proxy names no
 * client.
 */
#include "service/http/ForwardedHeader.h"

#include "core/AsciiText.h"

#include <memory>

namespace snipwise::service {

namespace {

using Kind = ClientClaim::Kind;

constexpr ClientClaim Malformed { Kind::Malformed, {} };
constexpr ClientClaim Unknown { Kind::Unknown, {} };

// Characters allowed in an HTTP token.
bool isTokenChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
        || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isObfuscated(std::string_view text)
{
    // An underscore followed by at least one letter, digit, '.', '_' or '-', such as "_hidden".
    if (text.size() < 2 || text[0] != '_') return false;
    for (const char c : text.substr(1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.'
                || c == '_' || c == '-'))
            return false;
    return true;
}

bool isPort(std::string_view text)
{
    if (isObfuscated(text)) return true;
    if (text.empty() || text.size() > 5) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

ClientClaim addressClaim(const IpAddress &address)
{
    return { Kind::Address, address };
}

// node = nodename [ ":" node-port ] (RFC 7239 6).
ClientClaim nodeClaim(std::string_view node)
{
    // An IPv6 address must be bracketed, and a bare name must be IPv4. A bare IPv6 address is
    // split at its first colon and so comes out Malformed.
    if (EqualsNoCase(node, "unknown") || isObfuscated(node)) return Unknown;
    if (node.starts_with('[')) {
        const size_t close = node.find(']');
        if (close == std::string_view::npos) return Malformed;
        const std::string_view rest = node.substr(close + 1);
        // After the bracket only nothing or ':' plus a valid port may follow.
        if (!rest.empty() && (rest[0] != ':' || !isPort(rest.substr(1)))) return Malformed;
        const auto address = ParseIpAddress(node.substr(1, close - 1));
        if (!address || address->v4) return Malformed;
        return addressClaim(*address);
    }
    const size_t colon = node.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view name = node.substr(0, colon);
        if (!isPort(node.substr(colon + 1))) return Malformed;
        if (EqualsNoCase(name, "unknown") || isObfuscated(name)) return Unknown;
        node = name;
    }
    const auto address = ParseIpAddress(node);
    if (!address || !address->v4) return Malformed;
    return addressClaim(*address);
}

// Splits one forwarded-element list into its elements' pairs, honouring
// quoted strings; nothing when it is not of that form.
using Pairs = std::vector<std::pair<std::string, std::string>>;
// Example: "for=unknown;proto=https, for=_hidden" gives two elements: {for=unknown, proto=https}
// and {for=_hidden}. A second header value starts a new element.
std::optional<std::vector<Pairs>> forwardedElements(const std::vector<std::string_view> &values)
{
    std::vector<Pairs> elements;
    for (const std::string_view value : values) {
        size_t at = 0;
        elements.emplace_back();
        while (true) {
            while (at < value.size() && (value[at] == ' ' || value[at] == '\t'))
                ++at;
            if (at == value.size()) break;
            if (value[at] == ',') {
                elements.emplace_back();
                ++at;
                continue;
            }
            if (value[at] == ';') {
                ++at;
                continue;
            }
            const size_t nameStart = at;
            while (at < value.size() && isTokenChar(value[at]))
                ++at;
            // Each pair's name must be a non-empty token directly followed by '='.
            if (at == nameStart || at == value.size() || value[at] != '=') return std::nullopt;
            std::string name = LowerAscii(value.substr(nameStart, at - nameStart));
            ++at;
            std::string text;
            if (at < value.size() && value[at] == '"') {
                ++at;
                bool closed = false;
                while (at < value.size()) {
                    const char c = value[at++];
                    if (c == '"') {
                        closed = true;
                        break;
                    }
                    // A backslash takes the next character literally; one at the very end makes
                    // the list malformed.
                    if (c == '\\') {
                        if (at == value.size()) return std::nullopt;
                        text += value[at++];
                    } else {
                        text += c;
                    }
                }
                if (!closed) return std::nullopt;
            } else {
                const size_t start = at;
                while (at < value.size() && isTokenChar(value[at]))
                    ++at;
                if (at == start) return std::nullopt;
                text = value.substr(start, at - start);
            }
            elements.back().emplace_back(std::move(name), std::move(text));
            while (at < value.size() && (value[at] == ' ' || value[at] == '\t'))
                ++at;
            // After a value and optional white space, only ';' or ',' may follow.
            if (at < value.size() && value[at] != ';' && value[at] != ',') return std::nullopt;
        }
    }
    // Elements left empty by ",," or a trailing comma are dropped.
    std::erase_if(elements, [](const Pairs &pairs) { return pairs.empty(); });
    return elements;
}

bool allEmpty(const std::vector<std::string_view> &values)
{
    for (const std::string_view value : values)
        if (!TrimmedSpacesAndTabs(value).empty()) return false;
    return true;
}

} // namespace

ClientClaim ForwardedClaim(const std::vector<std::string_view> &values)
{
    // Blank headers give the default-constructed claim, the same as no header at all.
    if (allEmpty(values)) return {};
    const auto elements = forwardedElements(values);
    if (!elements) return Malformed;
    if (elements->empty()) return {};
    // The nearest proxy's element; one without for= names no client.
    ClientClaim claim = Unknown;
    size_t fors = 0;
    for (const auto &[name, value] : elements->back())
        if (name == "for" && ++fors == 1) claim = nodeClaim(value);
    return fors > 1 ? Malformed : claim;
}

ClientClaim ForwardedForClaim(const std::vector<std::string_view> &values)
{
    if (allEmpty(values)) return {};
    // Several headers are one list; the proxy appended the last entry.
    std::string_view last = values.back();
    last = TrimmedSpacesAndTabs(
        last.substr(last.rfind(',') == std::string_view::npos ? 0 : last.rfind(',') + 1));
    if (EqualsNoCase(last, "unknown")) return Unknown;
    if (const auto address = ParseIpAddress(last)) return addressClaim(*address);
    return Malformed;
}

ClientClaim RealIpClaim(const std::vector<std::string_view> &values)
{
    if (allEmpty(values)) return {};
    // X-Real-IP may appear only once.
    if (values.size() > 1) return Malformed;
    if (const auto address = ParseIpAddress(TrimmedSpacesAndTabs(values.front())))
        return addressClaim(*address);
    return Malformed;
}

bool HasForwardingHeaders(const ServiceRequest &request)
{
    return !request.header("Forwarded").empty() || !request.header("X-Forwarded-For").empty()
        || !request.header("X-Real-IP").empty();
}

std::optional<RequestClient> ClientOf(const ServiceRequest &request,
    const std::vector<AddressRange> &trustedProxies, std::string *error)
{
    // A peer outside every trusted range is its own named client, and its headers are ignored.
    if (!AnyContains(trustedProxies, request.peer)) return RequestClient { request.peer, true, {} };
    const struct
    {
        const char *header;
        ClientClaim claim;
    } claims[] = {
        { "Forwarded", ForwardedClaim(request.headerValues("Forwarded")) },
        { "X-Forwarded-For", ForwardedForClaim(request.headerValues("X-Forwarded-For")) },
        { "X-Real-IP", RealIpClaim(request.headerValues("X-Real-IP")) },
    };
    std::optional<IpAddress> named;
    bool unknown = false, disagree = false;
    for (const auto &[header, claim] : claims) {
        switch (claim.kind) {
        case Kind::Absent:
            break;
        case Kind::Malformed:
            // The error text, when asked for, names the first header that failed.
            if (error)
                *error = std::string("The proxy's ") + header
                    + " header names no IP address, so the client cannot be told.";
            return std::nullopt;
        case Kind::Unknown:
            unknown = true;
            break;
        case Kind::Address:
            // Disagreement is recorded whenever a later address differs from an earlier one.
            disagree = disagree || (named && !(*named == claim.address));
            named = claim.address;
            break;
        }
    }
    if (named && !unknown && !disagree) return RequestClient { *named, true, {} };
    RequestClient client { request.peer, false, {} };
    // A named address together with an unknown counts as disagreement too.
    client.why = disagree || (named && unknown)
        ? "its Forwarded, X-Forwarded-For and X-Real-IP headers name different clients"
        : unknown ? "it names the client unknown or by an obfuscated identifier"
                  : "it sends no client address (Forwarded, X-Forwarded-For or X-Real-IP)";
    return client;
}

Handler WithUnnamedClientNotice(Handler inner, std::vector<AddressRange> trustedProxies,
    std::function<void(const std::string &)> log)
{
    struct Told
    {
        std::mutex mutex;
        std::set<std::string> proxies; // "address why"
    };
    return
        [inner = std::move(inner), trustedProxies = std::move(trustedProxies), log = std::move(log),
            told = std::make_shared<Told>()](const ServiceRequest &request) {
            // Only readable requests from trusted peers are checked.
            if (request.unreadable.empty() && AnyContains(trustedProxies, request.peer)) {
                const auto client = ClientOf(request, trustedProxies);
                if (client && !client->named) {
                    const std::string key = request.peer.text() + " " + client->why;
                    bool first = false;
                    {
                        std::lock_guard lock(told->mutex);
                        // At most 256 proxy-and-reason keys are remembered; once the set is full,
                        // no new notice is logged. The log call runs outside the lock.
                        if (told->proxies.size() < 256) first = told->proxies.insert(key).second;
                    }
                    if (first)
                        log("trusted proxy " + request.peer.text() + ": " + client->why
                            + "; its requests count as one unknown client of its own");
                }
            }
            return inner(request);
        };
}

} // namespace snipwise::service
