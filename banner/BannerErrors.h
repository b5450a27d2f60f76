#pragma once

#include "core/Exception.h"

namespace snipwise::branding {

// The banner file cannot be opened or read, or is larger than a banner may be.
class EBannerFileError final : public Exception
{
public:
    using Exception::Exception;
};

// The banner file is not a picture of the kind its name selects, is damaged,
// or is too large to decode.
class EInvalidGraphic final : public Exception
{
public:
    using Exception::Exception;
};

} // namespace snipwise::branding
