/*
 * Runs a helper executable as a child process joined by a Unix socket pair that serves as its
 * standard input and output, and passes length-prefixed messages with it under one timed mutex, so
 * requests take turns. call, parse and fetch each take the turn with takeTurn, build a request
 * with message::Writer and go through callLocked. callLocked starts or restarts the child, runs
 * one exchange, and retries once when a kept child had gone before taking the request. exchange
 * sends the whole request, then reads a fixed header and a body of the length the header gives, on
 * a non-blocking socket through transfer and waitFor, so the deadline and cancel flag are checked
 * every 50 ms. A cancel, an overrun or an unreadable answer kills the child; a child that closed
 * its end is reaped, and its exit is turned into a sentence beginning with the subject.
 */
#include "browser/NetworkHelper.h"

#include "browser/HelperProtocol.h"
#include "core/ChildProcess.h"
#include "core/FileDescriptor.h"
#include "core/Message.h"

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

using namespace std::chrono_literals;

namespace snipwise::browser {

namespace protocol = helperprotocol;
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

// What failed, as a failure text names it.
constexpr std::string_view HelperSubject = "The network helper";
constexpr std::string_view ParserSubject = "The page parser";

// Only exactly 1 takes the singular: 1 gives "1 second", while 0 and 5 give "0 seconds" and "5
// seconds".
std::string secondsText(long long seconds)
{
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

} // namespace

// Resolves /proc/self/exe to its real path, with symlinks followed, and puts the helper name in
// the same folder.
std::string DefaultNetworkHelperProgram()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", error);
    // When the path cannot be resolved, the bare name is returned; posix_spawn does not search
    // PATH, so it is taken relative to the working directory.
    if (error) return "snipwise-fetch";
    return (self.parent_path() / "snipwise-fetch").string();
}

NetworkHelper::NetworkHelper(NetworkHelperOptions options)
    : m_options(std::move(options))
{ }

NetworkHelper::~NetworkHelper()
{
    kill();
}

// Waits for the turn with no cancel check, so it blocks while any request runs; a running child
// makes it return empty at once.
std::string NetworkHelper::start()
{
    const std::lock_guard lock(m_mutex);
    if (m_pid > 0) return {};
    return startLocked();
}

pid_t NetworkHelper::childPid() const
{
    // m_pid is atomic, so this reads it without the turn; under a running request it may change
    // right after.
    return m_pid;
}

// Needs the turn held and no child running, since it overwrites m_pid and m_socket; callers make
// sure of that first. Returns empty on success, otherwise a phrase that callers append to "could
// not be started: ".
std::string NetworkHelper::startLocked()
{
    const std::string program
        = m_options.program.empty() ? DefaultNetworkHelperProgram() : m_options.program;
    int ends[2] = { -1, -1 };
    // SOCK_CLOEXEC keeps both ends out of other programs this process starts; the child gets its
    // end as standard input and output through the spawn settings.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return std::string("no channel to it: ") + std::strerror(errno);
    // Ours stays with FileDescriptor until the spawn succeeds and is only then released into
    // m_socket, so an early return leaves no member set.
    FileDescriptor ours(ends[0]);
    const FileDescriptor theirs(ends[1]);

    // The child's end becomes its standard input and output.
    const SpawnSettings settings(theirs.get(), theirs.get(),
        { SIGPIPE, SIGXCPU, SIGCHLD, SIGHUP, SIGINT, SIGTERM, SIGQUIT });
    // When the spawn actions or attributes could not be built, nothing is spawned.
    if (!settings.ok()) return "its start could not be prepared";
    // The limits reach the child as flags; the default options give --cpu-seconds 5 --memory-mib
    // 1024 --stack-mib 8, with argv[0] the program path.
    std::vector<std::string> arguments { program, "--cpu-seconds",
        std::to_string(m_options.cpuLimit.count()), "--memory-mib",
        std::to_string(m_options.memoryLimitMib), "--stack-mib",
        std::to_string(m_options.stackLimitMib) };
    // argv points into `arguments`, which must stay alive until posix_spawn returns; data() gives
    // the non-const char * the call takes.
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Of our environment it gets only what libcurl reads: the proxies.
    std::vector<std::string> variables;
    // Only variables that are set are passed; if none is set, the child gets an environment
    // holding just the null terminator.
    for (const char *name : { "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
             "no_proxy", "NO_PROXY" })
        if (const char *value = std::getenv(name))
            variables.push_back(std::string(name) + '=' + value);
    std::vector<char *> environment;
    for (std::string &variable : variables)
        environment.push_back(variable.data());
    environment.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, hence strerror(error); a
    // missing executable reads as "<path>: No such file or directory".
    if (const int error = ::posix_spawn(&pid, program.c_str(), settings.actions(),
            settings.attributes(), argv.data(), environment.data());
        error != 0)
        return program + ": " + std::strerror(error);

    // Non-blocking mode is needed because transfer relies on EAGAIN to fall into waitFor, which
    // checks the deadline and cancel flag; a blocking send or recv could hang past both.
    const int flags = ::fcntl(ours.get(), F_GETFL);
    // Both members are set before the fcntl check, so that a failure goes through kill(), which
    // kills and reaps the spawned child as well as closing the socket.
    m_pid = pid;
    m_socket = ours.release();
    if (flags < 0 || ::fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) != 0) {
        kill();
        return std::string("its channel could not be set up: ") + std::strerror(errno);
    }
    return {};
}

