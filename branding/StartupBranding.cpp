#include "branding/StartupBranding.h"

#include "banner/BannerFiles.h"
#include "banner/BannerLimits.h"
#include "banner/BannerNames.h"
#include "branding/BrandFile.h"
#include "branding/BrandLine.h"
#include "core/AsciiText.h"

#include <algorithm>

namespace snipwise::branding {

namespace {

std::string missingLine(int index, const Exception &error)
{
    return "the brand file has no line " + std::to_string(index + 1) + " (" + error.message() + ")";
}

} // namespace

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
    return "branding";
}

EBrandError::EBrandError(BrandStep step, const std::string &reason, std::shared_ptr<Brand> partial)
    : Exception(std::string("failed at ") + BrandStepName(step) + ": " + reason)
    , m_step(step)
    , m_reason(reason)
    , m_partial(std::move(partial))
{ }

std::vector<std::string> ReservedBannerNames(
    const std::string &brandFile, const std::string &executablePath)
{
    std::vector<std::string> names;
    const std::string brandName = BareFileName(brandFile);
    if (!brandName.empty()) names.push_back(brandName);
    if (!executablePath.empty()) names.push_back(BareFileName(executablePath));
    if (brandName.size() > 4 && EqualsNoCase(brandName.substr(brandName.size() - 4), ".dat"))
        names.push_back(brandName.substr(0, brandName.size() - 4));
    return names;
}

std::optional<std::string> BannerAddressProblem(
    const std::string &url, const std::vector<std::string> &reservedNames)
{
    if (url.empty()) return "the banner address is empty";
    const std::string bareName = BareFileName(UrlFileName(url));
    if (NamesNoFile(bareName)) {
        return "the banner address names no file (its last part after \"/\", \"\\\" or \":\" is "
            + (bareName.empty() ? std::string("empty") : "\"" + bareName + "\"") + "): \"" + url
            + "\"";
    }
    for (const std::string &reserved : reservedNames) {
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
    sources.keyText = BuildBrandKey();
    sources.ivText = BuildBrandIV();
    return sources;
}

Brand LoadBrand(const BrandSources &sources)
{
    const std::string key
        = sources.keyText.empty() ? std::string(BuildBrandKey()) : sources.keyText;
    const std::string iv = sources.ivText.empty() ? std::string(BuildBrandIV()) : sources.ivText;
    auto brand = std::make_shared<Brand>();
    BrandStep step = BrandStep::BrandFile;
    const auto fail
        = [&brand, &step](const std::string &reason) { throw EBrandError(step, reason, brand); };

    try {
        const BrandLines lines = ReadBrandLines(sources.brandFile);
        const auto line = [&lines](int index) -> const std::string & {
            try {
                return lines.at(index);
            } catch (const EStringListError &error) {
                throw EStringListError(missingLine(index, error));
            }
        };

        step = BrandStep::Title;
        std::string title = DecodeBrandLine(line(0), key, iv);
        std::erase(title, '\\');
        brand->title = std::move(title);

        step = BrandStep::BannerAddress;
        brand->bannerUrl = DecodeBrandLine(line(1), key, iv);
        const std::string &url = *brand->bannerUrl;

        step = BrandStep::BannerName;
        if (const auto problem = BannerAddressProblem(url, sources.reservedNames)) fail(*problem);
        const std::string bareName = BareFileName(UrlFileName(url));
        brand->bannerName = bareName;

        step = BrandStep::Download;
        BannerFile file(BannerFolder(sources.programFolder));
        const DownloadOutcome outcome = sources.download
            ? sources.download(url, file.path())
            : FetchBannerFile(url, file.path(), BannerDownloadOptions());
        if (!outcome.ok)
            fail(outcome.error.empty() ? std::string("the download failed") : outcome.error);
        // A file already bearing the name is kept; the banner is then read
        // from its temporary name.
        file.placeAs(bareName);

        step = BrandStep::Picture;
        const QByteArray data = ReadBannerFile(file.path());
        file.remove();
        brand->bannerBytes = static_cast<std::uint64_t>(data.size());
        brand->picture = DecodeBannerPicture(data, bareName);
        brand->bannerLoaded = true;

        step = BrandStep::Link;
        brand->link = DecodeBrandLine(line(2), key, iv);
    } catch (const EBrandError &) {
        throw;
    } catch (const std::exception &error) {
        fail(error.what());
    }
    return std::move(*brand);
}

std::string DescribeBanner(const Brand &brand)
{
    std::string text = brand.bannerName + " (" + std::to_string(brand.bannerBytes) + " bytes, ";
    const BannerPicture &picture = brand.picture;
    if (picture.isEmpty()) return text + "empty: the banner box stays blank)";
    text += std::string(picture.formatName()) + ' ' + std::to_string(picture.size().width()) + 'x'
        + std::to_string(picture.size().height());
    if (picture.format() == BannerPicture::Format::Gif) {
        const int frames = picture.frameCount();
        text += ", " + std::to_string(frames) + (frames == 1 ? " frame" : " frames");
        if (picture.stillForSize())
            text += ", shown still: animated banners are at most "
                + std::to_string(MaxAnimatedBannerPixels) + " pixels";
    }
    return text + ')';
}

} // namespace snipwise::branding
