#pragma once

#include "service/http/IpAddress.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace snipwise::service {

class LaterAnswer;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as the HTTP layer read it.
struct ServiceRequest
{
    std::string method;
    std::string target; // raw: path and query
    HeaderList headers;
    IpAddress peer; // the socket's other end
    std::string body;
    // Set when the HTTP layer could not read the request; says why, and
    // the status that says it (400, 413 too large a body, 431 too large a
    // head or trailer section).
    std::string unreadable;
    int unreadableStatus = 400;
    // Set when the database pool was full or the request waited in its
    // queue too long: it gets 503 without a database call.
    bool busy = false;
    // Set for the head alone of a request whose client sent Expect:
    // 100-continue and waits for an answer before it sends the body: the
    // route answers ContinueStatus to have it, or what the head decides.
    bool awaitingBody = false;
    // When its answer is due: the database's time limit from the moment the
    // request was read whole. Every wait on its behalf ends by then.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

    std::string_view path() const;
    std::string_view query() const; // after '?', raw
    // The first header of that name (any case), or empty.
    std::string_view header(std::string_view name) const;
    // Every header of that name, in order.
    std::vector<std::string_view> headerValues(std::string_view name) const;
};

// The whole answer: the HTTP layer adds only framing (Content-Length,
// Connection) and leaves the body out for HEAD.
struct ServiceAnswer
{
    int status = 200;
    HeaderList headers;
    std::string body;
    std::string route; // the route that answered, for the metrics; never sent
    std::string problem; // a failure worth a line in the log; never sent
    // Set when the route answers later (LaterAnswer.h): the rest is empty.
    std::shared_ptr<LaterAnswer> later;

    std::string_view header(std::string_view name) const;
    void setHeader(std::string name, std::string value);
};

inline constexpr int ContinueStatus = 100;

using Handler = std::function<ServiceAnswer(const ServiceRequest &)>;

} // namespace snipwise::service
