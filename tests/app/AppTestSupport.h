#pragma once

#include "TestHelper.h"
#include "app/Application.h"
#include "app/Dialogs.h"
#include "app/MainForm.h"
#include "app/Platform.h"
#include "branding/BrandFile.h"
#include "branding/StartupBrand.h"
#include "branding/StartupBranding.h"
#include "browser/WebBrowser.h"
#include "http/HttpClient.h"
#include "shorten/Shell.h"

#include "FakeClipboardPlatform.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QStringList>
#include <QTest>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

// Records the boxes the program would show instead of blocking on them.
class FakeDialogs final : public snipwise::app::Dialogs
{
public:
    struct Box
    {
        std::string kind; // "information", "warning", "error", "applicationError"
        std::string title;
        std::string text;
    };
    std::vector<Box> boxes;

    void information(const std::string &title, const std::string &text) override
    {
        boxes.push_back({ "information", title, text });
    }
    void warning(const std::string &caption, const std::string &text) override
    {
        boxes.push_back({ "warning", caption, text });
    }
    void error(const std::string &title, const std::string &text) override
    {
        boxes.push_back({ "error", title, text });
    }
    void applicationError(const std::string &text) override
    {
        boxes.push_back({ "applicationError", "Application Error", text });
    }

    static FakeDialogs &current() { return *s_current; }
    static inline FakeDialogs *s_current = nullptr;
};

class FakeShell final : public snipwise::shorten::Shell
{
public:
    std::vector<std::string> opened;
    void open(const std::string &target) override { opened.push_back(target); }
};

// The platform of a test: fake boxes, shell and clipboard, the real browser.
struct TestPlatform
{
    FakeShell shell;
    FakeClipboardPlatform clipboard;
    snipwise::app::Platform platform;

    TestPlatform()
    {
        FakeDialogs::current().boxes.clear();
        platform.dialogs = &FakeDialogs::current();
        platform.shell = &shell;
        platform.clipboard = &clipboard;
        platform.createBrowser
            = [](QObject *parent) -> std::unique_ptr<snipwise::browser::WebBrowser> {
            snipwise::http::FetchOptions options;
            options.connectTimeout = std::chrono::seconds(5);
            options.totalTimeout = std::chrono::seconds(20);
            return std::make_unique<snipwise::browser::HelperWebBrowser>(
                options, TestHelper(), parent);
        };
        brandFrom(snipwise::branding::ExecutablePath());
        platform.diagnostics = &std::cerr;
        platform.requestQuit = [] {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
        };
    }

    // Start-up takes the brand of this executable, through the network
    // helper of this build, as the program does, the banner decoded ahead.
    // Its file passes through the program folder as soon as the brand is
    // in (the program's, once its window is shown), so that a test finds
    // the folder as the program leaves it.
    void brandFrom(const std::string &executablePath)
    {
        platform.loadBrand = [executablePath] {
            snipwise::branding::StartupBrand brand(
                std::make_shared<snipwise::browser::NetworkHelper>(TestHelper()),
                snipwise::branding::ProgramBrandSources(executablePath));
            brand.decodeAhead();
            // Whether the brand fails or not, as the program's.
            const auto place = qScopeGuard([&brand] { brand.placeBanner(); });
            return brand.finish();
        };
    }
};

inline QString qs(const std::string &text)
{
    return QString::fromStdString(text);
}

// main() of a window test: our application object with recording boxes.
#define SNIPWISE_GUI_TEST_MAIN(TestClass)                                                          \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        const snipwise::http::CurlGlobal curl;                                                     \
        FakeDialogs dialogs;                                                                       \
        FakeDialogs::s_current = &dialogs;                                                         \
        snipwise::app::Application app(argc, argv, dialogs);                                       \
        app.setTitle("Snipwise");                                                                  \
        TestClass test;                                                                            \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
