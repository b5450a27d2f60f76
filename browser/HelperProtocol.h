#pragma once

#include <cstddef>
#include <cstdint>

// The requests the program sends its network helper (snipwise-fetch) over
// the child's standard input and output, one at a time, and the fields of
// each, in core/Message.h's codec. A request's body begins with its u8
// RequestKind:
//
//   Parse:  content type, page
//   Fetch:  u8 HttpMethod, u8 follow redirects, u8 keep the body,
//           u64 connect ms, total ms, max bytes, max redirects,
//           low-speed bytes a second, low-speed seconds, max header bytes,
//           protocols, URL
//   Brand:  brand file, program folder, u64 count and the reserved names,
//           key text, IV text (both empty: the build's)
//   Banner: nothing
//   ParseFetched: nothing; the body the last Fetch kept
//
//   parse answer:  u8 PageKind, text (the body's innerHTML, or why not)
//   fetch answer:  u8 FetchStatus, u64 HTTP status, content type,
//                  effective URL, Location, error
//   brand answer:  u8 texts present, u8 failed step, title, banner address,
//                  banner name, link, link failure, failure, the banner's
//                  bytes
//   banner answer: u8 the banner reached the program folder
//
// A Fetch that keeps its body is followed by a ParseFetched, in the same
// turn, so that a parser that fails is the page's failure, not the
// transfer's. A Brand request reads the brand file, decodes it, downloads
// the banner into a private place and answers its bytes; the Banner request
// that follows once the window is shown moves it into the program folder
// and removes it.
// Each answer's bound follows from its request; the helper keeps to it and
// the program refuses anything longer unread.
namespace snipwise::browser::helperprotocol {

enum class RequestKind : std::uint8_t {
    Parse = 0,
    Fetch = 1,
    Brand = 2,
    Banner = 3,
    ParseFetched = 4
};
enum class PageKind : std::uint8_t { Parsed = 0, Refused = 1 };

inline constexpr std::size_t MaxContentTypeBytes = 4096;
// Above the browser's own page cap; the helper refuses longer requests.
inline constexpr std::uint64_t MaxPageBytes = 64u << 20;
// URLs, scheme lists, header values and error texts of a fetch, and the
// texts of a brand.
inline constexpr std::uint64_t MaxFieldBytes = 1u << 20;
// A request: a page and its fields.
inline constexpr std::uint64_t MaxRequestBytes = MaxPageBytes + 4 * MaxFieldBytes;
// The serialised body of a page may be several times the page (every '&'
// becomes "&amp;", every byte of no character U+FFFD); the helper refuses
// a page whose markup is larger.
inline constexpr std::uint64_t MarkupBytesPerPageByte = 8;
inline constexpr std::uint64_t MaxMarkupBytes(std::uint64_t pageBytes)
{
    return MarkupBytesPerPageByte * pageBytes + 64 * 1024;
}
// An answer: its fixed fields besides the texts bounded by MaxFieldBytes.
inline constexpr std::uint64_t AnswerOverheadBytes = 256;

} // namespace snipwise::browser::helperprotocol
