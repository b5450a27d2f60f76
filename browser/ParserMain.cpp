// snipwise-parse: the browser's page parser process. It reads one page at a
// time from standard input, decodes, parses and serialises it, and writes the
// body's markup to standard output. The browser starts it, bounds it, and
// kills it when it overruns, so that no page can crash or hang the program.
//
//   snipwise-parse --cpu-seconds N --memory-mib M --stack-mib S

#include "browser/BrowserErrors.h"
#include "browser/Charset.h"
#include "browser/HtmlSerializer.h"
#include "browser/ParseProtocol.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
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
    while (!bytes.empty()) {
        const ssize_t put = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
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

bool answer(protocol::AnswerKind kind, std::string_view text)
{
    std::string header;
    header.push_back(static_cast<char>(kind));
    protocol::AppendInteger(header, text.size(), 8);
    return writeAll(header) && writeAll(text);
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

    std::string contentType;
    std::string page;
    while (readField(contentType, 4, protocol::MaxContentTypeBytes)
        && readField(page, 8, protocol::MaxPageBytes)) {
        if (!allowCpuForOnePage(limits.cpuSeconds)) return 3;
        bool written = false;
        try {
            const std::string body = snipwise::browser::SerializeBodyInnerHtml(
                snipwise::browser::DecodeToUtf8(page, contentType));
            written = answer(protocol::AnswerKind::Parsed, body);
        } catch (const snipwise::browser::EBrowserError &error) {
            written = answer(protocol::AnswerKind::Refused, error.message());
        } catch (const std::bad_alloc &) {
            written = answer(protocol::AnswerKind::Refused,
                "The page needs more memory than the page parser may use ("
                    + std::to_string(limits.memoryMib) + " MiB)");
        }
        if (!written) return 1;
    }
    return 0;
}
