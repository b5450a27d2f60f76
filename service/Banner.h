#pragma once

#include <string_view>

namespace snipwise::service {

// The demo brand's banner (banner.gif beside this file), built into the
// executable so the service needs no data folder.
std::string_view BannerGif();

} // namespace snipwise::service
