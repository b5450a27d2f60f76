/*
 * Runs one HTTP request per call. libcurl's easy handle is driven through a private multi handle
 * so the calling thread can check a cancel flag between short waits. perform configures the
 * handle, run loops over curl_multi_perform and curl_multi_poll until the transfer ends, and
 * collect turns libcurl's code and the callbacks' flags into a FetchResult. The write, header and
 * progress callbacks share one TransferState per call, which counts bytes, keeps the latest
 * Location and records why a callback stopped the transfer. FetchToMemory and FetchToFile differ
 * only in the sink that receives body bytes and in what they do with the result.
 */
#include "http/HttpClient.h"

#include "core/AsciiText.h"
#include "http/HttpErrors.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

namespace snipwise::http {

namespace {

// How long one wait for socket activity may last; bounds how late a cancel
// request is noticed.
constexpr int PollIntervalMs = 50;

struct EasyDeleter
{
    void operator()(CURL *handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter
{
    void operator()(CURLM *handle) const noexcept { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// Keeps an easy handle attached to a multi handle for one transfer; it must be
// detached before either is cleaned up.
class MultiAttachment final
{
public:
    // Adding can fail, so m_attached records the outcome and the destructor removes only a handle
    // that was really added.
    MultiAttachment(CURLM *multi, CURL *easy)
        : m_multi(multi)
        , m_easy(easy)
        , m_attached(curl_multi_add_handle(multi, easy) == CURLM_OK)
    { }
    ~MultiAttachment()
    {
        if (m_attached) curl_multi_remove_handle(m_multi, m_easy);
    }
    // Copying is barred because each copy's destructor would remove the same handle.
    MultiAttachment(const MultiAttachment &) = delete;
    MultiAttachment &operator=(const MultiAttachment &) = delete;

    bool attached() const { return m_attached; }

private:
    CURLM *m_multi;
    CURL *m_easy;
    bool m_attached;
};

// FetchToFile releases the file and closes it itself so it can check fclose's result; this deleter
// covers the early returns and exceptions before that.
struct FileCloser
{
    void operator()(std::FILE *file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Receives body bytes; returns false to abort the transfer (sink error).
using Sink = std::function<bool(const char *data, std::size_t size)>;

// One per transfer, reached by all three callbacks through their user-data pointers; options and
// sink point at perform's arguments, which outlive the transfer.
struct TransferState
{
    const FetchOptions *options = nullptr;
    const Sink *sink = nullptr;
    // Body bytes the sink has accepted; never above options->maxBytes, because writeCallback
    // refuses any chunk that would pass it.
    std::uint64_t received = 0;
    // Summed over every answer's header lines, so 1xx and redirect answers count against the cap
    // too.
    std::uint64_t headerBytes = 0;
    std::string location;
    // Each flag names why a callback returned a short count, which libcurl reports only as a
    // generic error; statusFor and collect read them back.
    bool tooLarge = false;
    bool headersTooLarge = false;
    bool sinkFailed = false;
};

bool cancelRequested(const FetchOptions &options)
{
    return options.cancel && options.cancel->load(std::memory_order_relaxed);
}

// Any return other than bytes makes libcurl stop the transfer with CURLE_WRITE_ERROR.
std::size_t writeCallback(char *data, std::size_t size, std::size_t count, void *userData)
{
    auto &state = *static_cast<TransferState *>(userData);
    const std::size_t bytes = size * count;
    // Also checked per chunk, so a fast stream stops at the next chunk after cancel rather than
    // waiting for progressCallback.
    if (cancelRequested(*state.options)) return 0;
    // Subtracting from the cap cannot wrap because received never exceeds maxBytes; with maxBytes
    // 100 and 90 received, a 16-byte chunk is refused since 16 > 10, and the result is TooLarge.
    if (bytes > state.options->maxBytes - state.received) {
        state.tooLarge = true;
        return 0;
    }
    // Stays false if the sink throws, so an exception counts as a failed sink.
    bool stored = false;
    try {
        stored = (*state.sink)(data, bytes);
    } catch (...) {
        // Nothing may unwind through libcurl's C frames (out of memory, say).
    }
    if (!stored) {
        state.sinkFailed = true;
        return 0;
    }
    // Counted only after the sink kept the chunk, so received matches what the sink holds.
    state.received += bytes;
    return bytes;
}

// Sees every header line of every answer: keeps the Location of the latest
// one and bounds their size.
std::size_t headerCallback(char *data, std::size_t size, std::size_t count, void *userData)
{
    auto &state = *static_cast<TransferState *>(userData);
    const std::size_t bytes = size * count;
    const std::uint64_t cap = state.options->maxHeaderBytes;
    // A cap of 0 skips this check; min keeps the subtraction from wrapping. With cap 1000 and 990
    // bytes seen, a 20-byte line exceeds the 10 left and aborts.
    if (cap != 0 && bytes > cap - std::min(cap, state.headerBytes)) {
        state.headersTooLarge = true;
        return 0;
    }
    state.headerBytes += bytes;
    std::string_view line(data, bytes);
    try {
        if (line.starts_with("HTTP/")) {
            state.location.clear(); // a new answer (after a 1xx or a redirect)
        } else if (StartsWithNoCase(line, 0, "location:")) {
            // 9 is the length of "location:"; the value then loses leading blanks and trailing CR,
            // LF and blanks.
            line.remove_prefix(9);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
            while (!line.empty()
                && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '
                    || line.back() == '\t'))
                line.remove_suffix(1);
            state.location.assign(line);
        }
    } catch (...) {
        return 0; // nothing may unwind through libcurl's C frames
    }
    return bytes;
}

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK; libcurl calls it only
// because configure sets NOPROGRESS to 0.
int progressCallback(void *userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto &state = *static_cast<const TransferState *>(userData);
    return cancelRequested(*state.options) ? 1 : 0;
}

FetchStatus statusFor(CURLcode code, const TransferState &state)
{
    // Size flags come first because their aborts arrive as CURLE_WRITE_ERROR, which the switch
    // below would report as Failed.
    if (state.tooLarge || state.headersTooLarge) return FetchStatus::TooLarge;
    // writeCallback's cancel abort also arrives as CURLE_WRITE_ERROR, so both codes count as
    // Cancelled while the flag is set.
    if (cancelRequested(*state.options)
        && (code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_WRITE_ERROR))
        return FetchStatus::Cancelled;
    switch (code) {
    case CURLE_OK:
        return FetchStatus::Ok;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        return FetchStatus::Unreachable;
    case CURLE_OPERATION_TIMEDOUT:
        return FetchStatus::TimedOut;
    case CURLE_FILESIZE_EXCEEDED:
        return FetchStatus::TooLarge;
    case CURLE_TOO_MANY_REDIRECTS:
        return FetchStatus::TooManyRedirects;
    case CURLE_ABORTED_BY_CALLBACK:
        return FetchStatus::Cancelled;
    default:
        return FetchStatus::Failed;
    }
}

// A template so each option receives the argument type the caller casts it to (long, pointer,
// curl_off_t or callback), as libcurl's variadic setopt needs.
template <typename T> bool setOption(CURL *easy, CURLoption option, T value)
{
    return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

FetchResult failure(FetchStatus status, std::string error)
{
    FetchResult result;
    result.status = status;
    result.error = std::move(error);
    return result;
}

// Sets up `easy` for one request of `url` with the bounds of `options`, feeding
// `state` and writing libcurl's reasons into `errorBuffer`.
bool configure(CURL *easy, const std::string &url, const FetchOptions &options,
    TransferState &state, char *errorBuffer)
{
    // Stops at the first option libcurl refuses. The error buffer is set first so later refusals
    // can leave their reason in it. An empty ACCEPT_ENCODING offers every encoding libcurl
    // supports, and NOSIGNAL keeps libcurl from using signals for timeouts, as calls may come from
    // any thread.
    return setOption(easy, CURLOPT_ERRORBUFFER, errorBuffer)
        && setOption(easy, CURLOPT_URL, url.c_str())
        && setOption(easy, CURLOPT_PROTOCOLS_STR, options.protocols.c_str())
        && setOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, options.protocols.c_str())
        && setOption(easy, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L)
        && setOption(easy, CURLOPT_NOBODY, options.method == HttpMethod::Head ? 1L : 0L)
        && setOption(easy, CURLOPT_MAXREDIRS, options.maxRedirects)
        && setOption(easy, CURLOPT_ACCEPT_ENCODING, "") && setOption(easy, CURLOPT_NOSIGNAL, 1L)
        && setOption(
            easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()))
        && setOption(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()))
        && setOption(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBytes))
        && setOption(easy, CURLOPT_LOW_SPEED_LIMIT, options.lowSpeedBytesPerSecond)
        && setOption(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.lowSpeedTime.count()))
        && setOption(easy, CURLOPT_USERAGENT, "Snipwise/1.0")
        && setOption(easy, CURLOPT_WRITEFUNCTION, &writeCallback)
        && setOption(easy, CURLOPT_WRITEDATA, &state)
        && setOption(easy, CURLOPT_HEADERFUNCTION, &headerCallback)
        && setOption(easy, CURLOPT_HEADERDATA, &state)
        && setOption(easy, CURLOPT_XFERINFOFUNCTION, &progressCallback)
        && setOption(easy, CURLOPT_XFERINFODATA, &state) && setOption(easy, CURLOPT_NOPROGRESS, 0L);
}

// How the transfer loop ended: libcurl's result for the transfer, or, when the
// loop itself failed, why.
struct RunOutcome
{
    CURLcode code = CURLE_OK;
    // When set, code holds no transfer result and perform reports Failed with this text.
    const char *loopError = nullptr;
};

// Drives the configured transfer to its end or to cancellation.
RunOutcome run(CURLM *multi, CURL *easy, const FetchOptions &options)
{
    RunOutcome outcome;
    // Lives only inside run, so the easy handle is detached before perform's unique_ptrs clean up
    // either handle.
    MultiAttachment attachment(multi, easy);
    if (!attachment.attached()) {
        outcome.loopError = "libcurl could not start the transfer";
        return outcome;
    }
    // The multi interface lets the loop look at the cancel flag at least
    // every PollIntervalMs, even while the server stays silent.
    for (;;) {
        // running is required by the call but not used; completion is taken from
        // curl_multi_info_read instead.
        int running = 0;
        const CURLMcode mcode = curl_multi_perform(multi, &running);
        if (mcode != CURLM_OK) {
            outcome.loopError = curl_multi_strerror(mcode);
            return outcome;
        }
        bool done = false;
        int queued = 0;
        // Drains every queued message; the handle check keeps a message for any other handle from
        // ending the loop.
        while (CURLMsg *message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                outcome.code = message->data.result;
                done = true;
            }
        }
        if (done) return outcome;
        // Cancel seen here ends the loop without waiting for a callback; the code set makes
        // statusFor report Cancelled.
        if (cancelRequested(options)) {
            outcome.code = CURLE_ABORTED_BY_CALLBACK;
            return outcome;
        }
        // Waits at most PollIntervalMs, so a silent server delays the next cancel check by no more
        // than that.
        if (curl_multi_poll(multi, nullptr, 0, PollIntervalMs, nullptr) != CURLM_OK) {
            outcome.loopError = "libcurl could not wait for the transfer";
            return outcome;
        }
    }
}

// The result of a finished transfer: status, what the server said, and the
// reason of a failure.
FetchResult collect(CURL *easy, CURLcode code, const TransferState &state,
    const FetchOptions &options, const char *errorBuffer)
{
    FetchResult result;
    result.status = statusFor(code, state);
    // Status, content type and effective URL are read even after a failure, so a partial answer
    // still reports what the server sent.
    long httpStatus = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &httpStatus) == CURLE_OK)
        result.httpStatus = httpStatus;
    const char *contentType = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType)
        result.contentType = contentType;
    const char *effectiveUrl = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effectiveUrl) == CURLE_OK && effectiveUrl)
        result.effectiveUrl = effectiveUrl;
    result.location = state.location;
    // The first matching reason wins: header size, body size, cancellation, failed sink, libcurl's
    // detailed text, and libcurl's generic text for the code only when the buffer is empty.
    if (result.status != FetchStatus::Ok) {
        if (state.headersTooLarge)
            result.error = "The answer's headers are larger than "
                + std::to_string(options.maxHeaderBytes) + " bytes";
        else if (state.tooLarge)
            result.error
                = "The answer is larger than " + std::to_string(options.maxBytes) + " bytes";
        else if (result.status == FetchStatus::Cancelled)
            result.error = "The transfer was cancelled";
        else if (state.sinkFailed)
            result.error = "The answer could not be stored";
        else if (errorBuffer[0])
            result.error = errorBuffer;
        else
            result.error = curl_easy_strerror(code);
    }
    return result;
}

