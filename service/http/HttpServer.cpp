#include "service/http/HttpServer.h"

#include "core/AsciiText.h"
#include "service/RequestScope.h"
#include "service/ServiceErrors.h"
#include "service/http/LaterAnswer.h"
#include "service/http/Pages.h"
#include "service/http/RequestFraming.h"
#include "service/http/WorkPool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace snipwise::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto StopGrace = std::chrono::seconds(2);

std::string_view view(beast::string_view text)
{
    return { text.data(), text.size() };
}

template <typename Socket> IpAddress peerOf(const Socket &socket)
{
    beast::error_code error;
    const auto address = socket.remote_endpoint(error).address();
    IpAddress peer;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), peer.bytes.begin());
    } else if (const auto v6 = address.to_v6(); v6.is_v4_mapped()) {
        const auto bytes = v6.to_bytes();
        std::copy(bytes.begin() + 12, bytes.end(), peer.bytes.begin());
    } else {
        const auto bytes = v6.to_bytes();
        std::copy(bytes.begin(), bytes.end(), peer.bytes.begin());
        peer.v4 = false;
    }
    return peer;
}

std::string peerKey(const IpAddress &peer)
{
    return std::string(peer.bytes.begin(), peer.bytes.begin() + std::ptrdiff_t(peer.size()));
}

} // namespace

// One event loop per thread: a connection lives on one of them from accept to
// close, so its steps need no strand and no lock.
struct Worker
{
    asio::io_context io { 1 };
    asio::executor_work_guard<asio::io_context::executor_type> guard { io.get_executor() };
};

// Other threads (a commit's) hand answers to the event loops through this
// while they exist: it is shut before they go.
struct LoopGate
{
    std::mutex mutex;
    bool open = true;

    template <typename Executor, typename Job> void post(const Executor &executor, Job &&job)
    {
        std::lock_guard lock(mutex);
        if (open) asio::post(executor, std::forward<Job>(job));
    }
};

struct HttpServer::Impl
{
    Impl(Handler handler, unsigned threads, HttpLimits limits, DatabaseWork database)
        : workers(makeWorkers(std::max(1u, threads)))
        , acceptor(workers[0]->io)
        , signals(workers[0]->io, SIGINT, SIGTERM)
        , hangups(workers[0]->io, SIGHUP)
        , retryTimer(workers[0]->io)
        , drainTimer(workers[0]->io)
        , handler(std::move(handler))
        , limits(std::move(limits))
        , database(std::move(database))
        , pool(this->database.threads, this->database.queueBound)
        , apiPool(this->database.isApiWork ? std::max(1u, this->database.apiThreads) : 0,
              this->database.queueBound)
    { }
    ~Impl()
    {
        std::lock_guard lock(gate->mutex);
        gate->open = false;
    }

    static std::vector<std::unique_ptr<Worker>> makeWorkers(unsigned count)
    {
        std::vector<std::unique_ptr<Worker>> made;
        for (unsigned i = 0; i < count; ++i)
            made.push_back(std::make_unique<Worker>());
        return made;
    }

    void accept();
    // Counts a connection of `peer`; false when it has its cap already.
    bool admit(const IpAddress &peer);
    void leave(const IpAddress &peer);
    void waitForHangup();
    void beginStop();
    void drain();

    // Before the event loops: sessions still in them when they go count
    // themselves out here.
    std::atomic<int> sessions { 0 };
    std::mutex peersMutex;
    std::unordered_map<std::string, size_t> connectionsOf;
    std::vector<std::unique_ptr<Worker>> workers;
    size_t nextWorker = 0; // the acceptor's: new connections go round the loops
    tcp::acceptor acceptor;
    asio::signal_set signals;
    asio::signal_set hangups;
    std::function<void()> reload;
    std::function<void(const std::string &)> log;
    asio::steady_timer retryTimer;
    asio::steady_timer drainTimer;
    Clock::time_point drainDeadline;
    Handler handler;
    HttpLimits limits;
    DatabaseWork database;
    std::atomic<bool> stopping { false };
    std::shared_ptr<LoopGate> gate = std::make_shared<LoopGate>();
    std::atomic<size_t> waitingLater { 0 }; // requests whose answers come later
    // Last: they go first, while the event loops their jobs post to still exist.
    WorkPool pool;
    WorkPool apiPool;
};

