#pragma once

#include "banner/BannerPicture.h"
#include "branding/BrandSources.h"
#include "branding/BrandingErrors.h"

#include <cstdint>
#include <optional>
#include <string>

// Start-up branding without a window: the brand found by the steps of
// BrandSources.h, its banner decoded. The program applies the result to its
// main window; snipwise-brand check reports it.
namespace snipwise::branding {

// The brand as start-up found it, step by step.
struct Brand
{
    std::optional<std::string> title; // every "\" removed
    std::optional<std::string> bannerUrl;
    std::string bannerName; // the bare file name the banner bears
    std::uint64_t bannerBytes = 0;
    bool bannerLoaded = false;
    BannerPicture picture;
    std::optional<std::string> link;
};

// The remaining steps: decodes the banner with the decoder its name selects,
// then takes the link. Raises EBrandError, message "failed at <step>:
// <reason>", for the first failed step, FetchBrand's included.
Brand FinishBrand(BrandTexts texts);

// The banner of texts without a failed step, decoded ahead of FinishBrand
// on whatever thread (DecodeBannerFrames): its picture, still to be
// animated, or why it does not decode.
struct DecodedBanner
{
    BannerPicture picture;
    std::optional<std::string> failure;
};
DecodedBanner DecodeBannerAhead(const BrandTexts &texts);
// FinishBrand over the banner decoded ahead from the same texts; the
// animation is made here, on the thread that shows it.
Brand FinishBrand(BrandTexts texts, DecodedBanner banner);

// "banner.gif (12345 bytes, GIF 468x60, 8 frames)" for a loaded banner.
std::string DescribeBanner(const Brand &brand);

} // namespace snipwise::branding
