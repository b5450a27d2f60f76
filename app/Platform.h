#pragma once

#include "branding/StartupBranding.h"
#include "shorten/ShortenRequest.h"

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

class QObject;

namespace snipwise::browser {
class RedirectProbe;
class WebBrowser;
} // namespace snipwise::browser
namespace snipwise::clipboard {
class ClipboardPlatform;
}
namespace snipwise::shorten {
class Shell;
}
namespace snipwise::history {
class HistoryFile;
}

namespace snipwise::app {

class Dialogs;

// The platform edges the main window works through, chosen in one place
// (main.cpp for the program, the fixtures for tests), which fills every part.
struct Platform
{
    Dialogs *dialogs = nullptr;
    shorten::Shell *shell = nullptr;
    clipboard::ClipboardPlatform *clipboard = nullptr;
    // Where the short URLs made are kept; none keeps no history.
    history::HistoryFile *history = nullptr;
    // Creates the off-screen browser; throws when it cannot be created.
    std::function<std::unique_ptr<browser::WebBrowser>(QObject *parent)> createBrowser;
    // Creates the probe that asks a new short URL where it leads; without
    // one, short URLs go unchecked.
    std::function<std::unique_ptr<browser::RedirectProbe>(QObject *parent)> createRedirectProbe;
    shorten::ServiceSettings service = shorten::ServiceSettings::fromBuild();
    // How long a shortening request may take before it fails.
    std::chrono::milliseconds requestTimeout = shorten::DefaultRequestTimeout;
    // Start-up branding: the brand from the brand file to the banner
    // picture; raises EBrandError for the step that failed. The program's
    // has its network helper do the steps up to reading the banner (see
    // branding::StartupBrand).
    std::function<branding::Brand()> loadBrand;
    // Called once the main window is shown: the banner passes through the
    // program folder (branding::StartupBrand::placeBanner). May be empty.
    std::function<void()> placeBanner;
    // Where start-up writes why a copy is not branded.
    std::ostream *diagnostics = nullptr;
    // Asks the application to end once its loop runs.
    std::function<void()> requestQuit;
};

} // namespace snipwise::app
