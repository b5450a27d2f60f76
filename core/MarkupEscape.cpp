/*
 * Escapes text for HTML or XML markup by copying it byte by byte into the caller's string, where
 * each byte goes in as it is or as its entity. This lets several pieces be built into one buffer.
 */
#include "core/MarkupEscape.h"

namespace snipwise {

void AppendMarkupEscaped(std::string &out, std::string_view text, const MarkupEscapes &escapes)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            if (escapes.quote)
                out += "&quot;";
            else
                out.push_back(c);
            break;
        case '\'':
            if (!escapes.apostrophe.empty())
                out += escapes.apostrophe;
            else
                out.push_back(c);
            break;
        // Only the pair C2 A0 becomes "&nbsp;", and ++i skips its A0. A C2 before any other byte,
        // or at the end of the text, is copied, and the byte after it goes through the switch on
        // its own.
        case '\xC2':
            if (escapes.noBreakSpace && i + 1 < text.size() && text[i + 1] == '\xA0') {
                out += "&nbsp;";
                ++i;
            } else {
                out.push_back(c);
            }
            break;
        default:
            // The cast stops bytes of 0x80 and above, which are negative in a signed char, from
            // counting as controls, so UTF-8 text passes through.
            if (escapes.dropXmlInvalidControls && static_cast<unsigned char>(c) < 0x20 && c != '\t'
                && c != '\n' && c != '\r')
                break;
            out.push_back(c);
        }
    }
}

} // namespace snipwise