void NetworkHelper::kill()
{
    // Killed before its end of the channel closes: a child that saw the
    // channel close first would start its own exit, and whatever that exit
    // starts (a sanitizer's tracer) would outlive it.
    if (m_pid > 0) KillAndReap(m_pid.exchange(-1));
    if (m_socket >= 0) ::close(std::exchange(m_socket, -1));
}

// The child closed its end: wait for its end and say how it went.
std::string NetworkHelper::reapDeadChild(std::string_view subject)
{
    // The socket is closed first, and the child is then given DeathGrace (500 ms) to exit on its
    // own.
    if (m_socket >= 0) ::close(std::exchange(m_socket, -1));
    int status = 0;
    // The result is read three ways here: 0 means the child had not exited by the deadline, below
    // 0 means no status was obtained, and otherwise status holds the wait status.
    const pid_t reaped = ReapChildBy(m_pid, Clock::now() + DeathGrace, status);
    if (reaped == 0) {
        kill();
        return std::string(subject) + " failed: it stopped answering";
    }
    // m_pid is cleared only after a reap, because kill() above needs it to find the child.
    m_pid = -1;
    if (reaped < 0) return std::string(subject) + " failed";
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        // SIGXCPU is the processor-time limit; with cpuLimit 5 the text reads "The network helper
        // stopped: it used more than 5 seconds of processor time".
        if (signal == SIGXCPU)
            return std::string(subject) + " stopped: it used more than "
                + secondsText(m_options.cpuLimit.count()) + " of processor time";
        return std::string(subject) + " failed: it was ended by signal " + SignalName(signal);
    }
    // A normal exit still counts as a failure here, since the child closed its end before a whole
    // answer arrived: "… ended with exit status 1 before answering".
    return std::string(subject) + " failed: it ended with exit status "
        + std::to_string(WEXITSTATUS(status)) + " before answering";
}

