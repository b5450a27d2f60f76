#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace snipwise::service {

// One line of the access log.
struct AccessRecord
{
    std::string_view method; // "-" when the request could not be read
    std::string_view path; // without the query
    int status = 0;
    std::chrono::microseconds elapsed {};
};

// "2026-01-02T03:04:05Z GET /k3Xp9Qa 301 0.214ms": when, method, path
// without the query (bytes outside printable ASCII as \xNN, so a client
// cannot forge log lines), status and the time taken to answer.
std::string AccessLogLine(const AccessRecord &record, std::chrono::system_clock::time_point when);

} // namespace snipwise::service
