/*
 * Runs the HTTP/1.1 service on Boost.Asio and Beast. Impl owns the io_context, the acceptor, the
 * signal handling, the per-peer connection counts and a WorkPool for database work. accept makes
 * one Session per admitted connection, each on its own strand. A Session reads a request head,
 * checks its framing, reads the body, then answers inline or on the pool. It writes the answer and
 * loops for keep-alive. Stopping closes the acceptor, waits up to a short grace for sessions to
 * end, then stops the io_context so run returns.
 */
#include "service/HttpServer.h"

#include "service/Pages.h"
#include "service/RequestFraming.h"
#include "service/ServiceErrors.h"
#include "service/WorkPool.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace snipwise::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The longest beginStop waits for open sessions to finish before it stops the io_context.
constexpr auto StopGrace = std::chrono::seconds(2);

std::string_view view(beast::string_view text)
{
    return { text.data(), text.size() };
}

// An IPv4-mapped IPv6 peer is stored as its last four bytes with v4 left set, so one IPv4 client
// counts alike on a v4 or dual-stack socket.
IpAddress peerOf(const tcp::socket &socket)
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

// Only the first size() bytes of the address form the key, so IPv4 and IPv6 peers get keys of 4
// and 16 bytes.
std::string peerKey(const IpAddress &peer)
{
    return std::string(peer.bytes.begin(), peer.bytes.begin() + std::ptrdiff_t(peer.size()));
}

} // namespace

struct HttpServer::Impl
{
    Impl(Handler handler, unsigned threads, HttpLimits limits, DatabaseWork database)
        : acceptor(io)
        , signals(io, SIGINT, SIGTERM)
        , hangups(io, SIGHUP)
        , retryTimer(io)
        , drainTimer(io)
        , handler(std::move(handler))
        , threads(std::max(1u, threads))
        , limits(std::move(limits))
        , database(std::move(database))
        , pool(this->database.threads, this->database.queueBound)
    { }

    void accept();
    // Counts a connection of `peer`; false when it has its cap already.
    bool admit(const IpAddress &peer);
    void leave(const IpAddress &peer);
    void waitForHangup();
    void beginStop();
    void drain();

    // Before the io_context: sessions still in it when it goes count themselves
    // out here.
    std::atomic<int> sessions { 0 };
    std::mutex peersMutex;
    // Open connections per peer, keyed by peerKey. leave erases an entry when its count reaches
    // zero, so the map holds only peers with a connection open.
    std::unordered_map<std::string, size_t> connectionsOf;
    asio::io_context io;
    tcp::acceptor acceptor;
    asio::signal_set signals;
    asio::signal_set hangups;
    std::function<void()> reload;
    asio::steady_timer retryTimer;
    asio::steady_timer drainTimer;
    Clock::time_point drainDeadline;
    Handler handler;
    unsigned threads;
    HttpLimits limits;
    DatabaseWork database;
    std::atomic<bool> stopping { false };
    // Last: it goes first, while the io_context its jobs post to still exists.
    WorkPool pool;
};

namespace {

// One client connection: reads requests one after another (keep-alive) and
// answers each; every read and write has a deadline.
class Session final : public std::enable_shared_from_this<Session>
{
public:
    Session(tcp::socket &&socket, const IpAddress &peer, HttpServer::Impl &server)
        : m_peer(peer)
        , m_stream(std::move(socket))
        , m_server(server)
    {
        // This counts the session in for drain and openConnections. The destructor counts it out
        // once no handler holds a shared_ptr to it.
        ++m_server.sessions;
    }
    ~Session()
    {
        m_server.leave(m_peer);
        --m_server.sessions;
    }

    void start()
    {
        // Dispatch puts the first read on the connection's strand, which every later handler of
        // this session also runs on.
        asio::dispatch(
            m_stream.get_executor(), beast::bind_front_handler(&Session::read, shared_from_this()));
    }

private:
    void read()
    {
        // A Beast request parser serves a single message, so each request gets a fresh one with
        // the limits set again.
        m_parser.emplace();
        m_parser->header_limit(std::uint32_t(m_server.limits.headBytes));
        m_parser->body_limit(m_server.limits.bodyBytes);
        // The deadline covers the idle wait for the next keep-alive request as well as reading
        // this one, head and body.
        m_stream.expires_after(m_server.limits.requestTimeout);
        http::async_read_header(m_stream, m_buffer, *m_parser,
            beast::bind_front_handler(&Session::onHeader, shared_from_this()));
    }

