#pragma once

#include "service/HttpMessage.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace snipwise::service {

// Bounds on what a client may send and how long it may take.
struct HttpLimits
{
    // Request line and headers together: room for the longest URL the
    // service stores, percent-encoded byte by byte, and ordinary headers.
    size_t headBytes = 32 * 1024;
    size_t bodyBytes = 16 * 1024;
    // For one whole request (or one idle wait between keep-alive requests),
    // and for writing one answer.
    std::chrono::milliseconds requestTimeout { 10000 };
};

// The HTTP/1.1 layer (Boost.Beast): reads and bounds requests, asks the
// handler for the answer and writes it. Worker threads share one io_context;
// the handler runs on them, so it must be safe to call from several at once.
class HttpServer final
{
public:
    // Listens at once; throws EListenError when the address cannot be used.
    // A request that cannot be read reaches the handler too, with
    // ServiceRequest::unreadable saying why; its connection is then closed.
    HttpServer(const std::string &address, uint16_t port, Handler handler, unsigned threads,
        HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Called on an I/O thread at each SIGHUP; set before run().
    void onHangup(std::function<void()> reload);

    uint16_t port() const;
    size_t openConnections() const;
    std::string endpoint() const; // "127.0.0.1:8808", "[::1]:8808"

    // Serves until SIGINT, SIGTERM or stop(): then stops accepting, lets
    // requests in progress finish (a short grace) and returns.
    void run();
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> m;
};

} // namespace snipwise::service
