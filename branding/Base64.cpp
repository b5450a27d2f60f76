/*
 * Turns brand-line text into bytes and bytes into Base64 text through one 64-letter alphabet.
 * Encoding indexes the alphabet directly, and decoding goes through a 256-entry table built from
 * it at compile time. Decoding never fails, so any text yields some bytes.
 */
#include "branding/Base64.h"

#include <array>
#include <cstdint>

namespace snipwise::branding {

namespace {

constexpr std::string_view Alphabet
    = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned PadMarker = 255;
// Brand lines made by our tools never hold such a character; 0 keeps the
// other slots of its group meaningful.
constexpr unsigned ForeignSlot = 0;

// Every byte value starts at ForeignSlot, then each alphabet letter overwrites its own slot with
// its index and '=' gets PadMarker.
constexpr std::array<std::uint8_t, 256> MakeSlotTable()
{
    std::array<std::uint8_t, 256> table {};
    for (auto &slot : table)
        slot = ForeignSlot;
    for (std::size_t i = 0; i < Alphabet.size(); ++i)
        table[static_cast<unsigned char>(Alphabet[i])] = static_cast<std::uint8_t>(i);
    table[static_cast<unsigned char>('=')] = PadMarker;
    return table;
}

constexpr std::array<std::uint8_t, 256> SlotTable = MakeSlotTable();

} // namespace

std::string Base64Decode(std::string_view text)
{
    // Integer division drops a short tail: a text of 7 characters is one group, and its last 3
    // characters are never read.
    const std::size_t groups = text.size() / 4;
    std::string out;
    out.reserve(groups * 3);
    for (std::size_t g = 0; g < groups; ++g) {
        const unsigned s0 = SlotTable[static_cast<unsigned char>(text[g * 4])];
        const unsigned s1 = SlotTable[static_cast<unsigned char>(text[g * 4 + 1])];
        const unsigned s2 = SlotTable[static_cast<unsigned char>(text[g * 4 + 2])];
        const unsigned s3 = SlotTable[static_cast<unsigned char>(text[g * 4 + 3])];
        // Worked example: group "QQ==" gives s0 = s1 = 16 and s2 = 255, so the first byte is (16
        // << 2) | (16 >> 4) = 65 and the group stops there.
        out.push_back(static_cast<char>(((s0 << 2) | (s1 >> 4)) & 0xFF));
        if (s2 == PadMarker) continue;
        out.push_back(static_cast<char>(((s1 << 4) | (s2 >> 2)) & 0xFF));
        if (s3 == PadMarker) continue;
        out.push_back(static_cast<char>(((s2 << 6) | s3) & 0xFF));
    }
    return out;
}

std::string Base64Encode(std::string_view bytes)
{
    std::string out;
    // Four characters are reserved for every started group of three bytes: 4 bytes reserve (6 / 3)
    // * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16)
            | (static_cast<unsigned char>(bytes[i + 1]) << 8)
            | static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(Alphabet[(v >> 18) & 63]);
        out.push_back(Alphabet[(v >> 12) & 63]);
        out.push_back(Alphabet[(v >> 6) & 63]);
        out.push_back(Alphabet[v & 63]);
    }
    // Leftover bytes are padded to a full group: one byte 0x41 gives v = 0x410000 and indices 16
    // and 16, so "QQ==", the same group the decoder reads back as 65.
    if (const std::size_t rest = bytes.size() - i; rest == 1) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out.push_back(Alphabet[(v >> 18) & 63]);
        out.push_back(Alphabet[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16)
            | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out.push_back(Alphabet[(v >> 18) & 63]);
        out.push_back(Alphabet[(v >> 12) & 63]);
        out.push_back(Alphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

} // namespace snipwise::branding
