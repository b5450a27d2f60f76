#pragma once

#include "branding/BrandSources.h"
#include "branding/StartupBranding.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace snipwise::browser {
class NetworkHelper;
}

namespace snipwise::branding {

// How long the program waits for the brand: past the banner download's own
// bounds (15 s to connect, 60 s in all), so only a stuck helper meets it.
inline constexpr std::chrono::seconds DefaultBrandingLimit { 90 };

// The program's start-up branding in its network helper: the brand file is
// read and decoded, the banner downloaded into a private place and read
// there, beside the window's set-up, so that the program itself loads
// neither OpenSSL nor libcurl. Once the window is shown, placeBanner() has
// the helper move the banner into the program folder and remove it. A
// helper that cannot start, fails, answers nonsense or takes longer than
// `limit` gives a failed brand-file step saying so: the program then runs
// unbranded, it never hangs.
class StartupBrand final
{
public:
    // Asks at once, on a thread of its own.
    StartupBrand(std::shared_ptr<browser::NetworkHelper> helper, BrandSources sources,
        std::chrono::milliseconds limit = DefaultBrandingLimit);
    // Waits for a placement that runs; abandons a request still running (the
    // helper is killed) and waits for the thread.
    ~StartupBrand();
    StartupBrand(const StartupBrand &) = delete;
    StartupBrand &operator=(const StartupBrand &) = delete;

    // The texts with the banner's bytes (waits for them).
    const BrandTexts &texts();
    // From now on the thread decodes the banner as soon as it has it,
    // beside the window's set-up, for finish(). Call it once the application
    // object exists: the image decoders need it.
    void decodeAhead();
    // The brand once the window is built (FinishBrand over take(), with the
    // banner decoded ahead when it was); raises EBrandError as FinishBrand.
    Brand finish();
    // The texts once the window is built; the banner's file waits in its
    // private place for placeBanner(). Once; a second call gives the
    // brand-file step's failure.
    BrandTexts take();
    // Once the window is shown: the banner is moved into the program folder
    // and removed, on a thread of its own, so that neither the window's
    // mapping nor its first paint waits for the helper. Returns at once.
    // Does nothing before take(), when no banner was downloaded, or a second
    // time.
    void placeBanner();
    // take() and the banner's placement, waited for: the whole sequence.
    BrandTexts result();

private:
    BrandTexts failed(const std::string &reason) const;
    void run();
    void ask();
    void place();
    // Settles, once, whether the thread decodes the banner.
    void decide(bool decode);

    std::shared_ptr<browser::NetworkHelper> m_helper;
    const BrandSources m_sources;
    const std::chrono::milliseconds m_limit;
    std::atomic<bool> m_cancel = false;
    std::mutex m_mutex;
    std::condition_variable m_decided;
    std::optional<bool> m_decode; // by the thread; under m_mutex
    BrandTexts m_texts;
    std::optional<DecodedBanner> m_decoded;
    bool m_taken = false;
    bool m_bannerHeld = false; // by the helper, until it is placed
    std::string m_bannerName; // the bare name it is placed under
    std::thread m_placer;
    std::thread m_thread; // last member: starts once everything above exists
};

} // namespace snipwise::branding
