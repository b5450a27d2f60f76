#include "browser/Charset.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

namespace snipwise::browser {

namespace {

struct LabelEntry
{
    std::string_view label;
    std::string_view encoding;
};

// Labels of the encodings browsers support, after the Encoding standard's
// table; the names on the right are the canonical (lower-case) ones.
constexpr LabelEntry Labels[] = {
    { "unicode-1-1-utf-8", "utf-8" },
    { "unicode11utf8", "utf-8" },
    { "unicode20utf8", "utf-8" },
    { "utf-8", "utf-8" },
    { "utf8", "utf-8" },
    { "x-unicode20utf8", "utf-8" },
    { "866", "ibm866" },
    { "cp866", "ibm866" },
    { "csibm866", "ibm866" },
    { "ibm866", "ibm866" },
    { "csisolatin2", "iso-8859-2" },
    { "iso-8859-2", "iso-8859-2" },
    { "iso-ir-101", "iso-8859-2" },
    { "iso8859-2", "iso-8859-2" },
    { "iso88592", "iso-8859-2" },
    { "iso_8859-2", "iso-8859-2" },
    { "iso_8859-2:1987", "iso-8859-2" },
    { "l2", "iso-8859-2" },
    { "latin2", "iso-8859-2" },
    { "csisolatin3", "iso-8859-3" },
    { "iso-8859-3", "iso-8859-3" },
    { "iso-ir-109", "iso-8859-3" },
    { "iso8859-3", "iso-8859-3" },
    { "iso88593", "iso-8859-3" },
    { "iso_8859-3", "iso-8859-3" },
    { "iso_8859-3:1988", "iso-8859-3" },
    { "l3", "iso-8859-3" },
    { "latin3", "iso-8859-3" },
    { "csisolatin4", "iso-8859-4" },
    { "iso-8859-4", "iso-8859-4" },
    { "iso-ir-110", "iso-8859-4" },
    { "iso8859-4", "iso-8859-4" },
    { "iso88594", "iso-8859-4" },
    { "iso_8859-4", "iso-8859-4" },
    { "iso_8859-4:1988", "iso-8859-4" },
    { "l4", "iso-8859-4" },
    { "latin4", "iso-8859-4" },
    { "csisolatincyrillic", "iso-8859-5" },
    { "cyrillic", "iso-8859-5" },
    { "iso-8859-5", "iso-8859-5" },
    { "iso-ir-144", "iso-8859-5" },
    { "iso8859-5", "iso-8859-5" },
    { "iso88595", "iso-8859-5" },
    { "iso_8859-5", "iso-8859-5" },
    { "iso_8859-5:1988", "iso-8859-5" },
    { "arabic", "iso-8859-6" },
    { "asmo-708", "iso-8859-6" },
    { "csiso88596e", "iso-8859-6" },
    { "csiso88596i", "iso-8859-6" },
    { "csisolatinarabic", "iso-8859-6" },
    { "ecma-114", "iso-8859-6" },
    { "iso-8859-6", "iso-8859-6" },
    { "iso-8859-6-e", "iso-8859-6" },
    { "iso-8859-6-i", "iso-8859-6" },
    { "iso-ir-127", "iso-8859-6" },
    { "iso8859-6", "iso-8859-6" },
    { "iso88596", "iso-8859-6" },
    { "iso_8859-6", "iso-8859-6" },
    { "iso_8859-6:1987", "iso-8859-6" },
    { "csisolatingreek", "iso-8859-7" },
    { "ecma-118", "iso-8859-7" },
    { "elot_928", "iso-8859-7" },
    { "greek", "iso-8859-7" },
    { "greek8", "iso-8859-7" },
    { "iso-8859-7", "iso-8859-7" },
    { "iso-ir-126", "iso-8859-7" },
    { "iso8859-7", "iso-8859-7" },
    { "iso88597", "iso-8859-7" },
    { "iso_8859-7", "iso-8859-7" },
    { "iso_8859-7:1987", "iso-8859-7" },
    { "sun_eu_greek", "iso-8859-7" },
    { "csiso88598e", "iso-8859-8" },
    { "csisolatinhebrew", "iso-8859-8" },
    { "hebrew", "iso-8859-8" },
    { "iso-8859-8", "iso-8859-8" },
    { "iso-8859-8-e", "iso-8859-8" },
    { "iso-ir-138", "iso-8859-8" },
    { "iso8859-8", "iso-8859-8" },
    { "iso88598", "iso-8859-8" },
    { "iso_8859-8", "iso-8859-8" },
    { "iso_8859-8:1988", "iso-8859-8" },
    { "visual", "iso-8859-8" },
    { "csiso88598i", "iso-8859-8-i" },
    { "iso-8859-8-i", "iso-8859-8-i" },
    { "logical", "iso-8859-8-i" },
    { "csisolatin6", "iso-8859-10" },
    { "iso-8859-10", "iso-8859-10" },
    { "iso-ir-157", "iso-8859-10" },
    { "iso8859-10", "iso-8859-10" },
    { "iso885910", "iso-8859-10" },
    { "l6", "iso-8859-10" },
    { "latin6", "iso-8859-10" },
    { "iso-8859-13", "iso-8859-13" },
    { "iso8859-13", "iso-8859-13" },
    { "iso885913", "iso-8859-13" },
    { "iso-8859-14", "iso-8859-14" },
    { "iso8859-14", "iso-8859-14" },
    { "iso885914", "iso-8859-14" },
    { "csisolatin9", "iso-8859-15" },
    { "iso-8859-15", "iso-8859-15" },
    { "iso8859-15", "iso-8859-15" },
    { "iso885915", "iso-8859-15" },
    { "iso_8859-15", "iso-8859-15" },
    { "l9", "iso-8859-15" },
    { "iso-8859-16", "iso-8859-16" },
    { "cskoi8r", "koi8-r" },
    { "koi", "koi8-r" },
    { "koi8", "koi8-r" },
    { "koi8-r", "koi8-r" },
    { "koi8_r", "koi8-r" },
    { "koi8-ru", "koi8-u" },
    { "koi8-u", "koi8-u" },
    { "csmacintosh", "macintosh" },
    { "mac", "macintosh" },
    { "macintosh", "macintosh" },
    { "x-mac-roman", "macintosh" },
    { "dos-874", "windows-874" },
    { "iso-8859-11", "windows-874" },
    { "iso8859-11", "windows-874" },
    { "iso885911", "windows-874" },
    { "tis-620", "windows-874" },
    { "windows-874", "windows-874" },
    { "cp1250", "windows-1250" },
    { "windows-1250", "windows-1250" },
    { "x-cp1250", "windows-1250" },
    { "cp1251", "windows-1251" },
    { "windows-1251", "windows-1251" },
    { "x-cp1251", "windows-1251" },
    { "ansi_x3.4-1968", "windows-1252" },
    { "ascii", "windows-1252" },
    { "cp1252", "windows-1252" },
    { "cp819", "windows-1252" },
    { "csisolatin1", "windows-1252" },
    { "ibm819", "windows-1252" },
    { "iso-8859-1", "windows-1252" },
    { "iso-ir-100", "windows-1252" },
    { "iso8859-1", "windows-1252" },
    { "iso88591", "windows-1252" },
    { "iso_8859-1", "windows-1252" },
    { "iso_8859-1:1987", "windows-1252" },
    { "l1", "windows-1252" },
    { "latin1", "windows-1252" },
    { "us-ascii", "windows-1252" },
    { "windows-1252", "windows-1252" },
    { "x-cp1252", "windows-1252" },
    { "cp1253", "windows-1253" },
    { "windows-1253", "windows-1253" },
    { "x-cp1253", "windows-1253" },
    { "cp1254", "windows-1254" },
    { "csisolatin5", "windows-1254" },
    { "iso-8859-9", "windows-1254" },
    { "iso-ir-148", "windows-1254" },
    { "iso8859-9", "windows-1254" },
    { "iso88599", "windows-1254" },
    { "iso_8859-9", "windows-1254" },
    { "iso_8859-9:1989", "windows-1254" },
    { "l5", "windows-1254" },
    { "latin5", "windows-1254" },
    { "windows-1254", "windows-1254" },
    { "x-cp1254", "windows-1254" },
    { "cp1255", "windows-1255" },
    { "windows-1255", "windows-1255" },
    { "x-cp1255", "windows-1255" },
    { "cp1256", "windows-1256" },
    { "windows-1256", "windows-1256" },
    { "x-cp1256", "windows-1256" },
    { "cp1257", "windows-1257" },
    { "windows-1257", "windows-1257" },
    { "x-cp1257", "windows-1257" },
    { "cp1258", "windows-1258" },
    { "windows-1258", "windows-1258" },
    { "x-cp1258", "windows-1258" },
    { "chinese", "gbk" },
    { "csgb2312", "gbk" },
    { "csiso58gb231280", "gbk" },
    { "gb2312", "gbk" },
    { "gb_2312", "gbk" },
    { "gb_2312-80", "gbk" },
    { "gbk", "gbk" },
    { "iso-ir-58", "gbk" },
    { "x-gbk", "gbk" },
    { "gb18030", "gb18030" },
    { "big5", "big5" },
    { "big5-hkscs", "big5" },
    { "cn-big5", "big5" },
    { "csbig5", "big5" },
    { "x-x-big5", "big5" },
    { "cseucpkdfmtjapanese", "euc-jp" },
    { "euc-jp", "euc-jp" },
    { "x-euc-jp", "euc-jp" },
    { "csiso2022jp", "iso-2022-jp" },
    { "iso-2022-jp", "iso-2022-jp" },
    { "csshiftjis", "shift_jis" },
    { "ms932", "shift_jis" },
    { "ms_kanji", "shift_jis" },
    { "shift-jis", "shift_jis" },
    { "shift_jis", "shift_jis" },
    { "sjis", "shift_jis" },
    { "windows-31j", "shift_jis" },
    { "x-sjis", "shift_jis" },
    { "cseuckr", "euc-kr" },
    { "csksc56011987", "euc-kr" },
    { "euc-kr", "euc-kr" },
    { "iso-ir-149", "euc-kr" },
    { "korean", "euc-kr" },
    { "ks_c_5601-1987", "euc-kr" },
    { "ks_c_5601-1989", "euc-kr" },
    { "ksc5601", "euc-kr" },
    { "ksc_5601", "euc-kr" },
    { "windows-949", "euc-kr" },
    { "unicodefffe", "utf-16be" },
    { "utf-16be", "utf-16be" },
    { "csunicode", "utf-16le" },
    { "iso-10646-ucs-2", "utf-16le" },
    { "ucs-2", "utf-16le" },
    { "unicode", "utf-16le" },
    { "unicodefeff", "utf-16le" },
    { "utf-16", "utf-16le" },
    { "utf-16le", "utf-16le" },
};

struct Converter
{
    std::string_view encoding;
    const char *iconvName;
};

// glibc's converter for each encoding: the closest superset where the web's
// encoding grew beyond its namesake (gbk is decoded as gb18030, euc-kr as
// Windows' code page 949 and so on).
constexpr Converter Converters[] = {
    { "ibm866", "IBM866" },
    { "iso-8859-2", "ISO-8859-2" },
    { "iso-8859-3", "ISO-8859-3" },
    { "iso-8859-4", "ISO-8859-4" },
    { "iso-8859-5", "ISO-8859-5" },
    { "iso-8859-6", "ISO-8859-6" },
    { "iso-8859-7", "ISO-8859-7" },
    { "iso-8859-8", "ISO-8859-8" },
    { "iso-8859-8-i", "ISO-8859-8" },
    { "iso-8859-10", "ISO-8859-10" },
    { "iso-8859-13", "ISO-8859-13" },
    { "iso-8859-14", "ISO-8859-14" },
    { "iso-8859-15", "ISO-8859-15" },
    { "iso-8859-16", "ISO-8859-16" },
    { "koi8-r", "KOI8-R" },
    { "koi8-u", "KOI8-U" },
    { "macintosh", "MACINTOSH" },
    { "windows-874", "CP874" },
    { "windows-1250", "CP1250" },
    { "windows-1251", "CP1251" },
    { "windows-1252", "CP1252" },
    { "windows-1253", "CP1253" },
    { "windows-1254", "CP1254" },
    { "windows-1255", "CP1255" },
    { "windows-1256", "CP1256" },
    { "windows-1257", "CP1257" },
    { "windows-1258", "CP1258" },
    { "gbk", "GB18030" },
    { "gb18030", "GB18030" },
    { "big5", "BIG5-HKSCS" },
    { "euc-jp", "EUC-JP" },
    { "iso-2022-jp", "ISO-2022-JP" },
    { "shift_jis", "CP932" },
    { "euc-kr", "CP949" },
    { "utf-16le", "UTF-16LE" },
    { "utf-16be", "UTF-16BE" },
};

const char *iconvNameFor(std::string_view encoding)
{
    for (const Converter &converter : Converters) {
        if (converter.encoding == encoding) return converter.iconvName;
    }
    return nullptr;
}

class IconvHandle final
{
public:
    explicit IconvHandle(const char *from)
        : m_handle(iconv_open("UTF-8", from))
    { }
    ~IconvHandle()
    {
        if (valid()) iconv_close(m_handle);
    }
    IconvHandle(const IconvHandle &) = delete;
    IconvHandle &operator=(const IconvHandle &) = delete;

