#include "app/StartupWarmUp.h"

#include <fontconfig/fontconfig.h>

namespace snipwise::app {

StartupWarmUp::StartupWarmUp()
{
    try {
        m_thread = std::thread([this] {
            FcInit();
            {
                const std::lock_guard lock(m_mutex);
                m_fontsReady = true;
            }
            m_fontsLoaded.notify_all();
        });
    } catch (...) {
        // No thread to spare: everything loads when it is first asked for.
        m_fontsReady = true;
    }
}

void StartupWarmUp::waitForFonts()
{
    std::unique_lock lock(m_mutex);
    m_fontsLoaded.wait(lock, [this] { return m_fontsReady; });
}

StartupWarmUp::~StartupWarmUp()
{
    if (m_thread.joinable()) m_thread.join();
}

} // namespace snipwise::app
