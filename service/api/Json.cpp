#include "service/api/Json.h"

#include <charconv>
#include <cstdio>

namespace snipwise::service {

namespace {

// The length of the UTF-8 sequence at text[at], or 0 when it is not one.
size_t utf8Length(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    // The lead byte fixes the length and the least code point that length may carry, which refuses
    // overlong forms. For example, C0 80 decodes to 0, which is below 0x80, so the result is 0.
    if (first < 0x80) return 1;
    size_t length = 0;
    unsigned least = 0;
    if ((first & 0xE0) == 0xC0) {
        length = 2;
        least = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3;
        least = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4;
        least = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid.
    if (at + length > text.size()) return 0;
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three and 0x07 for
    // four.
    unsigned code = first & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// Callers pass at most 0x10FFFF, because hex4 yields at most 0xFFFF and a surrogate pair at most
// 0x10FFFF. For example, 0xE9 becomes C3 A9.
void appendUtf8(std::string &out, unsigned code)
{
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

class Parser final
{
public:
    explicit Parser(std::string_view text)
        : m_text(text)
    { }

    std::optional<JsonValue> document(std::string *error)
    {
        // The error offset is m_at, the byte where parsing stopped, including after trailing text.
        std::optional<JsonValue> value = parseValue(0);
        skipSpace();
        if (value && m_at != m_text.size()) fail("text after the JSON value");
        if (!m_error.empty()) {
            if (error) *error = m_error + " at byte " + std::to_string(m_at);
            return std::nullopt;
        }
        return value;
    }

private:
    void fail(const char *why)
    {
        // Only the first message is kept. Callers return nullopt right after calling fail, so the
        // message names the innermost failure.
        if (m_error.empty()) m_error = why;
    }
    void skipSpace()
    {
        while (m_at < m_text.size()
            && (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n'
                || m_text[m_at] == '\r'))
            ++m_at;
    }
    // The cursor advances only on a full match, so "tru" falls through to parseNumber, which
    // reports "a value is no JSON".
    bool literal(std::string_view word)
    {
        if (m_text.substr(m_at, word.size()) != word) return false;
        m_at += word.size();
        return true;
    }

    std::optional<JsonValue> parseValue(size_t depth)
    {
        skipSpace();
        if (m_at >= m_text.size()) return fail("the JSON ends early"), std::nullopt;
        const char c = m_text[m_at];
        if (c == '{' || c == '[') {
            // Depth counts open containers. With MaxJsonDepth at 32, thirty-two nested arrays
            // parse and the thirty-third fails.
            if (depth >= MaxJsonDepth) return fail("the JSON is nested too deeply"), std::nullopt;
            return c == '{' ? parseObject(depth + 1) : parseArray(depth + 1);
        }
        if (c == '"') {
            auto text = parseString();
            if (!text) return std::nullopt;
            return JsonValue { std::move(*text) };
        }
        if (literal("true")) return JsonValue { true };
        if (literal("false")) return JsonValue { false };
        if (literal("null")) return JsonValue { nullptr };
        return parseNumber();
    }

    std::optional<JsonValue> parseObject(size_t depth)
    {
        ++m_at;
        JsonValue::Object object;
        skipSpace();
        if (m_at < m_text.size() && m_text[m_at] == '}') return ++m_at, JsonValue { object };
        while (true) {
            skipSpace();
            if (m_at >= m_text.size() || m_text[m_at] != '"')
                return fail("an object member's name is missing"), std::nullopt;
            auto name = parseString();
            if (!name) return std::nullopt;
            skipSpace();
            if (m_at >= m_text.size() || m_text[m_at] != ':')
                return fail("':' is missing"), std::nullopt;
            ++m_at;
            // The depth is passed unchanged because this object was already counted when
            // parseValue entered it.
            auto value = parseValue(depth);
            if (!value) return std::nullopt;
            // A repeated name overwrites the earlier value, so the last one wins.
            object[std::move(*name)] = std::move(*value);
            skipSpace();
            // After a comma the loop requires another name, so a trailing comma as in {"a":1,}
            // fails with "an object member's name is missing".
            if (m_at < m_text.size() && m_text[m_at] == ',') {
                ++m_at;
                continue;
            }
            if (m_at < m_text.size() && m_text[m_at] == '}') return ++m_at, JsonValue { object };
            return fail("',' or '}' is missing"), std::nullopt;
        }
    }

    std::optional<JsonValue> parseArray(size_t depth)
    {
        ++m_at;
        JsonValue::Array array;
        skipSpace();
        if (m_at < m_text.size() && m_text[m_at] == ']') return ++m_at, JsonValue { array };
        while (true) {
            // A trailing comma as in [1,] reaches parseValue at ']', which fails in parseNumber.
            auto value = parseValue(depth);
            if (!value) return std::nullopt;
            array.push_back(std::move(*value));
            skipSpace();
            if (m_at < m_text.size() && m_text[m_at] == ',') {
                ++m_at;
                continue;
            }
            if (m_at < m_text.size() && m_text[m_at] == ']') return ++m_at, JsonValue { array };
            return fail("',' or ']' is missing"), std::nullopt;
        }
    }

    std::optional<unsigned> hex4()
    {
        // Characters are consumed as they are checked, so after a bad digit the error offset
        // points just past it.
        if (m_at + 4 > m_text.size()) return std::nullopt;
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_at++];
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= unsigned(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return code;
    }

    std::optional<std::string> parseString()
    {
        ++m_at;
        std::string out;
        while (true) {
            if (m_at >= m_text.size()) return fail("a string is not closed"), std::nullopt;
            const char c = m_text[m_at];
            if (c == '"') {
                ++m_at;
                return out;
            }
            // Raw bytes below 0x20 must be escaped in JSON strings; DEL passes through.
            if (static_cast<unsigned char>(c) < 0x20)
                return fail("a string holds a control character"), std::nullopt;
            if (c != '\\') {
                const size_t length = utf8Length(m_text, m_at);
                if (length == 0) return fail("a string is not valid UTF-8"), std::nullopt;
                out.append(m_text.substr(m_at, length));
                m_at += length;
                continue;
            }
            if (++m_at >= m_text.size()) return fail("a string is not closed"), std::nullopt;
            const char escape = m_text[m_at++];
            switch (escape) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                auto code = hex4();
                if (!code) return fail("a \\u escape is broken"), std::nullopt;
                if (*code >= 0xD800 && *code <= 0xDBFF) {
                    if (!literal("\\u")) return fail("a surrogate is unpaired"), std::nullopt;
                    const auto low = hex4();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF)
                        return fail("a surrogate is unpaired"), std::nullopt;
                    *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
                } else if (*code >= 0xDC00 && *code <= 0xDFFF) {
                    // A low surrogate with no high surrogate before it is refused.
                    return fail("a surrogate is unpaired"), std::nullopt;
                }
                appendUtf8(out, *code);
                break;
            }
            default:
                return fail("a string has an unknown escape"), std::nullopt;
            }
        }
    }

    std::optional<JsonValue> parseNumber()
    {
        // The grammar is checked by hand before from_chars runs. This refuses leading zeros
        // ("01"), a leading '+', a lone '-', "1." and "1e". Any word other than true, false or
        // null also ends up here.
        const size_t start = m_at;
        if (m_at < m_text.size() && m_text[m_at] == '-') ++m_at;
        const auto digits = [&] {
            const size_t from = m_at;
            while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9')
                ++m_at;
            return m_at - from;
        };
        const size_t intStart = m_at;
        const size_t intDigits = digits();
        if (intDigits == 0 || (intDigits > 1 && m_text[intStart] == '0'))
            return fail("a value is no JSON"), std::nullopt;
        if (m_at < m_text.size() && m_text[m_at] == '.') {
            ++m_at;
            if (digits() == 0) return fail("a number is broken"), std::nullopt;
        }
        if (m_at < m_text.size() && (m_text[m_at] == 'e' || m_text[m_at] == 'E')) {
            ++m_at;
            if (m_at < m_text.size() && (m_text[m_at] == '+' || m_text[m_at] == '-')) ++m_at;
            if (digits() == 0) return fail("a number is broken"), std::nullopt;
        }
        double number = 0;
        const auto [end, problem]
            = std::from_chars(m_text.data() + start, m_text.data() + m_at, number);
        // A syntactically valid number that does not fit a double, such as 1e400, fails here.
        if (problem != std::errc() || end != m_text.data() + m_at)
            return fail("a number is out of range"), std::nullopt;
        return JsonValue { number };
    }

    std::string_view m_text;
    size_t m_at = 0;
    std::string m_error;
};

} // namespace

const JsonValue *JsonValue::member(std::string_view name) const
{
    // The result is null both when this value is not an object and when the name is absent.
    const Object *members = object();
    if (!members) return nullptr;
    const auto found = members->find(name);
    return found == members->end() ? nullptr : &found->second;
}

std::optional<JsonValue> ParseJson(std::string_view text, std::string *error)
{
    return Parser(text).document(error);
}

std::string JsonQuote(std::string_view text)
{
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
            out += escape;
        } else if (c >= 0x80) {
            const size_t length = utf8Length(text, at);
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                ++at;
                continue;
            }
            out.append(text.substr(at, length));
            at += length;
            continue;
        } else {
            out += char(c);
        }
        ++at;
    }
    return out + "\"";
}

JsonObject &JsonObject::raw(std::string_view name, std::string_view json)
{
    // Commas go only between members. The json text is inserted unchecked and repeated names are
    // not detected, so the caller must pass valid JSON.
    if (!m_body.empty()) m_body += ',';
    m_body += JsonQuote(name);
    m_body += ':';
    m_body += json;
    return *this;
}

JsonObject &JsonObject::text(std::string_view name, std::string_view value)
{
    return raw(name, JsonQuote(value));
}

JsonObject &JsonObject::number(std::string_view name, std::int64_t value)
{
    // Integers are written as exact decimal digits rather than as doubles.
    return raw(name, std::to_string(value));
}

JsonObject &JsonObject::boolean(std::string_view name, bool value)
{
    return raw(name, value ? "true" : "false");
}

JsonObject &JsonObject::null(std::string_view name)
{
    return raw(name, "null");
}

} // namespace snipwise::service