    // The head is checked before any body is read: a request whose framing a
    // proxy in front could read otherwise is refused, and nothing after it.
    void onHeader(beast::error_code error, size_t bytes)
    {
        // Errors while reading the head take the same path as errors in the body: drop the
        // connection or answer why it was unreadable.
        if (error) return onRead(error, bytes);
        auto &message = m_parser->get();
        FieldList fields;
        for (const auto &field : message)
            fields.emplace_back(view(field.name_string()), view(field.value()));
        if (auto problem = FramingProblem(fields, message.version(), view(message.target()))) {
            ServiceRequest request;
            request.peer = m_peer;
            request.unreadable = std::move(*problem);
            // The answer uses HTTP/1.1 without keep-alive, so onWrite closes the connection and
            // nothing after this request is read.
            return send(answer(request), 11, false, false);
        }
        // An absolute-form target is rewritten to origin form, with its authority put into Host,
        // so the handler sees one shape of target.
        if (auto origin = OriginFormOf(view(message.target()))) {
            message.set(http::field::host, origin->authority);
            message.target(origin->target);
        }
        http::async_read(m_stream, m_buffer, *m_parser,
            beast::bind_front_handler(&Session::onRead, shared_from_this()));
    }

    void onRead(beast::error_code error, size_t)
    {
        ServiceRequest request;
        request.peer = m_peer;
        if (error) {
            // A client that is gone, silent or too slow is dropped; one that
            // sent something unreadable hears why.
            if (error == http::error::end_of_stream || error == beast::error::timeout
                || error == asio::error::operation_aborted || !m_parser->got_some())
                return close();
            request.unreadable = "The request is not valid HTTP/1.1.";
            if (error == http::error::header_limit)
                request.unreadable = "The request line and headers are larger than "
                    + std::to_string(m_server.limits.headBytes / 1024) + " KiB.";
            else if (error == http::error::body_limit) {
                request.unreadable = "The request body is too large.";
                // The head was read, so the route can answer in its own format.
                const auto &head = m_parser->get();
                request.method = view(head.method_string());
                request.target = view(head.target());
                for (const auto &field : head)
                    request.headers.emplace_back(view(field.name_string()), view(field.value()));
            }
            return send(answer(request), 11, false, false);
        }
        auto &message = m_parser->get();
        request.method = view(message.method_string());
        request.target = view(message.target());
        request.headers.reserve(8);
        for (const auto &field : message)
            request.headers.emplace_back(view(field.name_string()), view(field.value()));
        request.body = std::move(message.body());
        const unsigned version = message.version();
        const bool keepAlive = message.keep_alive();
        const bool headOnly = message.method() == http::verb::head;
        const auto &database = m_server.database;
        // Requests that need no database, or a server with no needsDatabase test, are answered on
        // this I/O thread.
        if (!database.needsDatabase || !database.needsDatabase(request))
            return send(answer(request), version, keepAlive && !m_server.stopping, headOnly);
        // Answered on the pool, then written from this connection's strand.
        auto shared = std::make_shared<ServiceRequest>(std::move(request));
        const auto queued = Clock::now();
        // trySubmit returns false when the pool will not take more work. The request is then
        // answered here at once with busy set.
        const bool taken = m_server.pool.trySubmit(
            [self = shared_from_this(), shared, queued, version, keepAlive, headOnly] {
                // Marked busy when it waited in the pool longer than queueDeadline, so the handler
                // can answer differently for stale work.
                shared->busy = Clock::now() - queued > self->m_server.database.queueDeadline;
                auto answered = std::make_shared<ServiceAnswer>(self->answer(*shared));
                // The answer is posted back to the session's strand, because the stream, the
                // response and the parser must only be touched from there.
                asio::post(
                    self->m_stream.get_executor(), [self, answered, version, keepAlive, headOnly] {
                        self->send(std::move(*answered), version,
                            keepAlive && !self->m_server.stopping, headOnly);
                    });
            });
        if (!taken) {
            shared->busy = true;
            send(answer(*shared), version, keepAlive && !m_server.stopping, headOnly);
        }
    }

