#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace snipwise::service {

// An IPv4 or IPv6 address as bytes. An IPv4-mapped IPv6 address
// (::ffff:192.0.2.1, as a dual-stack socket reports IPv4 peers) is kept as
// the IPv4 address, so rules written for either form match it.
struct IpAddress
{
    std::array<std::uint8_t, 16> bytes {}; // IPv4 in the first 4
    bool v4 = true;

    size_t size() const { return v4 ? 4 : 16; }
    bool isLoopback() const;
    std::string text() const;
    bool operator==(const IpAddress &) const = default;
};

// An address in its usual text form ("192.0.2.1", "2001:db8::1"), or nothing.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// A block of addresses: ADDR/BITS, or one address.
struct AddressRange
{
    IpAddress base; // with the bits after the prefix cleared
    unsigned prefixBits = 32;

    bool contains(const IpAddress &address) const;
};

std::optional<AddressRange> ParseAddressRange(std::string_view text);

// "CIDR[,CIDR...]"; nothing when any item is not a range.
std::optional<std::vector<AddressRange>> ParseAddressRanges(std::string_view text);

bool AnyContains(const std::vector<AddressRange> &ranges, const IpAddress &address);

} // namespace snipwise::service
