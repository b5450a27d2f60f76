/*
 * Finds the encoding a page declares in a meta tag within its first 1024 bytes.
 * PrescanMetaEncoding walks the bytes, skipping comments, other tags and markup declarations. For
 * each meta tag it reads attributes one by one with nextAttribute, which lowercases names and
 * values as it goes. It maps labels through EncodingForLabel, taking them from a charset attribute
 * or, through CharsetParameter, from a content attribute.
 */
#include "browser/MetaPrescan.h"

#include "browser/Charset.h"
#include "core/AsciiText.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace snipwise::browser {

namespace {

struct Attribute
{
    std::string name;
    std::string value;
};

// The prescan's "get an attribute"; nothing at '>' or at the end of the bytes.
std::optional<Attribute> nextAttribute(std::string_view s, std::size_t &pos)
{
    // Slashes are skipped like whitespace, so "<meta/charset=x>" still yields a charset attribute.
    while (pos < s.size() && (IsAsciiWhitespace(s[pos]) || s[pos] == '/'))
        ++pos;
    if (pos >= s.size() || s[pos] == '>') return std::nullopt;
    Attribute attribute;
    while (true) {
        // Bytes that end inside a name give nothing, which stops the caller's loop just as '>'
        // does.
        if (pos >= s.size()) return std::nullopt;
        const char c = s[pos];
        // A '=' ends the name only once the name is non-empty; a leading '=' becomes part of the
        // name.
        if (c == '=' && !attribute.name.empty()) {
            ++pos;
            break;
        }
        if (IsAsciiWhitespace(c)) {
            while (pos < s.size() && IsAsciiWhitespace(s[pos]))
                ++pos;
            if (pos >= s.size()) return std::nullopt;
            // A name followed by whitespace and no '=' has an empty value, and pos is left on the
            // next name's first byte.
            if (s[pos] != '=') return attribute;
            ++pos;
            break;
        }
        // pos stays on '/' or '>', so the next call skips the '/' or stops at the '>'.
        if (c == '/' || c == '>') return attribute;
        attribute.name.push_back(ToLowerAscii(c));
        ++pos;
    }
    while (pos < s.size() && IsAsciiWhitespace(s[pos]))
        ++pos;
    if (pos >= s.size()) return std::nullopt;
    const char quote = s[pos];
    // A quoted value runs to the matching quote and may hold whitespace and '>'; an unclosed quote
    // gives nothing.
    if (quote == '"' || quote == '\'') {
        ++pos;
        while (true) {
            if (pos >= s.size()) return std::nullopt;
            if (s[pos] == quote) {
                ++pos;
                return attribute;
            }
            attribute.value.push_back(ToLowerAscii(s[pos]));
            ++pos;
        }
    }
    // "name=>" gives an empty value, and the next call stops at the '>'.
    if (quote == '>') return attribute;
    while (pos < s.size() && !IsAsciiWhitespace(s[pos]) && s[pos] != '>') {
        attribute.value.push_back(ToLowerAscii(s[pos]));
        ++pos;
    }
    // An unquoted value that runs to the end of the bytes gives nothing.
    if (pos >= s.size()) return std::nullopt;
    return attribute;
}

} // namespace

// By the HTML standard's "extracting a character encoding from a meta element".
std::string CharsetParameter(std::string_view text)
{
    std::size_t pos = 0;
    while (true) {
        std::size_t found = std::string_view::npos;
        for (std::size_t i = pos; i + 7 <= text.size(); ++i) {
            if (StartsWithNoCase(text, i, "charset")) {
                found = i;
                break;
            }
        }
        if (found == std::string_view::npos) return {};
        pos = found + 7;
        while (pos < text.size() && IsAsciiWhitespace(text[pos]))
            ++pos;
        if (pos >= text.size()) return {};
        // Without '=', the search resumes after the whitespace: in "nocharset charset=koi8-r" the
        // first match fails and the second gives "koi8-r".
        if (text[pos] != '=') continue;
        ++pos;
        while (pos < text.size() && IsAsciiWhitespace(text[pos]))
            ++pos;
        if (pos >= text.size()) return {};
        const char first = text[pos];
        if (first == '"' || first == '\'') {
            const std::size_t close = text.find(first, pos + 1);
            // An unclosed quote gives no charset at all.
            if (close == std::string_view::npos) return {};
            return std::string(text.substr(pos + 1, close - pos - 1));
        }
        std::size_t end = pos;
        while (end < text.size() && !IsAsciiWhitespace(text[end]) && text[end] != ';')
            ++end;
        return std::string(text.substr(pos, end - pos));
    }
}

