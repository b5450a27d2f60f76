/*
 * Runs the page parser as a child process over a Unix socket pair that serves as its standard
 * input and output, and speaks a hand-framed binary protocol with it: a kind byte, fixed-width
 * integers from protocol::AppendInteger, and length-prefixed texts. parse and fetch each build
 * their request and pass a lambda to the request template, which starts or restarts the child and
 * retries once when a kept child had gone before taking the request. The lambdas send through
 * sendParts or sendAll and read with receiveParseAnswer or receiveFetchAnswer, via transfer and
 * waitFor on a non-blocking socket, so the deadline and cancel flag are checked every 50 ms.
 * Cancels, overruns and malformed answers kill the child; one that closed its end is reaped and
 * its exit described.
 */
#include "browser/PageParser.h"

#include "browser/ParseProtocol.h"
#include "core/ChildProcess.h"
#include "core/FileDescriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace snipwise::browser {

namespace protocol = parseprotocol;
using Clock = std::chrono::steady_clock;

namespace {

// How long one wait for the child may last; bounds how late a cancel request
// is noticed.
constexpr auto PollInterval = std::chrono::milliseconds(50);
// How long a child that closed its end may take to finish dying before it is
// killed.
constexpr auto DeathGrace = std::chrono::milliseconds(500);
// How long past its own time-out a fetch may go before the child is taken
// for stuck.
constexpr auto FetchGrace = std::chrono::milliseconds(5000);

// Only exactly 1 takes the singular: "1 second", but "0 seconds" and "5 seconds".
std::string secondsText(long long seconds)
{
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

} // namespace

// The parser executable in the same folder as the real path of /proc/self/exe; when that path
// cannot be resolved, the bare name, which posix_spawn takes relative to the working directory.
std::string DefaultPageParserProgram()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", error);
    if (error) return "snipwise-parse";
    return (self.parent_path() / "snipwise-parse").string();
}

PageParserProcess::PageParserProcess(PageParserOptions options)
    : m_options(std::move(options))
{ }

PageParserProcess::~PageParserProcess()
{
    kill();
}

// Overwrites m_pid and m_socket, so request() calls it only once the earlier child is gone.
// Returns empty on success, otherwise a phrase appended to "could not be started: ".
std::string PageParserProcess::start()
{
    const std::string program
        = m_options.program.empty() ? DefaultPageParserProgram() : m_options.program;
    int ends[2] = { -1, -1 };
    // SOCK_CLOEXEC keeps both ends out of other programs this process starts; the child receives
    // its end through the spawn settings.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return std::string("no channel to it: ") + std::strerror(errno);
    FileDescriptor ours(ends[0]);
    const FileDescriptor theirs(ends[1]);

    // The child's end becomes its standard input and output.
    const SpawnSettings settings(theirs.get(), theirs.get(),
        { SIGPIPE, SIGXCPU, SIGCHLD, SIGHUP, SIGINT, SIGTERM, SIGQUIT });
    if (!settings.ok()) return "its start could not be prepared";
    // The limits reach the child as flags; argv points into `arguments`, which must stay alive
    // until posix_spawn returns.
    std::vector<std::string> arguments { program, "--cpu-seconds",
        std::to_string(m_options.cpuLimit.count()), "--memory-mib",
        std::to_string(m_options.memoryLimitMib), "--stack-mib",
        std::to_string(m_options.stackLimitMib) };
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Of our environment it gets only what libcurl reads: the proxies.
    std::vector<std::string> variables;
    // Only variables that are set are passed; with none set, the child's environment is just the
    // null terminator.
    for (const char *name : { "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
             "no_proxy", "NO_PROXY" })
        if (const char *value = std::getenv(name))
            variables.push_back(std::string(name) + '=' + value);
    std::vector<char *> environment;
    for (std::string &variable : variables)
        environment.push_back(variable.data());
    environment.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns its error number rather than setting errno, hence strerror(error).
    if (const int error = ::posix_spawn(&pid, program.c_str(), settings.actions(),
            settings.attributes(), argv.data(), environment.data());
        error != 0)
        return program + ": " + std::strerror(error);

    const int flags = ::fcntl(ours.get(), F_GETFL);
    // Both members are set before the fcntl check, so a failure goes through kill() and the
    // spawned child is reaped too. Non-blocking mode lets transfer fall into waitFor on EAGAIN
    // instead of hanging past the deadline.
    m_pid = pid;
    m_socket = ours.release();
    if (flags < 0 || ::fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) != 0) {
        kill();
        return std::string("its channel could not be set up: ") + std::strerror(errno);
    }
    return {};
}

