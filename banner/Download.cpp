/*
 * Downloads the banner into a given file path and reports how it went as a DownloadOutcome.
 * FetchBannerFile picks one of two routes. A file: URL is resolved to a local path and copied by
 * copyLocalFile. Any other URL goes to http::FetchToFile with file removed from the allowed
 * schemes, so a redirect cannot reach a local file. Failures become outcomes rather than
 * exceptions, and on the local route and on any exception the output file is removed.
 */
#include "banner/Download.h"

#include "banner/BannerLimits.h"
#include "banner/BannerNames.h"
#include "core/AsciiText.h"
#include "core/FileDescriptor.h"
#include "core/PercentEncoding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

namespace snipwise::branding {

namespace {

using namespace std::chrono_literals;

bool isFileUrl(std::string_view url)
{
    return StartsWithNoCase(url, 0, "file:");
}

// Entries must match whole, so with "http,https,file,ftp" a wanted "file" matches the third entry,
// but "fil" or "files" matches none.
bool allows(std::string_view allowed, std::string_view wanted)
{
    while (!allowed.empty()) {
        const auto comma = allowed.find(',');
        if (allowed.substr(0, comma) == wanted) return true;
        // When no comma is left, the last entry has just been checked and the loop ends.
        allowed = comma == std::string_view::npos ? std::string_view() : allowed.substr(comma + 1);
    }
    return false;
}

// A web server must not be able to redirect the download to a local file:
// libcurl applies the list to redirects too, so it never holds file.
std::string webProtocols(std::string_view allowed)
{
    // For example, "http,https,file,ftp" gives "http,https,ftp", and empty entries such as those
    // in "http,,https" are dropped.
    std::string protocols;
    while (!allowed.empty()) {
        const auto comma = allowed.find(',');
        const std::string_view scheme = allowed.substr(0, comma);
        allowed = comma == std::string_view::npos ? std::string_view() : allowed.substr(comma + 1);
        if (scheme.empty() || scheme == "file") continue;
        if (!protocols.empty()) protocols += ',';
        protocols += scheme;
    }
    return protocols;
}

std::string systemError(const std::string &what, const std::string &path)
{
    return what + " \"" + path + "\": " + std::strerror(errno);
}

bool isLocalHost(std::string_view authority)
{
    // user:password@host:port; only the host matters here.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), IsAsciiDigit)) return false;
        // The length and digit checks above keep stoul from throwing or overflowing. An empty
        // port, as in "localhost:", is accepted.
        if (!port.empty() && std::stoul(std::string(port)) > 65535) return false;
        authority = authority.substr(0, colon);
    }
    const std::string host = LowerAscii(PercentDecodedLenient(authority));
    return host.empty() || host == "localhost";
}

// The local file a file: URL names: file:///path, file:/path or
// file://localhost/path (any user or port), query and fragment dropped,
// percent escapes decoded to their bytes. Empty when it names none here.
std::string localPathOf(std::string_view url)
{
    // Callers reach this only after isFileUrl, so the first five characters are the scheme.
    std::string_view rest = url.substr(std::string_view("file:").size());
    // Query and fragment are cut before decoding, so an escaped %3F stays part of the path.
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        if (!isLocalHost(rest.substr(0, slash))) return {};
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    // A relative form such as file:banner.gif names no absolute path and gives empty.
    if (!rest.starts_with('/')) return {};
    return PercentDecodedLenient(rest);
}

// Copies a regular local file. The name is checked before it is opened (a
// FIFO's open blocks until a writer comes, a device's may do anything), and
// the file opened is checked again, in case the name changed in between.
DownloadOutcome copyLocalFile(
    const std::string &source, const std::string &path, std::uint64_t maxBytes)
{
    struct stat info
    {
    };
    if (::stat(source.c_str(), &info) != 0) return { false, systemError("Cannot open", source) };
    if (!S_ISREG(info.st_mode))
        return { false, "\"" + source + "\" is not a regular file; only those are read" };
    // O_NONBLOCK keeps the open from hanging if the name was swapped for a FIFO after the stat
    // above.
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (in.get() < 0) return { false, systemError("Cannot open", source) };
    if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return { false, "\"" + source + "\" is not a regular file; only those are read" };

    // Truncates any existing file, and a new one is readable by its owner only.
    FileDescriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) return { false, systemError("Cannot create the file", path) };
    DownloadOutcome outcome { true, {} };
    std::uint64_t copied = 0;
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(in.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            outcome = { false, systemError("Cannot read", source) };
            break;
        }
        if (got == 0) break;
        copied += static_cast<std::uint64_t>(got);
        // Checked before writing, so the chunk that crosses maxBytes is never written. The partial
        // file is removed below.
        if (copied > maxBytes) {
            outcome = { false, "The file is larger than " + std::to_string(maxBytes) + " bytes" };
            break;
        }
        if (!WriteAll(out.get(), std::string_view(chunk, static_cast<std::size_t>(got)))) {
            outcome = { false, systemError("Cannot write the file", path) };
            break;
        }
    }
    // close can report a write error deferred by the system. It replaces the outcome only if
    // nothing failed earlier.
    if (::close(out.release()) != 0 && outcome.ok)
        outcome = { false, systemError("Cannot write the file", path) };
    if (!outcome.ok) std::remove(path.c_str());
    return outcome;
}

} // namespace

