/*
 * Turns command-line arguments into ServiceOptions. Each argument is split into a name and an
 * optional inline value, and the name is checked against a fixed list. The option then takes its
 * value from itself or from the next argument, and the value is checked by pattern and range
 * before it is stored. The first bad input throws EOptionError with a message that names the
 * option. A repeated option overwrites the earlier value, except the two address-range options,
 * which append. The file also supplies the default database path and the help text.
 */
#include "service/ServiceOptions.h"

#include "core/HostWithPort.h"
#include "core/ServiceHost.h"
#include "service/ServiceErrors.h"

#include <algorithm>
#include <cstdlib>
#include <regex>

namespace snipwise::service {

namespace {

// Accepts a bracketed IPv6 address, a run of digits and dots, or localhost, followed by a port of
// one to five digits. The pattern checks only which characters the address uses. It lets ports up
// to 99999 through, so the numeric check below refuses anything above 65535.
void parseListen(const std::string &text, ServiceOptions &options)
{
    // ADDR:PORT, with an IPv6 address in brackets.
    static const std::regex form(R"(^(\[[0-9A-Fa-f:.]+\]|[0-9.]+|localhost):([0-9]{1,5})$)");
    std::smatch match;
    // The port group holds one to five digits, so stoul cannot throw here. For example, 70000
    // passes the pattern and is refused here.
    if (!std::regex_match(text, match, form) || std::stoul(match[2]) > 65535)
        throw EOptionError(
            "--listen wants ADDR:PORT, e.g. 127.0.0.1:8808 or [::1]:8808, not '" + text + "'");
    std::string address = match[1];
    if (address.front() == '[') address = address.substr(1, address.size() - 2);
    // After the brackets are stripped ([::1] becomes ::1) and localhost is mapped, the stored
    // address is a numeric literal and never a name.
    if (address == "localhost") address = "127.0.0.1";
    options.listenAddress = address;
    options.listenPort = uint16_t(std::stoul(match[2]));
}

} // namespace

CommandLineOption SplitOption(const std::string &argument)
{
    const size_t equals = argument.find('=');
    // Only arguments that start with -- and contain = are split, at the first =. For example,
    // --db=a=b gives the name --db and the value a=b. Anything else, such as -h or a bare
    // --listen, is the name alone with no value, which is not the same as an empty value after =.
    if (!argument.starts_with("--") || equals == std::string::npos) return { argument, {} };
    return { argument.substr(0, equals), argument.substr(equals + 1) };
}

std::string OptionValue(
    const CommandLineOption &option, const std::vector<std::string> &arguments, size_t &i)
{
    // An inline value wins even when it is empty, so --db= gives an empty string that the option's
    // own check must refuse.
    if (option.value) return *option.value;
    if (i + 1 >= arguments.size()) throw EOptionError(option.name + " needs a value");
    // Moves i past the argument it takes, so the caller's loop does not read it as an option. That
    // argument is taken as it is, even when it starts with --.
    return arguments[++i];
}

ServiceOptions ParseOptions(const std::vector<std::string> &arguments)
{
    ServiceOptions options;
    // This stays the public host unless --public-host replaces it.
    options.publicHost = std::string(ServiceHost);
    for (size_t i = 0; i < arguments.size(); ++i) {
        const CommandLineOption option = SplitOption(arguments[i]);
        const std::string &name = option.name;
        if (name == "--help" || name == "-h") {
            // Help never takes the next argument. Parsing goes on after it, so a later bad option
            // still throws.
            if (option.value) throw EOptionError("--help takes no value");
            options.help = true;
            continue;
        }
        // The name is checked before any value is taken. An unknown option therefore fails with
        // its own message instead of taking the next argument as its value.
        static const std::vector<std::string> known { "--listen", "--db", "--public-host",
            "--threads", "--create-limit", "--trusted-proxy", "--blocklist", "--redirect-max-age",
            "--redirect-status", "--metrics-from", "--db-timeout", "--db-threads", "--db-queue",
            "--cache-mib", "--max-connections-per-client", "--visits-days", "--visit-details" };
        if (std::find(known.begin(), known.end(), name) == known.end())
            throw EOptionError("Unknown option '" + name + "'");
        // Every option past this point needs a value, so i may move forward by one here.
        const std::string value = OptionValue(option, arguments, i);
        if (name == "--listen") {
            parseListen(value, options);
        } else if (name == "--threads") {
            // A leading zero is refused, so the form alone bounds the value to 1 through 999.
            static const std::regex count("^[1-9][0-9]{0,2}$");
            if (!std::regex_match(value, count))
                throw EOptionError("--threads wants a number from 1 to 999, not '" + value + "'");
            options.threads = unsigned(std::stoul(value));
        } else if (name == "--create-limit") {
            // Matches either a bare 0, or a burst of up to six digits, a slash and a nonzero rate
            // of up to six digits. Group 2 is the burst and group 3 is the rate.
            static const std::regex form("^(0|([0-9]{1,6})/([1-9][0-9]{0,5}))$");
            std::smatch match;
            // A burst written as 0 together with a rate, such as 0/10, is refused: only a bare 0
            // turns the limit off. Both groups are at most six digits, so neither stoul nor the
            // unsigned casts can overflow.
            if (!std::regex_match(value, match, form) || (match[2].matched && match[2] == "0"))
                throw EOptionError("--create-limit wants BURST/PER_MINUTE, e.g. 30/10, or 0 for "
                                   "no limit, not '"
                    + value + "'");
            // For example, 30/10 gives a burst of 30 and a rate of 10, and 0 gives {0, 0}. Group 2
            // is read only when the value is not a bare 0.
            options.createLimit = value == "0"
                ? RateLimit { 0, 0 }
                : RateLimit { unsigned(std::stoul(match[2])), unsigned(std::stoul(match[3])) };
        } else if (name == "--trusted-proxy" || name == "--metrics-from") {
            // An empty optional means the list did not parse.
            const auto ranges = ParseAddressRanges(value);
            if (!ranges)
                throw EOptionError(
                    name + " wants CIDR[,CIDR...], e.g. 10.0.0.0/8,::1, not '" + value + "'");
            // Ranges are appended, so repeating the option adds to the list.
            auto &list = name == "--trusted-proxy" ? options.trustedProxies : options.metricsFrom;
            list.insert(list.end(), ranges->begin(), ranges->end());
        } else if (name == "--blocklist") {
            // Only emptiness is checked here; the file is not opened.
            if (value.empty()) throw EOptionError("--blocklist needs a file");
            options.blocklistPath = value;
        } else if (name == "--redirect-max-age") {
            // At most eight digits keeps stoul in range before the upper bound is checked.
            static const std::regex seconds("^[0-9]{1,8}$");
            if (!std::regex_match(value, seconds) || std::stoul(value) > 31536000)
                throw EOptionError(
                    "--redirect-max-age wants seconds from 0 to 31536000, not '" + value + "'");
            options.redirectMaxAge = unsigned(std::stoul(value));
        } else if (name == "--redirect-status") {
            // Only these four strings pass, so stoi cannot fail.
            if (value != "301" && value != "302" && value != "307" && value != "308")
                throw EOptionError(
                    "--redirect-status wants 301, 302, 307 or 308, not '" + value + "'");
            options.redirectStatus = std::stoi(value);
        } else if (name == "--db-timeout" || name == "--db-threads" || name == "--db-queue"
            || name == "--cache-mib" || name == "--max-connections-per-client") {
            // Each bounded numeric option is one row holding its range and a pointer to the
            // ServiceOptions member it fills, so a single check serves all five options.
            struct Bounds
            {
                const char *option;
                unsigned low, high;
                unsigned ServiceOptions::*field;
            };
            static const Bounds bounds[] = {
                { "--db-timeout", 100, 600000, &ServiceOptions::dbTimeoutMs },
                { "--db-threads", 1, 256, &ServiceOptions::dbThreads },
                { "--db-queue", 0, 100000, &ServiceOptions::dbQueue },
                { "--cache-mib", 0, 1048576, &ServiceOptions::cacheMib },
                { "--max-connections-per-client", 0, 1000000,
                    &ServiceOptions::maxConnectionsPerClient },
            };
            // The result is dereferenced without an end check. The branch condition above and this
            // table must name the same five options, so that find_if always finds a row.
            const Bounds &bound = *std::find_if(std::begin(bounds), std::end(bounds),
                [&](const Bounds &entry) { return name == entry.option; });
            // Seven digits keep the value below ten million before the bounds are checked, so
            // stoul cannot overflow. For example, --db-timeout 50 fails its low bound of 100.
            static const std::regex number("^[0-9]{1,7}$");
            if (!std::regex_match(value, number) || std::stoul(value) < bound.low
                || std::stoul(value) > bound.high)
                throw EOptionError(name + " wants a number from " + std::to_string(bound.low)
                    + " to " + std::to_string(bound.high) + ", not '" + value + "'");
            // Writes through the member pointer; for example, --db-threads sets dbThreads.
            options.*bound.field = unsigned(std::stoul(value));
        } else if (name == "--visits-days") {
            // A leading zero is refused, so the form alone bounds the value to 1 through 99999.
            static const std::regex days("^[1-9][0-9]{0,4}$");
            if (!std::regex_match(value, days))
                throw EOptionError(
                    "--visits-days wants a number from 1 to 99999, not '" + value + "'");
            options.visitsDays = unsigned(std::stoul(value));
        } else if (name == "--visit-details") {
            if (value != "on" && value != "off")
                throw EOptionError("--visit-details wants on or off, not '" + value + "'");
            options.visitDetails = value == "on";
        } else if (name == "--db") {
            // Only emptiness is checked; the path or URL is stored as given.
            if (value.empty()) throw EOptionError("--db needs a path or a postgresql:// URL");
            options.database = value;
        } else {
            // The known list leaves --public-host as the only name that no branch above handles,
            // so this branch serves it.
            if (!IsHostWithPort(value))
                throw EOptionError("--public-host wants " + std::string(HostWithPortForm)
                    + ", not '" + value + "'");
            options.publicHost = value;
        }
    }
    return options;
}

std::string DefaultDatabasePath()
{
    const char *dataHome = std::getenv("XDG_DATA_HOME");
    std::string folder;
    // XDG_DATA_HOME is used only when it holds an absolute path. Otherwise the folder is
    // HOME/.local/share, or ./.local/share under the working directory when HOME is unset or
    // empty.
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
    // The default public host is joined in from the same constant that ParseOptions uses, so the
    // help text and the default always agree.
    return "Usage: snipwise-service [OPTION...]\n"
           "       snipwise-service links COMMAND [--db PATH|URL] ...\n"
           "       snipwise-service keys add|list|revoke [NAME] [--db PATH|URL]\n"
           "       snipwise-service import yourls|shlink|csv|json URL|FILE ...\n"
           "       snipwise-service export csv|json [--db PATH|URL]\n"
           "\n"
           "A URL-shortening service for Snipwise.\n"
           "\n"
           "  --listen ADDR:PORT        address to answer on (default 127.0.0.1:8808; port 0\n"
           "                            picks a free one, printed at start)\n"
           "  --db PATH|URL             SQLite file (default $XDG_DATA_HOME/snipwise/links.db)\n"
           "                            or a postgresql://user@host/dbname URL shared by\n"
           "                            several services\n"
           "  --public-host HOST        host (with optional :port) of the short URLs\n"
           "                            (default "
        + std::string(ServiceHost)
        + ")\n"
          "  --threads N               worker threads (default: one per core)\n"
          "  --create-limit B/M        new links per client address: a burst of B, then M a\n"
          "                            minute (default 30/10; 0: no limit)\n"
          "  --trusted-proxy CIDR,...  peers that name the client in Forwarded,\n"
          "                            X-Forwarded-For or X-Real-IP (all must agree)\n"
          "  --blocklist FILE          host names (one a line) whose URLs are refused;\n"
          "                            SIGHUP reads the file again\n"
          "  --redirect-status N       301 (default), 302, 307 or 308\n"
          "  --redirect-max-age S      seconds a client may keep a redirect (default 3600)\n"
          "  --metrics-from CIDR,...   peers besides loopback that may read /metrics\n"
          "  --db-timeout MS           time a request that needs the database may take,\n"
          "                            queue and calls together, before it gets 503 with\n"
          "                            Retry-After (default 5000)\n"
          "  --db-threads N            threads that wait on the database (default 4)\n"
          "  --db-queue N              requests that may queue for them; more get 503 at\n"
          "                            once (default 64)\n"
          "  --cache-mib N             memory for recently redirected links (default 64)\n"
          "  --max-connections-per-client N\n"
          "                            connections open at once from one address (default\n"
          "                            256; 0: no cap; trusted proxies are not capped)\n"
          "  --visits-days N           days of per-day visit counts and single visits kept\n"
          "                            (default 400)\n"
          "  --visit-details on|off    keep single visits (time, bot or not, referrer host,\n"
          "                            browser and system family; never an address) beside\n"
          "                            the counts (default on); off: counts only\n"
          "  --help                    show this text\n"
          "\n"
          "Shorten:  GET http://www.HOST/?url=<percent-encoded URL>\n"
          "Redirect: GET http://HOST/<code>\n"
          "Health:   GET /healthz      Metrics: GET /metrics\n"
          "APIs:     Shlink's at /rest/v3/short-urls, YOURLS's at /yourls-api.php\n"
          "\n"
          "Links (on the same --db, also while the service runs):\n"
          "  links show CODE|URL\n"
          "  links list [--host HOST] [--limit N]\n"
          "  links edit CODE|URL [--long-url URL] [--title TEXT] [--tags A,B]\n"
          "             [--valid-since ISO] [--valid-until ISO] [--max-visits N]\n"
          "             [--crawlable yes|no] [--forward-query yes|no]\n"
          "  links disable CODE|URL [--reason TEXT]\n"
          "  links enable CODE|URL\n"
          "\n"
          "API keys (printed once, with their YOURLS token; of the key only its SHA-256\n"
          "is kept, the token as it is):\n"
          "  keys add NAME\n"
          "  keys list\n"
          "  keys revoke NAME\n"
          "\n"
          "Links in and out (--db, --public-host and --blocklist as for the service;\n"
          "a secret given as - is read from standard input):\n"
          "  import yourls URL --signature TOKEN\n"
          "  import shlink URL --api-key KEY\n"
          "  import csv|json FILE\n"
          "  export csv|json\n";
}

} // namespace snipwise::service
