#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// ASCII-only text helpers for byte-level rules (encoding labels, the meta
// prescan, tag names, URL schemes, file names): these fold case and skip blanks
// in ASCII only, whatever the locale says.
namespace snipwise {

inline bool IsAsciiWhitespace(char c)
{
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

inline bool IsAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool IsAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

inline bool IsAsciiAlphanumeric(char c)
{
    return IsAsciiLetter(c) || IsAsciiDigit(c);
}

// `text` without the spaces and tabs around it: HTTP's optional whitespace
// (RFC 9110 5.6.3) around a field value or a list element.
inline std::string_view TrimmedSpacesAndTabs(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A URL scheme: a letter, then letters, digits, "+", "-" and ".".
inline bool IsUrlScheme(std::string_view text)
{
    if (text.empty() || !IsAsciiLetter(text.front())) return false;
    for (const char c : text)
        if (!IsAsciiAlphanumeric(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

inline char ToLowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

inline std::string LowerAscii(std::string_view text)
{
    std::string result(text);
    for (char &c : result)
        c = ToLowerAscii(c);
    return result;
}

// Whether `text` holds `lowerPrefix` at `pos`, ignoring ASCII case.
inline bool StartsWithNoCase(std::string_view text, std::size_t pos, std::string_view lowerPrefix)
{
    if (pos > text.size() || text.size() - pos < lowerPrefix.size()) return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
        if (ToLowerAscii(text[pos + i]) != lowerPrefix[i]) return false;
    }
    return true;
}

// Whether `a` and `b` are the same text, ignoring ASCII case.
inline bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
    }
    return true;
}

} // namespace snipwise
