#include "core/HostWithPort.h"

namespace snipwise {

namespace {

bool isAlphanumeric(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

// Written without <regex> or Qt: the configure step compiles this file alone
// into its checker (cmake/HostCheck.cpp).
bool IsHostWithPort(std::string_view text)
{
    const size_t colon = text.find(':');
    const std::string_view host = text.substr(0, colon);
    if (host.empty() || !isAlphanumeric(host.front()) || !isAlphanumeric(host.back())) return false;
    for (const char c : host)
        if (!isAlphanumeric(c) && c != '.' && c != '-') return false;
    if (colon == std::string_view::npos) return true;
    const std::string_view port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    long value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

} // namespace snipwise
