/*
 * Decodes the web's legacy encodings to UTF-8, each invalid sequence becoming U+FFFD. DecodeLegacy
 * finds the encoding in Decoders and dispatches on its family. Single-byte encodings use a
 * 128-entry table built from glibc once per encoding and then cached. CJK encodings use pointer
 * tables filled by asking glibc for every byte pair, read by step functions that decodeMultiByte
 * drives. iso-2022-jp and UTF-16 are streamed through iconv. x-user-defined and replacement are
 * computed here.
 */
#include "browser/LegacyDecoders.h"

#include "browser/Utf8.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace snipwise::browser {

namespace {

// Chooses which decoding routine DecodeLegacy's switch runs.
enum class Family {
    SingleByte,
    ShiftJis,
    EucJp,
    EucKr,
    Big5,
    Gb18030,
    Stateful, // decoded by iconv as a stream: iso-2022-jp, utf-16
    UserDefined,
    Replacement,
};

// One row of Decoders. `encoding` is compared exactly, so callers pass the lower-case name
// EncodingForLabel gives.
struct Decoder
{
    std::string_view encoding;
    const char *iconvName; // the glibc table behind it; none for those computed here
    Family family;
};

// glibc's converter for each encoding: the closest superset where the web's
// encoding grew beyond its namesake (gbk is read with gb18030's table, euc-kr
// with Windows' code page 949, and so on).
constexpr Decoder Decoders[] = {
    { "ibm866", "IBM866", Family::SingleByte },
    { "iso-8859-2", "ISO-8859-2", Family::SingleByte },
    { "iso-8859-3", "ISO-8859-3", Family::SingleByte },
    { "iso-8859-4", "ISO-8859-4", Family::SingleByte },
    { "iso-8859-5", "ISO-8859-5", Family::SingleByte },
    { "iso-8859-6", "ISO-8859-6", Family::SingleByte },
    { "iso-8859-7", "ISO-8859-7", Family::SingleByte },
    { "iso-8859-8", "ISO-8859-8", Family::SingleByte },
    { "iso-8859-8-i", "ISO-8859-8", Family::SingleByte },
    { "iso-8859-10", "ISO-8859-10", Family::SingleByte },
    { "iso-8859-13", "ISO-8859-13", Family::SingleByte },
    { "iso-8859-14", "ISO-8859-14", Family::SingleByte },
    { "iso-8859-15", "ISO-8859-15", Family::SingleByte },
    { "iso-8859-16", "ISO-8859-16", Family::SingleByte },
    { "koi8-r", "KOI8-R", Family::SingleByte },
    { "koi8-u", "KOI8-U", Family::SingleByte },
    { "macintosh", "MACINTOSH", Family::SingleByte },
    { "windows-874", "CP874", Family::SingleByte },
    { "windows-1250", "CP1250", Family::SingleByte },
    { "windows-1251", "CP1251", Family::SingleByte },
    { "windows-1252", "CP1252", Family::SingleByte },
    { "windows-1253", "CP1253", Family::SingleByte },
    { "windows-1254", "CP1254", Family::SingleByte },
    { "windows-1255", "CP1255", Family::SingleByte },
    { "windows-1256", "CP1256", Family::SingleByte },
    { "windows-1257", "CP1257", Family::SingleByte },
    { "windows-1258", "CP1258", Family::SingleByte },
    { "x-mac-cyrillic", "MAC-CYRILLIC", Family::SingleByte },
    { "gbk", "GB18030", Family::Gb18030 },
    { "gb18030", "GB18030", Family::Gb18030 },
    { "big5", "BIG5-HKSCS", Family::Big5 },
    // EUC-JP's two-byte table is the one Shift_JIS has (see jis0208()); this
    // converter gives its three-byte JIS X 0212 part.
    { "euc-jp", "EUC-JP", Family::EucJp },
    { "iso-2022-jp", "ISO-2022-JP", Family::Stateful },
    { "shift_jis", "CP932", Family::ShiftJis },
    { "euc-kr", "CP949", Family::EucKr },
    { "utf-16le", "UTF-16LE", Family::Stateful },
    { "utf-16be", "UTF-16BE", Family::Stateful },
    { "x-user-defined", nullptr, Family::UserDefined },
    { "replacement", nullptr, Family::Replacement },
};

// A linear search that gives nullptr for names not in the table, "utf-8" among them.
const Decoder *decoderFor(std::string_view encoding)
{
    for (const Decoder &decoder : Decoders) {
        if (decoder.encoding == encoding) return &decoder;
    }
    return nullptr;
}

class IconvHandle final
{
public:
    IconvHandle(const char *to, const char *from)
        : m_handle(iconv_open(to, from))
    { }
    ~IconvHandle()
    {
        if (valid()) iconv_close(m_handle);
    }
    IconvHandle(const IconvHandle &) = delete;
    IconvHandle &operator=(const IconvHandle &) = delete;