namespace {

using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Timer
    = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

constexpr size_t ReadChunk = 16 * 1024;

// The most a connection holds read but not parsed: an unfinished head, or a
// chunk line and a trailer section; body bytes are taken as they come.
size_t UnreadBound(const HttpLimits &limits)
{
    return std::max(limits.headBytes, limits.chunkLineBytes + limits.trailerBytes);
}

// Reads one request straight into a ServiceRequest. The head is checked as
// soon as it is in, before any body is read: a request whose framing a proxy
// in front could read otherwise is refused, and nothing after it.
class RequestReader final : public http::basic_parser<true>
{
public:
    explicit RequestReader(const HttpLimits &limits)
        : m_limits(limits)
        , m_bodyBytes(limits.bodyBytes)
    {
        header_limit(std::uint32_t(limits.headBytes));
        body_limit(limits.bodyBytes);
        eager(true);
    }

    ServiceRequest request;
    unsigned version = 11;
    bool headOnly = false;
    // Expect: 100-continue on an HTTP/1.1 request with a body.
    bool waitsForContinue = false;
    std::optional<std::string> framingProblem;

private:
    void on_request_impl(http::verb method, beast::string_view methodText,
        beast::string_view target, int version, beast::error_code &) override
    {
        request.method = view(methodText);
        request.target = view(target);
        this->version = unsigned(version);
        headOnly = method == http::verb::head;
    }

    void on_response_impl(int, beast::string_view, int, beast::error_code &) override { }

    void on_field_impl(http::field, beast::string_view name, beast::string_view value,
        beast::error_code &) override
    {
        // A trailer field is dropped: a proxy in front took the head as all
        // the fields, so one here must not add to them.
        if (!is_header_done()) request.headers.emplace_back(view(name), view(value));
    }

    void on_header_impl(beast::error_code &error) override
    {
        FieldList fields;
        fields.reserve(request.headers.size());
        for (const auto &[name, value] : request.headers)
            fields.emplace_back(name, value);
        if (auto problem = FramingProblem(fields, version, request.target)) {
            framingProblem = std::move(*problem);
            error = http::error::bad_transfer_encoding;
            return;
        }
        if (auto origin = OriginFormOf(request.target)) {
            std::erase_if(request.headers,
                [](const auto &field) { return EqualsNoCase(field.first, "Host"); });
            request.headers.emplace_back("Host", std::move(origin->authority));
            request.target = std::move(origin->target);
        }
        waitsForContinue = version >= 11 && (chunked() || content_length().value_or(0) > 0)
            && EqualsNoCase(request.header("Expect"), "100-continue");
        // The route's bound, known from the head: a longer Content-Length is
        // refused before a byte of the body is read, a chunk as it comes.
        if (m_limits.bodyBytesOf) m_bodyBytes = m_limits.bodyBytesOf(request);
        body_limit(m_bodyBytes);
        if (const auto length = content_length(); length && *length > m_bodyBytes)
            error = http::error::body_limit;
    }

    void on_body_init_impl(
        const boost::optional<std::uint64_t> &length, beast::error_code &) override
    {
        if (length) request.body.reserve(size_t(std::min<std::uint64_t>(*length, m_bodyBytes)));
    }

    size_t on_body_impl(beast::string_view body, beast::error_code &) override
    {
        request.body.append(body.data(), body.size());
        return body.size();
    }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code &) override { }

    size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code &) override
    {
        request.body.append(body.data(), body.size());
        return body.size();
    }

    void on_finish_impl(beast::error_code &) override { }

    const HttpLimits &m_limits;
    size_t m_bodyBytes;
};

// Why the bytes read but not yet parsed are more than the part of the
// request they belong to may take.
struct Overrun
{
    int status;
    std::string reason;
};

