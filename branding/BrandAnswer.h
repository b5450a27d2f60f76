#pragma once

#include "banner/BannerLimits.h"
#include "branding/StartupBranding.h"

#include <cstdint>
#include <string>

// The start-up helper's answer on its standard output: a byte of the texts
// present, the failed step, six texts of a 4-byte length each, then the
// banner with an 8-byte length. Written by the helper, read by
// BrandingProcess.
namespace snipwise::branding::answer {

// The answer holds the banner; anything far beyond its cap is no answer.
inline constexpr std::uint64_t MaxAnswerBytes = MaxBannerFileBytes + (4u << 20);
inline constexpr std::uint64_t MaxTextBytes = 1u << 20;

enum Present : std::uint8_t { Title = 1, BannerUrl = 2, Link = 4, Failed = 8 };

} // namespace snipwise::branding::answer

namespace snipwise::branding {

// Needs no Qt: the helper's own encoding.
std::string EncodeBrandTexts(const FetchedBrandTexts &texts);

} // namespace snipwise::branding
