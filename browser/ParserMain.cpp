// snipwise-parse: the browser's page parser process. It reads one request at
// a time from standard input: a page to decode, parse and serialise, or an
// address to fetch first; and writes the answer (the body's markup) to
// standard output. The browser starts it, bounds it, and kills it when it
// overruns, so that no page can crash or hang the program, and the program
// itself needs no HTTP or TLS library.
//
//   snipwise-parse --cpu-seconds N --memory-mib M --stack-mib S

#include "browser/BrowserErrors.h"
#include "browser/Charset.h"
#include "browser/HtmlSerializer.h"
#include "browser/HttpClient.h"
#include "browser/ParseProtocol.h"
#include "core/FileDescriptor.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace protocol = snipwise::browser::parseprotocol;

struct Limits
{
    unsigned long cpuSeconds = 5;
    unsigned long memoryMib = 1024;
    unsigned long stackMib = 8;
};

bool parseArguments(int argc, char **argv, Limits &limits)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        char *end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(argv[i + 1], &end, 10);
        if (errno != 0 || !end || *end != '\0' || value == 0) return false;
        if (option == "--cpu-seconds")
            limits.cpuSeconds = value;
        else if (option == "--memory-mib")
            limits.memoryMib = value;
        else if (option == "--stack-mib")
            limits.stackMib = value;
        else
            return false;
    }
    return argc % 2 == 1;
}

bool setLimit(int resource, rlim_t soft, rlim_t hard)
{
    const rlimit limit { soft, hard };
    return setrlimit(resource, &limit) == 0;
}

// Memory and stack are fixed for the process's life; no core files, which a
// crash on a hostile page would otherwise leave behind at up to the memory
// limit each.
bool applyFixedLimits(const Limits &limits)
{
    const rlim_t stack = static_cast<rlim_t>(limits.stackMib) << 20;
#ifndef SNIPWISE_SANITIZED
    const rlim_t memory = static_cast<rlim_t>(limits.memoryMib) << 20;
    if (!setLimit(RLIMIT_AS, memory, memory)) return false;
#else
    // A sanitizer build maps its shadow memory far beyond any address-space
    // limit; its allocator's own bounds stand in for it there.
    (void)limits.memoryMib;
#endif
    return setLimit(RLIMIT_STACK, stack, stack) && setLimit(RLIMIT_CORE, 0, 0);
}

// RLIMIT_CPU counts from the process's start, and the process serves many
// pages: each page gets its budget on top of what the earlier ones used. The
// hard limit stays open so the soft one can be raised; SIGXCPU ends us.
bool allowCpuForOnePage(unsigned long seconds)
{
    rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return false;
    const rlim_t used = static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1);
    rlimit current {};
    if (getrlimit(RLIMIT_CPU, &current) != 0) return false;
    rlim_t soft = used + seconds;
    if (current.rlim_max != RLIM_INFINITY && soft > current.rlim_max) soft = current.rlim_max;
    return setLimit(RLIMIT_CPU, soft, current.rlim_max);
}