// The unparsed bytes of a chunked body past its head, which the parser
// keeps until a line ends: a chunk-size line (perhaps after the CRLF that
// ends the chunk before), or the last chunk's line and the trailer section.
std::optional<Overrun> ChunkOverrun(std::string_view unparsed, const HttpLimits &limits)
{
    if (unparsed.starts_with("\r\n")) unparsed.remove_prefix(2);
    const size_t lineEnd = std::min(unparsed.find("\r\n"), unparsed.size());
    if (lineEnd >= limits.chunkLineBytes)
        return Overrun { 400,
            "A chunk-size line of the request body is longer than "
                + std::to_string(limits.chunkLineBytes) + " bytes." };
    if (lineEnd == unparsed.size() || unparsed.size() - lineEnd - 2 < limits.trailerBytes)
        return std::nullopt;
    return Overrun { 431,
        "The request's trailer section is larger than " + std::to_string(limits.trailerBytes / 1024)
            + " KiB." };
}

// Which header of an answer could end its head early or split it: a CR, LF
// or NUL in a name or value, from a long URL or anything else a handler
// copied in. Empty when there is none.
std::string UnsafeHeader(const ServiceAnswer &answer)
{
    constexpr std::string_view breaking("\r\n\0", 3);
    for (const auto &[name, value] : answer.headers)
        if (name.empty() || name.find_first_of(breaking) != std::string::npos
            || value.find_first_of(breaking) != std::string::npos) {
            std::string shown = name.substr(0, 64);
            for (char &c : shown)
                if (c == '\r' || c == '\n' || c == '\0') c = '?';
            return shown.empty() ? "(no name)" : shown;
        }
    return {};
}

