/*
 * Parses addresses and CIDR blocks from text into byte form and tests whether an address lies in a
 * block. An IPv4-mapped IPv6 address is folded into its IPv4 form while parsing, so equality and
 * range tests treat both spellings alike. Each parsed range keeps its base with the bits after the
 * prefix cleared, which lets contains() compare masked address bytes with the base directly.
 */
#include "service/http/IpAddress.h"

#include "core/AsciiText.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace snipwise::service {

namespace {

constexpr std::array<std::uint8_t, 12> MappedPrefix { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };

} // namespace

bool IpAddress::isLoopback() const
{
    if (v4) return bytes[0] == 127;
    return std::all_of(bytes.begin(), bytes.begin() + 15, [](std::uint8_t b) { return b == 0; })
        && bytes[15] == 1;
}

std::string IpAddress::text() const
{
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

std::optional<IpAddress> ParseIpAddress(std::string_view text)
{
    // inet_pton wants a NUL-terminated string; no address is longer than this.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buffer[INET6_ADDRSTRLEN] = {};
    std::memcpy(buffer, text.data(), text.size());
    IpAddress address;
    // IPv4 is tried first and fills only the first four bytes, leaving the rest at their zero
    // default.
    if (inet_pton(AF_INET, buffer, address.bytes.data()) == 1) return address;
    if (inet_pton(AF_INET6, buffer, address.bytes.data()) != 1) return std::nullopt;
    address.v4 = false;
    if (std::equal(MappedPrefix.begin(), MappedPrefix.end(), address.bytes.begin())) {
        std::memmove(address.bytes.data(), address.bytes.data() + 12, 4);
        std::fill(address.bytes.begin() + 4, address.bytes.end(), 0);
        address.v4 = true;
    }
    return address;
}

bool AddressRange::contains(const IpAddress &address) const
{
    if (address.v4 != base.v4) return false;
    unsigned bits = prefixBits;
    for (size_t i = 0; bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
        // A partial byte keeps its top bits: with 3 bits left, 0xff << 5 truncates to 0xe0. A
        // prefix of 0 runs no iteration and contains every address of the family.
        const auto mask = std::uint8_t(bits >= 8 ? 0xff : 0xff << (8 - bits));
        if ((address.bytes[i] & mask) != base.bytes[i]) return false;
    }
    return true;
}

std::optional<AddressRange> ParseAddressRange(std::string_view text)
{
    const size_t slash = text.find('/');
    const auto address = ParseIpAddress(text.substr(0, slash));
    if (!address) return std::nullopt;
    AddressRange range { *address, address->v4 ? 32u : 128u };
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        // Three digits at most keep stoul from throwing; a prefix above 32 for IPv4 or 128 for
        // IPv6 is refused, so a mapped address takes only an IPv4 prefix.
        if (digits.empty() || digits.size() > 3
            || !std::all_of(digits.begin(), digits.end(), IsAsciiDigit))
            return std::nullopt;
        const unsigned bits = unsigned(std::stoul(std::string(digits)));
        if (bits > range.prefixBits) return std::nullopt;
        range.prefixBits = bits;
    }
    // Clear the bits after the prefix, so that 10.1.2.3/8 is 10.0.0.0/8.
    unsigned bits = range.prefixBits;
    for (auto &byte : range.base.bytes) {
        byte &= std::uint8_t(bits >= 8 ? 0xff : 0xff << (8 - bits)) & (bits ? 0xff : 0);
        bits = bits >= 8 ? bits - 8 : 0;
    }
    return range;
}

std::optional<std::vector<AddressRange>> ParseAddressRanges(std::string_view text)
{
    std::vector<AddressRange> ranges;
    while (true) {
        // Every item must parse, so an empty text, an empty item or a trailing comma refuses the
        // whole list.
        const size_t comma = std::min(text.find(','), text.size());
        const auto range = ParseAddressRange(text.substr(0, comma));
        if (!range) return std::nullopt;
        ranges.push_back(*range);
        if (comma == text.size()) return ranges;
        text.remove_prefix(comma + 1);
    }
}

bool AnyContains(const std::vector<AddressRange> &ranges, const IpAddress &address)
{
    return std::any_of(ranges.begin(), ranges.end(),
        [&](const AddressRange &range) { return range.contains(address); });
}

} // namespace snipwise::service
