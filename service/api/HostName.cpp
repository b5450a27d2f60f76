#include "service/api/HostName.h"

#include "core/AsciiText.h"
#include "core/PercentEncoding.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace snipwise::service {

namespace {

using IPv6Address = std::array<uint16_t, 8>;

// Code points a domain may not hold once it is ASCII.
bool isForbiddenInDomain(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return true;
    return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// One part of an IPv4 address: decimal, 0x-hex or 0-octal, any size (held
// saturated, since any value past 2^32 is too large in every position).
std::optional<uint64_t> ipv4Number(std::string_view text)
{
    if (text.empty()) return std::nullopt;
    int radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    uint64_t value = 0;
    for (const char c : text) {
        const int digit = HexDigitValue(c);
        if (digit < 0 || digit >= radix) return std::nullopt;
        value = std::min<uint64_t>(value * uint64_t(radix) + uint64_t(digit), uint64_t(1) << 40);
    }
    return value;
}

// The dot-separated parts of a host, without the one empty part a trailing
// dot leaves.
std::vector<std::string_view> ipv4Parts(std::string_view host)
{
    std::vector<std::string_view> parts;
    while (true) {
        const size_t dot = host.find('.');
        parts.push_back(host.substr(0, dot));
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

// A domain whose last label is a number is meant as an IPv4 address, and is
// one or is no valid host at all.
bool endsInANumber(std::string_view host)
{
    const std::string_view last = ipv4Parts(host).back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos)
        return true;
    return ipv4Number(last).has_value();
}

std::optional<uint32_t> parseIPv4(std::string_view host)
{
    const std::vector<std::string_view> parts = ipv4Parts(host);
    if (parts.size() > 4) return std::nullopt;
    uint64_t address = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto number = ipv4Number(parts[i]);
        if (!number) return std::nullopt;
        // The last part fills all the bytes the others leave.
        const bool last = i + 1 == parts.size();
        const unsigned bytes = last ? unsigned(5 - parts.size()) : 1;
        if (*number >> (8 * bytes) != 0) return std::nullopt;
        address = last ? (address << (8 * bytes)) | *number : (address << 8) | *number;
    }
    return uint32_t(address);
}

std::string serialiseIPv4(uint32_t address)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        text += std::to_string((address >> shift) & 0xFF);
        if (shift > 0) text += '.';
    }
    return text;
}

