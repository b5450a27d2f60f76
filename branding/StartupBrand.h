#pragma once

#include "branding/BrandSources.h"

#include <atomic>
#include <chrono>
#include <memory>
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
// read and decoded and the banner downloaded into a private place there,
// beside the window's set-up, so that the program itself loads neither
// OpenSSL nor libcurl. Once the window is built, result() has the helper
// move the banner into the program folder, read it and remove it. A helper
// that cannot start, fails, answers nonsense or takes longer than `limit`
// gives a failed brand-file step saying so: the program then runs
// unbranded, it never hangs.
class StartupBrand final
{
public:
    // Asks at once, on a thread of its own.
    StartupBrand(std::shared_ptr<browser::NetworkHelper> helper, BrandSources sources,
        std::chrono::milliseconds limit = DefaultBrandingLimit);
    // Abandons a request still running (the helper is killed) and waits for
    // the thread.
    ~StartupBrand();
    StartupBrand(const StartupBrand &) = delete;
    StartupBrand &operator=(const StartupBrand &) = delete;

    // The texts as far as the download, without the banner (waits for them).
    const BrandTexts &texts();
    // The texts with the banner's bytes: the banner is moved into place, read
    // and removed. Once; a second call gives the brand-file step's failure.
    BrandTexts result();

private:
    BrandTexts failed(const std::string &reason) const;
    void ask();

    std::shared_ptr<browser::NetworkHelper> m_helper;
    const BrandSources m_sources;
    const std::chrono::milliseconds m_limit;
    std::atomic<bool> m_cancel = false;
    BrandTexts m_texts;
    bool m_taken = false;
    std::thread m_thread; // last member: starts once everything above exists
};

} // namespace snipwise::branding