    // iconv_open reports failure as (iconv_t)-1. The destructor closes the handle only when it is
    // not that value.
    bool valid() const { return m_handle != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return m_handle; }

private:
    iconv_t m_handle;
};

// Converts one complete character's bytes to UTF-32 code points: nothing when
// glibc has no mapping for them.
class CharacterConverter final
{
public:
    // Converts to UTF-32LE, so every 4 output bytes are one code point, assembled low byte first.
    explicit CharacterConverter(const char *from)
        : m_converter("UTF-32LE", from)
    { }

    bool valid() const { return m_converter.valid(); }

    std::u32string convert(std::string_view bytes) const
    {
        // Room for 16 code points. One character of any table here gives far fewer.
        std::array<char, 64> buffer {};
        char *in = const_cast<char *>(bytes.data());
        std::size_t inLeft = bytes.size();
        char *out = buffer.data();
        std::size_t outLeft = buffer.size();
        const std::size_t failed = static_cast<std::size_t>(-1);
        // The conversion counts only if every input byte was consumed. A partial character gives
        // no code points.
        const bool converted = iconv(m_converter.get(), &in, &inLeft, &out, &outLeft) != failed
            && inLeft == 0
            // Flush: glibc holds back a character that a combining mark
            // could still join.
            && iconv(m_converter.get(), nullptr, nullptr, &out, &outLeft) != failed;
        // Resets the shift state, since one converter is reused for every entry while a table is
        // built.
        iconv(m_converter.get(), nullptr, nullptr, nullptr, nullptr);
        std::u32string codePoints;
        if (!converted) return codePoints;
        // For example, output bytes AC 20 00 00 give U+20AC.
        for (const char *p = buffer.data(); p + 4 <= out; p += 4) {
            const auto byte = [p](int i) { return char32_t(static_cast<unsigned char>(p[i])); };
            codePoints.push_back(byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24);
        }
        return codePoints;
    }

private:
    IconvHandle m_converter;
};

// ---------------------------------------------------------------------------
// Single-byte encodings

using SingleByteTable = std::array<char32_t, 128>; // bytes 0x80-0xFF, 0 where undefined

// An entry stays 0 when glibc rejects the byte or maps it to more than one code point.
// decodeSingleByte turns 0 into U+FFFD.
SingleByteTable buildSingleByteTable(const Decoder &decoder)
{
    SingleByteTable table {};
    const CharacterConverter converter(decoder.iconvName);
    for (unsigned byte = 0x80; byte <= 0xFF; ++byte) {
        const char c = static_cast<char>(byte);
        const std::u32string codePoints = converter.convert(std::string_view(&c, 1));
        if (codePoints.size() == 1) table[byte - 0x80] = codePoints[0];
    }
    // Where Windows' code pages leave 0x80-0x9F bytes undefined (glibc has
    // no mapping for them), the web's tables give the C1 control of the same
    // value.
    if (decoder.encoding.starts_with("windows-")) {
        for (unsigned byte = 0x80; byte <= 0x9F; ++byte) {
            // For example, windows-1252's byte 0x81 has no glibc mapping and becomes U+0081.
            if (table[byte - 0x80] == 0) table[byte - 0x80] = byte;
        }
    }
    // Windows itself maps it, and the web's table followed in 2016.
    if (decoder.encoding == "windows-1255") table[0xCA - 0x80] = 0x05BA;
    // The web's Mac Cyrillic is Apple's later table, with the euro sign
    // where glibc still has the currency sign.
    if (decoder.encoding == "x-mac-cyrillic") table[0xFF - 0x80] = 0x20AC;
    return table;
}

// Each table is built on first use under the mutex, so a concurrent first use waits rather than
// building twice. The returned reference stays valid because std::map never moves its elements.
const SingleByteTable &singleByteTable(const Decoder &decoder)
{
    static std::mutex mutex;
    static std::map<std::string_view, SingleByteTable> tables;
    const std::lock_guard lock(mutex);
    auto found = tables.find(decoder.encoding);
    if (found == tables.end())
        found = tables.emplace(decoder.encoding, buildSingleByteTable(decoder)).first;
    return found->second;
}

// ASCII bytes are copied unchanged. Each other byte goes through the table, and an empty entry
// becomes U+FFFD. Reserving half as much again covers most two-byte UTF-8 output.
std::string decodeSingleByte(std::string_view bytes, const SingleByteTable &table)
{
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
            continue;
        }
        const char32_t codePoint = table[byte - 0x80];
        AppendUtf8(out, codePoint != 0 ? codePoint : ReplacementCharacter);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Multi-byte encodings: the standard's pointer tables, filled from glibc

using PointerTable = std::vector<char32_t>; // code point per pointer, 0 where undefined

// Fills one entry per pointer by converting the bytes bytesFor gives for it. Entries glibc rejects
// stay 0. If the converter cannot be opened, every entry stays 0.
template <typename BytesForPointer>
PointerTable tableFromIconv(const char *iconvName, std::size_t size, BytesForPointer bytesFor)
{
    PointerTable table(size, 0);
    const CharacterConverter converter(iconvName);
    if (!converter.valid()) return table;
    for (std::size_t pointer = 0; pointer < size; ++pointer) {
        const std::string bytes = bytesFor(pointer);
        const std::u32string codePoints = converter.convert(bytes);
        if (codePoints.size() == 1) table[pointer] = codePoints[0];
    }
    return table;
}

std::string bytePair(unsigned lead, unsigned trail)
{
    return { static_cast<char>(lead), static_cast<char>(trail) };
}

// JIS X 0208 as Shift_JIS and EUC-JP both read it on the web: Windows' code
// page 932. glibc's own EUC-JP table differs from it (U+301C for the wave
// dash at A1 C1 where the web has U+FF5E, no NEC and IBM rows), so EUC-JP's
// two-byte characters are looked up here too.
const PointerTable &jis0208()
{
    // 11280 pointers are 60 leads of 188 trails. Lead indexes below 0x1F start at 0x81, the rest
    // at 0xC1. Trail indexes skip 0x7F. For example, pointer 188 gives lead 1 and trail 0, which
    // are bytes 82 40.
    static const PointerTable table = tableFromIconv("CP932", 11280, [](std::size_t pointer) {
        const unsigned lead = unsigned(pointer / 188);
        const unsigned trail = unsigned(pointer % 188);
        return bytePair(lead + (lead < 0x1F ? 0x81 : 0xC1), trail + (trail < 0x3F ? 0x40 : 0x41));
    });
    return table;
}

const PointerTable &jis0212()
{
    // JIS X 0212 as EUC-JP's 8F-prefixed three-byte form, 94 × 94 cells. For example, pointer 95
    // gives 8F A2 A2.
    static const PointerTable table = tableFromIconv("EUC-JP", 94 * 94, [](std::size_t pointer) {
        return std::string { '\x8F', static_cast<char>(0xA1 + pointer / 94),
            static_cast<char>(0xA1 + pointer % 94) };
    });
    return table;
}

const PointerTable &eucKrTable()
{
    // 126 leads from 0x81 by 190 trails from 0x41, read through code page 949. For example,
    // pointer 190 gives 82 41.
    static const PointerTable table = tableFromIconv("CP949", 126 * 190, [](std::size_t pointer) {
        return bytePair(unsigned(0x81 + pointer / 190), unsigned(0x41 + pointer % 190));
    });
    return table;
}

const PointerTable &gb18030Table()
{
    static const PointerTable table = [] {
        // Trails run 0x40-0x7E and then 0x80-0xFE, so 0x7F is skipped. For example, pointer 6555 =
        // 34 × 190 + 95 gives lead 0x81 + 34 = A3 and trail 95 + 0x41 = A0, which is the pair
        // overwritten below.
        PointerTable built = tableFromIconv("GB18030", 126 * 190, [](std::size_t pointer) {
            const unsigned trail = unsigned(pointer % 190);
            return bytePair(unsigned(0x81 + pointer / 190), trail + (trail < 0x3F ? 0x40 : 0x41));
        });
        // A3 A0: pages use it as a wide space, so the web maps it to the
        // ideographic space, not to glibc's private-use U+E5E5.
        built[6555] = 0x3000;
        return built;
    }();
    return table;
}

const PointerTable &big5Table()
{
    static const PointerTable table
        = tableFromIconv("BIG5-HKSCS", 126 * 157, [](std::size_t pointer) {
              // The 157 trails are 63 from 0x40-0x7E and then 94 from 0xA1-0xFE. Trail index 63 +
              // 0x62 lands on 0xA1.
              const unsigned trail = unsigned(pointer % 157);
              return bytePair(unsigned(0x81 + pointer / 157), trail + (trail < 0x3F ? 0x40 : 0x62));
          });
    return table;
}

// One step of a decoder: the bytes it takes and the code points it gives.
struct Step
{
    // Bytes consumed, always at least 1, so decodeMultiByte always advances. `second` is a
    // following code point, where 0 means none.
    std::size_t length;
    char32_t codePoint;
    char32_t second = 0;
};

// 0 serves both as an empty table entry and as a failed lookup.
constexpr char32_t None = 0;

bool inRange(unsigned byte, unsigned low, unsigned high)
{
    return byte >= low && byte <= high;
}

char32_t lookUp(const PointerTable &table, std::size_t pointer)
{
    // A pointer beyond the table counts as unmapped instead of indexing past its end.
    return pointer < table.size() ? table[pointer] : None;
}

// A lead byte whose trail byte makes no character: the error swallows the
// trail byte too unless it is ASCII, which is read again on its own.
Step errorAfterLead(unsigned trail, std::size_t leadLength = 1)
{
    // For example, lead 0x81 followed by 0x20 consumes 1 byte and the space is decoded next.
    // Followed by 0xFF, it consumes both bytes.
    return { trail < 0x80 ? leadLength : leadLength + 1, ReplacementCharacter };
}

Step shiftJisStep(std::string_view bytes, std::size_t at)
{
    const unsigned lead = static_cast<unsigned char>(bytes[at]);
    // 0x80 stands for U+0080, and A1-DF are single-byte half-width katakana. For example, 0xB1
    // gives 0xFF61 - 0xA1 + 0xB1 = U+FF71.
    if (lead == 0x80) return { 1, 0x80 };
    if (inRange(lead, 0xA1, 0xDF)) return { 1, 0xFF61 - 0xA1 + lead };
    if (!inRange(lead, 0x81, 0x9F) && !inRange(lead, 0xE0, 0xFC))
        return { 1, ReplacementCharacter };
    // A lead byte that ends the input is one U+FFFD.
    if (at + 1 >= bytes.size()) return { 1, ReplacementCharacter };
    const unsigned trail = static_cast<unsigned char>(bytes[at + 1]);
    if (inRange(trail, 0x40, 0x7E) || inRange(trail, 0x80, 0xFC)) {
        // For example, 82 A0 gives (0x82 - 0x81) × 188 + 0xA0 - 0x41 = 283.
        const std::size_t pointer
            = (lead - (lead < 0xA0 ? 0x81 : 0xC1)) * 188 + trail - (trail < 0x7F ? 0x40 : 0x41);
        // The user-defined rows map to the private use area.
        if (pointer >= 8836 && pointer <= 10715) return { 2, char32_t(0xE000 - 8836 + pointer) };
        if (const char32_t codePoint = lookUp(jis0208(), pointer)) return { 2, codePoint };
    }
    return errorAfterLead(trail);
}

// Half-width katakana follow 8E, and JIS X 0212 follows 8F. Other leads A1-FE index jis0208 with
// 94 cells a row. This reaches the same entries as Shift_JIS, whose single lead byte spans two
// rows (188 = 2 × 94).
Step eucJpStep(std::string_view bytes, std::size_t at)
{
    const unsigned lead = static_cast<unsigned char>(bytes[at]);
    if (lead != 0x8E && lead != 0x8F && !inRange(lead, 0xA1, 0xFE))
        return { 1, ReplacementCharacter };
    if (at + 1 >= bytes.size()) return { 1, ReplacementCharacter };
    const unsigned second = static_cast<unsigned char>(bytes[at + 1]);
    if (lead == 0x8E && inRange(second, 0xA1, 0xDF)) return { 2, 0xFF61 - 0xA1 + second };
    if (lead == 0x8F && inRange(second, 0xA1, 0xFE)) {
        // A valid 8F second byte with no third byte consumes the two bytes that exist.
        if (at + 2 >= bytes.size()) return { 2, ReplacementCharacter };
        const unsigned third = static_cast<unsigned char>(bytes[at + 2]);
        if (inRange(third, 0xA1, 0xFE)) {
            if (const char32_t codePoint = lookUp(jis0212(), (second - 0xA1) * 94 + third - 0xA1))
                return { 3, codePoint };
        }
        // A third byte that is ASCII is read again, so this consumes 2 bytes; otherwise it
        // consumes 3.
        return errorAfterLead(third, 2);
    }
    if (inRange(lead, 0xA1, 0xFE) && inRange(second, 0xA1, 0xFE)) {
        if (const char32_t codePoint = lookUp(jis0208(), (lead - 0xA1) * 94 + second - 0xA1))
            return { 2, codePoint };
    }
    return errorAfterLead(second);
}

Step eucKrStep(std::string_view bytes, std::size_t at)
{
    const unsigned lead = static_cast<unsigned char>(bytes[at]);
    if (!inRange(lead, 0x81, 0xFE) || at + 1 >= bytes.size()) return { 1, ReplacementCharacter };
    const unsigned trail = static_cast<unsigned char>(bytes[at + 1]);
    if (inRange(trail, 0x41, 0xFE)) {
        // For example, B0 A1 gives (0xB0 - 0x81) × 190 + 0xA1 - 0x41 = 9026.
        if (const char32_t codePoint = lookUp(eucKrTable(), (lead - 0x81) * 190 + trail - 0x41))
            return { 2, codePoint };
    }
    return errorAfterLead(trail);
}

Step big5Step(std::string_view bytes, std::size_t at)
{
    const unsigned lead = static_cast<unsigned char>(bytes[at]);
    if (!inRange(lead, 0x81, 0xFE) || at + 1 >= bytes.size()) return { 1, ReplacementCharacter };
    const unsigned trail = static_cast<unsigned char>(bytes[at + 1]);
    if (inRange(trail, 0x40, 0x7E) || inRange(trail, 0xA1, 0xFE)) {
        const std::size_t pointer = (lead - 0x81) * 157 + trail - (trail < 0x7F ? 0x40 : 0x62);
        // Four HKSCS characters are a letter and a combining mark.
        switch (pointer) {
        // For example, bytes 88 62 give (0x88 - 0x81) × 157 + 0x62 - 0x40 = 1133, which is U+00CA
        // then U+0304.
        case 1133:
            return { 2, 0x00CA, 0x0304 };
        case 1135:
            return { 2, 0x00CA, 0x030C };
        case 1164:
            return { 2, 0x00EA, 0x0304 };
        case 1166:
            return { 2, 0x00EA, 0x030C };
        default:
            break;
        }
        if (const char32_t codePoint = lookUp(big5Table(), pointer)) return { 2, codePoint };
    }
    return errorAfterLead(trail);
}

// A class because it owns a converter, opened only when a four-byte character in the BMP first
// needs it. One instance serves a single DecodeLegacy call.
class Gb18030Decoder final
{
public:
    Step step(std::string_view bytes, std::size_t at)
    {
        const unsigned first = static_cast<unsigned char>(bytes[at]);
        if (first == 0x80) return { 1, 0x20AC };
        if (!inRange(first, 0x81, 0xFE) || at + 1 >= bytes.size())
            return { 1, ReplacementCharacter };
        const unsigned second = static_cast<unsigned char>(bytes[at + 1]);
        // A digit as the second byte marks the four-byte form.
        if (inRange(second, 0x30, 0x39)) return fourByteStep(bytes, at);
        if (inRange(second, 0x40, 0x7E) || inRange(second, 0x80, 0xFE)) {
            const std::size_t pointer
                = (first - 0x81) * 190 + second - (second < 0x7F ? 0x40 : 0x41);
            if (const char32_t codePoint = lookUp(gb18030Table(), pointer)) return { 2, codePoint };
        }
        return errorAfterLead(second);
    }

private:
    // Four bytes: lead, digit, lead, digit. A third or fourth byte out of
    // range ends the error after the first byte; the rest is read again.
    Step fourByteStep(std::string_view bytes, std::size_t at)
    {
        // Only the lead and the digit remain, and both are consumed.
        if (at + 2 >= bytes.size()) return { bytes.size() - at, ReplacementCharacter };
        const unsigned third = static_cast<unsigned char>(bytes[at + 2]);
        if (!inRange(third, 0x81, 0xFE)) return { 1, ReplacementCharacter };
        // Exactly three bytes remain, and all are consumed.
        if (at + 3 >= bytes.size()) return { 3, ReplacementCharacter };
        const unsigned fourth = static_cast<unsigned char>(bytes[at + 3]);
        if (!inRange(fourth, 0x30, 0x39)) return { 1, ReplacementCharacter };
        const auto byte
            = [&](std::size_t i) { return std::size_t(static_cast<unsigned char>(bytes[at + i])); };
        // For example, 81 30 81 30 gives pointer 0, and 90 30 81 30 gives 15 × 12600 = 189000.
        const std::size_t pointer = (byte(0) - 0x81) * 12600 + (byte(1) - 0x30) * 1260
            + (byte(2) - 0x81) * 10 + byte(3) - 0x30;
        return { 4, rangesCodePoint(pointer, bytes.substr(at, 4)) };
    }

