#pragma once

#include "service/http/HttpMessage.h"

#include <string>
#include <vector>

namespace snipwise::service {

// Whether one path segment (without its '/') has the form a "{code}" takes.
using SegmentForm = bool (*)(std::string_view segment);

// One row of the route table. A pattern is a path of literal segments,
// "{code}" segments, each matching one segment of the router's code form
// ("/banner.gif", "/{code}", "/rest/v3/short-urls/{code}/visits"), and other
// "{name}" segments, each matching any one segment ("/rest/v3/tags/{tag}").
struct Route
{
    std::string name; // for the metrics: "redirect", "shorten", ...
    std::vector<std::string> methods;
    std::string pattern;
    Handler handler;
    // Whether answering may wait on the database; null: never.
    std::function<bool(const ServiceRequest &)> needsDatabase = nullptr;
    // Whether the handler answers requests of its path that the HTTP layer
    // could not read whole (see ServiceRequest::unreadable), in its own format.
    bool answersUnreadable = false;
    // The body it reads; 0: none, and one a client sends anyway is read and
    // dropped up to Router::IgnoredBodyBytes.
    size_t bodyBytes = 0;
    // What the head alone decides when the client waits before it sends the
    // body (ServiceRequest::awaitingBody): an answer of ContinueStatus, or
    // the final one. Null: always ContinueStatus.
    Handler checkHead = nullptr;
};

// For Route::needsDatabase: every request of the route may wait on it.
inline bool AlwaysNeedsDatabase(const ServiceRequest &)
{
    return true;
}

// Picks the route of a request by method and path. A path that no route
// matches is 404; one matched only for other methods is 405 with Allow; a
// request the HTTP layer could not read is 400 with its reason; one marked
// busy is 503 without calling its handler. The answer names its route.
class Router final
{
public:
    // `codeForm` says which segments a "{code}" matches; null: any.
    explicit Router(SegmentForm codeForm = nullptr)
        : m_codeForm(codeForm)
    { }

    void add(Route route);
    ServiceAnswer operator()(const ServiceRequest &request) const;
    const std::vector<Route> &routes() const { return m_routes; }
    // The methods the routes of a path answer, in table order; none when no
    // route has that path.
    std::vector<std::string> methodsOf(std::string_view path) const;
    // Whether the route that would answer may wait on the database.
    bool needsDatabase(const ServiceRequest &request) const;
    // The largest body the route that would answer takes, from the head.
    size_t bodyBytes(const ServiceRequest &head) const;
    static constexpr size_t IgnoredBodyBytes = 4 * 1024;

    // Names of the answers that come from no route of the table.
    static constexpr const char *Unmatched = "unmatched";
    static constexpr const char *Unreadable = "unreadable";

private:
    SegmentForm m_codeForm;
    std::vector<Route> m_routes;
};

bool PathMatches(std::string_view pattern, std::string_view path, SegmentForm codeForm);

} // namespace snipwise::service
