// snipwise-fetch: the program's network helper. It reads one request at a
// time from standard input (core/Message.h, browser/HelperProtocol.h): a
// page to decode, parse and serialise, an address to fetch first, or the
// brand and its banner at start-up; and writes the answer to standard
// output. The program starts it before its window, bounds it, and kills it
// when it overruns, so that no page can crash or hang the program, and the
// program itself needs no HTTP or TLS library.
//
//   snipwise-fetch --cpu-seconds N --memory-mib M --stack-mib S

#include "banner/BannerFiles.h"
#include "branding/BrandMessages.h"
#include "branding/BrandSources.h"
#include "browser/BrowserErrors.h"
#include "browser/Charset.h"
#include "browser/HelperProtocol.h"
#include "browser/HtmlSerializer.h"
#include "core/FileDescriptor.h"
#include "core/Message.h"
#include "http/HttpClient.h"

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

namespace protocol = snipwise::browser::helperprotocol;
namespace message = snipwise::message;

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

// The body of the next request; nothing at the end of the input, or for a
// request longer than any the program sends.
std::optional<std::string> readRequest()
{
    char header[message::HeaderBytes] = {};
    if (!readExactly(header, sizeof header)) return std::nullopt;
    const std::uint64_t length = message::BodyLength(std::string_view(header, sizeof header));
    if (length > protocol::MaxRequestBytes) return std::nullopt;
    std::string body(static_cast<std::size_t>(length), '\0');
    if (!readExactly(body.data(), body.size())) return std::nullopt;
    return body;
}

void writePage(message::Writer &answer, protocol::PageKind kind, std::string_view text)
{
    answer.u8(static_cast<std::uint8_t>(kind)).text(text);
}

// The body's markup of one page, or the reason it cannot be read, within the
// bound the program reads for a page of this size.
bool parsePage(message::Writer &answer, std::string_view page, std::string_view contentType,
    const Limits &limits)
{
    if (!allowCpuForOnePage(limits.cpuSeconds)) return false;
    try {
        const std::string body = snipwise::browser::SerializeBodyInnerHtml(
            snipwise::browser::DecodeToUtf8(page, contentType));
        const std::uint64_t bound = protocol::MaxMarkupBytes(page.size());
        if (body.size() > bound) {
            writePage(answer, protocol::PageKind::Refused,
                "The page's markup is larger than " + std::to_string(bound) + " bytes ("
                    + std::to_string(protocol::MarkupBytesPerPageByte) + " times the page)");
            return true;
        }
        writePage(answer, protocol::PageKind::Parsed, body);
    } catch (const snipwise::browser::EBrowserError &error) {
        writePage(answer, protocol::PageKind::Refused, error.message());
    } catch (const std::bad_alloc &) {
        writePage(answer, protocol::PageKind::Refused,
            "The page needs more memory than the page parser may use ("
                + std::to_string(limits.memoryMib) + " MiB)");
    }
    return true;
}

bool servePage(message::Reader &request, const Limits &limits)
{
    const std::string contentType = request.text(protocol::MaxContentTypeBytes);
    const std::string page = request.text(protocol::MaxPageBytes);
    if (!request.complete()) return false;
    message::Writer answer;
    return parsePage(answer, page, contentType, limits) && writeAll(answer.take());
}

