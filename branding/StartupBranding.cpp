/*
 * Turns the texts from the branding step into a Brand, stage by stage. Each failed stage throws
 * EBrandError carrying that stage, the reason and the partly filled brand. DecodeBannerAhead turns
 * decoding errors into a stored failure rather than an exception, so the banner can be decoded
 * earlier and handed to the two-argument FinishBrand later. DescribeBanner builds a one-line
 * summary of a finished brand.
 */
#include "branding/StartupBranding.h"

#include "banner/BannerFiles.h"
#include "banner/BannerLimits.h"
#include "banner/BannerNames.h"
#include "branding/BrandFile.h"
#include "branding/BrandLine.h"
#include "core/AsciiText.h"

#include <algorithm>

namespace snipwise::branding {

EBrandError::EBrandError(BrandStep step, const std::string &reason, std::shared_ptr<Brand> partial)
    : Exception(std::string("failed at ") + BrandStepName(step) + ": " + reason)
    , m_step(step)
    , m_reason(reason)
    , m_partial(std::move(partial))
{ }

Brand FinishBrand(BrandTexts texts)
{
    DecodedBanner banner;
    // A banner is decoded only when no earlier step failed; otherwise the failure is thrown before
    // the banner is looked at.
    if (!texts.failedStep) banner = DecodeBannerAhead(texts);
    return FinishBrand(std::move(texts), std::move(banner));
}

DecodedBanner DecodeBannerAhead(const BrandTexts &texts)
{
    DecodedBanner decoded;
    try {
        const QByteArray banner(texts.banner.data(), static_cast<qsizetype>(texts.banner.size()));
        decoded.picture = DecodeBannerFrames(banner, texts.bannerName);
    } catch (const std::exception &error) {
        decoded.failure = error.what();
    }
    return decoded;
}

Brand FinishBrand(BrandTexts texts, DecodedBanner banner)
{
    // The brand is shared with any EBrandError thrown below, so that callers get a partial brand.
    // The title, the banner address and the banner name are always filled. The byte count is set
    // only after the brand-file step, the picture only after decoding and animate() succeed, and
    // the link last.
    auto brand = std::make_shared<Brand>();
    brand->title = std::move(texts.title);
    brand->bannerUrl = std::move(texts.bannerUrl);
    brand->bannerName = std::move(texts.bannerName);
    if (texts.failedStep) throw EBrandError(*texts.failedStep, texts.failure, brand);
    brand->bannerBytes = static_cast<std::uint64_t>(texts.banner.size());
    if (banner.failure) throw EBrandError(BrandStep::Picture, *banner.failure, brand);
    try {
        banner.picture.animate();
    } catch (const std::exception &error) {
        throw EBrandError(BrandStep::Picture, error.what(), brand);
    }
    brand->picture = std::move(banner.picture);
    brand->bannerLoaded = true;
    if (!texts.link) throw EBrandError(BrandStep::Link, texts.linkFailure, brand);
    brand->link = std::move(texts.link);
    // On success the object is moved out of the shared one, which no exception holds.
    return std::move(*brand);
}

std::string DescribeBanner(const Brand &brand)
{
    // The result looks like "name (2048 bytes, <format> 468x60, 3 frames)". An empty picture ends
    // the text after the byte count.
    std::string text = brand.bannerName + " (" + std::to_string(brand.bannerBytes) + " bytes, ";
    const BannerPicture &picture = brand.picture;
    if (picture.isEmpty()) return text + "empty: the banner box stays blank)";
    text += std::string(picture.formatName()) + ' ' + std::to_string(picture.size().width()) + 'x'
        + std::to_string(picture.size().height());
    if (picture.format() == BannerPicture::Format::Gif) {
        const int frames = picture.frameCount();
        text += ", " + std::to_string(frames) + (frames == 1 ? " frame" : " frames");
        // Still-shown GIFs report why they do not animate, citing the pixel bound.
        if (picture.stillForSize())
            text += ", shown still: animated banners are at most "
                + std::to_string(MaxAnimatedBannerPixels) + " pixels";
    }
    return text + ')';
}

} // namespace snipwise::branding