// Follows the HTML standard's prescan.
std::string PrescanMetaEncoding(std::string_view bytes)
{
    const std::string_view s = bytes.substr(0, 1024);
    std::size_t pos = 0;
    while (pos < s.size()) {
        if (s.compare(pos, 4, "<!--") == 0) {
            // The search starts at the second byte of "<!--", so "<!-->" is a whole comment ending
            // at its own '>'.
            const std::size_t end = s.find("-->", pos + 2);
            if (end == std::string_view::npos) return {};
            pos = end + 3;
            continue;
        }
        // Whitespace or '/' must follow "<meta", so "<metadata" is not taken as one; pos += 6
        // steps over that byte too.
        if (StartsWithNoCase(s, pos, "<meta") && pos + 5 < s.size()
            && (IsAsciiWhitespace(s[pos + 5]) || s[pos + 5] == '/')) {
            pos += 6;
            std::vector<std::string> seen;
            bool gotPragma = false;
            std::optional<bool> needPragma;
            std::string charset;
            while (const auto attribute = nextAttribute(s, pos)) {
                // Only the first attribute of each name counts.
                if (std::find(seen.begin(), seen.end(), attribute->name) != seen.end()) continue;
                seen.push_back(attribute->name);
                if (attribute->name == "http-equiv" && attribute->value == "content-type") {
                    gotPragma = true;
                } else if (attribute->name == "content" && charset.empty()) {
                    if (const std::string label = CharsetParameter(attribute->value);
                        !label.empty()) {
                        charset = EncodingForLabel(label);
                        if (!charset.empty()) needPragma = true;
                    }
                } else if (attribute->name == "charset") {
                    charset = EncodingForLabel(attribute->value);
                    needPragma = false;
                }
            }
            // A meta without a known charset, or one from content without
            // http-equiv="content-type", is passed over and the scan goes on from where its
            // attributes stopped.
            if (!needPragma || (*needPragma && !gotPragma) || charset.empty()) continue;
            // A document that could be read this far is not UTF-16, and a
            // declared x-user-defined page is read as windows-1252.
            if (charset == "utf-16le" || charset == "utf-16be") return "utf-8";
            if (charset == "x-user-defined") return "windows-1252";
            return charset;
        }
        if (s[pos] == '<' && pos + 1 < s.size()
            && (IsAsciiLetter(s[pos + 1])
                || (s[pos + 1] == '/' && pos + 2 < s.size() && IsAsciiLetter(s[pos + 2])))) {
            // An other tag's name is skipped, then its attributes are drained, so a '>' inside a
            // quoted value does not end the tag; ++pos steps past the '>'.
            while (pos < s.size() && !IsAsciiWhitespace(s[pos]) && s[pos] != '>')
                ++pos;
            while (nextAttribute(s, pos)) { }
            ++pos;
            continue;
        }
        // Declarations, processing instructions and "</" not followed by a letter end at the first
        // '>'.
        if (s[pos] == '<' && pos + 1 < s.size()
            && (s[pos + 1] == '!' || s[pos + 1] == '/' || s[pos + 1] == '?')) {
            const std::size_t end = s.find('>', pos + 2);
            if (end == std::string_view::npos) return {};
            pos = end + 1;
            continue;
        }
        ++pos;
    }
    return {};
}

} // namespace snipwise::browser
