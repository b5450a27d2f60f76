#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace snipwise::http {

enum class FetchStatus {
    Ok,
    Unreachable, // DNS failure, connection refused, connect failure
    TimedOut,
    TooLarge,
    TooManyRedirects,
    Cancelled,
    Failed // anything else
};

// Short English name of a status, for messages and test output.
const char *FetchStatusName(FetchStatus status) noexcept;

enum class HttpMethod { Get, Head };

struct FetchOptions
{
    std::chrono::milliseconds connectTimeout { 10000 };
    std::chrono::milliseconds totalTimeout { 30000 };
    std::uint64_t maxBytes = 8u << 20; // body cap; exceeding it gives TooLarge
    long maxRedirects = 10;
    // Abandons a transfer (as TimedOut) that moves fewer than
    // lowSpeedBytesPerSecond for lowSpeedTime on end; 0 leaves it off.
    long lowSpeedBytesPerSecond = 0;
    std::chrono::seconds lowSpeedTime { 0 };
    // Allowed schemes for the first request and for every redirect (so a
    // redirect can never reach file: or other local schemes).
    std::string protocols = "http,https";
    // Head asks for the headers only: the body stays empty.
    HttpMethod method = HttpMethod::Get;
    // When off, the first answer is the result, a redirect included (its
    // Location in FetchResult::location), and maxRedirects does not matter.
    bool followRedirects = true;
    // Polled while the transfer runs; true abandons it with Cancelled.
    const std::atomic<bool> *cancel = nullptr;
    // Caps the bytes of the answer's header lines; exceeding it gives
    // TooLarge. 0 leaves libcurl's own cap.
    std::uint64_t maxHeaderBytes = 0;
};

struct FetchResult
{
    FetchStatus status = FetchStatus::Failed;
    long httpStatus = 0; // final response code, 0 when none
    std::string contentType; // final Content-Type header value
    std::string effectiveUrl;
    std::string location; // the last answer's Location header, exactly as sent
    std::string body; // empty for FetchToFile
    std::string error; // libcurl's detailed error text when status != Ok
};

// Synchronous GET; safe to call from any thread (each call has its own
// handles). The HTTP status is reported, not judged: a 404 page is Ok.
FetchResult FetchToMemory(const std::string &url, const FetchOptions &options);

// Writes the body to `path` (created or truncated, binary). On any non-Ok
// status, or an HTTP status >= 400 (then reported as Failed with error
// "HTTP status N"), the partial file is removed.
FetchResult FetchToFile(
    const std::string &url, const std::string &path, const FetchOptions &options);

// Owns libcurl's process-wide initialisation; create one before any thread
// fetches and keep it until all fetching has ended.
class CurlGlobal final
{
public:
    CurlGlobal();
    ~CurlGlobal();
    CurlGlobal(const CurlGlobal &) = delete;
    CurlGlobal &operator=(const CurlGlobal &) = delete;
};

} // namespace snipwise::http
