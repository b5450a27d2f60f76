#pragma once

#include "banner/BannerPicture.h"
#include "banner/Download.h"
#include "branding/BrandingErrors.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Start-up branding without a window: the brand file's three texts, the
// banner downloaded, decoded and removed again. The program applies the
// result to its main window; snipwise-brand check reports it.
namespace snipwise::branding {

// The steps, in the order they run.
enum class BrandStep { BrandFile, Title, BannerAddress, BannerName, Download, Picture, Link };

// "brand file", "title", "banner address", "banner name", "download",
// "picture", "link".
const char *BrandStepName(BrandStep step);

// Where start-up branding takes what it needs.
struct BrandSources
{
    std::string brandFile;
    // The banner is downloaded here when the folder is writable, otherwise
    // into a private folder (see BannerFolder).
    std::string programFolder;
    // Bare names the banner may not bear, compared without regard to ASCII
    // case (see ReservedBannerNames).
    std::vector<std::string> reservedNames;
    // The brand cipher's key text and IV; the build's when empty.
    std::string keyText;
    std::string ivText;
    // Fetches the banner into the file given; FetchBannerFile with
    // BannerDownloadOptions() when empty.
    std::function<DownloadOutcome(const std::string &url, const std::string &path)> download;
};

// The names a banner must not take in the folder of a brand file: the brand
// file's own, the executable's (its name without ".dat" when no executable is
// given, as Linux executables have no extension). A banner of such a name
// could only be refused anyway, but the message then says why.
std::vector<std::string> ReservedBannerNames(
    const std::string &brandFile, const std::string &executablePath = {});

// Why the program could never download a banner from this address into a
// file of its own (the address names no file, or the name is one of
// `reservedNames`), or nothing when it could.
std::optional<std::string> BannerAddressProblem(
    const std::string &url, const std::vector<std::string> &reservedNames);

// The program's sources: the brand file beside the executable, the
// executable's folder for the banner, the build's key and IV.
BrandSources ProgramBrandSources(const std::string &executablePath);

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

// What the steps up to reading the banner found: the three texts decoded and
// the banner's bytes, its file already removed again. Everything here needs
// the brand cipher and the download, nothing needs a picture decoder, so that
// the program can have it done by its start-up helper (snipwise-branding,
// see BrandingProcess) while it sets up its window. The helper loads no Qt
// and holds the bytes in a std::string (FetchedBrandTexts); the program
// decodes them from a QByteArray (BrandTexts).
template <typename Bytes> struct BasicBrandTexts
{
    std::optional<std::string> title; // every "\" removed
    std::optional<std::string> bannerUrl;
    std::string bannerName;
    Bytes banner;
    // Line 3, or why it could not be decoded; that step comes after the
    // picture, so its failure is reported only once the picture is in.
    std::optional<std::string> link;
    std::string linkFailure;
    // The first step that failed and why; the steps after it did not run.
    std::optional<BrandStep> failedStep;
    std::string failure;
};
using BrandTexts = BasicBrandTexts<QByteArray>;
using FetchedBrandTexts = BasicBrandTexts<std::string>;

// The same texts with the banner's bytes given.
template <typename To, typename From>
BasicBrandTexts<To> WithBanner(BasicBrandTexts<From> &&texts, To banner)
{
    return { std::move(texts.title), std::move(texts.bannerUrl), std::move(texts.bannerName),
        std::move(banner), std::move(texts.link), std::move(texts.linkFailure),
        std::move(texts.failedStep), std::move(texts.failure) };
}

// Runs the steps in order: read the brand file; decode line 1 (the title,
// without "\"), line 2 (the banner address); take the banner's bare file
// name; download it into a new temporary file, move that to the banner's
// name unless a file of that name is there; read it and remove it; decode
// line 3. The banner file is removed on every path. Never throws: a failed
// step is recorded.
FetchedBrandTexts FetchBrandBytes(const BrandSources &sources);

// FetchBrandBytes with the banner in a QByteArray.
inline BrandTexts FetchBrand(const BrandSources &sources)
{
    FetchedBrandTexts texts = FetchBrandBytes(sources);
    QByteArray banner(texts.banner.data(), static_cast<qsizetype>(texts.banner.size()));
    return WithBanner(std::move(texts), std::move(banner));
}

// The remaining steps: decodes the banner with the decoder its name selects,
// then takes the link. Raises EBrandError, message "failed at <step>:
// <reason>", for the first failed step, FetchBrand's included.
Brand FinishBrand(BrandTexts texts);

// FinishBrand(FetchBrand(sources)), in this process. Inline, so that a
// program that uses only FinishBrand links neither OpenSSL nor libcurl.
inline Brand LoadBrand(const BrandSources &sources)
{
    return FinishBrand(FetchBrand(sources));
}

// "banner.gif (12345 bytes, GIF 468x60, 8 frames)" for a loaded banner.
std::string DescribeBanner(const Brand &brand);

} // namespace snipwise::branding