// The status line, the answer's headers and the framing, as one block
// (service rule 4 in docs/topics/service-rules.md).
void AppendHead(std::string &out, const ServiceAnswer &answer, unsigned version, bool keepAlive)
{
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(answer.status);
    out += ' ';
    const auto reason = http::obsolete_reason(http::status(answer.status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto &[name, value] : answer.headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "Content-Length: ";
    out += std::to_string(answer.body.size());
    out += "\r\n";
    if (version == 10 && keepAlive) out += "Connection: keep-alive\r\n";
    if (version != 10 && !keepAlive) out += "Connection: close\r\n";
    out += "\r\n";
}

// One client connection: reads requests one after another (keep-alive) and
// answers each. One deadline covers reading a whole request (or waiting for
// the next one) and writing its answer; a timer that is armed once and looks
// at it when it fires keeps the per-request cost to a store.
class Session final : public std::enable_shared_from_this<Session>
{
public:
    Session(Socket &&socket, const IpAddress &peer, HttpServer::Impl &server)
        : m_peer(peer)
        , m_socket(std::move(socket))
        , m_timer(m_socket.get_executor())
        , m_buffer(UnreadBound(server.limits))
        , m_server(server)
    {
        ++m_server.sessions;
    }
    ~Session()
    {
        m_server.leave(m_peer);
        --m_server.sessions;
    }

    void start()
    {
        asio::post(m_socket.get_executor(), [self = shared_from_this()] {
            self->waitForRequest();
            self->armTimer(self->m_deadline);
        });
    }

private:
    void armTimer(Clock::time_point at)
    {
        m_timer.expires_at(at);
        // Nothing else holds a session whose answer comes later.
        if (m_later) {
            m_timer.async_wait([self = shared_from_this()](beast::error_code error) {
                if (!error) self->onTimer();
            });
            return;
        }
        m_timer.async_wait([weak = weak_from_this()](beast::error_code error) {
            if (const auto self = weak.lock(); self && !error) self->onTimer();
        });
    }

    void onTimer()
    {
        const auto now = Clock::now();
        if (m_later) {
            if (now < m_deadline) return armTimer(m_deadline);
            // Its commit is still under way (a sync that stalls): the answer
            // is due, so it is busy, and the commit ends on its own.
            m_later->settle([]() -> ServiceAnswer {
                throw EStorageBusy(
                    "The commit of a new link did not end before its answer was due");
            });
            return finishLater();
        }
        // On the database threads: look again a timeout later, since the
        // deadline set when the answer comes may well be sooner than "never".
        if (m_deadline == Clock::time_point::max())
            return armTimer(now + m_server.limits.requestTimeout);
        if (now < m_deadline) return armTimer(m_deadline);
        // Too slow: whatever is pending ends with operation_aborted.
        beast::error_code ignored;
        m_socket.close(ignored);
    }

    void waitForRequest()
    {
        m_reader.emplace(m_server.limits);
        m_reader->request.peer = m_peer;
        m_deadline = Clock::now() + m_server.limits.requestTimeout;
        parseBuffered();
    }

    // A keep-alive client may have sent the next request already.
    void parseBuffered()
    {
        while (m_buffer.size() != 0) {
            beast::error_code error;
            const size_t used = m_reader->put(m_buffer.data(), error);
            m_buffer.consume(used);
            if (error == http::error::need_more) break;
            if (error) return refuse(error);
            if (m_reader->is_done()) return dispatch();
            if (used == 0) break;
        }
        // A client that waits before it sends the body hears first whether
        // the head alone is refused; one that sends it anyway is read on.
        if (m_reader->waitsForContinue && m_reader->is_header_done()) {
            m_reader->waitsForContinue = false;
            if (m_buffer.size() == 0 && m_reader->request.body.empty()) return dispatch(true);
        }
        if (auto overrun = unparsedOverrun()) return refuse({}, std::move(overrun));
        readSome();
    }

    // The parser keeps what it cannot use yet (an unfinished head or chunk
    // line); each part has its bound, and the buffer one above them all.
    std::optional<Overrun> unparsedOverrun() const
    {
        const auto &limits = m_server.limits;
        if (m_reader->is_header_done() && m_reader->chunked()) {
            const auto unparsed = m_buffer.cdata();
            if (auto overrun = ChunkOverrun(
                    { static_cast<const char *>(unparsed.data()), unparsed.size() }, limits))
                return overrun;
        }
        if (m_buffer.size() < m_buffer.max_size()) return std::nullopt;
        if (m_reader->is_header_done())
            return Overrun { 400, "The request holds more unread bytes than it may." };
        return Overrun { 431,
            "The request line and headers are larger than "
                + std::to_string(limits.headBytes / 1024) + " KiB." };
    }

    void readSome()
    {
        const size_t room = std::min(ReadChunk, m_buffer.max_size() - m_buffer.size());
        m_socket.async_read_some(m_buffer.prepare(room),
            [self = shared_from_this()](
                beast::error_code error, size_t bytes) { self->onReadSome(error, bytes); });
    }

    void onReadSome(beast::error_code error, size_t bytes)
    {
        if (error) {
            // A client that is gone, silent or too slow is dropped; one that
            // stopped inside a request hears why.
            if (error == asio::error::eof && m_reader->got_some())
                return refuse(http::error::partial_message);
            return close();
        }
        m_buffer.commit(bytes);
        parseBuffered();
    }

    void refuse(beast::error_code error, std::optional<Overrun> overrun = std::nullopt)
    {
        ServiceRequest request;
        request.peer = m_peer;
        request.unreadable = "The request is not valid HTTP/1.1.";
        if (overrun) {
            request.unreadable = std::move(overrun->reason);
            request.unreadableStatus = overrun->status;
        } else if (m_reader->framingProblem) {
            request.unreadable = std::move(*m_reader->framingProblem);
        } else if (error == http::error::header_limit) {
            request.unreadable = "The request line and headers are larger than "
                + std::to_string(m_server.limits.headBytes / 1024) + " KiB.";
            request.unreadableStatus = 431;
        } else if (error == http::error::body_limit) {
            request.unreadable = "The request body is too large.";
            request.unreadableStatus = 413;
            // The head was read, so the route can answer in its own format.
            ServiceRequest &head = m_reader->request;
            request.method = std::move(head.method);
            request.target = std::move(head.target);
            request.headers = std::move(head.headers);
        }
        // Its route may answer it in its own format, reading the database.
        route(std::move(request), 11, false, false);
    }

    // The whole request, or with `awaitingBody` its head alone, for the
    // client that waits for 100 Continue before it sends the body.
    void dispatch(bool awaitingBody = false)
    {
        ServiceRequest request
            = awaitingBody ? ServiceRequest(m_reader->request) : std::move(m_reader->request);
        request.awaitingBody = awaitingBody;
        m_awaitingContinue = awaitingBody;
        // The body of a request answered from its head is never read.
        route(std::move(request), m_reader->version, m_reader->keep_alive() && !awaitingBody,
            m_reader->headOnly);
    }

    void route(ServiceRequest request, unsigned version, bool keepAlive, bool headOnly)
    {
        const auto &database = m_server.database;
        // The queue's wait and every call made for it share one deadline.
        request.deadline = Clock::now() + database.queueDeadline;
        if (!database.needsDatabase || !database.needsDatabase(request))
            return send(answer(request), version, keepAlive && !m_server.stopping, headOnly);
        // Answered on the pool, then written from this connection's loop. The
        // database has deadlines of its own, so the connection's waits.
        m_deadline = Clock::time_point::max();
        auto shared = std::make_shared<ServiceRequest>(std::move(request));
        // API work has a lane of its own, so that it never starves redirects.
        const bool api = database.isApiWork && database.isApiWork(*shared);
        WorkPool &lane = api ? m_server.apiPool : m_server.pool;
        // Requests waiting for their commits hold no thread, but count
        // against the bound all the same: a stall holds no more than it.
        const bool room = api
            || m_server.waitingLater + m_server.pool.pending()
                < size_t(std::max(1u, database.threads)) + database.queueBound;
        const bool taken = room
            && lane.trySubmit(
                [self = shared_from_this(), shared, version, keepAlive, headOnly]() mutable {
                    shared->busy = Clock::now() > shared->deadline;
                    std::shared_ptr<ServiceAnswer> answered;
                    {
                        const RequestScope scope(shared->deadline, true);
                        answered = std::make_shared<ServiceAnswer>(self->answer(*shared));
                    }
                    if (answered->later) ++self->m_server.waitingLater;
                    // The session ends on its own loop, never on the pool.
                    const auto executor = self->m_socket.get_executor();
                    asio::post(executor,
                        [self = std::move(self), answered, deadline = shared->deadline, version,
                            keepAlive, headOnly] {
                            if (answered->later)
                                return self->awaitLater(
                                    answered->later, deadline, version, keepAlive, headOnly);
                            self->send(std::move(*answered), version,
                                keepAlive && !self->m_server.stopping, headOnly);
                        });
                });
        if (!taken) {
            shared->busy = true;
            send(answer(*shared), version, keepAlive && !m_server.stopping, headOnly);
        }
    }

    // On this connection's loop, until the route settles its answer or the
    // request's deadline passes, whichever comes first.
    void awaitLater(const std::shared_ptr<LaterAnswer> &later, Clock::time_point deadline,
        unsigned version, bool keepAlive, bool headOnly)
    {
        m_later = later;
        m_laterFraming = { version, keepAlive, headOnly };
        m_deadline = deadline;
        armTimer(m_deadline);
        later->whenSettled(
            [weak = weak_from_this(), gate = m_server.gate, executor = m_socket.get_executor()] {
                gate->post(executor, [weak] {
                    if (const auto self = weak.lock()) self->finishLater();
                });
            });
    }

    void finishLater()
    {
        if (!m_later) return;
        const auto later = std::move(m_later);
        m_later.reset();
        --m_server.waitingLater;
        ServiceAnswer made;
        try {
            made = later->make();
        } catch (const std::exception &) {
            made = PageAnswer(
                500, ErrorPage("Internal error", "The request could not be answered."));
        }
        const auto [version, keepAlive, headOnly] = m_laterFraming;
        send(std::move(made), version, keepAlive && !m_server.stopping, headOnly);
        // The timer holds the session no more: it ends as soon as nothing
        // else does (a client's connections count against its cap until then).
        armTimer(m_deadline);
    }

    ServiceAnswer answer(const ServiceRequest &request)
    {
        try {
            return m_server.handler(request);
        } catch (const std::exception &) {
            // Nothing may unwind into the event loop: it would end the thread.
            return PageAnswer(
                500, ErrorPage("Internal error", "The request could not be answered."));
        }
    }

    void send(ServiceAnswer answer, unsigned version, bool keepAlive, bool headOnly)
    {
        if (answer.status == ContinueStatus && std::exchange(m_awaitingContinue, false))
            return sendContinue();
        m_awaitingContinue = false;
        if (answer.status < 200) {
            if (m_server.log)
                m_server.log("an answer of status " + std::to_string(answer.status)
                    + " came where a final one belongs: sent 500");
            answer = PageAnswer(
                500, ErrorPage("Internal error", "The request could not be answered."));
            keepAlive = false;
        }
        if (const std::string unsafe = UnsafeHeader(answer); !unsafe.empty()) {
            if (m_server.log)
                m_server.log("an answer's header \"" + unsafe
                    + "\" held a CR, LF or NUL: sent 500 instead of status "
                    + std::to_string(answer.status));
            answer = PageAnswer(
                500, ErrorPage("Internal error", "The request could not be answered."));
            keepAlive = false;
        }
        m_head.clear();
        AppendHead(m_head, answer, version, keepAlive);
        m_body = headOnly ? std::string() : std::move(answer.body);
        m_deadline = Clock::now() + m_server.limits.requestTimeout;
        const std::array<asio::const_buffer, 2> buffers { asio::buffer(m_head),
            asio::buffer(m_body) };
        asio::async_write(m_socket, buffers,
            [self = shared_from_this(), keepAlive](
                beast::error_code error, size_t) { self->onWrite(keepAlive, error); });
    }

    // RFC 9110 10.1.1: the head is acceptable, so the client may send the
    // body, which is read under the request's bounds as ever.
    void sendContinue()
    {
        static constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
        m_deadline = Clock::now() + m_server.limits.requestTimeout;
        asio::async_write(m_socket, asio::buffer(Continue.data(), Continue.size()),
            [self = shared_from_this()](beast::error_code error, size_t) {
                if (error) return self->close();
                self->parseBuffered();
            });
    }

    void onWrite(bool keepAlive, beast::error_code error)
    {
        if (error || !keepAlive || m_server.stopping) return close();
        waitForRequest();
    }

    void close()
    {
        beast::error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_send, ignored);
    }

    IpAddress m_peer;
    Socket m_socket;
    Timer m_timer;
    Clock::time_point m_deadline = Clock::time_point::max();
    beast::flat_buffer m_buffer;
    std::optional<RequestReader> m_reader;
    bool m_awaitingContinue = false; // its head is with the handler alone
    std::string m_head;
    std::string m_body;
    std::shared_ptr<LaterAnswer> m_later; // while an answer comes later
    struct Framing
    {
        unsigned version = 11;
        bool keepAlive = false;
        bool headOnly = false;
    } m_laterFraming;
    HttpServer::Impl &m_server;
};

} // namespace