// Runs one GET to completion, cancellation or error, feeding the body to `sink`.
FetchResult perform(const std::string &url, const FetchOptions &options, const Sink &sink)
{
    // A flag already set returns before any handle is created.
    if (cancelRequested(options))
        return failure(FetchStatus::Cancelled, "Cancelled before the transfer started");

    EasyHandle easy(curl_easy_init());
    MultiHandle multi(curl_multi_init());
    if (!easy || !multi)
        return failure(FetchStatus::Failed, "libcurl could not create a transfer handle");

    TransferState state;
    state.options = &options;
    state.sink = &sink;
    // Zeroed so an empty first byte means libcurl wrote no reason.
    char errorBuffer[CURL_ERROR_SIZE] = {};

    if (!configure(easy.get(), url, options, state, errorBuffer))
        return failure(FetchStatus::Failed,
            errorBuffer[0] ? errorBuffer : "libcurl rejected the transfer settings");
    // easy and multi outlive run, which has detached the easy handle by the time it returns.
    const RunOutcome outcome = run(multi.get(), easy.get(), options);
    if (outcome.loopError) return failure(FetchStatus::Failed, outcome.loopError);
    return collect(easy.get(), outcome.code, state, options, errorBuffer);
}

} // namespace

// The body is moved into the result only on Ok, so a cancelled or oversized transfer returns an
// empty body even when bytes arrived.
FetchResult FetchToMemory(const std::string &url, const FetchOptions &options)
{
    std::string body;
    const Sink sink = [&body](const char *data, std::size_t size) {
        body.append(data, size);
        return true;
    };
    FetchResult result = perform(url, options, sink);
    if (result.status == FetchStatus::Ok) result.body = std::move(body);
    return result;
}

