#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The exchange between the browser and its page parser process
// (snipwise-parse) over the child's standard input and output. One request
// at a time; every field is length-prefixed, integers little-endian. A
// request starts with its u8 RequestKind:
//
//   Parse: u32 content-type length, content type, u64 page length, page
//   Fetch: u8 HttpMethod, u8 follow redirects, u8 parse the body,
//          u64 connect ms, u64 total ms, u64 max bytes, u64 max redirects,
//          u64 low-speed bytes a second, u64 low-speed seconds,
//          u64 max header bytes, u32 protocols length, protocols, u32 URL length, URL
//
//   parse answer: u8 AnswerKind (Parsed or Refused), u64 text length, text
//   fetch answer: u8 AnswerKind Fetched, u8 FetchStatus, u64 HTTP status,
//                 then u32-prefixed content type, effective URL, Location and
//                 error; when the body was to be parsed and the status is Ok,
//                 the parse answer for the body follows
//
// The text of a Parsed answer is the body's innerHTML; of a Refused answer, a
// sentence saying why the page cannot be read. Fetching in the child keeps
// libcurl and OpenSSL out of the program itself.
namespace snipwise::browser::parseprotocol {

enum class RequestKind : std::uint8_t { Parse = 0, Fetch = 1 };
enum class AnswerKind : std::uint8_t { Parsed = 0, Refused = 1, Fetched = 2 };

inline constexpr std::size_t MaxContentTypeBytes = 4096;
// Above the browser's own page cap; the child refuses longer requests.
inline constexpr std::uint64_t MaxPageBytes = 64u << 20;
// The serialised body can be several times the page (every '&' becomes
// "&amp;"); the browser refuses longer answers.
inline constexpr std::uint64_t MaxAnswerBytes = 256u << 20;
// URLs, scheme lists, header values and error texts of a fetch.
inline constexpr std::uint64_t MaxFetchFieldBytes = 1u << 20;

inline void AppendInteger(std::string &out, std::uint64_t value, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline std::uint64_t ReadInteger(std::string_view bytes)
{
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

} // namespace snipwise::browser::parseprotocol
