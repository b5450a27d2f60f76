// A shortening service's answer, from the bytes and the Content-Type header
// to the short URL: charset decoding, parsing, serialisation, extraction.
// The input's first line is the Content-Type value, the rest the body.
#include "browser/BrowserErrors.h"
#include "browser/Charset.h"
#include "browser/HtmlSerializer.h"
#include "shorten/ShortenRequest.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool isValidUtf8(const std::string &text)
{
    return QByteArray::fromRawData(text.data(), qsizetype(text.size())).isValidUtf8();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace snipwise;
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::string_view contentType;
    if (const auto newline = input.find('\n'); newline != std::string_view::npos) {
        contentType = input.substr(0, newline);
        input.remove_prefix(newline + 1);
    }

    const std::string utf8 = browser::DecodeToUtf8(input, contentType);
    if (!isValidUtf8(utf8)) std::abort();

    std::string body;
    try {
        body = browser::SerializeBodyInnerHtml(utf8);
    } catch (const browser::EBrowserError &) {
        return 0; // refused before parsing (nested too deeply)
    }
    if (!isValidUtf8(body)) std::abort();

    const shorten::ServiceSettings service { "http://www.short.test/?url=", "http://short.test",
        "short.test" };
    try {
        const std::string shortUrl = shorten::ShortUrlFromPage(body, service);
        if (shortUrl.empty() || shortUrl.size() > shorten::MaxShortUrlBytes) std::abort();
    } catch (const shorten::EShortenError &) { }
    return 0;
}
