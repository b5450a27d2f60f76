#pragma once

#include "core/Exception.h"

namespace snipwise::app {

// The browser component could not be created while the window was built.
class EBrowserCreateError final : public Exception
{
public:
    using Exception::Exception;
};

} // namespace snipwise::app
