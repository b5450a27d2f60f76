#pragma once

#include "service/HttpServer.h"

#include <chrono>
#include <string>

namespace snipwise::service {

// "2026-01-02T03:04:05Z GET /k3Xp9Qa 301 0.214ms": when, method, path
// without the query (bytes outside printable ASCII as \xNN, so a client
// cannot forge log lines), status and the time taken to answer.
std::string AccessLogLine(const AccessRecord &record, std::chrono::system_clock::time_point when);

} // namespace snipwise::service
