// The program: its network helper is started and asked for the brand before
// the application object, so that the brand file, its cipher and the banner
// download run in the helper while this process sets up its window.
#include "app/Application.h"
#include "app/Dialogs.h"
#include "app/MainForm.h"
#include "app/Platform.h"
#include "app/Startup.h"
#include "app/StartupWarmUp.h"
#include "branding/BrandFile.h"
#include "branding/StartupBrand.h"
#include "branding/StartupBranding.h"
#include "browser/NetworkHelper.h"
#include "browser/RedirectProbe.h"
#include "browser/WebBrowser.h"
#include "clipboard/QtClipboardPlatform.h"
#include "history/History.h"
#include "shorten/Shell.h"

#include <QCoreApplication>

#include <iostream>
#include <memory>

namespace {

std::string executablePath()
{
    try {
        return snipwise::branding::ExecutablePath();
    } catch (const std::exception &) {
        return {}; // the helper then finds no brand file, and says so
    }
}

} // namespace

int main(int argc, char **argv)
{
    using namespace snipwise;
    // One helper for the whole run: the brand, the browser's pages and the
    // short URL's check take turns in it.
    const std::string executable = executablePath();
    auto helper = std::make_shared<browser::NetworkHelper>();
    branding::StartupBrand brand(helper, branding::ProgramBrandSources(executable));
    app::StartupWarmUp warmUp;

    app::MessageBoxDialogs dialogs;
    app::Application app(argc, argv, dialogs);
    // With the application object there, the banner is decoded as soon as it
    // arrives, beside the window's set-up.
    brand.decodeAhead();
    app.setWindowIcon(app::MainIcon());
    // Lets Wayland desktops match the window with the installed desktop file.
    app.setDesktopFileName(QStringLiteral("io.snipwise.Snipwise"));

    shorten::XdgOpenShell shell;
    clipboard::QtClipboardPlatform clipboard;

    app::Platform platform;
    platform.dialogs = &dialogs;
    platform.shell = &shell;
    platform.clipboard = &clipboard;
    history::HistoryFile history(history::HistoryFile::DefaultPath());
    platform.history = &history;
    platform.createBrowser = [helper](QObject *parent) -> std::unique_ptr<browser::WebBrowser> {
        return std::make_unique<browser::HelperWebBrowser>(http::FetchOptions {}, helper, parent);
    };
    platform.createRedirectProbe
        = [helper](QObject *parent) -> std::unique_ptr<browser::RedirectProbe> {
        return std::make_unique<browser::HelperRedirectProbe>(
            browser::ProbeOptions {}, helper, parent);
    };
    // Only once the window is built does the banner reach the program folder,
    // and only once it is shown, so that neither waits for the helper.
    platform.loadBrand = [&brand] { return brand.finish(); };
    platform.placeBanner = [&brand] { brand.placeBanner(); };
    platform.diagnostics = &std::cerr;
    platform.requestQuit = [] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    };
    warmUp.waitForFonts();
    return app::RunSnipwise(app, platform);
}