void PageParserProcess::kill()
{
    // Killed before its end of the channel closes: a child that saw the
    // channel close first would start its own exit, and whatever that exit
    // starts (a sanitizer's tracer) would outlive it.
    if (m_pid > 0) KillAndReap(std::exchange(m_pid, -1));
    if (m_socket >= 0) ::close(std::exchange(m_socket, -1));
}

// The child closed its end: wait for its end and say how it went.
std::string PageParserProcess::reapDeadChild()
{
    // The socket is closed, then the child gets DeathGrace (500 ms) to exit; a 0 from ReapChildBy
    // means it had not, so it is killed.
    if (m_socket >= 0) ::close(std::exchange(m_socket, -1));
    int status = 0;
    const pid_t reaped = ReapChildBy(m_pid, Clock::now() + DeathGrace, status);
    if (reaped == 0) {
        kill();
        return "The page parser failed: it stopped answering";
    }
    // Cleared only after the reap, since kill() above needs the pid.
    m_pid = -1;
    if (reaped < 0) return "The page parser failed";
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        // SIGXCPU is the processor-time limit; with cpuLimit 5 the text reads "… used more than 5
        // seconds of processor time".
        if (signal == SIGXCPU)
            return "The page parser stopped: it used more than "
                + secondsText(m_options.cpuLimit.count()) + " of processor time";
        return "The page parser failed: it was ended by signal " + SignalName(signal);
    }
    return "The page parser failed: it ended with exit status "
        + std::to_string(WEXITSTATUS(status)) + " before answering";
}

namespace {

enum class Wait { Ready, Cancelled, TimedOut };

// Polls in slices of at most 50 ms, rounded up to whole milliseconds so a sub-millisecond
// remainder does not become a spinning 0; with 120 ms left it polls 50, 50, then 20.
Wait waitFor(int fd, short events, Clock::time_point deadline, const std::atomic<bool> *cancel)
{
    while (true) {
        if (cancel && cancel->load(std::memory_order_relaxed)) return Wait::Cancelled;
        const auto now = Clock::now();
        if (now >= deadline) return Wait::TimedOut;
        const auto slice = std::min<Clock::duration>(PollInterval, deadline - now);
        pollfd entry { fd, events, 0 };
        const int ready = ::poll(&entry, 1,
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
        if (ready > 0) return Wait::Ready;
        if (ready < 0 && errno != EINTR) return Wait::Ready; // the next call reports the error
    }
}

} // namespace

// A positive count advances done, EINTR retries, and EAGAIN waits and then retries; anything else,
// such as recv's 0 at end of stream, ends as Closed. A size of 0 returns Done with no call.
PageParserProcess::Io PageParserProcess::transfer(std::size_t size, short event,
    Clock::time_point deadline, const std::atomic<bool> *cancel,
    const std::function<ssize_t(std::size_t)> &step)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t moved = step(done);
        if (moved > 0) {
            done += static_cast<std::size_t>(moved);
            continue;
        }
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            switch (waitFor(m_socket, event, deadline, cancel)) {
            case Wait::Ready:
                continue;
            case Wait::Cancelled:
                return Io::Cancelled;
            case Wait::TimedOut:
                return Io::TimedOut;
            }
        }
        return Io::Closed;
    }
    return Io::Done;
}

