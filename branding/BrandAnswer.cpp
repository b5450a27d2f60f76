/*
 * Serialises the helper's fetched brand texts into one byte string: a flags byte, a step byte, six
 * length-prefixed texts and the length-prefixed banner bytes.
 */
#include "branding/BrandAnswer.h"

#include "browser/ParseProtocol.h"

#include <string_view>

namespace snipwise::branding {

namespace protocol = browser::parseprotocol;
using namespace answer;

std::string EncodeBrandTexts(const FetchedBrandTexts &texts)
{
    std::string out;
    out.push_back(static_cast<char>((texts.title ? Title : 0) | (texts.bannerUrl ? BannerUrl : 0)
        | (texts.link ? Link : 0) | (texts.failedStep ? Failed : 0)));
    // With no failure the step byte still holds BrandFile, so a reader must check the Failed flag,
    // not this byte.
    out.push_back(static_cast<char>(texts.failedStep ? *texts.failedStep : BrandStep::BrandFile));
    const auto orEmpty = [](const std::optional<std::string> &text) {
        return text ? std::string_view(*text) : std::string_view();
    };
    for (const std::string_view text : { orEmpty(texts.title), orEmpty(texts.bannerUrl),
             std::string_view(texts.bannerName), orEmpty(texts.link),
             std::string_view(texts.linkFailure), std::string_view(texts.failure) }) {
        // Texts are cut to MaxTextBytes. An absent text goes out with length 0, just like an empty
        // one, and only the flags byte tells them apart.
        const std::string_view kept = text.substr(0, MaxTextBytes);
        protocol::AppendInteger(out, kept.size(), 4);
        out += kept;
    }
    protocol::AppendInteger(out, static_cast<std::uint64_t>(texts.banner.size()), 8);
    out += texts.banner;
    return out;
}

} // namespace snipwise::branding
