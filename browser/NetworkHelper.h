#pragma once

#include "http/HttpClient.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace snipwise::browser {

struct NetworkHelperOptions
{
    // The snipwise-fetch executable; empty means the one beside the running
    // program (DefaultNetworkHelperProgram()).
    std::string program;
    // Processor time one request may take; the process is then ended by the
    // system (SIGXCPU).
    std::chrono::seconds cpuLimit { 5 };
    // Time one page may take to parse from the request to the answer,
    // however busy the machine is; the process is then killed.
    std::chrono::milliseconds wallLimit { 15000 };
    std::uint64_t memoryLimitMib = 1024;
    std::uint64_t stackLimitMib = 8;
};

// The helper executable in the folder of the running program (the real path
// of /proc/self/exe), where the build and the package both put it.
std::string DefaultNetworkHelperProgram();

struct ParseOutcome
{
    enum class Kind {
        Parsed, // text is the body's innerHTML
        Unreadable, // text says why: the page was refused, or the parser failed
        Cancelled
    };
    Kind kind = Kind::Unreadable;
    std::string text;
};

// What the child fetched, and what it made of the body.
struct FetchedPage
{
    http::FetchResult fetch; // its body stays in the child
    // The body's markup, or why it could not be read; Parsed with no text
    // when the body was not to be parsed or the fetch failed.
    ParseOutcome page { ParseOutcome::Kind::Parsed, {} };
};

// One answer of the helper: its body, or why there is none.
struct HelperAnswer
{
    enum class Kind { Answered, Cancelled, TimedOut, Failed };
    Kind kind = Kind::Failed;
    std::string body; // the answer's fields (core/Message.h), when Answered
    std::string failure; // a sentence saying why, otherwise
};

// The program's network helper (snipwise-fetch): fetches with libcurl and
// decodes, parses and serialises pages in a child process, so that the
// program itself loads no HTTP or TLS library, and a page that crashes the
// parser, runs away with the processor or recurses too deeply ends the
// child, never the program; it also reads the brand at start-up. One
// instance serves the whole program: its requests take turns. The child is
// started at the first request (or by start()) and kept for the next ones;
// one that died, was killed or overran is replaced at the next request.
class NetworkHelper final
{
public:
    explicit NetworkHelper(NetworkHelperOptions options = {});
    // Kills and reaps the child.
    ~NetworkHelper();
    NetworkHelper(const NetworkHelper &) = delete;
    NetworkHelper &operator=(const NetworkHelper &) = delete;

    // Starts the child now, when none runs; empty or why it could not start.
    std::string start();

    // Sends one request (a whole message, core/Message.h) and waits up to
    // `limit` for its answer, whose body may be at most `maxAnswerBytes`.
    // Polls `cancel` while it waits, also for its turn; a cancelled,
    // overrunning or unreadable exchange kills the child. Any thread.
    HelperAnswer call(const std::string &request, std::uint64_t maxAnswerBytes,
        std::chrono::milliseconds limit, const std::atomic<bool> *cancel = nullptr);

    // The body's innerHTML of `page`, decoded as `contentType` says.
    ParseOutcome parse(std::string_view contentType, std::string_view page,
        const std::atomic<bool> *cancel = nullptr);

    // Fetches `url` in the child with libcurl and, when `parseBody` and the
    // fetch ends Ok, has the body parsed there as parse() does. The fetch is
    // bounded by `options` (its cancel flag is not used: `cancel` here kills
    // the child), the parse as parse() is.
    FetchedPage fetch(const std::string &url, const http::FetchOptions &options, bool parseBody,
        const std::atomic<bool> *cancel = nullptr);

    // The running child, -1 when there is none (for tests and diagnostics).
    pid_t childPid() const;

    const NetworkHelperOptions &options() const { return m_options; }

private:
    using Clock = std::chrono::steady_clock;
    enum class Io { Done, Cancelled, TimedOut, Closed };

    std::string startLocked();
    void kill();
    // Takes the turn, false when `cancel` came first.
    static bool takeTurn(std::unique_lock<std::timed_mutex> &lock, const std::atomic<bool> *cancel);
    // `subject` begins every failure text: what failed, as the user reads it
    // ("The network helper", or "The page parser" for a page's parse).
    HelperAnswer callLocked(const std::string &request, std::uint64_t maxAnswerBytes,
        std::chrono::milliseconds limit, const std::atomic<bool> *cancel, std::string_view subject);
    std::string reapDeadChild(std::string_view subject);
    // Calls `step(bytesDone)` (one send or recv) until `size` bytes have
    // moved, waiting for `event` on the socket whenever it would block.
    Io transfer(std::size_t size, short event, Clock::time_point deadline,
        const std::atomic<bool> *cancel, const std::function<ssize_t(std::size_t)> &step);
    Io sendAll(std::string_view bytes, Clock::time_point deadline, const std::atomic<bool> *cancel);
    Io receiveExactly(
        char *data, std::size_t size, Clock::time_point deadline, const std::atomic<bool> *cancel);
    // One exchange with the running child; nothing when the child was gone
    // before it took the whole request.
    std::optional<HelperAnswer> exchange(const std::string &request, std::uint64_t maxAnswerBytes,
        std::chrono::milliseconds limit, const std::atomic<bool> *cancel, std::string_view subject);
    // After a send or receive that did not end Done: kills or reaps the child.
    HelperAnswer failure(Io io, std::chrono::milliseconds limit, std::string_view subject);

    const NetworkHelperOptions m_options;
    // Held for a whole exchange: one request at a time.
    mutable std::timed_mutex m_mutex;
    std::atomic<pid_t> m_pid = -1;
    int m_socket = -1; // our end of the child's standard input and output
};

} // namespace snipwise::browser
