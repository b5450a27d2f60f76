#include "service/ServiceOptions.h"

#include "core/ServiceHost.h"
#include "service/ServiceErrors.h"

#include <cstdlib>
#include <regex>

namespace snipwise::service {

namespace {

void parseListen(const std::string &text, ServiceOptions &options)
{
    // ADDR:PORT, with an IPv6 address in brackets.
    static const std::regex form(R"(^(\[[0-9A-Fa-f:.]+\]|[0-9.]+|localhost):([0-9]{1,5})$)");
    std::smatch match;
    if (!std::regex_match(text, match, form) || std::stoul(match[2]) > 65535)
        throw EOptionError(
            "--listen wants ADDR:PORT, e.g. 127.0.0.1:8808 or [::1]:8808, not '" + text + "'");
    std::string address = match[1];
    if (address.front() == '[') address = address.substr(1, address.size() - 2);
    if (address == "localhost") address = "127.0.0.1";
    options.listenAddress = address;
    options.listenPort = uint16_t(std::stoul(match[2]));
}

} // namespace

bool IsPublicHost(const std::string &text)
{
    static const std::regex form(R"(^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]{1,5})?$)");
    return std::regex_match(text, form);
}

ServiceOptions ParseOptions(const std::vector<std::string> &arguments)
{
    ServiceOptions options;
    options.publicHost = std::string(ServiceHost);
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::string value;
        bool hasValue = false;
        if (const size_t equals = name.find('=');
            name.starts_with("--") && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
            hasValue = true;
        }
        if (name == "--help" || name == "-h") {
            if (hasValue) throw EOptionError("--help takes no value");
            options.help = true;
            continue;
        }
        if (name != "--listen" && name != "--db" && name != "--public-host" && name != "--threads")
            throw EOptionError("Unknown option '" + name + "'");
        if (!hasValue) {
            if (i + 1 >= arguments.size()) throw EOptionError(name + " needs a value");
            value = arguments[++i];
        }
        if (name == "--listen") {
            parseListen(value, options);
        } else if (name == "--threads") {
            static const std::regex count("^[1-9][0-9]{0,2}$");
            if (!std::regex_match(value, count))
                throw EOptionError("--threads wants a number from 1 to 999, not '" + value + "'");
            options.threads = unsigned(std::stoul(value));
        } else if (name == "--db") {
            if (value.empty()) throw EOptionError("--db needs a path or a postgresql:// URL");
            options.database = value;
        } else {
            if (!IsPublicHost(value))
                throw EOptionError("--public-host wants a host name with an optional :port, "
                                   "e.g. short.example or localhost:8808, not '"
                    + value + "'");
            options.publicHost = value;
        }
    }
    return options;
}

std::string DefaultDatabasePath()
{
    const char *dataHome = std::getenv("XDG_DATA_HOME");
    std::string folder;
    if (dataHome && dataHome[0] == '/') {
        folder = dataHome;
    } else {
        const char *home = std::getenv("HOME");
        folder = std::string(home && home[0] ? home : ".") + "/.local/share";
    }
    return folder + "/snipwise/links.db";
}

std::string UsageText()
{
    return "Usage: snipwise-service [--listen ADDR:PORT] [--db PATH|URL] [--public-host HOST]\n"
           "                        [--threads N]\n"
           "\n"
           "A URL-shortening service for Snipwise.\n"
           "\n"
           "  --listen ADDR:PORT   address to answer on (default 127.0.0.1:8808; port 0 picks\n"
           "                       a free one, printed at start)\n"
           "  --db PATH|URL        SQLite file (default $XDG_DATA_HOME/snipwise/links.db) or a\n"
           "                       postgresql://user@host/dbname URL shared by several services\n"
           "  --public-host HOST   host (with optional :port) of the short URLs, default "
        + std::string(ServiceHost)
        + "\n"
          "  --threads N          worker threads (default: twice the cores)\n"
          "  --help               show this text\n"
          "\n"
          "Shorten:  GET http://www.HOST/?url=<percent-encoded URL>\n"
          "Redirect: GET http://HOST/<code>\n";
}

} // namespace snipwise::service
