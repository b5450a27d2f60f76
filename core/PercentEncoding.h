#pragma once

#include <string>

namespace snipwise {

// Appends `byte` as "%XX", with the upper-case hex digits the URL standard
// writes.
inline void AppendPercentEncoded(std::string &out, unsigned char byte)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    out += '%';
    out += Hex[byte >> 4];
    out += Hex[byte & 0x0F];
}

} // namespace snipwise