FetchResult FetchToFile(
    const std::string &url, const std::string &path, const FetchOptions &options)
{
    FetchResult result;
    std::string writeError;
    {
        // Opened in an inner block so the file is closed before it may be removed below.
        FileHandle file(std::fopen(path.c_str(), "wb"));
        if (!file)
            return failure(FetchStatus::Failed,
                "Cannot create the file " + path + ": " + std::strerror(errno));
        // On a short write the sink keeps errno's text and returns false, which aborts the
        // transfer; the message set here later replaces collect's generic one.
        const Sink sink = [&file, &writeError, &path](const char *data, std::size_t size) {
            if (std::fwrite(data, 1, size, file.get()) == size) return true;
            writeError = "Cannot write the file " + path + ": " + std::strerror(errno);
            return false;
        };
        result = perform(url, options, sink);
        // Flush and close are checked only when the transfer succeeded; release hands the file to
        // fclose so the deleter does not close it a second time.
        if (result.status == FetchStatus::Ok && std::fflush(file.get()) != 0)
            writeError = "Cannot write the file " + path + ": " + std::strerror(errno);
        // Closing can also fail to write buffered data.
        if (std::fclose(file.release()) != 0 && writeError.empty()
            && result.status == FetchStatus::Ok)
            writeError = "Cannot write the file " + path + ": " + std::strerror(errno);
    }
    // A write error replaces whatever the transfer reported, HTTP status included.
    if (!writeError.empty()) {
        result.status = FetchStatus::Failed;
        result.error = writeError;
    } else if (result.status == FetchStatus::Ok && result.httpStatus >= 400) {
        // The HTTP status is judged only here: a 404 becomes Failed with error "HTTP status 404",
        // while FetchToMemory would report it as Ok.
        result.status = FetchStatus::Failed;
        result.error = "HTTP status " + std::to_string(result.httpStatus);
    }
    // Every non-Ok outcome, from the transfer, a write or the HTTP status, deletes the partial
    // file.
    if (result.status != FetchStatus::Ok) std::remove(path.c_str());
    return result;
}

// Throws EHttpError when the global setup fails; a throwing constructor means the destructor never
// runs, so cleanup is never called after a failed init.
CurlGlobal::CurlGlobal()
{
    if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        throw EHttpError(
            std::string("libcurl could not be initialised: ") + curl_easy_strerror(code));
}

CurlGlobal::~CurlGlobal()
{
    curl_global_cleanup();
}

} // namespace snipwise::http
