#include "service/HttpServer.h"

#include "service/RequestFraming.h"
#include "service/ServiceErrors.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <optional>
#include <thread>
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

} // namespace

struct HttpServer::Impl
{
    Impl(Handler handler, Logger logger, unsigned threads, HttpLimits limits)
        : acceptor(io)
        , signals(io, SIGINT, SIGTERM)
        , retryTimer(io)
        , drainTimer(io)
        , handler(std::move(handler))
        , logger(std::move(logger))
        , threads(std::max(1u, threads))
        , limits(limits)
    { }

    void accept();
    void beginStop();
    void drain();

    asio::io_context io;
    tcp::acceptor acceptor;
    asio::signal_set signals;
    asio::steady_timer retryTimer;
    asio::steady_timer drainTimer;
    Clock::time_point drainDeadline;
    Handler handler;
    Logger logger;
    unsigned threads;
    HttpLimits limits;
    std::atomic<bool> stopping { false };
    std::atomic<int> sessions { 0 };
};

namespace {

// One client connection: reads requests one after another (keep-alive) and
// answers each; every read and write has a deadline.
class Session final : public std::enable_shared_from_this<Session>
{
public:
    Session(tcp::socket &&socket, HttpServer::Impl &server)
        : m_stream(std::move(socket))
        , m_server(server)
    {
        ++m_server.sessions;
    }
    ~Session() { --m_server.sessions; }

    void start()
    {
        asio::dispatch(
            m_stream.get_executor(), beast::bind_front_handler(&Session::read, shared_from_this()));
    }

private:
    void read()
    {
        m_parser.emplace();
        m_parser->header_limit(std::uint32_t(m_server.limits.headBytes));
        m_parser->body_limit(m_server.limits.bodyBytes);
        m_stream.expires_after(m_server.limits.requestTimeout);
        http::async_read_header(m_stream, m_buffer, *m_parser,
            beast::bind_front_handler(&Session::onHeader, shared_from_this()));
    }

    // The head is checked before any body is read: a request whose framing a
    // proxy in front could read otherwise is refused, and nothing after it.
    void onHeader(beast::error_code error, size_t bytes)
    {
        if (error) return onRead(error, bytes);
        auto &request = m_parser->get();
        FieldList fields;
        for (const auto &field : request)
            fields.emplace_back(view(field.name_string()), view(field.value()));
        if (auto problem = FramingProblem(fields, request.version(), view(request.target())))
            return refuse(std::move(*problem));
        if (auto origin = OriginFormOf(view(request.target()))) {
            request.set(http::field::host, origin->authority);
            request.target(origin->target);
        }
        http::async_read(m_stream, m_buffer, *m_parser,
            beast::bind_front_handler(&Session::onRead, shared_from_this()));
    }

    void onRead(beast::error_code error, size_t)
    {
        if (error) {
            // A client that is gone, silent or too slow is dropped; one that
            // sent something unreadable hears why.
            if (error == http::error::end_of_stream || error == beast::error::timeout
                || error == asio::error::operation_aborted || !m_parser->got_some())
                return close();
            std::string why = "The request is not valid HTTP/1.1.";
            if (error == http::error::header_limit)
                why = "The request line and headers are larger than "
                    + std::to_string(m_server.limits.headBytes / 1024) + " KiB.";
            else if (error == http::error::body_limit)
                why = "The request body is too large.";
            return refuse(std::move(why));
        }
        const auto &request = m_parser->get();
        m_started = Clock::now();
        const std::string_view target = view(request.target());
        m_method = view(request.method_string());
        m_path = target.substr(0, std::min(target.find('?'), target.size()));
        ServiceAnswer answer;
        try {
            answer = m_server.handler({ m_method, target, view(request[http::field::host]) });
        } catch (const std::exception &) {
            // Nothing may unwind into the event loop: it would end the thread.
            answer = {};
            answer.status = 500;
            answer.contentType = "text/html; charset=utf-8";
            answer.body = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                          "<title>Internal error</title></head>\n<body><h1>Internal error</h1>\n"
                          "<p>The request could not be answered.</p></body></html>\n";
        }
        send(std::move(answer), request.version(), request.keep_alive() && !m_server.stopping,
            request.method() == http::verb::head);
    }