    char32_t rangesCodePoint(std::size_t pointer, std::string_view sequence)
    {
        // Pointers between the BMP ranges and beyond the last plane are errors. The top pointer
        // 1237575 is 189000 + 0xFFFFF, which is U+10FFFF.
        if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return ReplacementCharacter;
        if (pointer == 7457) return 0xE7C7;
        // For example, pointer 189000 gives U+10000.
        if (pointer >= 189000) return char32_t(0x10000 + pointer - 189000);
        // The BMP ranges are glibc's, which follows the same GB 18030-2005.
        if (!m_converter) m_converter = std::make_unique<CharacterConverter>("GB18030");
        // glibc converts the original four bytes, not the pointer.
        const std::u32string codePoints = m_converter->convert(sequence);
        return codePoints.size() == 1 ? codePoints[0] : ReplacementCharacter;
    }

    std::unique_ptr<CharacterConverter> m_converter;
};

template <typename StepFunction>
std::string decodeMultiByte(std::string_view bytes, StepFunction step)
{
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    std::size_t at = 0;
    // ASCII bytes never reach the step function. Every step consumes at least one byte and no more
    // than remain.
    while (at < bytes.size()) {
        const char c = bytes[at];
        if (static_cast<unsigned char>(c) < 0x80) {
            out.push_back(c);
            ++at;
            continue;
        }
        const Step taken = step(bytes, at);
        AppendUtf8(out, taken.codePoint);
        if (taken.second != 0) AppendUtf8(out, taken.second);
        at += taken.length;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Stateful encodings, read by iconv as a stream

std::optional<std::string> decodeWithIconv(std::string_view bytes, const Decoder &decoder)
{
    // Streams the whole input through one converter in 8 KiB chunks.
    IconvHandle converter("UTF-8", decoder.iconvName);
    if (!converter.valid()) return std::nullopt;

    const bool utf16 = decoder.encoding == "utf-16le" || decoder.encoding == "utf-16be";
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    std::array<char, 8192> buffer {};
    char *in = const_cast<char *>(bytes.data());
    std::size_t inLeft = bytes.size();
    while (true) {
        char *outPtr = buffer.data();
        std::size_t outLeft = buffer.size();
        // Once the input is used up, a call without input flushes any pending shift sequence.
        const std::size_t rc = inLeft > 0
            ? iconv(converter.get(), &in, &inLeft, &outPtr, &outLeft)
            : iconv(converter.get(), nullptr, nullptr, &outPtr, &outLeft); // flush shift state
        // errno is saved before append, which may change it.
        const int error = errno;
        out.append(buffer.data(), outPtr - buffer.data());
        if (rc != static_cast<std::size_t>(-1)) {
            // Stops once the input is used up and a flush produced no more output.
            if (inLeft == 0 && outPtr == buffer.data()) break;
            continue;
        }
        // Output buffer full: what fitted is already appended, and the next pass continues with an
        // empty buffer.
        if (error == E2BIG) continue;
        if (error == EILSEQ) {
            AppendUtf8(out, ReplacementCharacter);
            // An invalid sequence is skipped by one code unit: 2 bytes for UTF-16, 1 otherwise.
            // The state is then reset so that decoding resumes cleanly.
            const std::size_t skip = utf16 ? std::min<std::size_t>(2, inLeft) : 1;
            in += skip;
            inLeft -= skip;
            iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);
            continue;
        }
        // A truncated sequence at the end, or an unexpected failure.
        AppendUtf8(out, ReplacementCharacter);
        break;
    }
    return out;
}

// Bytes 0x80-0xFF become U+F780-U+F7FF. For example, 0x80 gives U+F780 and 0xFF gives U+F7FF.
std::string decodeUserDefined(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
            out.push_back(c);
        else
            AppendUtf8(out, 0xF780 + byte - 0x80);
    }
    return out;
}

} // namespace

