#pragma once

#include "branding/BrandAnswer.h"
#include "branding/BrandingStart.h"
#include "branding/StartupBranding.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The program's start-up branding in a helper process (snipwise-branding):
// the brand file is read and decoded and the banner downloaded there, so that
// the program itself loads neither OpenSSL nor libcurl, and that work runs
// beside the window's set-up instead of before it.
namespace snipwise::branding {

// The helper's answer on its standard output, and its reading. The helper
// itself encodes FetchedBrandTexts (BrandAnswer.h).
inline std::string EncodeBrandTexts(const BrandTexts &texts)
{
    std::string banner(texts.banner.constData(), static_cast<std::size_t>(texts.banner.size()));
    return EncodeBrandTexts(WithBanner(BrandTexts(texts), std::move(banner)));
}
std::optional<BrandTexts> DecodeBrandTexts(std::string_view bytes);

// Starts the helper for the brand of `executablePath` at once; result()
// collects its answer. A helper that cannot start, fails, answers nonsense or
// takes longer than `limit` gives a failed brand-file step saying so: the
// program then runs unbranded, it never hangs.
class BrandingProcess final
{
public:
    BrandingProcess(const std::string &program, const std::string &executablePath,
        std::chrono::milliseconds limit = DefaultBrandingLimit);
    // Takes over a helper started already (the program's executable starts
    // it before it loads the window's code).
    explicit BrandingProcess(BrandingStart started);
    // A helper that is still running is killed and reaped with the start.
    BrandingProcess(const BrandingProcess &) = delete;
    BrandingProcess &operator=(const BrandingProcess &) = delete;

    // Waits for the helper (once; later calls give the same failure as a
    // helper that is gone).
    BrandTexts result();

private:
    BrandTexts failed(const std::string &reason) const;
    std::string reap(bool answered);

    BrandingStart m_start;
};

} // namespace snipwise::branding
