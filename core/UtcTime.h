#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace snipwise {

// A time in UTC, written by strftime's `format` with numeric fields only, so
// that no locale enters: "%Y-%m-%dT%H:%M:%SZ" gives "2026-12-17T10:25:17Z".
inline std::string UtcTimeText(std::int64_t unixSeconds, const char *format)
{
    const std::time_t when = std::time_t(unixSeconds);
    std::tm utc {};
    gmtime_r(&when, &utc);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, format, &utc);
    return std::string(text, length);
}

} // namespace snipwise
