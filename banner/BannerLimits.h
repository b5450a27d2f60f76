#pragma once

#include <chrono>
#include <cstdint>

namespace snipwise::branding {

// The part of a banner the window shows: it is drawn from its top-left
// corner and cut off at the right and bottom.
inline constexpr int BannerBoxWidth = 468;
inline constexpr int BannerBoxHeight = 60;

// A banner is a strip of 468 x 60 pixels; these bounds only keep a hostile or
// broken download from taking the program's memory.
inline constexpr std::uint64_t MaxBannerFileBytes = 16u << 20; // 16 MiB
// Pixels of one decoded frame (16 Mi pixels, i.e. 64 MiB at 32 bits).
inline constexpr std::uint64_t MaxBannerPixels = 16u << 20;

// Scans of one progressive JPEG. Each scan runs over the whole image again, so
// a small file of thousands of scans could keep start-up busy for minutes;
// real encoders write about ten (libjpeg-turbo's own tools stop at 500 too).
inline constexpr int MaxJpegScans = 500;

// A banner host that sends less than this for SlowBannerHostTime on end is
// given up: start-up waits for it with no window on screen.
inline constexpr long MinBannerBytesPerSecond = 1024;
inline constexpr std::chrono::seconds SlowBannerHostTime { 10 };

// An animated GIF keeps a few images of its logical screen for as long as it
// plays (the decoder's canvas, its backing store, the movie's current frame):
// it is animated only up to this many pixels (1 Mi, e.g. 1024 x 1024, so
// about 16 MiB); a larger one shows its first frame still.
inline constexpr std::uint64_t MaxAnimatedBannerPixels = 1u << 20;
// Each new frame costs work in proportion to the logical screen; frames come
// no faster than this many screen pixels a second...
inline constexpr std::uint64_t MaxAnimatedPixelsPerSecond = 4u << 20;
// ...and no frame stays for less than MinBannerFrameDelay. A shorter delay
// (0 or 1 hundredth, which many GIFs carry to mean "default") counts as
// ShortBannerFrameDelay, as web browsers take it.
inline constexpr std::chrono::milliseconds MinBannerFrameDelay { 20 };
inline constexpr std::chrono::milliseconds ShortBannerFrameDelay { 100 };

} // namespace snipwise::branding
