#pragma once

#include "browser/HttpClient.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace snipwise::browser {

struct PageParserOptions
{
    // The snipwise-parse executable; empty means the one beside the running
    // program (DefaultPageParserProgram()).
    std::string program;
    // Processor time one page may take; the process is then ended by the
    // system (SIGXCPU).
    std::chrono::seconds cpuLimit { 5 };
    // Time one page may take from the request to the answer, however busy the
    // machine is; the process is then killed.
    std::chrono::milliseconds wallLimit { 15000 };
    std::uint64_t memoryLimitMib = 1024;
    std::uint64_t stackLimitMib = 8;
};

// The parser executable in the folder of the running program (the real path
// of /proc/self/exe), where the build and the package both put it.
std::string DefaultPageParserProgram();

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
    FetchResult fetch; // its body stays in the child
    // The body's markup, or why it could not be read; Parsed with no text
    // when the body was not to be parsed or the fetch failed.
    ParseOutcome page { ParseOutcome::Kind::Parsed, {} };
};

// Decodes, parses and serialises pages in a child process (snipwise-parse),
// so that a page that crashes the parser, runs away with the processor or
// recurses too deeply ends the child, never the program. The child is
// started at the first page and kept for the next ones; one that died, was
// killed or overran is replaced at the next page. Used from one thread.
class PageParserProcess final
{
public:
    explicit PageParserProcess(PageParserOptions options = {});
    // Kills and reaps the child.
    ~PageParserProcess();
    PageParserProcess(const PageParserProcess &) = delete;
    PageParserProcess &operator=(const PageParserProcess &) = delete;

    // The body's innerHTML of `page`, decoded as `contentType` says. Polls
    // `cancel` while it waits; a cancelled or overrunning parse kills the
    // child.
    ParseOutcome parse(std::string_view contentType, std::string_view page,
        const std::atomic<bool> *cancel = nullptr);

    // Fetches `url` in the child with libcurl and, when `parseBody` and the
    // fetch ends Ok, has the body parsed there as parse() does; the program
    // itself never loads an HTTP or TLS library. The fetch is bounded by
    // `options` (its cancel flag is not used: `cancel` here kills the
    // child), the parse as parse() is.
    FetchedPage fetch(const std::string &url, const FetchOptions &options, bool parseBody,
        const std::atomic<bool> *cancel = nullptr);

    // The running child, -1 when there is none (for tests and diagnostics).
    pid_t childPid() const { return m_pid; }

private:
    using Clock = std::chrono::steady_clock;
    enum class Io { Done, Cancelled, TimedOut, Closed };

    std::string start();
    void kill();
    std::string reapDeadChild();
    // Calls `step(bytesDone)` (one send or recv) until `size` bytes have
    // moved, waiting for `event` on the socket whenever it would block.
    Io transfer(std::size_t size, short event, Clock::time_point deadline,
        const std::atomic<bool> *cancel, const std::function<ssize_t(std::size_t)> &step);
    Io sendAll(std::string_view bytes, Clock::time_point deadline, const std::atomic<bool> *cancel);
    Io receiveExactly(
        char *data, std::size_t size, Clock::time_point deadline, const std::atomic<bool> *cancel);
    // Runs one request: `exchange` sends it and reads the answer, returning
    // nothing when the child was gone before it took the whole request; a
    // child kept from earlier is then replaced and asked again.
    template <typename Result>
    Result request(const std::function<std::optional<Result>()> &exchange,
        const std::function<Result(const std::string &failure)> &failed);
    Io sendParts(std::initializer_list<std::string_view> parts, Clock::time_point deadline,
        const std::atomic<bool> *cancel);
    // After a send or receive that did not end Done: kills or reaps the child.
    ParseOutcome failure(Io io, std::chrono::milliseconds limit);
    ParseOutcome receiveParseAnswer(Clock::time_point deadline, const std::atomic<bool> *cancel);
    // Nothing when it did not arrive whole: `io` then says why, Done for an
    // answer that could not be read.
    std::optional<FetchResult> receiveFetchAnswer(
        Clock::time_point deadline, const std::atomic<bool> *cancel, Io &io);

    const PageParserOptions m_options;
    pid_t m_pid = -1;
    int m_socket = -1; // our end of the child's standard input and output
};

} // namespace snipwise::browser