namespace {

enum class Wait { Ready, Cancelled, TimedOut };

// Polls in slices of at most PollInterval, so the cancel flag is rechecked at least every 50 ms;
// with 120 ms left it polls for 50, 50, then 20 ms. Each slice is rounded up to whole
// milliseconds, so 0.3 ms left becomes a 1 ms poll rather than a 0 that would spin.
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

// A positive count advances done, EINTR retries at once, and EAGAIN waits for readiness and then
// retries. Anything else, such as a 0 from recv at end of stream or any other errno, ends as
// Closed, which callers take to mean the child has gone. A size of 0 returns Done without calling
// step.
NetworkHelper::Io NetworkHelper::transfer(std::size_t size, short event, Clock::time_point deadline,
    const std::atomic<bool> *cancel, const std::function<ssize_t(std::size_t)> &step)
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

NetworkHelper::Io NetworkHelper::sendAll(
    std::string_view bytes, Clock::time_point deadline, const std::atomic<bool> *cancel)
{
    // MSG_NOSIGNAL: a child that died must not take the program with it
    // through SIGPIPE.
    return transfer(bytes.size(), POLLOUT, deadline, cancel, [&](std::size_t done) {
        // done is the offset of the first unsent byte, so a partial send moves it forward and the
        // next round sends the rest.
        return ::send(m_socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    });
}

NetworkHelper::Io NetworkHelper::receiveExactly(
    char *data, std::size_t size, Clock::time_point deadline, const std::atomic<bool> *cancel)
{
    // A stream socket may hand over the bytes in any pieces, so recv is repeated until exactly
    // size bytes are in data.
    return transfer(size, POLLIN, deadline, cancel,
        [&](std::size_t done) { return ::recv(m_socket, data + done, size - done, 0); });
}

// Cancelled and TimedOut kill the child, because it may still be working and its late bytes would
// be read as the next answer. The time-out text rounds limit up to whole seconds: 15000 ms gives
// "15 seconds" and 20500 ms gives "21 seconds". Done and Closed both fall through to reaping.
HelperAnswer NetworkHelper::failure(
    Io io, std::chrono::milliseconds limit, std::string_view subject)
{
    switch (io) {
    case Io::Cancelled:
        kill();
        return { HelperAnswer::Kind::Cancelled, {}, {} };
    case Io::TimedOut: {
        kill();
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
        return { HelperAnswer::Kind::TimedOut, {},
            std::string(subject) + " stopped: it took more than " + secondsText(seconds) };
    }
    case Io::Done:
    case Io::Closed:
        break;
    }
    return { HelperAnswer::Kind::Failed, {}, reapDeadChild(subject) };
}

std::optional<HelperAnswer> NetworkHelper::exchange(const std::string &request,
    std::uint64_t maxAnswerBytes, std::chrono::milliseconds limit, const std::atomic<bool> *cancel,
    std::string_view subject)
{
    // One deadline covers the send and both reads together.
    const auto deadline = Clock::now() + limit;
    Io io = sendAll(request, deadline, cancel);
    // Returning nothing on a closed send lets callLocked tell a child that was gone before taking
    // the request, which it may retry, from one that failed while answering.
    if (io == Io::Closed) return std::nullopt;
    if (io != Io::Done) return failure(io, limit, subject);
    char header[message::HeaderBytes] = {};
    io = receiveExactly(header, sizeof header, deadline, cancel);
    if (io != Io::Done) return failure(io, limit, subject);
    // The body length comes from the header alone; the body is read separately into a buffer of
    // exactly that size.
    const std::uint64_t length = message::BodyLength(std::string_view(header, sizeof header));
    // Refused before any memory is taken for it.
    if (length > maxAnswerBytes) {
        // The child is killed because the unread body is still on the socket, where the next
        // exchange would read it as a header.
        kill();
        return HelperAnswer { HelperAnswer::Kind::Failed, {},
            std::string(subject) + " failed: its answer could not be read" };
    }
    HelperAnswer answer { HelperAnswer::Kind::Answered, std::string(length, '\0'), {} };
    io = receiveExactly(answer.body.data(), answer.body.size(), deadline, cancel);
    if (io != Io::Done) return failure(io, limit, subject);
    return answer;
}

bool NetworkHelper::takeTurn(
    std::unique_lock<std::timed_mutex> &lock, const std::atomic<bool> *cancel)
{
    // Our turn, or a cancel while another request runs.
    while (!lock.try_lock_for(PollInterval))
        if (cancel && cancel->load(std::memory_order_relaxed)) return false;
    return true;
}

HelperAnswer NetworkHelper::call(const std::string &request, std::uint64_t maxAnswerBytes,
    std::chrono::milliseconds limit, const std::atomic<bool> *cancel)
{
    std::unique_lock lock(m_mutex, std::defer_lock);
    // The turn stays held until return, across any restart and retry inside callLocked.
    if (!takeTurn(lock, cancel)) return { HelperAnswer::Kind::Cancelled, {}, {} };
    return callLocked(request, maxAnswerBytes, limit, cancel, HelperSubject);
}

HelperAnswer NetworkHelper::callLocked(const std::string &request, std::uint64_t maxAnswerBytes,
    std::chrono::milliseconds limit, const std::atomic<bool> *cancel, std::string_view subject)
{
    const auto failed = [](std::string text) {
        return HelperAnswer { HelperAnswer::Kind::Failed, {}, std::move(text) };
    };
    bool fresh = false;
    // With WNOHANG, waitpid reaps an idle child that has exited and returns its pid, or returns 0
    // while it still runs.
    if (m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        // It died while idle (killed from outside, say); start another.
        m_pid = -1;
        kill();
    }
    if (m_pid <= 0) {
        if (std::string error = startLocked(); !error.empty())
            return failed(std::string(subject) + " could not be started: " + error);
        // fresh marks a child started for this very request; if it refuses the request, no retry
        // is made.
        fresh = true;
    }
    if (auto answer = exchange(request, maxAnswerBytes, limit, cancel, subject))
        return std::move(*answer);
    // Reaping also clears m_pid and closes the socket, so it runs even when a retry follows.
    const std::string reason = reapDeadChild(subject);
    if (fresh) return failed(reason);
    // A child kept from an earlier request that was gone before it had read
    // this one; a new one gets it.
    if (std::string error = startLocked(); !error.empty())
        return failed(std::string(subject) + " could not be started: " + error);
    if (auto answer = exchange(request, maxAnswerBytes, limit, cancel, subject))
        return std::move(*answer);
    return failed(reapDeadChild(subject));
}

namespace {

// TimedOut and Failed both become Unreadable carrying the failure text. Answered would give
// Unreadable with no text, so callers check the kind before calling this.
ParseOutcome outcomeOf(const HelperAnswer &answer)
{
    switch (answer.kind) {
    case HelperAnswer::Kind::Answered:
        break;
    case HelperAnswer::Kind::Cancelled:
        return { ParseOutcome::Kind::Cancelled, {} };
    case HelperAnswer::Kind::TimedOut:
    case HelperAnswer::Kind::Failed:
        return { ParseOutcome::Kind::Unreadable, answer.failure };
    }
    return { ParseOutcome::Kind::Unreadable, {} };
}

// When the reader is not complete after the choice and the text, the text is dropped and a fixed
// sentence is returned. A Refused page keeps its text, which says why, as Unreadable.
ParseOutcome readPage(message::Reader &reader, std::uint64_t maxMarkup)
{
    const auto kind = static_cast<protocol::PageKind>(
        reader.choice(static_cast<std::uint8_t>(protocol::PageKind::Refused)));
    std::string text = reader.text(maxMarkup);
    if (!reader.complete())
        return { ParseOutcome::Kind::Unreadable,
            "The page parser failed: its answer could not be read" };
    return { kind == protocol::PageKind::Parsed ? ParseOutcome::Kind::Parsed
                                                : ParseOutcome::Kind::Unreadable,
        std::move(text) };
}

} // namespace

ParseOutcome NetworkHelper::parse(
    std::string_view contentType, std::string_view page, const std::atomic<bool> *cancel)
{
    // An overlong content type is cut down, not refused, while a page over MaxPageBytes is refused
    // before anything is sent; the limit is shown in MiB by shifting right 20 bits, so 67108864
    // bytes reads 64 MiB.
    contentType = contentType.substr(0, protocol::MaxContentTypeBytes);
    if (page.size() > protocol::MaxPageBytes)
        return { ParseOutcome::Kind::Unreadable,
            "The page is larger than " + std::to_string(protocol::MaxPageBytes >> 20) + " MiB" };
    // The answer bound grows with the page size; AnswerOverheadBytes leaves room for the fields
    // around the markup.
    const std::uint64_t maxMarkup = protocol::MaxMarkupBytes(page.size());
    const std::string request = message::Writer()
                                    .u8(static_cast<std::uint8_t>(protocol::RequestKind::Parse))
                                    .text(contentType)
                                    .text(page)
                                    .take();
    std::unique_lock lock(m_mutex, std::defer_lock);
    // A cancel while waiting for the turn returns before the child is touched.
    if (!takeTurn(lock, cancel)) return { ParseOutcome::Kind::Cancelled, {} };
    const HelperAnswer answer = callLocked(request, maxMarkup + protocol::AnswerOverheadBytes,
        m_options.wallLimit, cancel, ParserSubject);
    if (answer.kind != HelperAnswer::Kind::Answered) return outcomeOf(answer);
    message::Reader reader(answer.body);
    ParseOutcome outcome = readPage(reader, maxMarkup);
    // When the reader is not complete, the child is killed so the next request starts a fresh one.
    if (!reader.complete()) kill();
    return outcome;
}

FetchedPage NetworkHelper::fetch(const std::string &url, const http::FetchOptions &options,
    bool parseBody, const std::atomic<bool> *cancel)
{
    // Cancelled takes precedence over timedOut in choosing the status; otherwise the same text
    // goes to both fetch.error and page.text.
    const auto failedFetch = [](ParseOutcome failed, bool timedOut) {
        FetchedPage page;
        page.fetch.status = failed.kind == ParseOutcome::Kind::Cancelled
            ? http::FetchStatus::Cancelled
            : timedOut ? http::FetchStatus::TimedOut
                       : http::FetchStatus::Failed;
        page.fetch.error = failed.kind == ParseOutcome::Kind::Cancelled
            ? std::string("The transfer was cancelled")
            : failed.text;
        page.page = std::move(failed);
        return page;
    };
    // Checked before the turn is taken, so an overlong field never reaches the child.
    if (url.size() > protocol::MaxFieldBytes || options.protocols.size() > protocol::MaxFieldBytes)
        return failedFetch({ ParseOutcome::Kind::Unreadable, "The address is too long" }, false);

    // Clamps negative values to 0 before widening to unsigned: a connectTimeout of -1 is sent as
    // 0, not as 2^64 - 1.
    const auto count = [](auto value) {
        return static_cast<std::uint64_t>(std::max<decltype(value)>(value, 0));
    };
    // maxBytes is capped at MaxPageBytes, and the later parse bound is derived from this capped
    // value.
    const std::uint64_t maxBytes = std::min(options.maxBytes, protocol::MaxPageBytes);
    message::Writer writer;
    // The request is laid out as a kind byte, three flag bytes, seven u64 values in this order,
    // then protocols and url as texts.
    writer.u8(static_cast<std::uint8_t>(protocol::RequestKind::Fetch))
        .u8(options.method == http::HttpMethod::Head ? 1 : 0)
        .u8(options.followRedirects ? 1 : 0)
        .u8(parseBody ? 1 : 0);
    for (const std::uint64_t value :
        { count(options.connectTimeout.count()), count(options.totalTimeout.count()), maxBytes,
            count(options.maxRedirects), count(options.lowSpeedBytesPerSecond),
            count(options.lowSpeedTime.count()), options.maxHeaderBytes })
        writer.u64(value);
    const std::string request = writer.text(options.protocols).text(url).take();

    // The page is fetched and then parsed in one turn: no other request
    // comes between, whose fetch would take the place of this body.
    std::unique_lock lock(m_mutex, std::defer_lock);
    if (!takeTurn(lock, cancel)) return failedFetch({ ParseOutcome::Kind::Cancelled, {} }, false);
    // The transfer ends by its own bounds; this only catches a child that
    // stopped answering.
    const HelperAnswer answer
        = callLocked(request, 4 * protocol::MaxFieldBytes + protocol::AnswerOverheadBytes,
            options.totalTimeout + FetchGrace, cancel, HelperSubject);
    if (answer.kind != HelperAnswer::Kind::Answered)
        return failedFetch(outcomeOf(answer), answer.kind == HelperAnswer::Kind::TimedOut);

    message::Reader reader(answer.body);
    FetchedPage page;
    page.fetch.status = static_cast<http::FetchStatus>(
        reader.choice(static_cast<std::uint8_t>(http::FetchStatus::Failed)));
    // Masking to 31 bits keeps the HTTP status non-negative even in a 32-bit long.
    page.fetch.httpStatus = static_cast<long>(reader.u64() & 0x7fffffff);
    for (std::string *field : { &page.fetch.contentType, &page.fetch.effectiveUrl,
             &page.fetch.location, &page.fetch.error })
        *field = reader.text(protocol::MaxFieldBytes);
    if (!reader.complete()) {
        kill();
        return failedFetch(
            { ParseOutcome::Kind::Unreadable,
                std::string(HelperSubject) + " failed: its answer could not be read" },
            false);
    }
    // A fetch that is not to be parsed, or that did not end Ok, keeps page as Parsed with no text,
    // the FetchedPage default.
    if (!parseBody || page.fetch.status != http::FetchStatus::Ok) return page;

    // The page arrived; whatever befalls its parse is the page's failure.
    const std::uint64_t maxMarkup = protocol::MaxMarkupBytes(maxBytes);
    // The ParseFetched request is the kind byte alone; the body it refers to is the one the child
    // fetched earlier in this same turn.
    const HelperAnswer parsed = callLocked(
        message::Writer().u8(static_cast<std::uint8_t>(protocol::RequestKind::ParseFetched)).take(),
        maxMarkup + protocol::AnswerOverheadBytes, m_options.wallLimit, cancel, ParserSubject);
    if (parsed.kind != HelperAnswer::Kind::Answered) {
        page.page = outcomeOf(parsed);
        return page;
    }
    message::Reader pageReader(parsed.body);
    page.page = readPage(pageReader, maxMarkup);
    // When the reader is not complete, the child is killed; the page outcome still returns beside
    // a fetch result that stays Ok.
    if (!pageReader.complete()) kill();
    return page;
}

} // namespace snipwise::browser