void HttpServer::Impl::accept()
{
    Worker &worker = *workers[nextWorker++ % workers.size()];
    acceptor.async_accept(worker.io, [this](beast::error_code error, Socket socket) {
        if (!acceptor.is_open()) return;
        if (error) {
            // Out of descriptors, most likely: try again shortly, not in a spin.
            retryTimer.expires_after(std::chrono::milliseconds(50));
            retryTimer.async_wait([this](beast::error_code) { accept(); });
            return;
        }
        beast::error_code ignored;
        const IpAddress peer = peerOf(socket);
        // Closed at once: one client's connections must leave descriptors
        // for the others.
        if (!admit(peer)) {
            socket.close(ignored);
            return accept();
        }
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Session>(std::move(socket), peer, *this)->start();
        accept();
    });
}

bool HttpServer::Impl::admit(const IpAddress &peer)
{
    std::lock_guard lock(peersMutex);
    size_t &count = connectionsOf[peerKey(peer)];
    if (limits.connectionsPerPeer && count >= limits.connectionsPerPeer
        && !AnyContains(limits.uncappedPeers, peer)) {
        if (count == 0) connectionsOf.erase(peerKey(peer));
        return false;
    }
    ++count;
    return true;
}

void HttpServer::Impl::leave(const IpAddress &peer)
{
    std::lock_guard lock(peersMutex);
    const auto found = connectionsOf.find(peerKey(peer));
    if (found != connectionsOf.end() && --found->second == 0) connectionsOf.erase(found);
}

