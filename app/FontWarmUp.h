#pragma once

#include <thread>

namespace snipwise::app {

// Loads the system font configuration on a thread of its own while the rest
// of start-up runs. The main window's first text layout needs it, and reading
// it (dozens of XML files) is the largest single cost before the window
// shows. Call wait() before the first widget is built: the library does not
// share one load between two threads that ask at once.
class FontWarmUp final
{
public:
    FontWarmUp();
    ~FontWarmUp();
    FontWarmUp(const FontWarmUp &) = delete;
    FontWarmUp &operator=(const FontWarmUp &) = delete;

    void wait();

private:
    std::thread m_thread;
};

} // namespace snipwise::app
