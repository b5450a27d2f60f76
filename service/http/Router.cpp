/*
 * Matches requests against a route table in the order it was built, and answers the requests that
 * no route takes. PathMatches compares a pattern with a path segment by segment. operator(),
 * needsDatabase and bodyBytes each pick the first route whose path and method both match, so all
 * three agree on which route a request belongs to. Requests the HTTP layer could not read go only
 * to routes that set answersUnreadable, and otherwise get an error page made by the router itself.
 */
#include "service/http/Router.h"

#include "service/http/LaterAnswer.h"
#include "service/http/Pages.h"

#include <algorithm>

namespace snipwise::service {

bool PathMatches(std::string_view pattern, std::string_view path, SegmentForm codeForm)
{
    // Segment by segment: "{code}" stands for one segment of `codeForm`,
    // another "{name}" for any one segment.
    while (!pattern.empty() && !path.empty()) {
        // Each segment keeps its leading '/' and ends before the next one, so "/rest/v3" gives
        // "/rest" and then "/v3".
        const size_t patternEnd = std::min(pattern.find('/', 1), pattern.size());
        const size_t pathEnd = std::min(path.find('/', 1), path.size());
        const std::string_view want = pattern.substr(0, patternEnd);
        const std::string_view have = path.substr(0, pathEnd);
        if (want == "/{code}") {
            // A "{code}" segment needs at least one character after its '/', and must pass
            // codeForm when one is set.
            if (have.size() < 2 || have[0] != '/' || (codeForm && !codeForm(have.substr(1))))
                return false;
        } else if (want.size() > 3 && want[1] == '{' && want.back() == '}') {
            if (have.size() < 2) return false; // "{tag}", "{domain}": any segment
        } else if (want != have) {
            return false;
        }
        pattern.remove_prefix(patternEnd);
        path.remove_prefix(pathEnd);
    }
    // Both must run out together. Pattern "/a" refuses path "/a/", whose leftover "/" has no
    // pattern segment left to match it.
    return pattern.empty() && path.empty();
}

void Router::add(Route route)
{
    // The order of adding is the order of matching, and the first route that fits wins.
    m_routes.push_back(std::move(route));
}

std::vector<std::string> Router::methodsOf(std::string_view path) const
{
    std::vector<std::string> methods;
    for (const Route &route : m_routes) {
        if (!PathMatches(route.pattern, path, m_codeForm)) continue;
        for (const std::string &method : route.methods)
            if (std::find(methods.begin(), methods.end(), method) == methods.end())
                methods.push_back(method);
    }
    return methods;
}

bool Router::needsDatabase(const ServiceRequest &request) const
{
    const std::string_view path = request.path();
    // Answered by the route that answers it in its own format, which may
    // read the database (an API's key), or else by the router alone.
    if (!request.unreadable.empty()) {
        // Without a target there is no path to route by, so the router's own error page answers,
        // and it needs no database.
        if (request.target.empty()) return false;
        for (const Route &route : m_routes)
            if (route.answersUnreadable && PathMatches(route.pattern, path, m_codeForm))
                return route.needsDatabase && route.needsDatabase(request);
        return false;
    }
    for (const Route &route : m_routes)
        if (PathMatches(route.pattern, path, m_codeForm)
            && std::find(route.methods.begin(), route.methods.end(), request.method)
                != route.methods.end())
            return route.needsDatabase && route.needsDatabase(request);
    // 404 and 405 answers come from the router alone and never wait on the database.
    return false;
}

size_t Router::bodyBytes(const ServiceRequest &head) const
{
    const std::string_view path = head.path();
    for (const Route &route : m_routes)
        if (PathMatches(route.pattern, path, m_codeForm)
            && std::find(route.methods.begin(), route.methods.end(), head.method)
                != route.methods.end())
            return std::max(route.bodyBytes, IgnoredBodyBytes);
    return IgnoredBodyBytes;
}

ServiceAnswer Router::operator()(const ServiceRequest &request) const
{
    if (!request.unreadable.empty()) {
        for (const Route &route : m_routes) {
            if (!route.answersUnreadable || request.target.empty()
                || !PathMatches(route.pattern, request.path(), m_codeForm))
                continue;
            ServiceAnswer answer = route.handler(request);
            // The handler's own route name is replaced, so every unreadable request counts under
            // one name.
            answer.route = Unreadable;
            return answer;
        }
        ServiceAnswer answer = PageAnswer(request.unreadableStatus,
            ErrorPage(request.unreadableStatus == 400 ? "Bad request" : "Request too large",
                request.unreadable));
        answer.route = Unreadable;
        return answer;
    }
    const std::string_view path = request.path();
    std::vector<std::string> allowed;
    for (const Route &route : m_routes) {
        if (!PathMatches(route.pattern, path, m_codeForm)) continue;
        if (std::find(route.methods.begin(), route.methods.end(), request.method)
            != route.methods.end()) {
            // A busy request gets BusyAnswer without its handler being called. A request whose
            // client waits before sending its body gets checkHead's answer, or a bare
            // ContinueStatus answer when there is no checkHead. Only a request with its body in
            // hand reaches the handler.
            ServiceAnswer answer = request.busy ? BusyAnswer()
                : !request.awaitingBody         ? route.handler(request)
                : route.checkHead               ? route.checkHead(request)
                                  : ServiceAnswer { ContinueStatus, {}, {}, {}, {}, {} };
            answer.route = route.name;
            // An answer that is finished later is wrapped through Then, so the final answer
            // carries the route name as well.
            if (answer.later)
                return Then(std::move(answer), [name = route.name](ServiceAnswer made) {
                    made.route = name;
                    return made;
                });
            return answer;
        }
        // Only routes that match the path but not the method reach this point. Their methods make
        // up the Allow list, each method once, in table order.
        for (const std::string &method : route.methods)
            if (std::find(allowed.begin(), allowed.end(), method) == allowed.end())
                allowed.push_back(method);
    }
    ServiceAnswer answer;
    if (allowed.empty()) {
        answer = PageAnswer(404, ErrorPage("Not found", "There is nothing at this address."));
    } else {
        std::string list;
        for (const std::string &method : allowed)
            list += (list.empty() ? "" : ", ") + method;
        answer = PageAnswer(
            405, ErrorPage("Method not allowed", "Only " + list + " are answered here."));
        answer.setHeader("Allow", list);
    }
    answer.route = Unmatched;
    return answer;
}

} // namespace snipwise::service
