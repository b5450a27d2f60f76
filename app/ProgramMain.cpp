#include "app/Application.h"
#include "app/Dialogs.h"
#include "app/MainForm.h"
#include "app/Platform.h"
#include "app/Startup.h"
#include "app/StartupHandover.h"
#include "app/StartupWarmUp.h"
#include "branding/BrandingProcess.h"
#include "browser/HttpClient.h"
#include "browser/RedirectProbe.h"
#include "browser/WebBrowser.h"
#include "clipboard/QtClipboardPlatform.h"
#include "shorten/Shell.h"

#include <QCoreApplication>

#include <iostream>
#include <utility>

// The window's part of the program, loaded by its executable (main.cpp) once
// the start-up helper and the font configuration are under way.
extern "C" __attribute__((visibility("default"))) int snipwise_program_main(
    int argc, char **argv, snipwise::app::StartupHandover &handover)
{
    // The brand file and the banner download run in the start-up helper while
    // this process sets up its window.
    snipwise::branding::BrandingProcess branding(std::move(handover.branding));

    snipwise::app::MessageBoxDialogs dialogs;
    snipwise::app::Application app(argc, argv, dialogs);
    app.setWindowIcon(snipwise::app::MainIcon());
    // Lets Wayland desktops match the window with the installed desktop file.
    app.setDesktopFileName(QStringLiteral("io.snipwise.Snipwise"));

    snipwise::shorten::XdgOpenShell shell;
    snipwise::clipboard::QtClipboardPlatform clipboard;

    snipwise::app::Platform platform;
    platform.dialogs = &dialogs;
    platform.shell = &shell;
    platform.clipboard = &clipboard;
    platform.createBrowser = [](QObject *parent) -> std::unique_ptr<snipwise::browser::WebBrowser> {
        return std::make_unique<snipwise::browser::CurlWebBrowser>(
            snipwise::browser::FetchOptions {}, parent);
    };
    // Where a new short URL leads, asked through the page helper: this
    // process loads no HTTP or TLS library.
    platform.createRedirectProbe
        = [](QObject *parent) -> std::unique_ptr<snipwise::browser::RedirectProbe> {
        return std::make_unique<snipwise::browser::ParserRedirectProbe>(
            snipwise::browser::ProbeOptions {}, snipwise::browser::PageParserOptions {}, parent);
    };
    platform.loadBrand = [&branding] { return snipwise::branding::FinishBrand(branding.result()); };
    platform.diagnostics = &std::cerr;
    platform.requestQuit = [] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    };
    handover.warmUp.waitForFonts();
    return snipwise::app::RunSnipwise(app, platform);
}
