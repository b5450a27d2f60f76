#pragma once

#include "service/http/IpAddress.h"
#include "service/http/RateLimiter.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace snipwise::service {

struct ServiceOptions
{
    std::string listenAddress = "127.0.0.1";
    uint16_t listenPort = 8808; // 0: any free port (printed at start)
    std::string database; // empty: DefaultDatabasePath()
    std::string publicHost; // host, with optional :port, of the short URLs
    unsigned threads = 0; // worker threads; 0: chosen from the number of cores
    RateLimit createLimit; // new links per client address
    std::vector<AddressRange> trustedProxies;
    std::string blocklistPath; // empty: none
    unsigned redirectMaxAge = 3600;
    int redirectStatus = 301;
    std::vector<AddressRange> metricsFrom;
    unsigned dbTimeoutMs = 5000; // one database call's limit
    unsigned dbThreads = 4; // threads that wait on the database
    unsigned dbQueue = 64; // requests that may wait for one of them
    unsigned cacheMib = 64; // the redirect cache's bound
    unsigned maxConnectionsPerClient = 256; // 0: no cap
    unsigned visitsDays = 400; // days of per-day visit counts and single visits kept
    bool visitDetails = true; // single visits kept, beside the counts
    bool help = false;
};

// One command-line argument read as an option: "--name=value" carries its
// value; "--name" alone takes the next argument when it needs one.
struct CommandLineOption
{
    std::string name;
    std::optional<std::string> value;
};
CommandLineOption SplitOption(const std::string &argument);

// The option's value: its own, or arguments[i + 1] (then i moves past it).
// Throws EOptionError when there is none.
std::string OptionValue(
    const CommandLineOption &option, const std::vector<std::string> &arguments, size_t &i);

// The command line's options (without the program name). Throws EOptionError
// with a message that names the bad option.
ServiceOptions ParseOptions(const std::vector<std::string> &arguments);

// $XDG_DATA_HOME/snipwise/links.db, or ~/.local/share/snipwise/links.db.
std::string DefaultDatabasePath();

std::string UsageText();

} // namespace snipwise::service