    bool valid() const { return m_handle != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return m_handle; }

private:
    iconv_t m_handle;
};

bool isAsciiWhitespace(char c)
{
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

char toLowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string lowerAscii(std::string_view text)
{
    std::string result(text);
    for (char &c : result)
        c = toLowerAscii(c);
    return result;
}

bool startsWithNoCase(std::string_view text, std::size_t pos, std::string_view prefix)
{
    if (text.size() - pos < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (toLowerAscii(text[pos + i]) != prefix[i]) return false;
    }
    return true;
}

void appendUtf8(std::string &out, char32_t cp)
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
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

constexpr char32_t Replacement = 0xFFFD;

// The Encoding standard's UTF-8 decoder: each maximal invalid subpart becomes
// one U+FFFD.
std::string decodeUtf8(std::string_view bytes)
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
                appendUtf8(out, Replacement);
            }
            continue;
        }
        if (b < lower || b > upper) {
            // The byte is looked at again as the start of a new sequence.
            cp = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            appendUtf8(out, Replacement);
            continue;
        }
        ++i;
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        if (++seen == needed) {
            appendUtf8(out, cp);
            cp = 0;
            needed = seen = 0;
        }
    }
    if (needed != 0) appendUtf8(out, Replacement);
    return out;
}

// Decodes with glibc; nothing when no converter can be opened.
std::optional<std::string> decodeWithIconv(std::string_view bytes, std::string_view encoding)
{
    const char *name = iconvNameFor(encoding);
    if (!name) return std::nullopt;
    IconvHandle converter(name);
    if (!converter.valid()) return std::nullopt;

    const bool utf16 = encoding == "utf-16le" || encoding == "utf-16be";
    const bool windows1252 = encoding == "windows-1252";
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    std::array<char, 8192> buffer {};
    char *in = const_cast<char *>(bytes.data());
    std::size_t inLeft = bytes.size();
    while (true) {
        char *outPtr = buffer.data();
        std::size_t outLeft = buffer.size();
        const std::size_t rc = inLeft > 0
            ? iconv(converter.get(), &in, &inLeft, &outPtr, &outLeft)
            : iconv(converter.get(), nullptr, nullptr, &outPtr, &outLeft); // flush shift state
        const int error = errno;
        out.append(buffer.data(), outPtr - buffer.data());
        if (rc != static_cast<std::size_t>(-1)) {
            if (inLeft == 0 && outPtr == buffer.data()) break;
            continue;
        }
        if (error == E2BIG) continue;
        if (error == EILSEQ) {
            const auto byte = static_cast<unsigned char>(*in);
            // The five bytes glibc leaves undefined in code page 1252 stand
            // for the C1 controls of the same value on the web.
            if (windows1252
                && (byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 || byte == 0x9D))
                appendUtf8(out, byte);
            else
                appendUtf8(out, Replacement);
            const std::size_t skip = utf16 ? std::min<std::size_t>(2, inLeft) : 1;
            in += skip;
            inLeft -= skip;
            iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);
            continue;
        }
        // A truncated sequence at the end, or an unexpected failure.
        appendUtf8(out, Replacement);
        break;
    }
    return out;
}

