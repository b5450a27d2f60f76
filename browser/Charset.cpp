/*
 * Picks the encoding a browser would use for a page and turns the page into UTF-8. DetectEncoding
 * tries a byte order mark, then the Content-Type charset (through EncodingForLabel), then the
 * <meta> prescan, then windows-1252. DecodeToUtf8 drops the byte order mark and hands any encoding
 * but UTF-8 to DecodeLegacy.
 */
#include "browser/Charset.h"

#include "browser/LegacyDecoders.h"
#include "browser/MetaPrescan.h"
#include "browser/Utf8.h"

namespace snipwise::browser {

namespace {

// Gives the encoding a byte order mark names, or an empty view when there is none.
std::string_view bomEncoding(std::string_view bytes)
{
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return "utf-8";
    if (bytes.substr(0, 2) == "\xFF\xFE") return "utf-16le";
    if (bytes.substr(0, 2) == "\xFE\xFF") return "utf-16be";
    return {};
}

} // namespace

std::string DetectEncoding(std::string_view bytes, std::string_view contentTypeHeader)
{
    if (const std::string_view bom = bomEncoding(bytes); !bom.empty()) return std::string(bom);
    if (std::string fromHeader = EncodingForLabel(CharsetParameter(contentTypeHeader));
        !fromHeader.empty())
        return fromHeader;
    if (std::string fromMeta = PrescanMetaEncoding(bytes); !fromMeta.empty()) return fromMeta;
    // What a browser in an English locale falls back to: no guessing from the
    // bytes themselves.
    return "windows-1252";
}

std::string DecodeToUtf8(std::string_view bytes, std::string_view contentTypeHeader)
{
    const std::string_view bom = bomEncoding(bytes);
    // The mark is cut before decoding so that it does not reach the output: 3 bytes for UTF-8, 2
    // for either UTF-16.
    if (!bom.empty()) bytes.remove_prefix(bom == "utf-8" ? 3 : 2);
    const std::string encoding
        = bom.empty() ? DetectEncoding(bytes, contentTypeHeader) : std::string(bom);
    if (encoding != "utf-8") {
        // When DecodeLegacy gives nothing, because the encoding is unknown or glibc cannot convert
        // it, the bytes are read as UTF-8.
        if (std::optional<std::string> decoded = DecodeLegacy(bytes, encoding))
            return std::move(*decoded);
    }
    return ToValidUtf8(bytes);
}

} // namespace snipwise::browser
