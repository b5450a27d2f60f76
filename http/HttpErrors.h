#pragma once

#include "core/Exception.h"

namespace snipwise::http {

// Raised by the HTTP client when libcurl cannot be set up.
class EHttpError final : public snipwise::Exception
{
public:
    using Exception::Exception;
};

} // namespace snipwise::http