// Reads exactly `size` bytes; false at the end of the input or on an error.
bool readExactly(char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t got = ::read(STDIN_FILENO, data, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool writeAll(std::string_view bytes)
{
    return snipwise::WriteAll(STDOUT_FILENO, bytes);
}

bool readField(std::string &out, std::size_t lengthBytes, std::uint64_t maxBytes)
{
    char header[8] = {};
    if (!readExactly(header, lengthBytes)) return false;
    const std::uint64_t length = protocol::ReadInteger(std::string_view(header, lengthBytes));
    if (length > maxBytes) return false;
    out.resize(static_cast<std::size_t>(length));
    return readExactly(out.data(), out.size());
}

bool readInteger(std::uint64_t &value, std::size_t bytes)
{
    char data[8] = {};
    if (!readExactly(data, bytes)) return false;
    value = protocol::ReadInteger(std::string_view(data, bytes));
    return true;
}

bool answer(protocol::AnswerKind kind, std::string_view text)
{
    std::string header;
    header.push_back(static_cast<char>(kind));
    protocol::AppendInteger(header, text.size(), 8);
    return writeAll(header) && writeAll(text);
}

// Answers one page with its body's markup or the reason it cannot be read.
bool answerPage(std::string_view page, std::string_view contentType, const Limits &limits)
{
    if (!allowCpuForOnePage(limits.cpuSeconds)) return false;
    try {
        const std::string body = snipwise::browser::SerializeBodyInnerHtml(
            snipwise::browser::DecodeToUtf8(page, contentType));
        return answer(protocol::AnswerKind::Parsed, body);
    } catch (const snipwise::browser::EBrowserError &error) {
        return answer(protocol::AnswerKind::Refused, error.message());
    } catch (const std::bad_alloc &) {
        return answer(protocol::AnswerKind::Refused,
            "The page needs more memory than the page parser may use ("
                + std::to_string(limits.memoryMib) + " MiB)");
    }
}

bool servePage(const Limits &limits)
{
    std::string contentType;
    std::string page;
    return readField(contentType, 4, protocol::MaxContentTypeBytes)
        && readField(page, 8, protocol::MaxPageBytes) && answerPage(page, contentType, limits);
}

std::optional<snipwise::browser::FetchOptions> readFetchOptions(bool &parseBody, std::string &url)
{
    using namespace snipwise::browser;
    std::uint64_t method = 0, follow = 0, parse = 0, connectMs = 0, totalMs = 0, maxBytes = 0,
                  maxRedirects = 0, lowSpeedBytes = 0, lowSpeedSeconds = 0, maxHeaderBytes = 0;
    FetchOptions options;
    if (!readInteger(method, 1) || !readInteger(follow, 1) || !readInteger(parse, 1)
        || !readInteger(connectMs, 8) || !readInteger(totalMs, 8) || !readInteger(maxBytes, 8)
        || !readInteger(maxRedirects, 8) || !readInteger(lowSpeedBytes, 8)
        || !readInteger(lowSpeedSeconds, 8) || !readInteger(maxHeaderBytes, 8)
        || !readField(options.protocols, 4, protocol::MaxFetchFieldBytes)
        || !readField(url, 4, protocol::MaxFetchFieldBytes))
        return std::nullopt;
    if (method > 1 || follow > 1 || parse > 1) return std::nullopt;
    options.method = method == 1 ? HttpMethod::Head : HttpMethod::Get;
    options.followRedirects = follow == 1;
    parseBody = parse == 1;
    options.connectTimeout = std::chrono::milliseconds(connectMs);
    options.totalTimeout = std::chrono::milliseconds(totalMs);
    options.maxBytes = std::min<std::uint64_t>(maxBytes, protocol::MaxPageBytes);
    options.maxRedirects = static_cast<long>(std::min<std::uint64_t>(maxRedirects, 1000));
    options.lowSpeedBytesPerSecond
        = static_cast<long>(std::min<std::uint64_t>(lowSpeedBytes, 1u << 30));
    options.lowSpeedTime = std::chrono::seconds(std::min<std::uint64_t>(lowSpeedSeconds, 86400));
    options.maxHeaderBytes = std::min<std::uint64_t>(maxHeaderBytes, protocol::MaxPageBytes);
    return options;
}

bool serveFetch(const Limits &limits)
{
    using namespace snipwise::browser;
    bool parseBody = false;
    std::string url;
    const std::optional<FetchOptions> options = readFetchOptions(parseBody, url);
    if (!options || !allowCpuForOnePage(limits.cpuSeconds)) return false;
    // libcurl's process-wide set-up, once, at the first fetch.
    static const CurlGlobal curl;
    FetchResult fetched;
    try {
        fetched = FetchToMemory(url, *options);
    } catch (const std::bad_alloc &) {
        fetched = {};
        fetched.error = "The page needs more memory than the page parser may use ("
            + std::to_string(limits.memoryMib) + " MiB)";
    }
    std::string header;
    header.push_back(static_cast<char>(protocol::AnswerKind::Fetched));
    header.push_back(static_cast<char>(fetched.status));
    protocol::AppendInteger(header, static_cast<std::uint64_t>(fetched.httpStatus), 8);
    for (const std::string *field :
        { &fetched.contentType, &fetched.effectiveUrl, &fetched.location, &fetched.error }) {
        const std::string_view text
            = std::string_view(*field).substr(0, protocol::MaxFetchFieldBytes);
        protocol::AppendInteger(header, text.size(), 4);
        header += text;
    }
    if (!writeAll(header)) return false;
    if (!parseBody || fetched.status != FetchStatus::Ok) return true;
    return answerPage(fetched.body, fetched.contentType, limits);
}

} // namespace

int main(int argc, char **argv)
{
    Limits limits;
    if (!parseArguments(argc, argv, limits)) {
        std::fprintf(stderr,
            "usage: snipwise-parse [--cpu-seconds N] [--memory-mib M] [--stack-mib S]\n"
            "Reads pages on standard input; started by Snipwise.\n");
        return 2;
    }
    if (!applyFixedLimits(limits)) {
        std::perror("snipwise-parse: cannot set its limits");
        return 3;
    }

    std::uint64_t kind = 0;
    while (readInteger(kind, 1)) {
        bool served = false;
        if (kind == static_cast<std::uint64_t>(protocol::RequestKind::Parse))
            served = servePage(limits);
        else if (kind == static_cast<std::uint64_t>(protocol::RequestKind::Fetch))
            served = serveFetch(limits);
        if (!served) return 1;
    }
    return 0;
}