PageParserProcess::Io PageParserProcess::sendAll(
    std::string_view bytes, Clock::time_point deadline, const std::atomic<bool> *cancel)
{
    // MSG_NOSIGNAL: a child that died must not take the program with it
    // through SIGPIPE.
    return transfer(bytes.size(), POLLOUT, deadline, cancel, [&](std::size_t done) {
        return ::send(m_socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    });
}

PageParserProcess::Io PageParserProcess::receiveExactly(
    char *data, std::size_t size, Clock::time_point deadline, const std::atomic<bool> *cancel)
{
    return transfer(size, POLLIN, deadline, cancel,
        [&](std::size_t done) { return ::recv(m_socket, data + done, size - done, 0); });
}

// The parts go out back to back as one stream under a single deadline, so the page need not be
// copied after the header; the first result that is not Done stops the loop.
PageParserProcess::Io PageParserProcess::sendParts(std::initializer_list<std::string_view> parts,
    Clock::time_point deadline, const std::atomic<bool> *cancel)
{
    for (const std::string_view part : parts)
        if (const Io io = sendAll(part, deadline, cancel); io != Io::Done) return io;
    return Io::Done;
}

// A time-out is reported as Unreadable because ParseOutcome has no time-out kind; fetch recovers
// TimedOut from io. Cancel and time-out kill the child, since its late bytes would otherwise be
// read as the next answer.
ParseOutcome PageParserProcess::failure(Io io, std::chrono::milliseconds limit)
{
    switch (io) {
    case Io::Cancelled:
        kill();
        return { ParseOutcome::Kind::Cancelled, {} };
    case Io::TimedOut: {
        kill();
        // Rounded up to whole seconds: 15000 ms gives "15 seconds", 20500 ms gives "21 seconds".
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
        return { ParseOutcome::Kind::Unreadable,
            "The page parser stopped: it took more than " + secondsText(seconds) };
    }
    case Io::Done:
    case Io::Closed:
        break;
    }
    return { ParseOutcome::Kind::Unreadable, reapDeadChild() };
}

// exchange returns nothing only when its send found the channel closed; failed wraps a failure
// sentence in a Result.
template <typename Result>
Result PageParserProcess::request(const std::function<std::optional<Result>()> &exchange,
    const std::function<Result(const std::string &failure)> &failed)
{
    bool fresh = false;
    if (m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        // It died while idle (killed from outside, say); start another.
        m_pid = -1;
        kill();
    }
    if (m_pid <= 0) {
        if (std::string error = start(); !error.empty())
            return failed("The page parser could not be started: " + error);
        // fresh marks a child started for this request; its refusal is not retried.
        fresh = true;
    }
    if (std::optional<Result> result = exchange()) return std::move(*result);
    // Reaping also clears m_pid and closes the socket, so it runs before a retry as well.
    const std::string reason = reapDeadChild();
    if (fresh) return failed(reason);
    // A child kept from an earlier page that was gone before it had read
    // this request; a new one gets it.
    if (std::string error = start(); !error.empty())
        return failed("The page parser could not be started: " + error);
    if (std::optional<Result> result = exchange()) return std::move(*result);
    return failed(reapDeadChild());
}

ParseOutcome PageParserProcess::parse(
    std::string_view contentType, std::string_view page, const std::atomic<bool> *cancel)
{
    contentType = contentType.substr(0, protocol::MaxContentTypeBytes);
    std::string header;
    // The header is the kind byte, a 4-byte content-type length, the content type, then an 8-byte
    // page length; "text/html" gives 1 + 4 + 9 + 8 = 22 bytes ahead of the page.
    header.push_back(static_cast<char>(protocol::RequestKind::Parse));
    protocol::AppendInteger(header, contentType.size(), 4);
    header += contentType;
    protocol::AppendInteger(header, page.size(), 8);
    return request<ParseOutcome>(
        [&]() -> std::optional<ParseOutcome> {
            // The deadline is taken inside the lambda, so a retry on a new child gets a full
            // wallLimit.
            const auto deadline = Clock::now() + m_options.wallLimit;
            const Io io = sendParts({ header, page }, deadline, cancel);
            if (io == Io::Closed) return std::nullopt;
            if (io != Io::Done) return failure(io, m_options.wallLimit);
            return receiveParseAnswer(deadline, cancel);
        },
        [](const std::string &text) {
            return ParseOutcome { ParseOutcome::Kind::Unreadable, text };
        });
}

ParseOutcome PageParserProcess::receiveParseAnswer(
    Clock::time_point deadline, const std::atomic<bool> *cancel)
{
    // A 9-byte header: one kind byte, then an 8-byte body length.
    char header[9] = {};
    Io io = receiveExactly(header, sizeof header, deadline, cancel);
    if (io != Io::Done) return failure(io, m_options.wallLimit);
    const auto kind = static_cast<protocol::AnswerKind>(header[0]);
    const std::uint64_t length
        = protocol::ReadInteger(std::string_view(header + 1, sizeof header - 1));
    // The child is killed before any memory is taken, because the unread body would otherwise be
    // read as the next answer.
    if ((kind != protocol::AnswerKind::Parsed && kind != protocol::AnswerKind::Refused)
        || length > protocol::MaxAnswerBytes) {
        kill();
        return { ParseOutcome::Kind::Unreadable,
            "The page parser failed: its answer could not be read" };
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    io = receiveExactly(text.data(), text.size(), deadline, cancel);
    if (io != Io::Done) return failure(io, m_options.wallLimit);
    if (kind == protocol::AnswerKind::Parsed)
        return { ParseOutcome::Kind::Parsed, std::move(text) };
    // A Refused answer's text says why, and is returned as Unreadable.
    return { ParseOutcome::Kind::Unreadable, std::move(text) };
}

// Reads a 10-byte header (kind byte, status byte, 8-byte HTTP status), then four fields, each a
// 4-byte length followed by that many bytes. On failure it returns nothing and io tells why: Done
// means the bytes arrived but were malformed, anything else is the transfer's own result.
std::optional<FetchResult> PageParserProcess::receiveFetchAnswer(
    Clock::time_point deadline, const std::atomic<bool> *cancel, Io &io)
{
    char header[10] = {};
    io = receiveExactly(header, sizeof header, deadline, cancel);
    if (io != Io::Done) return std::nullopt;
    const auto kind = static_cast<protocol::AnswerKind>(header[0]);
    const auto status = static_cast<unsigned char>(header[1]);
    // Statuses above the value of FetchStatus::Failed are rejected, so the cast below only yields
    // values up to Failed.
    if (kind != protocol::AnswerKind::Fetched
        || status > static_cast<unsigned char>(FetchStatus::Failed))
        return std::nullopt;
    FetchResult result;
    result.status = static_cast<FetchStatus>(status);
    // Masking to 31 bits keeps the HTTP status non-negative even in a 32-bit long.
    result.httpStatus
        = static_cast<long>(protocol::ReadInteger(std::string_view(header + 2, 8)) & 0x7fffffff);
    for (std::string *field :
        { &result.contentType, &result.effectiveUrl, &result.location, &result.error }) {
        char length[4] = {};
        io = receiveExactly(length, sizeof length, deadline, cancel);
        if (io != Io::Done) return std::nullopt;
        const std::uint64_t size = protocol::ReadInteger(std::string_view(length, sizeof length));
        // Each length is checked before the resize, so a bad length takes no memory.
        if (size > protocol::MaxFetchFieldBytes) return std::nullopt;
        field->resize(static_cast<std::size_t>(size));
        io = receiveExactly(field->data(), field->size(), deadline, cancel);
        if (io != Io::Done) return std::nullopt;
    }
    return result;
}

FetchedPage PageParserProcess::fetch(const std::string &url, const FetchOptions &options,
    bool parseBody, const std::atomic<bool> *cancel)
{
    // Laid out as a kind byte, three flag bytes, seven 8-byte integers, then protocols and url,
    // each with a 4-byte length.
    std::string message;
    message.push_back(static_cast<char>(protocol::RequestKind::Fetch));
    message.push_back(options.method == HttpMethod::Head ? 1 : 0);
    message.push_back(options.followRedirects ? 1 : 0);
    message.push_back(parseBody ? 1 : 0);
    // Negative values are clamped to 0 before widening: a connectTimeout of -1 is sent as 0, not
    // 2^64 - 1.
    const auto count = [](auto value) {
        return static_cast<std::uint64_t>(std::max<decltype(value)>(value, 0));
    };
    for (const std::uint64_t value :
        { count(options.connectTimeout.count()), count(options.totalTimeout.count()),
            options.maxBytes, count(options.maxRedirects), count(options.lowSpeedBytesPerSecond),
            count(options.lowSpeedTime.count()), options.maxHeaderBytes })
        protocol::AppendInteger(message, value, 8);
    for (const std::string_view text :
        { std::string_view(options.protocols), std::string_view(url) }) {
        protocol::AppendInteger(message, text.size(), 4);
        message += text;
    }
    // The transfer ends by its own bounds; this only catches a child that
    // stopped answering.
    const auto fetchLimit = options.totalTimeout + FetchGrace;
    const auto failedFetch = [](ParseOutcome failed, bool timedOut) {
        FetchedPage page;
        // Cancelled takes precedence over timedOut; otherwise the same text goes to fetch.error
        // and page.text.
        page.fetch.status = failed.kind == ParseOutcome::Kind::Cancelled ? FetchStatus::Cancelled
            : timedOut                                                   ? FetchStatus::TimedOut
                                                                         : FetchStatus::Failed;
        page.fetch.error = failed.kind == ParseOutcome::Kind::Cancelled
            ? std::string("The transfer was cancelled")
            : failed.text;
        page.page = std::move(failed);
        return page;
    };
    return request<FetchedPage>(
        [&]() -> std::optional<FetchedPage> {
            const auto deadline = Clock::now() + fetchLimit;
            // This runs once request() has a child; nothing is sent, so that child is kept for the
            // next request.
            if (message.size() > protocol::MaxFetchFieldBytes * 2)
                return failedFetch(
                    { ParseOutcome::Kind::Unreadable, "The address is too long" }, false);
            Io io = sendAll(message, deadline, cancel);
            if (io == Io::Closed) return std::nullopt;
            // io decides TimedOut here, because failure() reports a time-out as Unreadable.
            if (io != Io::Done) return failedFetch(failure(io, fetchLimit), io == Io::TimedOut);
            std::optional<FetchResult> fetched = receiveFetchAnswer(deadline, cancel, io);
            if (!fetched) {
                // The answer arrived but was malformed, so the child is killed and its leftover
                // bytes go with it.
                if (io == Io::Done) {
                    kill();
                    return failedFetch({ ParseOutcome::Kind::Unreadable,
                                           "The page parser failed: its answer could not be read" },
                        false);
                }
                return failedFetch(failure(io, fetchLimit), io == Io::TimedOut);
            }
            FetchedPage page;
            page.fetch = std::move(*fetched);
            // The parse answer follows the fetch answer on the same socket, with a fresh wallLimit
            // deadline; its failures land in page.page, and the fetch result stays Ok.
            if (parseBody && page.fetch.status == FetchStatus::Ok)
                page.page = receiveParseAnswer(Clock::now() + m_options.wallLimit, cancel);
            return page;
        },
        [&failedFetch](const std::string &text) {
            return failedFetch({ ParseOutcome::Kind::Unreadable, text }, false);
        });
}

} // namespace snipwise::browser
