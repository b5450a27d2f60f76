#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace snipwise::service {

// A parsed JSON value. Objects keep the last of repeated names.
struct JsonValue
{
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue, std::less<>>;
    std::variant<std::nullptr_t, bool, double, std::string, Array, Object> value;

    const Object *object() const { return std::get_if<Object>(&value); }
    const std::string *string() const { return std::get_if<std::string>(&value); }
    const bool *boolean() const { return std::get_if<bool>(&value); }
    bool isNull() const { return std::holds_alternative<std::nullptr_t>(value); }
    // The member `name` of an object, or nothing.
    const JsonValue *member(std::string_view name) const;
};

inline constexpr size_t MaxJsonDepth = 32;

// RFC 8259 text, at most MaxJsonDepth arrays and objects deep, strings valid
// UTF-8. Nothing, and `error` says where and why, when it is not.
std::optional<JsonValue> ParseJson(std::string_view text, std::string *error = nullptr);

// A JSON string literal of text (quotes included); bytes that are no valid
// UTF-8 become U+FFFD.
std::string JsonQuote(std::string_view text);

// Writes one JSON object member by member: {"a":1,"b":"x"}.
class JsonObject final
{
public:
    JsonObject &raw(std::string_view name, std::string_view json);
    JsonObject &text(std::string_view name, std::string_view value);
    JsonObject &number(std::string_view name, std::int64_t value);
    JsonObject &boolean(std::string_view name, bool value);
    JsonObject &null(std::string_view name);
    std::string str() const { return "{" + m_body + "}"; }

private:
    std::string m_body;
};

} // namespace snipwise::service
