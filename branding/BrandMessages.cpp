/*
 * Serializes the brand request sent to the network helper and the helper's answers with
 * message::Writer and message::Reader. Each reader takes fields in exactly the order its matching
 * writer puts them, and gives nothing when the reader reports the body incomplete or a bound is
 * broken. Optional texts always travel as text fields, with one bit each in a leading flags byte.
 * The layout therefore never changes with what was found.
 */
#include "branding/BrandMessages.h"

#include "browser/HelperProtocol.h"

namespace snipwise::branding {

namespace protocol = browser::helperprotocol;

namespace {

// These are bit flags of the answer's first byte; all four together make 15, the largest value
// ReadBrandTexts accepts.
enum Present : std::uint8_t { Title = 1, BannerUrl = 2, Link = 4, Failed = 8 };

// The helper's texts are kept within the bound the program reads.
std::string_view bounded(std::string_view text)
{
    // Longer texts are cut rather than dropped, so the reader's bound of the same size is never
    // exceeded.
    return text.substr(0, MaxBrandTextBytes);
}

std::string_view orEmpty(const std::optional<std::string> &text)
{
    return text ? std::string_view(*text) : std::string_view();
}

// The count is checked before any name is read, so a huge count is refused without looping.
constexpr std::uint64_t MaxReservedNames = 16;

} // namespace

std::string BrandRequest(const BrandSources &sources)
{
    message::Writer request;
    request.u8(static_cast<std::uint8_t>(protocol::RequestKind::Brand))
        .text(sources.brandFile)
        .text(sources.programFolder)
        .u64(sources.reservedNames.size());
    for (const std::string &name : sources.reservedNames)
        request.text(name);
    // The download function is not written, so on the helper's side it stays empty.
    return request.text(sources.keyText).text(sources.ivText).take();
}

std::optional<BrandSources> ReadBrandSources(message::Reader &request)
{
    BrandSources sources;
    // The request-kind byte that BrandRequest writes first is not read here, so the reader must
    // already be past it.
    sources.brandFile = request.text(protocol::MaxFieldBytes);
    sources.programFolder = request.text(protocol::MaxFieldBytes);
    const std::uint64_t names = request.u64();
    if (names > MaxReservedNames) return std::nullopt;
    for (std::uint64_t i = 0; i < names; ++i)
        sources.reservedNames.push_back(request.text(protocol::MaxFieldBytes));
    sources.keyText = request.text(protocol::MaxFieldBytes);
    sources.ivText = request.text(protocol::MaxFieldBytes);
    // The sources are returned only when the reader reports the request complete, never partly
    // filled.
    if (!request.complete()) return std::nullopt;
    return sources;
}

std::string BannerRequest()
{
    return message::Writer().u8(static_cast<std::uint8_t>(protocol::RequestKind::Banner)).take();
}

void WriteBrandTexts(message::Writer &answer, const BrandTexts &texts)
{
    answer
        .u8((texts.title ? Title : 0) | (texts.bannerUrl ? BannerUrl : 0) | (texts.link ? Link : 0)
            | (texts.failedStep ? Failed : 0))
        .u8(static_cast<std::uint8_t>(texts.failedStep.value_or(BrandStep::BrandFile)));
    for (const std::string_view text : { orEmpty(texts.title), orEmpty(texts.bannerUrl),
             std::string_view(texts.bannerName), orEmpty(texts.link),
             std::string_view(texts.linkFailure), std::string_view(texts.failure) })
        answer.text(bounded(text));
    // ReadBannerBytes never reads more; a longer one is no banner to send.
    answer.text(texts.banner.size() <= MaxBannerFileBytes ? std::string_view(texts.banner)
                                                          : std::string_view());
}

std::optional<BrandTexts> ReadBrandTexts(std::string_view body)
{
    message::Reader reader(body);
    const std::uint8_t present = reader.u8();
    const auto step
        = static_cast<BrandStep>(reader.choice(static_cast<std::uint8_t>(BrandStep::Link)));
    BrandTexts texts;
    std::string title = reader.text(MaxBrandTextBytes);
    std::string bannerUrl = reader.text(MaxBrandTextBytes);
    texts.bannerName = reader.text(MaxBrandTextBytes);
    std::string link = reader.text(MaxBrandTextBytes);
    texts.linkFailure = reader.text(MaxBrandTextBytes);
    texts.failure = reader.text(MaxBrandTextBytes);
    texts.banner = reader.text(MaxBannerFileBytes);
    // Every field is read before this check, so both a bad flags byte and a short body give
    // nothing. Each text reaches its optional only when its bit is set.
    if (!reader.complete() || present > 15) return std::nullopt;
    if (present & Title) texts.title = std::move(title);
    if (present & BannerUrl) texts.bannerUrl = std::move(bannerUrl);
    if (present & Link) texts.link = std::move(link);
    if (present & Failed) texts.failedStep = step;
    return texts;
}

void WriteBannerAnswer(message::Writer &answer, bool placed)
{
    answer.u8(placed ? 1 : 0);
}

std::optional<bool> ReadBannerAnswer(std::string_view body)
{
    message::Reader reader(body);
    // choice(1) limits the byte to 0 or 1.
    const bool placed = reader.choice(1) == 1;
    if (!reader.complete()) return std::nullopt;
    return placed;
}

} // namespace snipwise::branding
