#pragma once

#include <cstdint>

namespace snipwise::branding {

// A banner is a strip of 468 x 60 pixels; these bounds only keep a hostile or
// broken download from taking the program's memory.
inline constexpr std::uint64_t kMaxBannerFileBytes = 16u << 20; // 16 MiB
// Pixels of one decoded frame (16 Mi pixels, i.e. 64 MiB at 32 bits).
inline constexpr std::uint64_t kMaxBannerPixels = 16u << 20;

// Scans of one progressive JPEG. Each scan runs over the whole image again, so
// a small file of thousands of scans could keep start-up busy for minutes;
// real encoders write about ten (libjpeg-turbo's own tools stop at 500 too).
inline constexpr int kMaxJpegScans = 500;

} // namespace snipwise::branding
