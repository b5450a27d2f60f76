/*
 * Fetches one URL by HTTP/1.1 GET with Boost.Beast, over plain TCP or TLS. targetOf splits the URL
 * into host, port, Host header and request path. HttpGet then resolves, connects and, for https,
 * checks the certificate and sends the host name, before exchange writes the request and reads the
 * bounded answer. Every step is an asynchronous Asio operation run by a helper thread on a private
 * io_context, while the calling thread waits on its future against one deadline for the whole
 * exchange.
 */
#include "service/admin/HttpFetch.h"

#include "core/AsciiText.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <future>
#include <thread>

namespace snipwise::service {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Target
{
    bool tls = false;
    std::string host; // without brackets
    std::string port;
    // The authority as written, brackets and port included, such as "[::1]:8080".
    std::string hostHeader;
    std::string path; // with the query
};

Target targetOf(const std::string &url)
{
    Target target;
    std::string_view rest = url;
    if (rest.starts_with("https://")) {
        target.tls = true;
        rest.remove_prefix(8);
    } else if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else {
        throw EFetchError("Only http:// and https:// URLs can be fetched, not " + url);
    }
    const size_t end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    std::string_view path = end == std::string_view::npos ? "/" : rest.substr(end);
    path = path.substr(0, path.find('#'));
    // An '@' means user information, which is refused rather than sent.
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        throw EFetchError("The URL " + url + " names no host, or holds a user name");
    std::string_view host = authority;
    std::string_view port;
    // "[::1]:8080" gives host "::1" and port "8080"; anything after ']' must begin with ':'.
    if (host.starts_with("[")) {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) throw EFetchError("Bad IPv6 address in " + url);
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') throw EFetchError("Bad host in " + url);
            port = host.substr(close + 2);
        }
        host = host.substr(1, close - 1);
    } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    // "host:" leaves an empty port, which passes here and becomes the scheme's default below.
    if (host.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), IsAsciiDigit))
        throw EFetchError("Bad host or port in " + url);
    // Only the path is checked for bytes up to space and for DEL, which would break the request
    // line.
    for (const char c : path)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            throw EFetchError("The URL " + url + " holds spaces or control characters");
    target.host = std::string(host);
    target.port = port.empty() ? (target.tls ? "443" : "80") : std::string(port);
    target.hostHeader = std::string(authority);
    target.path = path.starts_with("?") ? "/" + std::string(path) : std::string(path);
    return target;
}

// Waits for one step, at most until the exchange's deadline.
template <typename T> T await(std::future<T> step, Clock::time_point deadline, const char *what)
{
    // On a timeout the operation is left pending; HttpGet's Stop ends it when it stops the
    // io_context.
    if (step.wait_until(deadline) != std::future_status::ready)
        throw EFetchError(std::string("Timed out while ") + what);
    try {
        return step.get();
    } catch (const boost::system::system_error &error) {
        throw EFetchError(std::string("Failed while ") + what + ": " + error.code().message());
    }
}

// The same for steps that yield nothing, as future<void>::get returns void.
void await(std::future<void> step, Clock::time_point deadline, const char *what)
{
    if (step.wait_until(deadline) != std::future_status::ready)
        throw EFetchError(std::string("Timed out while ") + what);
    try {
        step.get();
    } catch (const boost::system::system_error &error) {
        throw EFetchError(std::string("Failed while ") + what + ": " + error.code().message());
    }
}

template <typename Stream>
FetchedPage exchange(Stream &stream, const Target &target, const HeaderList &headers,
    const FetchLimits &limits, Clock::time_point deadline)
{
    // 11 is HTTP/1.1.
    http::request<http::empty_body> request { http::verb::get, target.path, 11 };
    request.set(http::field::host, target.hostHeader);
    request.set(http::field::user_agent, "snipwise-service import");
    request.set(http::field::accept, "application/json");
    // set replaces a field of the same name, so a caller's header overrides the defaults above.
    for (const auto &[name, value] : headers)
        request.set(name, value);
    await(http::async_write(stream, request, asio::use_future), deadline, "sending the request");
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(limits.bodyBytes);
    await(http::async_read_header(stream, buffer, parser, asio::use_future), deadline,
        "reading the answer");
    // Beast 1.74 checks a Content-Length against the body's bound only when
    // the parser is not eager, and async_read makes it so: checked here.
    if (parser.content_length() && *parser.content_length() > limits.bodyBytes)
        throw EFetchError("Failed while reading the answer: its body is larger than "
            + std::to_string(limits.bodyBytes) + " bytes");
    // The same buffer goes on, as the header read may already hold the start of the body.
    await(
        http::async_read(stream, buffer, parser, asio::use_future), deadline, "reading the answer");
    const auto &response = parser.get();
    FetchedPage page;
    page.status = int(response.result_int());
    page.contentType = std::string(response[http::field::content_type]);
    page.body = response.body();
    return page;
}

} // namespace

FetchedPage HttpGet(const std::string &url, const HeaderList &headers, const FetchLimits &limits)
{
    const Target target = targetOf(url);
    // One deadline for every step: each await gets only the time that is left.
    const Clock::time_point deadline = Clock::now() + limits.timeout;
    asio::io_context context;
    // Keeps run() from returning before the first operation is posted, since the runner starts
    // first.
    auto work = asio::make_work_guard(context);
    std::thread runner;
    // Whatever ends the exchange, the runner stops and its sockets close.
    struct Stop
    {
        asio::io_context &context;
        std::thread &runner;
        ~Stop()
        {
            context.stop();
            if (runner.joinable()) runner.join();
        }
    };
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_default_verify_paths();
    tcp::resolver resolver(context);
    beast::tcp_stream plain(context);
    beast::ssl_stream<beast::tcp_stream> secure(context, tls);
    // Declared after the context's users, so on any exit it is destroyed first: the context stops
    // and the runner is joined before the streams and the resolver go.
    const Stop stop { context, runner };
    runner = std::thread([&context] { context.run(); });
    try {
        const auto endpoints
            = await(resolver.async_resolve(target.host, target.port, asio::use_future), deadline,
                ("looking up " + target.host).c_str());
        // For https the TCP connection is made on the TLS stream's lowest layer, so the handshake
        // runs over it.
        beast::tcp_stream &socket = target.tls ? beast::get_lowest_layer(secure) : plain;
        await(socket.async_connect(endpoints, asio::use_future), deadline,
            ("connecting to " + target.hostHeader).c_str());
        if (!target.tls) return exchange(plain, target, headers, limits, deadline);
        secure.set_verify_mode(asio::ssl::verify_peer);
        // The certificate must chain to the system's trusted ones and name target.host; the call
        // below also sends that name in the handshake.
        secure.set_verify_callback(asio::ssl::host_name_verification(target.host));
        if (!SSL_set_tlsext_host_name(secure.native_handle(), target.host.c_str()))
            throw EFetchError("Cannot name the host " + target.host + " to TLS");
        await(secure.async_handshake(asio::ssl::stream_base::client, asio::use_future), deadline,
            ("the TLS handshake with " + target.hostHeader).c_str());
        return exchange(secure, target, headers, limits, deadline);
    } catch (const boost::system::system_error &error) {
        throw EFetchError("Cannot fetch " + url + ": " + error.code().message());
    }
}

} // namespace snipwise::service
