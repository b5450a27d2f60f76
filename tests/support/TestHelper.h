#pragma once

#include "browser/NetworkHelper.h"

// The network helper of this build, for tests that run the real browser.
// The including test defines SNIPWISE_HELPER_PROGRAM ($<TARGET_FILE:snipwise-fetch>).
inline snipwise::browser::NetworkHelperOptions TestHelper()
{
    snipwise::browser::NetworkHelperOptions helper;
    helper.program = SNIPWISE_HELPER_PROGRAM;
    return helper;
}
