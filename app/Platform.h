#pragma once

#include "banner/Download.h"
#include "shorten/ShortenRequest.h"

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

class QObject;

namespace snipwise::browser {
class WebBrowser;
}
namespace snipwise::clipboard {
class ClipboardPlatform;
}
namespace snipwise::shorten {
class Shell;
}

namespace snipwise::app {

class Dialogs;

// The platform edges the main window works through, chosen in one place
// (main.cpp for the program, the fixtures for tests).
struct Platform
{
    Dialogs *dialogs = nullptr;
    shorten::Shell *shell = nullptr;
    clipboard::ClipboardPlatform *clipboard = nullptr;
    // Creates the off-screen browser; throws when it cannot be created.
    std::function<std::unique_ptr<browser::WebBrowser>(QObject *parent)> createBrowser;
    shorten::ServiceSettings service = shorten::ServiceSettings::fromBuild();
    // How long a shortening request may take before it fails.
    std::chrono::milliseconds requestTimeout = shorten::DefaultRequestTimeout;
    // The executable whose brand file and folder start-up uses; empty means
    // the running executable.
    std::string executablePath;
    // Fetches the banner into a file; the real download by default.
    std::function<branding::DownloadOutcome(const std::string &url, const std::string &path)>
        downloadFile;
    // Where start-up writes why a copy is not branded; standard error when
    // null.
    std::ostream *diagnostics = nullptr;
    // Asks the application to end once its loop runs; posts a quit request by
    // default.
    std::function<void()> requestQuit;
};

} // namespace snipwise::app
