#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// The URL's unreserved characters (A-Z a-z 0-9 - . _ ~), the only ones that
// never need an escape.
inline bool IsUrlUnreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
        || c == '.' || c == '_' || c == '~';
}

// Percent-encodes every byte outside the URL's unreserved characters, so that
// a decoded query value is exactly `text`.
inline std::string PercentEncodeQueryValue(std::string_view text)
{
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        if (IsUrlUnreserved(c))
            out += c;
        else
            AppendPercentEncoded(out, static_cast<unsigned char>(c));
    }
    return out;
}

// Bytes a URI (RFC 3986) cannot hold as they are: controls, the space,
// non-ASCII bytes and " < > \ ^ ` { | }.
inline bool IsOutsideUri(unsigned char c)
{
    return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^'
        || c == '`' || c == '{' || c == '|' || c == '}';
}

// `text` with only the bytes outside a URI escaped; every other byte, "%" and
// "#" included, stays as it is, so the escapes it holds keep their meaning.
inline std::string EscapeOutsideUri(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (IsOutsideUri(static_cast<unsigned char>(c)))
            AppendPercentEncoded(out, static_cast<unsigned char>(c));
        else
            out += c;
    }
    return out;
}

// The value of one hexadecimal digit, or -1 for any other character.
inline int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Percent escapes decoded to their bytes; a "%" that starts no escape stays
// as it is.
inline std::string PercentDecodedLenient(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = HexDigitValue(text[i + 1]);
            const int low = HexDigitValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    return bytes;
}

} // namespace snipwise
