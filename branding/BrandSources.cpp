/*
 * Names the branding steps, derives a program's brand sources from its executable path, and finds
 * banner addresses whose file name could not be used. ProgramBrandSources fills in the brand file,
 * the program folder and the reserved names. BannerAddressProblem then checks a decoded banner
 * address against those names.
 */
#include "branding/BrandSources.h"

#include "banner/BannerNames.h"
#include "branding/BrandFile.h"
#include "core/AsciiText.h"

namespace snipwise::branding {

const char *BrandStepName(BrandStep step)
{
    switch (step) {
    case BrandStep::BrandFile:
        return "brand file";
    case BrandStep::Title:
        return "title";
    case BrandStep::BannerAddress:
        return "banner address";
    case BrandStep::BannerName:
        return "banner name";
    case BrandStep::Download:
        return "download";
    case BrandStep::Picture:
        return "picture";
    case BrandStep::Link:
        return "link";
    }
    // This is reached only for a value outside the enumerators.
    return "branding";
}

std::vector<std::string> ReservedBannerNames(
    const std::string &brandFile, const std::string &executablePath)
{
    std::vector<std::string> names;
    const std::string brandName = BareFileName(brandFile);
    if (!brandName.empty()) names.push_back(brandName);
    if (!executablePath.empty()) names.push_back(BareFileName(executablePath));
    // For example, "snipwise.dat" also reserves "snipwise"; a name of exactly four bytes such as
    // ".dat" is skipped, so no empty name is added.
    if (brandName.size() > 4 && EqualsNoCase(brandName.substr(brandName.size() - 4), ".dat"))
        names.push_back(brandName.substr(0, brandName.size() - 4));
    return names;
}

std::optional<std::string> BannerAddressProblem(
    const std::string &url, const std::vector<std::string> &reservedNames)
{
    if (url.empty()) return "the banner address is empty";
    const std::string bareName = BareFileName(UrlFileName(url));
    // The address is reduced to a bare name first, so the reserved-name loop below compares bare
    // names only.
    if (NamesNoFile(bareName)) {
        return "the banner address names no file (its last part after \"/\", \"\\\" or \":\" is "
            + (bareName.empty() ? std::string("empty") : "\"" + bareName + "\"") + "): \"" + url
            + "\"";
    }
    for (const std::string &reserved : reservedNames) {
        // Matching ignores ASCII case, so "SNIPWISE.DAT" is refused just as "snipwise.dat" is.
        if (EqualsNoCase(bareName, reserved))
            return "the banner would bear the name \"" + bareName
                + "\", which belongs to the program or its brand file";
    }
    return std::nullopt;
}

BrandSources ProgramBrandSources(const std::string &executablePath)
{
    BrandSources sources;
    sources.brandFile = BrandFilePathFor(executablePath);
    sources.programFolder = ProgramFolder(executablePath);
    sources.reservedNames = ReservedBannerNames(sources.brandFile, executablePath);
    return sources;
}

} // namespace snipwise::branding
