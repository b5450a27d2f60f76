#pragma once

#include "core/Exception.h"

namespace snipwise::browser {

// Raised by the browser component: no document to read, or libcurl could not
// be set up.
class EBrowserError final : public snipwise::Exception
{
public:
    using Exception::Exception;
};

} // namespace snipwise::browser
