#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

    // The running child, -1 when there is none (for tests and diagnostics).
    pid_t childPid() const { return m_pid; }

private:
    enum class Io { Done, Cancelled, TimedOut, Closed };

    std::string start();
    void kill();
    std::string reapDeadChild();
    // Calls `step(bytesDone)` (one send or recv) until `size` bytes have
    // moved, waiting for `event` on the socket whenever it would block.
    Io transfer(std::size_t size, short event, std::chrono::steady_clock::time_point deadline,
        const std::atomic<bool> *cancel, const std::function<ssize_t(std::size_t)> &step);
    Io sendAll(std::string_view bytes, std::chrono::steady_clock::time_point deadline,
        const std::atomic<bool> *cancel);
    Io receiveExactly(char *data, std::size_t size, std::chrono::steady_clock::time_point deadline,
        const std::atomic<bool> *cancel);
    ParseOutcome exchange(std::string_view contentType, std::string_view page,
        const std::atomic<bool> *cancel, bool &taken);

    const PageParserOptions m_options;
    pid_t m_pid = -1;
    int m_socket = -1; // our end of the child's standard input and output
};

} // namespace snipwise::browser
