#pragma once

// What the in-process shortening benchmarks share: message boxes that print
// instead of blocking, and the main window's platform against a loopback
// service on `host`.

#include "app/Dialogs.h"
#include "app/Platform.h"
#include "branding/BrandFile.h"
#include "branding/StartupBranding.h"
#include "browser/WebBrowser.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

class PrintingDialogs final : public snipwise::app::Dialogs
{
public:
    void information(const std::string &, const std::string &text) override
    {
        std::printf("info: %s\n", text.c_str());
    }
    void warning(const std::string &, const std::string &text) override
    {
        std::printf("warning: %s\n", text.c_str());
    }
    void error(const std::string &, const std::string &text) override
    {
        std::printf("error: %s\n", text.c_str());
    }
    void applicationError(const std::string &text) override
    {
        std::printf("error: %s\n", text.c_str());
    }
};

inline snipwise::app::Platform BenchPlatform(snipwise::app::Dialogs &dialogs,
    snipwise::shorten::Shell &shell, const std::string &host, const std::string &shortPrefix)
{
    snipwise::app::Platform platform;
    platform.dialogs = &dialogs;
    platform.shell = &shell;
    platform.service = { "http://www." + host + "/?url=", shortPrefix, host };
    platform.createBrowser = [](QObject *parent) -> std::unique_ptr<snipwise::browser::WebBrowser> {
        return std::make_unique<snipwise::browser::HelperWebBrowser>(
            snipwise::http::FetchOptions {}, parent);
    };
    // Start-up is not measured here; the parts are filled all the same.
    platform.loadBrand = [] {
        using namespace snipwise::branding;
        return FinishBrand(FetchBrand(ProgramBrandSources(ExecutablePath())));
    };
    platform.diagnostics = &std::cerr;
    platform.requestQuit = [] {};
    return platform;
}
