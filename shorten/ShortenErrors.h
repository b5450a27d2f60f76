#pragma once

#include "core/Exception.h"

namespace snipwise::shorten {

// A shortening request that failed: the service could not be reached, did
// not answer in time, answered with an error, or sent no short URL.
class EShortenError final : public Exception
{
public:
    using Exception::Exception;
};

} // namespace snipwise::shorten
