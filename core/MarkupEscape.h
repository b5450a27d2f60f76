#pragma once

#include <string>
#include <string_view>

namespace snipwise {

// Which characters an escape of text for HTML or XML markup replaces, besides
// '&', '<' and '>', which it always does.
struct MarkupEscapes
{
    bool quote = true; // '"' as "&quot;"
    // '\'' as this; empty: left as it is.
    std::string_view apostrophe = "&#39;";
    bool noBreakSpace = false; // U+00A0 (UTF-8 C2 A0) as "&nbsp;"
    // Drops the C0 controls XML 1.0 does not allow (all but tab, LF and CR).
    bool dropXmlInvalidControls = false;
};

// The escapes of a page's text and attribute values alike.
inline constexpr MarkupEscapes HtmlEscapes {};
// XML 1.0 text and attribute values: "&apos;", and no controls it forbids.
inline constexpr MarkupEscapes XmlEscapes { true, "&apos;", false, true };

// Appends `text` to `out` with the characters `escapes` names replaced.
void AppendMarkupEscaped(std::string &out, std::string_view text, const MarkupEscapes &escapes);

inline std::string MarkupEscaped(std::string_view text, const MarkupEscapes &escapes)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    AppendMarkupEscaped(out, text, escapes);
    return out;
}

} // namespace snipwise