    // A 400 page, and the connection closed after it.
    void refuse(std::string why)
    {
        ServiceAnswer answer;
        answer.status = 400;
        answer.contentType = "text/html; charset=utf-8";
        answer.body = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                      "<title>Bad request</title></head>\n<body><h1>Bad request</h1>\n<p>"
            + why + "</p></body></html>\n";
        m_method = "-";
        m_path = "-";
        m_started = Clock::now();
        send(std::move(answer), 11, false, false);
    }

    void send(ServiceAnswer answer, unsigned version, bool keepAlive, bool headOnly)
    {
        auto &response = m_response;
        response = {};
        response.version(version);
        response.result(unsigned(answer.status));
        response.keep_alive(keepAlive);
        if (!answer.location.empty()) response.set(http::field::location, answer.location);
        if (!answer.contentType.empty()) {
            response.set(http::field::content_type, answer.contentType);
            response.set("X-Content-Type-Options", "nosniff");
        }
        if (answer.cacheable) response.set(http::field::cache_control, "public, max-age=86400");
        if (answer.status == 405) response.set(http::field::allow, "GET, HEAD");
        response.content_length(answer.body.size());
        if (!headOnly) response.body() = std::move(answer.body);
        m_stream.expires_after(m_server.limits.requestTimeout);
        http::async_write(m_stream, response,
            beast::bind_front_handler(&Session::onWrite, shared_from_this(), keepAlive));
    }

    void onWrite(bool keepAlive, beast::error_code error, size_t)
    {
        if (m_server.logger)
            m_server.logger({ m_method, m_path, int(m_response.result_int()),
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_started) });
        if (error || !keepAlive || m_server.stopping) return close();
        read();
    }

    void close()
    {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    http::response<http::string_body> m_response;
    HttpServer::Impl &m_server;
    std::string m_method;
    std::string m_path;
    Clock::time_point m_started;
};

} // namespace

void HttpServer::Impl::accept()
{
    acceptor.async_accept(
        asio::make_strand(io), [this](beast::error_code error, tcp::socket socket) {
            if (!acceptor.is_open()) return;
            if (error) {
                // Out of descriptors, most likely: try again shortly, not in a spin.
                retryTimer.expires_after(std::chrono::milliseconds(50));
                retryTimer.async_wait([this](beast::error_code) { accept(); });
                return;
            }
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<Session>(std::move(socket), *this)->start();
            accept();
        });
}

void HttpServer::Impl::beginStop()
{
    if (stopping.exchange(true)) return;
    beast::error_code ignored;
    acceptor.close(ignored);
    signals.cancel(ignored);
    retryTimer.cancel();
    drainDeadline = Clock::now() + StopGrace;
    drain();
}

void HttpServer::Impl::drain()
{
    if (sessions == 0 || Clock::now() >= drainDeadline) {
        io.stop();
        return;
    }
    drainTimer.expires_after(std::chrono::milliseconds(20));
    drainTimer.async_wait([this](beast::error_code) { drain(); });
}

HttpServer::HttpServer(const std::string &address, uint16_t port, Handler handler, Logger logger,
    unsigned threads, HttpLimits limits)
    : m(std::make_unique<Impl>(std::move(handler), std::move(logger), threads, limits))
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
    m->accept();
    std::vector<std::thread> workers;
    workers.reserve(m->threads - 1);
    for (unsigned i = 1; i < m->threads; ++i)
        workers.emplace_back([this] { m->io.run(); });
    m->io.run();
    for (auto &worker : workers)
        worker.join();
}

void HttpServer::stop()
{
    asio::post(m->io, [this] { m->beginStop(); });
}

} // namespace snipwise::service