// The text between the brackets, as the URL standard reads it: up to eight
// hex pieces, one "::" for a run of zeros, the last 32 bits optionally in
// dotted decimal.
std::optional<IPv6Address> parseIPv6(std::string_view text)
{
    IPv6Address address {};
    size_t piece = 0;
    std::optional<size_t> compress;
    size_t at = 0;
    const auto peek
        = [&](size_t ahead = 0) { return at + ahead < text.size() ? text[at + ahead] : '\0'; };
    if (peek() == ':') {
        if (peek(1) != ':') return std::nullopt;
        at += 2;
        compress = ++piece;
    }
    while (at < text.size()) {
        if (piece == 8) return std::nullopt;
        if (peek() == ':') {
            if (compress) return std::nullopt;
            ++at;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        while (length < 4 && HexDigitValue(peek()) >= 0) {
            value = value * 16 + unsigned(HexDigitValue(peek()));
            ++at;
            ++length;
        }
        if (peek() == '.') {
            // The embedded IPv4 address: four decimal numbers, no leading zeros.
            if (length == 0 || piece > 6) return std::nullopt;
            at -= length;
            int numbersSeen = 0;
            while (at < text.size()) {
                if (numbersSeen > 0) {
                    if (peek() != '.' || numbersSeen == 4) return std::nullopt;
                    ++at;
                }
                if (!IsAsciiDigit(peek())) return std::nullopt;
                std::optional<unsigned> number;
                while (IsAsciiDigit(peek())) {
                    if (number == 0u) return std::nullopt;
                    number = number.value_or(0) * 10 + unsigned(peek() - '0');
                    if (*number > 255) return std::nullopt;
                    ++at;
                }
                address[piece] = uint16_t(address[piece] * 0x100 + *number);
                ++numbersSeen;
                if (numbersSeen == 2 || numbersSeen == 4) ++piece;
            }
            if (numbersSeen != 4) return std::nullopt;
            break;
        }
        if (peek() == ':') {
            ++at;
            if (at == text.size()) return std::nullopt;
        } else if (at < text.size()) {
            return std::nullopt;
        }
        address[piece++] = uint16_t(value);
    }
    if (compress) {
        // Moves the pieces after "::" to the end; zeros fill the gap.
        size_t swaps = piece - *compress;
        for (size_t to = 7; to != 0 && swaps > 0; --to, --swaps)
            std::swap(address[to], address[*compress + swaps - 1]);
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// Lower-case hex pieces, the first longest run of two or more zero pieces as
// "::".
std::string serialiseIPv6(const IPv6Address &address)
{
    size_t runStart = 8;
    size_t runLength = 1;
    for (size_t i = 0; i < 8;) {
        size_t end = i;
        while (end < 8 && address[end] == 0)
            ++end;
        if (end - i > runLength) {
            runStart = i;
            runLength = end - i;
        }
        i = end == i ? i + 1 : end;
    }
    static constexpr char Hex[] = "0123456789abcdef";
    std::string text = "[";
    for (size_t i = 0; i < 8; ++i) {
        if (i == runStart) {
            text += i == 0 ? "::" : ":";
            i += runLength - 1;
            continue;
        }
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (address[i] >> shift) & 0xF;
            if (digit == 0 && leading && shift > 0) continue;
            leading = false;
            text += Hex[digit];
        }
        if (i != 7) text += ':';
    }
    return text + "]";
}

bool hasPunycodeLabel(std::string_view domain)
{
    for (size_t at = 0; at <= domain.size(); ++at) {
        if ((at == 0 || domain[at - 1] == '.') && StartsWithNoCase(domain, at, "xn--")) return true;
    }
    return false;
}

// UTS #46 mapping and punycode, as the URL standard asks (nontransitional,
// so "ß" stays itself). ASCII without punycode labels only needs its case
// folded, and is not handed to libidn2, whose IDNA2008 rules would refuse
// names browsers accept (underscores, long labels).
std::optional<std::string> domainToAscii(const std::string &domain)
{
    bool ascii = true;
    for (const char c : domain)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii && !hasPunycodeLabel(domain)) return LowerAscii(domain);
    if (domain.find('\0') != std::string::npos) return std::nullopt;
    uint8_t *output = nullptr;
    // idn2_lookup_u8 takes UTF-8 whatever the locale, and refuses bytes that are not.
    const int result = idn2_lookup_u8(reinterpret_cast<const uint8_t *>(domain.c_str()), &output,
        IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    const std::unique_ptr<uint8_t, decltype(&idn2_free)> owned(output, &idn2_free);
    if (result != IDN2_OK || !output) return std::nullopt;
    return std::string(reinterpret_cast<const char *>(output));
}

// The address a canonical host names, with IPv4 mapped into IPv6
// (::ffff:a.b.c.d); nothing for a domain.
std::optional<IPv6Address> addressOf(std::string_view canonicalHost)
{
    if (canonicalHost.size() >= 2 && canonicalHost.front() == '[' && canonicalHost.back() == ']')
        return parseIPv6(canonicalHost.substr(1, canonicalHost.size() - 2));
    if (canonicalHost.empty() || !endsInANumber(canonicalHost)) return std::nullopt;
    const auto ipv4 = parseIPv4(canonicalHost);
    if (!ipv4) return std::nullopt;
    return IPv6Address { 0, 0, 0, 0, 0, 0xFFFF, uint16_t(*ipv4 >> 16), uint16_t(*ipv4 & 0xFFFF) };
}

bool isIPv4Mapped(const IPv6Address &address)
{
    return address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0
        && address[4] == 0 && address[5] == 0xFFFF;
}

} // namespace

std::optional<std::string> CanonicalHost(std::string_view rawHost)
{
    if (rawHost.starts_with('[')) {
        if (rawHost.size() < 2 || !rawHost.ends_with(']')) return std::nullopt;
        const auto address = parseIPv6(rawHost.substr(1, rawHost.size() - 2));
        if (!address) return std::nullopt;
        return serialiseIPv6(*address);
    }
    const auto domain = domainToAscii(PercentDecodedLenient(rawHost));
    if (!domain || domain->empty()) return std::nullopt;
    for (const char c : *domain)
        if (isForbiddenInDomain(c)) return std::nullopt;
    if (endsInANumber(*domain)) {
        const auto address = parseIPv4(*domain);
        if (!address) return std::nullopt;
        return serialiseIPv4(*address);
    }
    std::string canonical = *domain;
    // "example.org." is "example.org": the same name, fully qualified.
    if (canonical.ends_with('.')) canonical.pop_back();
    // No name has an empty label. Kept, "7.." would be "7.", which read
    // again is the address 0.0.0.7: the canonical form must read as itself.
    if (canonical.empty() || canonical.front() == '.' || canonical.back() == '.'
        || canonical.find("..") != std::string::npos)
        return std::nullopt;
    return canonical;
}

bool IsLoopbackAddress(std::string_view canonicalHost)
{
    const auto address = addressOf(canonicalHost);
    if (!address) return false;
    if (isIPv4Mapped(*address)) return (*address)[6] >> 8 == 127;
    return *address == IPv6Address { 0, 0, 0, 0, 0, 0, 0, 1 };
}

bool IsUnspecifiedAddress(std::string_view canonicalHost)
{
    const auto address = addressOf(canonicalHost);
    if (!address) return false;
    if (isIPv4Mapped(*address)) return (*address)[6] == 0 && (*address)[7] == 0;
    return *address == IPv6Address {};
}

} // namespace snipwise::service