// The charset named in a Content-Type value or a meta content attribute, by
// the HTML standard's "extracting a character encoding from a meta element".
std::string charsetParameter(std::string_view text)
{
    std::size_t pos = 0;
    while (true) {
        std::size_t found = std::string_view::npos;
        for (std::size_t i = pos; i + 7 <= text.size(); ++i) {
            if (startsWithNoCase(text, i, "charset")) {
                found = i;
                break;
            }
        }
        if (found == std::string_view::npos) return {};
        pos = found + 7;
        while (pos < text.size() && isAsciiWhitespace(text[pos]))
            ++pos;
        if (pos >= text.size()) return {};
        if (text[pos] != '=') continue;
        ++pos;
        while (pos < text.size() && isAsciiWhitespace(text[pos]))
            ++pos;
        if (pos >= text.size()) return {};
        const char first = text[pos];
        if (first == '"' || first == '\'') {
            const std::size_t close = text.find(first, pos + 1);
            if (close == std::string_view::npos) return {};
            return std::string(text.substr(pos + 1, close - pos - 1));
        }
        std::size_t end = pos;
        while (end < text.size() && !isAsciiWhitespace(text[end]) && text[end] != ';')
            ++end;
        return std::string(text.substr(pos, end - pos));
    }
}

struct Attribute
{
    std::string name;
    std::string value;
};

