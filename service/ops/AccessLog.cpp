/*
 * Builds one access-log line from a record, escaping the method and the path byte by byte and
 * formatting the time stamp at most once a second on each thread.
 */
#include "service/ops/AccessLog.h"

#include "core/UtcTime.h"
#include <algorithm>
#include <cstdint>
#include <ctime>

namespace snipwise::service {

namespace {

void appendPrintable(std::string &out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // A space, a backslash and any byte outside 0x21 to 0x7E become \xNN in lower-case hex; a
        // space, for example, becomes \x20. Escaping the backslash too keeps a literal "\x" in a
        // path from passing for an escape.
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
    // Formatted once a second per thread: every answer writes a line.
    thread_local std::time_t lastSecond = -1;
    thread_local std::string stamp;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    if (seconds != lastSecond) {
        stamp = UtcTimeText(seconds, "%Y-%m-%dT%H:%M:%SZ");
        lastSecond = seconds;
    }
    std::string line;
    line.reserve(64 + record.path.size());
    line += stamp;
    line += ' ';
    appendPrintable(line, record.method);
    line += ' ';
    appendPrintable(line, record.path);
    line += ' ';
    line += std::to_string(record.status);
    line += ' ';
    // A negative duration is logged as 0.000ms.
    const auto micro = std::max<std::int64_t>(0, record.elapsed.count());
    line += std::to_string(micro / 1000);
    const auto fraction = std::to_string(1000 + micro % 1000); // "1042": ".042"
    line += '.';
    // Skipping the leading '1' always leaves three digits: 214 µs logs as "0.214ms".
    line.append(fraction, 1);
    line += "ms\n";
    return line;
}

} // namespace snipwise::service