http::FetchOptions BannerDownloadOptions()
{
    http::FetchOptions options;
    options.connectTimeout = 15s;
    options.totalTimeout = 60s;
    options.maxBytes = MaxBannerFileBytes;
    options.protocols = "http,https,file,ftp";
    options.lowSpeedBytesPerSecond = MinBannerBytesPerSecond;
    options.lowSpeedTime = SlowBannerHostTime;
    return options;
}

DownloadOutcome FetchBannerFile(
    const std::string &url, const std::string &path, const http::FetchOptions &options)
{
    try {
        // Rejected before any disk access, so a path such as "dir/.." is never truncated.
        if (NamesNoFile(BareFileName(path))) return { false, "The banner file names no file" };
        if (isFileUrl(url)) {
            if (!allows(options.protocols, "file")) return { false, "file: is not allowed" };
            const std::string source = localPathOf(url);
            if (source.empty()) return { false, "The address names no local file" };
            return copyLocalFile(source, path, options.maxBytes);
        }
        // A copy, so the caller's options are not changed. Only the narrowed list governs the
        // request and its redirects.
        http::FetchOptions narrowed = options;
        narrowed.protocols = webProtocols(options.protocols);
        if (narrowed.protocols.empty()) return { false, "No scheme is allowed" };
        const http::FetchResult result = http::FetchToFile(url, path, narrowed);
        // A transfer that completed but got an HTTP status of 400 or above is still a failure.
        if (result.status == http::FetchStatus::Ok && result.httpStatus < 400) return { true, {} };
        std::string error
            = result.error.empty() ? http::FetchStatusName(result.status) : result.error;
        // With lowSpeedBytesPerSecond 1024 and lowSpeedTime 10 s, a "too slow" timeout reads "The
        // host sent less than 1024 bytes a second for 10 s (…)".
        if (result.status == http::FetchStatus::TimedOut && options.lowSpeedBytesPerSecond > 0
            && error.find("too slow") != std::string::npos) {
            error = "The host sent less than " + std::to_string(options.lowSpeedBytesPerSecond)
                + " bytes a second for " + std::to_string(options.lowSpeedTime.count()) + " s ("
                + error + ")";
        }
        return { false, error };
    } catch (const std::exception &error) {
        // An exception may leave a partly written file, so it is removed here to keep the rule
        // that a failed download leaves no file.
        std::remove(path.c_str());
        return { false, error.what() };
    } catch (...) {
        std::remove(path.c_str());
        return { false, "The download failed" };
    }
}

bool DownloadFile(const std::string &url, const std::string &path)
{
    return DownloadFile(url, path, BannerDownloadOptions());
}

bool DownloadFile(
    const std::string &url, const std::string &path, const http::FetchOptions &options)
{
    return FetchBannerFile(url, path, options).ok;
}

} // namespace snipwise::branding
