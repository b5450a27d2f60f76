/*
 * Decodes one message body by consuming a string_view from the front, so each read starts where
 * the last one ended. A failed read latches m_ok to false, so a caller can read every field and
 * then check ok() or complete() once.
 */
#include "core/Message.h"

namespace snipwise::message {

namespace {

std::uint64_t readInteger(std::string_view bytes)
{
    std::uint64_t value = 0;
    // Walks from the last byte to the first, so the first byte lands lowest: "\x01\x02" gives
    // 0x0201 = 513.
    for (std::size_t i = bytes.size(); i-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

} // namespace

std::uint64_t BodyLength(std::string_view header)
{
    return readInteger(header.substr(0, HeaderBytes));
}

std::uint8_t Reader::u8()
{
    if (!m_ok || m_body.empty()) {
        m_ok = false;
        return 0;
    }
    const auto value = static_cast<std::uint8_t>(m_body.front());
    m_body.remove_prefix(1);
    return value;
}

std::uint64_t Reader::u64()
{
    if (!m_ok || m_body.size() < 8) {
        m_ok = false;
        return 0;
    }
    const std::uint64_t value = readInteger(m_body.substr(0, 8));
    m_body.remove_prefix(8);
    return value;
}

std::string Reader::text(std::uint64_t max)
{
    const std::uint64_t size = u64();
    // The length is checked against max and against what is left before the string is built, so a
    // huge announced length takes no memory.
    if (!m_ok || size > max || size > m_body.size()) {
        m_ok = false;
        return {};
    }
    std::string out(m_body.substr(0, static_cast<std::size_t>(size)));
    m_body.remove_prefix(static_cast<std::size_t>(size));
    return out;
}

std::uint8_t Reader::choice(std::uint8_t max)
{
    const std::uint8_t value = u8();
    if (value > max) m_ok = false;
    return m_ok ? value : 0;
}

} // namespace snipwise::message