void HttpServer::Impl::waitForHangup()
{
    hangups.async_wait([this](beast::error_code error, int) {
        if (error || stopping) return;
        if (reload) reload();
        waitForHangup();
    });
}

void HttpServer::Impl::beginStop()
{
    if (stopping.exchange(true)) return;
    beast::error_code ignored;
    acceptor.close(ignored);
    signals.cancel(ignored);
    hangups.cancel(ignored);
    retryTimer.cancel();
    drainDeadline = Clock::now() + StopGrace;
    drain();
}

void HttpServer::Impl::drain()
{
    if (sessions == 0 || Clock::now() >= drainDeadline) {
        for (const auto &worker : workers)
            worker->io.stop();
        return;
    }
    drainTimer.expires_after(std::chrono::milliseconds(20));
    drainTimer.async_wait([this](beast::error_code) { drain(); });
}

HttpServer::HttpServer(const std::string &address, uint16_t port, Handler handler, unsigned threads,
    HttpLimits limits, DatabaseWork database)
    : m(std::make_unique<Impl>(std::move(handler), threads, std::move(limits), std::move(database)))
{
    const std::string shown
        = (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":"
        + std::to_string(port);
    beast::error_code error;
    const auto ip = asio::ip::make_address(address, error);
    if (error) throw EListenError("Cannot listen on " + shown + ": not an IP address");
    const tcp::endpoint endpoint(ip, port);
    m->acceptor.open(endpoint.protocol(), error);
    if (!error) m->acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) m->acceptor.bind(endpoint, error);
    if (!error) m->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) throw EListenError("Cannot listen on " + shown + ": " + error.message());
}

