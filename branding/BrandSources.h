#pragma once

#include "banner/BannerFiles.h"
#include "banner/Download.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Start-up branding up to the banner's bytes, free of Qt: the brand file's
// three texts and the banner downloaded, read, and passed through the
// program folder. The program's network helper runs it; StartupBranding.h
// decodes the picture.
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
    // The banner is moved here, and removed, once it is downloaded and the
    // window is built (it stays in its private folder when this one cannot
    // take it).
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
// executable's folder for the banner, the build's key and IV (left empty).
BrandSources ProgramBrandSources(const std::string &executablePath);

// What the steps up to reading the banner found: the three texts decoded and
// the banner's bytes. Everything here needs
// the brand cipher and the download, nothing needs a picture decoder, so that
// the program has it done by its network helper (see StartupBrand) while it
// sets up its window.
struct BrandTexts
{
    std::optional<std::string> title; // every "\" removed
    std::optional<std::string> bannerUrl;
    std::string bannerName;
    std::string banner;
    // Line 3, or why it could not be decoded; that step comes after the
    // picture, so its failure is reported only once the picture is in.
    std::optional<std::string> link;
    std::string linkFailure;
    // The first step that failed and why; the steps after it did not run.
    std::optional<BrandStep> failedStep;
    std::string failure;
};

// The steps up to the download: read the brand file; decode line 1 (the
// title, without "\"), line 2 (the banner address); take the banner's bare
// file name; download it into a new file in a private folder (`banner`);
// decode line 3. Nothing reaches the program folder. Never throws: a failed
// step is recorded, and `banner` is then empty.
BrandTexts FetchBrandTexts(const BrandSources &sources, std::unique_ptr<BannerFile> &banner);

// Reads the downloaded banner into `texts.banner` where it lies, in its
// private folder, so that the window need not wait for it to be placed. A
// failure is recorded as the picture step's, and the file is removed.
void ReadDownloadedBanner(BrandTexts &texts, BannerFile &banner);

// The step that follows once the window is built: the banner's file is
// moved into `programFolder` under `bareName`, unless a file of that name is
// there (or the folder cannot take it), and removed at once. True when it
// reached the program folder.
bool PassBannerThroughProgramFolder(
    BannerFile &banner, const std::string &programFolder, const std::string &bareName);

// All of it, in this process: the steps up to reading the banner, then its
// passage through the program folder; its file removed on every path.
BrandTexts FetchBrand(const BrandSources &sources);

} // namespace snipwise::branding
