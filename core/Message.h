#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The one codec for every message between the program and its network
// helper. A message is a u64 length, then that many bytes of fields: u8 and
// u64 integers, and texts of a u64 length and their bytes; integers
// little-endian. The reader of a message knows the bound of what it waits
// for and refuses a longer length before it takes any memory.
namespace snipwise::message {

inline constexpr std::size_t HeaderBytes = 8;

class Writer final
{
public:
    // Room for the length, which take() fills in.
    Writer()
        : m_bytes(HeaderBytes, '\0')
    { }

    Writer &u8(std::uint8_t value)
    {
        m_bytes.push_back(static_cast<char>(value));
        return *this;
    }
    Writer &u64(std::uint64_t value)
    {
        appendInteger(m_bytes, value);
        return *this;
    }
    Writer &text(std::string_view text)
    {
        u64(text.size());
        m_bytes += text;
        return *this;
    }

    // The whole message, its length in front.
    std::string take()
    {
        std::string length;
        appendInteger(length, m_bytes.size() - HeaderBytes);
        m_bytes.replace(0, HeaderBytes, length);
        return std::move(m_bytes);
    }

private:
    static void appendInteger(std::string &out, std::uint64_t value)
    {
        for (std::size_t i = 0; i < 8; ++i)
            out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }

    std::string m_bytes;
};

// The length a message's header announces.
std::uint64_t BodyLength(std::string_view header);

// Reads the fields of one message's body. Every read checks what is left:
// a short or malformed body makes ok() false and every later read a no-op.
class Reader final
{
public:
    explicit Reader(std::string_view body)
        : m_body(body)
    { }

    std::uint8_t u8();
    std::uint64_t u64();
    // A text of at most `max` bytes; a longer one fails the reader.
    std::string text(std::uint64_t max);
    // A u8 of at most `max` (an enumeration's last value).
    std::uint8_t choice(std::uint8_t max);

    bool ok() const { return m_ok; }
    // True when every field was read and nothing is left over.
    bool complete() const { return m_ok && m_body.empty(); }

private:
    std::string_view m_body;
    bool m_ok = true;
};

} // namespace snipwise::message