HttpServer::~HttpServer() = default;

void HttpServer::onHangup(std::function<void()> reload)
{
    m->reload = std::move(reload);
}

void HttpServer::onProblem(std::function<void(const std::string &)> log)
{
    m->log = std::move(log);
}

size_t HttpServer::openConnections() const
{
    return size_t(std::max(0, m->sessions.load()));
}

size_t HttpServer::databaseWaiting() const
{
    return m->pool.pending() + m->apiPool.pending() + m->waitingLater;
}

uint16_t HttpServer::port() const
{
    return m->acceptor.local_endpoint().port();
}

std::string HttpServer::endpoint() const
{
    const auto local = m->acceptor.local_endpoint();
    const std::string address = local.address().to_string();
    return (local.address().is_v6() ? "[" + address + "]" : address) + ":"
        + std::to_string(local.port());
}

void HttpServer::run()
{
    m->signals.async_wait([this](beast::error_code error, int) {
        if (!error) m->beginStop();
    });
    m->waitForHangup();
    m->accept();
    std::vector<std::thread> threads;
    threads.reserve(m->workers.size() - 1);
    for (size_t i = 1; i < m->workers.size(); ++i)
        threads.emplace_back([this, i] {
            const IoThreadScope io;
            m->workers[i]->io.run();
        });
    {
        const IoThreadScope io;
        m->workers[0]->io.run();
    }
    for (auto &thread : threads)
        thread.join();
}

void HttpServer::stop()
{
    asio::post(m->workers[0]->io, [this] { m->beginStop(); });
}

RequestRead ReadRequest(std::string_view bytes, const HttpLimits &limits)
{
    RequestReader reader(limits);
    RequestRead read;
    beast::error_code error;
    while (!bytes.empty() && !reader.is_done()) {
        const size_t used = reader.put(asio::buffer(bytes.data(), bytes.size()), error);
        bytes.remove_prefix(used);
        if (error == http::error::need_more) {
            if (used == 0) break;
            error = {};
            continue;
        }
        if (error) break;
    }
    if (!reader.is_done() && !error) reader.put_eof(error);
    if (reader.framingProblem)
        read.request.unreadable = *reader.framingProblem;
    else if (error && error != http::error::need_more)
        read.request.unreadable = error.message();
    if (read.request.unreadable.empty() && reader.is_done()) {
        read.request = std::move(reader.request);
        read.complete = true;
    }
    return read;
}

} // namespace snipwise::service
