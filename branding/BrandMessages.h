#pragma once

#include "banner/BannerLimits.h"
#include "branding/BrandFile.h"
#include "branding/BrandSources.h"
#include "core/Message.h"

#include <cstdint>
#include <optional>
#include <string_view>

// The brand's requests to the network helper and its answers, in the
// program's one codec (core/Message.h, browser/HelperProtocol.h): what the
// program sends, what the helper found.
namespace snipwise::branding {

// No text of a brand is longer than its brand file.
inline constexpr std::uint64_t MaxBrandTextBytes = MaxBrandFileSize;
inline constexpr std::uint64_t MaxBrandAnswerBytes
    = 6 * (MaxBrandTextBytes + 8) + MaxBannerFileBytes + 8 + 64;
inline constexpr std::uint64_t MaxBannerAnswerBytes = 64;

// Brand request: the sources without their download function.
std::string BrandRequest(const BrandSources &sources);
std::optional<BrandSources> ReadBrandSources(message::Reader &request);
std::string BannerRequest();

// Brand answer: the texts with the banner's bytes.
void WriteBrandTexts(message::Writer &answer, const BrandTexts &texts);
std::optional<BrandTexts> ReadBrandTexts(std::string_view body);

// Banner answer: whether the banner reached the program folder (it is gone
// again either way); nothing when it cannot be read.
void WriteBannerAnswer(message::Writer &answer, bool placed);
std::optional<bool> ReadBannerAnswer(std::string_view body);

} // namespace snipwise::branding
