#include "app/FontWarmUp.h"

#include <fontconfig/fontconfig.h>

namespace snipwise::app {

FontWarmUp::FontWarmUp()
try : m_thread([] { FcInit(); }) {
} catch (...) {
    // No thread to spare: the font configuration loads when Qt asks for it.
}

FontWarmUp::~FontWarmUp()
{
    wait();
}

void FontWarmUp::wait()
{
    if (m_thread.joinable()) m_thread.join();
}

} // namespace snipwise::app