// The prescan's "get an attribute"; nothing at '>' or at the end of the bytes.
std::optional<Attribute> nextAttribute(std::string_view s, std::size_t &pos)
{
    while (pos < s.size() && (isAsciiWhitespace(s[pos]) || s[pos] == '/'))
        ++pos;
    if (pos >= s.size() || s[pos] == '>') return std::nullopt;
    Attribute attribute;
    while (true) {
        if (pos >= s.size()) return std::nullopt;
        const char c = s[pos];
        if (c == '=' && !attribute.name.empty()) {
            ++pos;
            break;
        }
        if (isAsciiWhitespace(c)) {
            while (pos < s.size() && isAsciiWhitespace(s[pos]))
                ++pos;
            if (pos >= s.size()) return std::nullopt;
            if (s[pos] != '=') return attribute;
            ++pos;
            break;
        }
        if (c == '/' || c == '>') return attribute;
        attribute.name.push_back(toLowerAscii(c));
        ++pos;
    }
    while (pos < s.size() && isAsciiWhitespace(s[pos]))
        ++pos;
    if (pos >= s.size()) return std::nullopt;
    const char quote = s[pos];
    if (quote == '"' || quote == '\'') {
        ++pos;
        while (true) {
            if (pos >= s.size()) return std::nullopt;
            if (s[pos] == quote) {
                ++pos;
                return attribute;
            }
            attribute.value.push_back(toLowerAscii(s[pos]));
            ++pos;
        }
    }
    if (quote == '>') return attribute;
    while (pos < s.size() && !isAsciiWhitespace(s[pos]) && s[pos] != '>') {
        attribute.value.push_back(toLowerAscii(s[pos]));
        ++pos;
    }
    if (pos >= s.size()) return std::nullopt;
    return attribute;
}

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The encoding of the first usable <meta charset> or <meta http-equiv> in the
// first 1024 bytes, following the HTML standard's prescan.
std::string prescanMeta(std::string_view bytes)
{
    const std::string_view s = bytes.substr(0, 1024);
    std::size_t pos = 0;
    while (pos < s.size()) {
        if (s.compare(pos, 4, "<!--") == 0) {
            const std::size_t end = s.find("-->", pos + 2);
            if (end == std::string_view::npos) return {};
            pos = end + 3;
            continue;
        }
        if (startsWithNoCase(s, pos, "<meta") && pos + 5 < s.size()
            && (isAsciiWhitespace(s[pos + 5]) || s[pos + 5] == '/')) {
            pos += 6;
            std::vector<std::string> seen;
            bool gotPragma = false;
            std::optional<bool> needPragma;
            std::string charset;
            while (const auto attribute = nextAttribute(s, pos)) {
                if (std::find(seen.begin(), seen.end(), attribute->name) != seen.end()) continue;
                seen.push_back(attribute->name);
                if (attribute->name == "http-equiv" && attribute->value == "content-type") {
                    gotPragma = true;
                } else if (attribute->name == "content" && charset.empty()) {
                    if (const std::string label = charsetParameter(attribute->value);
                        !label.empty()) {
                        charset = EncodingForLabel(label);
                        if (!charset.empty()) needPragma = true;
                    }
                } else if (attribute->name == "charset") {
                    charset = EncodingForLabel(attribute->value);
                    needPragma = false;
                }
            }
            if (!needPragma || (*needPragma && !gotPragma) || charset.empty()) continue;
            // A document that could be read this far is not UTF-16.
            if (charset == "utf-16le" || charset == "utf-16be") return "utf-8";
            return charset;
        }
        if (s[pos] == '<' && pos + 1 < s.size()
            && (isAsciiLetter(s[pos + 1])
                || (s[pos + 1] == '/' && pos + 2 < s.size() && isAsciiLetter(s[pos + 2])))) {
            while (pos < s.size() && !isAsciiWhitespace(s[pos]) && s[pos] != '>')
                ++pos;
            while (nextAttribute(s, pos)) { }
            ++pos;
            continue;
        }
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

std::string_view bomEncoding(std::string_view bytes)
{
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return "utf-8";
    if (bytes.substr(0, 2) == "\xFF\xFE") return "utf-16le";
    if (bytes.substr(0, 2) == "\xFE\xFF") return "utf-16be";
    return {};
}

} // namespace

std::string EncodingForLabel(std::string_view label)
{
    while (!label.empty() && isAsciiWhitespace(label.front()))
        label.remove_prefix(1);
    while (!label.empty() && isAsciiWhitespace(label.back()))
        label.remove_suffix(1);
    const std::string lowered = lowerAscii(label);
    for (const LabelEntry &entry : Labels) {
        if (entry.label != lowered) continue;
        if (entry.encoding != "utf-8") {
            IconvHandle probe(iconvNameFor(entry.encoding));
            if (!probe.valid()) return {};
        }
        return std::string(entry.encoding);
    }
    return {};
}

std::string DetectEncoding(std::string_view bytes, std::string_view contentTypeHeader)
{
    if (const std::string_view bom = bomEncoding(bytes); !bom.empty()) return std::string(bom);
    if (std::string fromHeader = EncodingForLabel(charsetParameter(contentTypeHeader));
        !fromHeader.empty())
        return fromHeader;
    if (std::string fromMeta = prescanMeta(bytes); !fromMeta.empty()) return fromMeta;
    return "utf-8";
}

std::string DecodeToUtf8(std::string_view bytes, std::string_view contentTypeHeader)
{
    const std::string_view bom = bomEncoding(bytes);
    if (!bom.empty()) bytes.remove_prefix(bom == "utf-8" ? 3 : 2);
    const std::string encoding
        = bom.empty() ? DetectEncoding(bytes, contentTypeHeader) : std::string(bom);
    if (encoding != "utf-8") {
        if (std::optional<std::string> decoded = decodeWithIconv(bytes, encoding))
            return std::move(*decoded);
    }
    return decodeUtf8(bytes);
}

} // namespace snipwise::browser
