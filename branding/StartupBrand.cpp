#include "branding/StartupBrand.h"

#include "banner/BannerFiles.h"
#include "banner/BannerNames.h"
#include "branding/BrandMessages.h"
#include "browser/NetworkHelper.h"
#include "core/AsciiText.h"
#include "core/FileIdentity.h"

#include <unistd.h>

#include <utility>

namespace snipwise::branding {

namespace {

// Moving and removing one file.
constexpr std::chrono::seconds PlacementLimit { 5 };

} // namespace

StartupBrand::StartupBrand(std::shared_ptr<browser::NetworkHelper> helper, BrandSources sources,
    std::chrono::milliseconds limit)
    : m_helper(std::move(helper))
    , m_sources(std::move(sources))
    , m_limit(limit)
{
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::exception &) {
        // No thread to spare: asked when the texts are wanted.
        ask();
    }
}

StartupBrand::~StartupBrand()
{
    // A placement is not cut short: a helper killed between the move and
    // the removal would leave the banner in the program folder.
    if (m_placer.joinable()) m_placer.join();
    {
        const std::lock_guard lock(m_mutex);
        m_cancel = true;
    }
    m_decided.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void StartupBrand::run()
{
    ask();
    std::unique_lock lock(m_mutex);
    m_decided.wait(lock, [this] { return m_decode.has_value() || m_cancel; });
    if (m_cancel || !*m_decode || m_texts.failedStep) return;
    lock.unlock();
    m_decoded = DecodeBannerAhead(m_texts);
}

void StartupBrand::decide(bool decode)
{
    {
        const std::lock_guard lock(m_mutex);
        if (!m_decode) m_decode = decode;
    }
    m_decided.notify_all();
}

void StartupBrand::decodeAhead()
{
    decide(true);
}

BrandTexts StartupBrand::failed(const std::string &reason) const
{
    BrandTexts texts;
    texts.failedStep = BrandStep::BrandFile;
    texts.failure = "the network helper " + reason;
    return texts;
}

void StartupBrand::ask()
{
    const browser::HelperAnswer answer
        = m_helper->call(BrandRequest(m_sources), MaxBrandAnswerBytes, m_limit, &m_cancel);
    switch (answer.kind) {
    case browser::HelperAnswer::Kind::Answered:
        if (std::optional<BrandTexts> texts = ReadBrandTexts(answer.body))
            m_texts = std::move(*texts);
        else
            m_texts = failed("gave an answer that could not be read");
        return;
    case browser::HelperAnswer::Kind::Cancelled:
        m_texts = failed("was stopped");
        return;
    case browser::HelperAnswer::Kind::TimedOut: {
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(m_limit).count();
        m_texts = failed(
            "took more than " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds"));
        return;
    }
    case browser::HelperAnswer::Kind::Failed:
        // Its failure names it already ("The network helper failed: ..."),
        // in the middle of the line here.
        m_texts = failed({});
        m_texts.failure = answer.failure;
        if (!m_texts.failure.empty()) m_texts.failure[0] = ToLowerAscii(m_texts.failure[0]);
        return;
    }
}

const BrandTexts &StartupBrand::texts()
{
    // Not asked to decode ahead by now, the thread need not wait to be.
    decide(false);
    if (m_thread.joinable()) m_thread.join();
    return m_texts;
}

BrandTexts StartupBrand::take()
{
    texts();
    if (m_taken) return failed("has already answered");
    m_taken = true;
    // Only a brand that got as far as the picture left a banner in the helper.
    m_bannerHeld = !m_texts.failedStep;
    m_bannerName = m_texts.bannerName;
    return std::move(m_texts);
}

void StartupBrand::placeBanner()
{
    if (!std::exchange(m_bannerHeld, false)) return;
    try {
        m_placer = std::thread([this] { place(); });
    } catch (const std::exception &) {
        // No thread to spare: placed now.
        place();
    }
}

void StartupBrand::place()
{
    // The helper moves the banner into the program folder and removes it
    // there. Killed between the two, it would leave it behind: then the file
    // that took the name meanwhile is removed here, never one that bore the
    // name before.
    const bool named = BareFileName(m_bannerName) == m_bannerName && !NamesNoFile(m_bannerName);
    const std::string path = named ? FileInFolder(m_sources.programFolder, m_bannerName) : "";
    const std::optional<FileIdentity> before = named ? IdentityOf(path) : std::nullopt;
    // Whatever the answer, the window shows the banner from the bytes it has.
    const browser::HelperAnswer answer
        = m_helper->call(BannerRequest(), MaxBannerAnswerBytes, PlacementLimit, &m_cancel);
    if (!named || answer.kind == browser::HelperAnswer::Kind::Answered) return;
    if (const auto after = IdentityOf(path); after && after != before) ::unlink(path.c_str());
}

Brand StartupBrand::finish()
{
    BrandTexts texts = take();
    std::optional<DecodedBanner> decoded = std::exchange(m_decoded, std::nullopt);
    if (!decoded) return FinishBrand(std::move(texts));
    return FinishBrand(std::move(texts), std::move(*decoded));
}

BrandTexts StartupBrand::result()
{
    BrandTexts texts = take();
    placeBanner();
    if (m_placer.joinable()) m_placer.join();
    return texts;
}

} // namespace snipwise::branding