// "utf-8" and the computed families need no converter. EUC-JP needs CP932, for its two-byte table,
// as well as its own converter. Every other encoding needs its glibc converter, opened here on
// each call to test it.
bool CanDecode(std::string_view encoding)
{
    if (encoding == "utf-8") return true;
    const Decoder *decoder = decoderFor(encoding);
    if (!decoder) return false;
    if (!decoder->iconvName) return true;
    if (decoder->family == Family::EucJp && !IconvHandle("UTF-8", "CP932").valid()) return false;
    return IconvHandle("UTF-8", decoder->iconvName).valid();
}

std::optional<std::string> DecodeLegacy(std::string_view bytes, std::string_view encoding)
{
    const Decoder *decoder = decoderFor(encoding);
    // Unknown or unavailable encodings give nullopt, and "utf-8" does too since it has no Decoders
    // row.
    if (!decoder || !CanDecode(encoding)) return std::nullopt;
    switch (decoder->family) {
    case Family::SingleByte:
        return decodeSingleByte(bytes, singleByteTable(*decoder));
    case Family::ShiftJis:
        return decodeMultiByte(bytes, shiftJisStep);
    case Family::EucJp:
        return decodeMultiByte(bytes, eucJpStep);
    case Family::EucKr:
        return decodeMultiByte(bytes, eucKrStep);
    case Family::Big5:
        return decodeMultiByte(bytes, big5Step);
    case Family::Gb18030: {
        // A fresh decoder on each call, so its lazily opened converter is never shared between
        // calls.
        Gb18030Decoder gb18030;
        return decodeMultiByte(bytes,
            [&gb18030](std::string_view all, std::size_t at) { return gb18030.step(all, at); });
    }
    case Family::Stateful:
        return decodeWithIconv(bytes, *decoder);
    case Family::UserDefined:
        return decodeUserDefined(bytes);
    case Family::Replacement:
        // The whole page is one error; an empty one stays empty.
        return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    }
    return std::nullopt;
}

} // namespace snipwise::browser