    ServiceAnswer answer(const ServiceRequest &request)
    {
        // The handler runs on I/O threads and pool threads alike. Any std::exception it throws
        // becomes a 500 page here.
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
        // The response is a member because async_write reads it after send returns. It is reset so
        // no header from the previous answer remains.
        auto &response = m_response;
        response = {};
        response.version(version);
        response.result(unsigned(answer.status));
        response.keep_alive(keepAlive);
        for (auto &[name, value] : answer.headers)
            response.insert(name, value);
        // Content-Length is the real body size even for HEAD, where the body is left out, so HEAD
        // reports what GET would send.
        response.content_length(answer.body.size());
        if (!headOnly) response.body() = std::move(answer.body);
        m_stream.expires_after(m_server.limits.requestTimeout);
        http::async_write(m_stream, response,
            beast::bind_front_handler(&Session::onWrite, shared_from_this(), keepAlive));
    }

    void onWrite(bool keepAlive, beast::error_code error, size_t)
    {
        // Once stopping is set, no further request is read on any connection, so drain only waits
        // for answers in progress.
        if (error || !keepAlive || m_server.stopping) return close();
        read();
    }

    void close()
    {
        beast::error_code ignored;
        // Only the send side is shut down. The socket itself closes when the last handler drops
        // the Session.
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    IpAddress m_peer;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    http::response<http::string_body> m_response;
    HttpServer::Impl &m_server;
};

} // namespace

void HttpServer::Impl::accept()
{
    acceptor.async_accept(
        asio::make_strand(io), [this](beast::error_code error, tcp::socket socket) {
            // beginStop closes the acceptor, and this pending accept then completes and must not
            // start another.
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
    // operator[] creates a zero count for a peer seen for the first time.
    size_t &count = connectionsOf[peerKey(peer)];
    // A connectionsPerPeer of zero means no cap, and peers in uncappedPeers are never refused.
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
    // This re-arms itself after each SIGHUP and stops when beginStop cancels the set or stopping
    // is already set.
    hangups.async_wait([this](beast::error_code error, int) {
        if (error || stopping) return;
        if (reload) reload();
        waitForHangup();
    });
}

void HttpServer::Impl::beginStop()
{
    // exchange makes a second call a no-op, whether it comes from a signal or from stop().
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
    // This polls every 20 ms until no session remains or StopGrace has passed. io.stop then makes
    // every run() return, on the caller's thread and the workers alike.
    if (sessions == 0 || Clock::now() >= drainDeadline) {
        io.stop();
        return;
    }
    drainTimer.expires_after(std::chrono::milliseconds(20));
    drainTimer.async_wait([this](beast::error_code) { drain(); });
}

HttpServer::HttpServer(const std::string &address, uint16_t port, Handler handler, unsigned threads,
    HttpLimits limits, DatabaseWork database)
    : m(std::make_unique<Impl>(std::move(handler), threads, std::move(limits), std::move(database)))
{
    // An address containing a colon is IPv6 and is bracketed in messages, so "::1" and 8808 show
    // as [::1]:8808.
    const std::string shown
        = (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":"
        + std::to_string(port);
    beast::error_code error;
    const auto ip = asio::ip::make_address(address, error);
    if (error) throw EListenError("Cannot listen on " + shown + ": not an IP address");
    const tcp::endpoint endpoint(ip, port);
    m->acceptor.open(endpoint.protocol(), error);
    // Each step runs only if the previous one succeeded, and the first error is reported with the
    // address it was for.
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

size_t HttpServer::openConnections() const
{
    // Clamped at zero before the signed count is converted to size_t.
    return size_t(std::max(0, m->sessions.load()));
}

size_t HttpServer::databaseWaiting() const
{
    return m->pool.pending();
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
    // Everything is armed before any thread runs the io_context, so no signal or connection
    // arrives unhandled.
    m->signals.async_wait([this](beast::error_code error, int) {
        if (!error) m->beginStop();
    });
    m->waitForHangup();
    m->accept();
    std::vector<std::thread> workers;
    workers.reserve(m->threads - 1);
    // threads - 1 extra threads run the io_context, and the caller's thread makes the last one.
    for (unsigned i = 1; i < m->threads; ++i)
        workers.emplace_back([this] { m->io.run(); });
    m->io.run();
    for (auto &worker : workers)
        worker.join();
}

void HttpServer::stop()
{
    // Posted, so that beginStop runs on an I/O thread even when stop() is called from another
    // thread.
    asio::post(m->io, [this] { m->beginStop(); });
}

} // namespace snipwise::service
