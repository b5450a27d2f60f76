/*
 * Builds one access-log line from a request record and a wall-clock time. It writes the UTC
 * timestamp, then the method and the path through appendPrintable so client bytes cannot break the
 * line apart, then the status and the elapsed time.
 */
#include "service/AccessLog.h"

#include <cstdio>
#include <ctime>

namespace snipwise::service {

namespace {

// Copies bytes from 0x21 to 0x7E as they are, except the backslash. Every other byte becomes \x
// and two lowercase hex digits, including space, control bytes, bytes above 0x7E and the backslash
// itself. So a space (0x20) becomes \x20 and a newline becomes \x0a. The fields therefore stay
// space-separated, and a literal \x in the input cannot pass for an escape.
void appendPrintable(std::string &out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7F && byte != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
}

} // namespace

std::string AccessLogLine(const AccessRecord &record, std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc {};
    // gmtime_r fills the caller's own tm, so threads that log at the same moment do not share a
    // buffer.
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line = stamp;
    line += ' ';
    appendPrintable(line, record.method);
    line += ' ';
    appendPrintable(line, record.path);
    char tail[48];
    // The elapsed count is divided by 1000 and printed with three decimals as milliseconds, so a
    // count of 214 prints as 0.214ms.
    std::snprintf(
        tail, sizeof tail, " %d %.3fms\n", record.status, double(record.elapsed.count()) / 1000.0);
    line += tail;
    return line;
}

} // namespace snipwise::service
