#pragma once

#include "core/Exception.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace snipwise::shorten {

// The clipboard held no URL that can be shortened.
class EClipboardUrlError final : public Exception
{
public:
    using Exception::Exception;
};

// The most of the clipboard that is read for a URL.
inline constexpr std::size_t MaxClipboardUrlBytes = 64 * 1024;

// The one http or https URL that `text`, a clipboard's text, holds once
// blanks and line ends around it are trimmed. Throws EClipboardUrlError, in
// words for the user, when it is empty, holds blanks, control characters or
// more than one line inside, has another scheme or no host.
std::string UrlFromClipboardText(std::string_view text);

} // namespace snipwise::shorten
