#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace snipwise::app {

// Work that start-up needs later, begun on a thread of its own so that it
// overlaps the application's set-up: the system font configuration (the
// main window's first text layout needs it, and reading it, dozens of XML
// files, is the largest single cost before the window shows). It changes
// nothing the program does, only when it is paid for.
class StartupWarmUp final
{
public:
    StartupWarmUp();
    // Waits for the thread.
    ~StartupWarmUp();
    StartupWarmUp(const StartupWarmUp &) = delete;
    StartupWarmUp &operator=(const StartupWarmUp &) = delete;

    // Returns once the font configuration is loaded. Call it before the first
    // widget is built: fontconfig does not share one load between two threads
    // that ask at once, it would load twice.
    void waitForFonts();

private:
    std::mutex m_mutex;
    std::condition_variable m_fontsLoaded;
    bool m_fontsReady = false;
    std::thread m_thread; // last member: starts once everything above exists
};

} // namespace snipwise::app