std::optional<snipwise::http::FetchOptions> readFetchOptions(
    message::Reader &request, bool &parseBody, std::string &url)
{
    using namespace snipwise::http;
    FetchOptions options;
    const std::uint8_t method = request.choice(1);
    const std::uint8_t follow = request.choice(1);
    parseBody = request.choice(1) == 1;
    const std::uint64_t connectMs = request.u64(), totalMs = request.u64(),
                        maxBytes = request.u64(), maxRedirects = request.u64(),
                        lowSpeedBytes = request.u64(), lowSpeedSeconds = request.u64(),
                        maxHeaderBytes = request.u64();
    options.protocols = request.text(protocol::MaxFieldBytes);
    url = request.text(protocol::MaxFieldBytes);
    if (!request.complete()) return std::nullopt;
    options.method = method == 1 ? HttpMethod::Head : HttpMethod::Get;
    options.followRedirects = follow == 1;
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

// libcurl's process-wide set-up, once, at the first transfer.
void setUpCurl()
{
    static const snipwise::http::CurlGlobal curl;
}

// The body of the last fetch that was to be parsed, for the ParseFetched
// request that follows it.
struct KeptPage
{
    std::string body;
    std::string contentType;
    bool held = false;
};

bool serveFetch(message::Reader &request, const Limits &limits, KeptPage &kept)
{
    using namespace snipwise::browser;
    using namespace snipwise::http;
    bool parseBody = false;
    std::string url;
    const std::optional<FetchOptions> options = readFetchOptions(request, parseBody, url);
    if (!options || !allowCpuForOnePage(limits.cpuSeconds)) return false;
    setUpCurl();
    FetchResult fetched;
    try {
        fetched = FetchToMemory(url, *options);
    } catch (const std::bad_alloc &) {
        fetched = {};
        fetched.error = "The page needs more memory than the page parser may use ("
            + std::to_string(limits.memoryMib) + " MiB)";
    }
    message::Writer answer;
    answer.u8(static_cast<std::uint8_t>(fetched.status))
        .u64(static_cast<std::uint64_t>(std::max(fetched.httpStatus, 0L)));
    for (const std::string *field :
        { &fetched.contentType, &fetched.effectiveUrl, &fetched.location, &fetched.error })
        answer.text(std::string_view(*field).substr(0, protocol::MaxFieldBytes));
    kept = {};
    if (parseBody && fetched.status == FetchStatus::Ok)
        kept = { std::move(fetched.body), fetched.contentType, true };
    return writeAll(answer.take());
}

bool serveParseFetched(message::Reader &request, const Limits &limits, KeptPage &kept)
{
    if (!request.complete()) return false;
    message::Writer answer;
    if (!kept.held) {
        writePage(answer, protocol::PageKind::Refused, "No page has been fetched to parse");
    } else {
        const KeptPage page = std::move(kept);
        kept = {};
        if (!parsePage(answer, page.body, page.contentType, limits)) return false;
    }
    return writeAll(answer.take());
}

// The banner downloaded and read by the last brand request, waiting in its
// private place for the banner request.
struct PendingBanner
{
    std::unique_ptr<snipwise::branding::BannerFile> file;
    std::string programFolder;
    std::string bareName;
};

bool serveBrand(message::Reader &request, const Limits &limits, PendingBanner &pending)
{
    using namespace snipwise::branding;
    std::optional<BrandSources> sources = ReadBrandSources(request);
    if (!sources || !allowCpuForOnePage(limits.cpuSeconds)) return false;
    setUpCurl();
    pending = {};
    BrandTexts texts;
    try {
        texts = FetchBrandTexts(*sources, pending.file);
        if (pending.file) ReadDownloadedBanner(texts, *pending.file);
    } catch (const std::exception &error) {
        texts = {};
        texts.failedStep = BrandStep::BrandFile;
        texts.failure = error.what();
    }
    if (texts.failedStep) pending.file.reset();
    pending.programFolder = std::move(sources->programFolder);
    pending.bareName = texts.bannerName;
    message::Writer answer;
    WriteBrandTexts(answer, texts);
    return writeAll(answer.take());
}

bool serveBanner(message::Reader &request, PendingBanner &pending)
{
    using namespace snipwise::branding;
    if (!request.complete()) return false;
    const bool placed = pending.file
        && PassBannerThroughProgramFolder(*pending.file, pending.programFolder, pending.bareName);
    pending = {};
    message::Writer answer;
    WriteBannerAnswer(answer, placed);
    return writeAll(answer.take());
}

} // namespace

int main(int argc, char **argv)
{
    Limits limits;
    if (!parseArguments(argc, argv, limits)) {
        std::fprintf(stderr,
            "usage: snipwise-fetch [--cpu-seconds N] [--memory-mib M] [--stack-mib S]\n"
            "Serves requests on standard input; started by Snipwise.\n");
        return 2;
    }
    if (!applyFixedLimits(limits)) {
        std::perror("snipwise-fetch: cannot set its limits");
        return 3;
    }

    PendingBanner pending;
    KeptPage kept;
    while (const std::optional<std::string> body = readRequest()) {
        message::Reader request(*body);
        const auto kind = static_cast<protocol::RequestKind>(
            request.choice(static_cast<std::uint8_t>(protocol::RequestKind::ParseFetched)));
        bool served = false;
        if (request.ok()) {
            switch (kind) {
            case protocol::RequestKind::Parse:
                served = servePage(request, limits);
                break;
            case protocol::RequestKind::Fetch:
                served = serveFetch(request, limits, kept);
                break;
            case protocol::RequestKind::ParseFetched:
                served = serveParseFetched(request, limits, kept);
                break;
            case protocol::RequestKind::Brand:
                served = serveBrand(request, limits, pending);
                break;
            case protocol::RequestKind::Banner:
                served = serveBanner(request, pending);
                break;
            }
        }
        if (!served) return 1;
    }
    return 0;
}
