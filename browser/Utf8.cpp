/*
 * Encodes code points as UTF-8 and repairs arbitrary bytes into valid UTF-8. ToValidUtf8 reads one
 * byte at a time: a lead byte sets how many continuation bytes are needed and the range the next
 * one must fall in. Each accepted continuation is shifted into cp, and a finished sequence is
 * written back through AppendUtf8.
 */
#include "browser/Utf8.h"

namespace snipwise::browser {

void AppendUtf8(std::string &out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // ToValidUtf8 builds values of at most 0x10FFFF here, because F4 caps the next byte at 8F.
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string ToValidUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    char32_t cp = 0;
    int needed = 0;
    int seen = 0;
    unsigned lower = 0x80;
    unsigned upper = 0xBF;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned b = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            ++i;
            if (b < 0x80) {
                out.push_back(static_cast<char>(b));
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
                cp = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                // The narrowed bounds apply to the next byte only: E0 below A0 would be overlong,
                // ED above 9F would be a surrogate, F0 below 90 overlong.
                if (b == 0xE0) lower = 0xA0;
                if (b == 0xED) upper = 0x9F;
                needed = 2;
                cp = b & 0x0F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                if (b == 0xF0) lower = 0x90;
                if (b == 0xF4) upper = 0x8F;
                needed = 3;
                cp = b & 0x07;
            } else {
                // C0, C1, F5 to FF and stray continuation bytes each become one U+FFFD.
                AppendUtf8(out, ReplacementCharacter);
            }
            continue;
        }
        // E.g. E2 41: 41 fails the range, one U+FFFD is written for E2, and 41 is then copied as
        // ASCII.
        if (b < lower || b > upper) {
            // The byte is looked at again as the start of a new sequence.
            cp = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            AppendUtf8(out, ReplacementCharacter);
            continue;
        }
        ++i;
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        if (++seen == needed) {
            AppendUtf8(out, cp);
            cp = 0;
            needed = seen = 0;
        }
    }
    // A sequence cut off by the end of input yields one U+FFFD.
    if (needed != 0) AppendUtf8(out, ReplacementCharacter);
    return out;
}

} // namespace snipwise::browser
