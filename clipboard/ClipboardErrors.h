#pragma once

#include "core/Exception.h"

#include <string_view>

namespace snipwise::clipboard {

// The writer's error. The message names the failed step and carries errno as
// it is when the error is built, with the system's text for it.
class EclipboardError final : public snipwise::Exception
{
public:
    explicit EclipboardError(std::string_view stepMessage);
};

} // namespace snipwise::clipboard
