#pragma once

#include "service/http/HttpMessage.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace snipwise::service {

// Bounds on what a client may send and how long it may take (service rule 5
// in docs/topics/service-rules.md).
struct HttpLimits
{
    // Request line and headers together: room for the longest URL the
    // service stores, percent-encoded byte by byte, and ordinary headers.
    size_t headBytes = 32 * 1024;
    // The body of any request, and of each route's when `bodyBytesOf` is
    // set (it sees the head only).
    size_t bodyBytes = 16 * 1024;
    std::function<size_t(const ServiceRequest &)> bodyBytesOf;
    // One chunk-size line of a chunked body with its extensions, and the
    // trailer section after the last chunk (its fields are read and dropped).
    size_t chunkLineBytes = 4 * 1024;
    size_t trailerBytes = 8 * 1024;
    // For one whole request (or one idle wait between keep-alive requests),
    // and for writing one answer.
    std::chrono::milliseconds requestTimeout { 10000 };
    // Connections open at once from one peer address; 0: no cap.
    size_t connectionsPerPeer = 0;
    std::vector<AddressRange> uncappedPeers; // trusted proxies speak for many
};

// One request read from `bytes` by the reader every connection uses, as if
// they had come in one piece; for the fuzz target and tests. `unreadable`
// says why it could not be read; `complete` is false when the bytes end
// before the request does.
struct RequestRead
{
    ServiceRequest request;
    bool complete = false;
};
RequestRead ReadRequest(std::string_view bytes, const HttpLimits &limits = {});

// Requests that may wait on the database are answered on a pool of their
// own, so the I/O threads keep answering the rest while the database stalls
// (service rule 1 in docs/topics/service-rules.md).
struct DatabaseWork
{
    unsigned threads = 4;
    size_t queueBound = 64; // requests waiting beyond those being answered
    // A request's answer is due this long after it was read whole: one
    // still queued then is answered busy, and the calls made for it wait no
    // longer (RequestScope.h).
    std::chrono::milliseconds queueDeadline { 5000 };
    // Whether a request goes to the pool; null: none does.
    std::function<bool(const ServiceRequest &)> needsDatabase;
    // Of those, the ones that go to a pool of their own with `apiThreads`
    // threads (API lists, which read many rows), so that however many of
    // them come at once, redirects and shortenings keep every thread of the
    // first pool; null: none.
    std::function<bool(const ServiceRequest &)> isApiWork;
    unsigned apiThreads = 2;
};

// The HTTP/1.1 layer (Boost.Beast): reads and bounds requests, asks the
// handler for the answer and writes it. Worker threads share one io_context;
// the handler runs on them or on the database pool, so it must be safe to
// call from several threads at once. A request the pool cannot take at once,
// or that waited in its queue too long, reaches the handler with
// ServiceRequest::busy set.
class HttpServer final
{
public:
    // Listens at once; throws EListenError when the address cannot be used.
    // A request that cannot be read reaches the handler too, with
    // ServiceRequest::unreadable saying why; its connection is then closed.
    HttpServer(const std::string &address, uint16_t port, Handler handler, unsigned threads,
        HttpLimits limits = {}, DatabaseWork database = {});
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Called on an I/O thread at each SIGHUP; set before run().
    void onHangup(std::function<void()> reload);
    // Called with a line for the log when an answer could not be sent as
    // the handler made it; set before run().
    void onProblem(std::function<void(const std::string &)> log);

    uint16_t port() const;
    size_t openConnections() const;
    // Requests on the database pool or in its queue, or waiting for a commit.
    size_t databaseWaiting() const;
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
