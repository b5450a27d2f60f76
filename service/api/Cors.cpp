/*
 * Wraps a request handler so that each answer under /rest carries an allow-any-origin header, and
 * an OPTIONS request there is answered from the route table instead of by the inner handler. The
 * wrapper picks preflight or the inner handler first. It then passes the answer through finished,
 * which sends error answers that are not JSON through asProblem. An answer marked later is
 * finished through Then, using a copy of the request's method, target and unreadable text.
 */
#include "service/api/Cors.h"

#include "service/api/ShlinkAnswers.h"
#include "service/http/LaterAnswer.h"

namespace snipwise::service {

namespace {

constexpr std::string_view AllowedHeaders = "X-Api-Key, Content-Type, Accept, X-Request-Id";
constexpr std::string_view PreflightMaxAge = "3600"; // seconds, as Shlink's default
// Caps how much of the path a 404 detail echoes back, so a very long path cannot make an equally
// long answer.
constexpr size_t MostPathInDetail = 200;

// Gives {"GET", "POST"} as "GET, POST"; an empty vector gives an empty string.
std::string joined(const std::vector<std::string> &items)
{
    std::string list;
    for (const std::string &item : items)
        list += (list.empty() ? "" : ", ") + item;
    return list;
}

ServiceAnswer notFound(const ServiceRequest &request)
{
    // The method is cut to 16 characters and the path to MostPathInDetail, giving details such as
    // "Cannot DELETE /rest/v3/x".
    return shlink::problem(404, "not-found", "Not found",
        "Cannot " + request.method.substr(0, 16) + " "
            + std::string(request.path().substr(0, MostPathInDetail)));
}

ServiceAnswer preflight(const ServiceRequest &request, const Router &routes)
{
    std::vector<std::string> methods = routes.methodsOf(request.path());
    // No methods means no route knows the path, so the preflight answers as a 404 and is marked
    // Router::Unmatched like any other unrouted request.
    if (methods.empty()) {
        ServiceAnswer answer = notFound(request);
        answer.route = Router::Unmatched;
        return answer;
    }
    // OPTIONS is added after the route methods because this wrapper answers it for every known
    // path.
    methods.emplace_back("OPTIONS");
    ServiceAnswer answer;
    answer.status = 204;
    answer.headers.emplace_back("Access-Control-Allow-Methods", joined(methods));
    answer.headers.emplace_back("Access-Control-Allow-Headers", std::string(AllowedHeaders));
    answer.headers.emplace_back("Access-Control-Max-Age", std::string(PreflightMaxAge));
    answer.route = "shlink-preflight";
    return answer;
}

// The route table's own pages and the HTTP layer's refusals are HTML; under
// /rest/ they become problems like the handlers' own.
ServiceAnswer asProblem(ServiceAnswer answer, const ServiceRequest &request)
{
    ServiceAnswer replaced;
    // The status picks the problem type. 404 and 405 get their own types, 400 and 413 report the
    // request's unreadable text when there is any, and every other status becomes a
    // service-unavailable problem.
    switch (answer.status) {
    case 404:
        replaced = notFound(request);
        break;
    case 405:
        replaced = shlink::problem(405, "method-not-allowed", "Method not allowed",
            "Only " + std::string(answer.header("Allow")) + " are answered here.");
        break;
    case 413:
    case 400:
        replaced = shlink::problem(answer.status, "invalid-data", "Invalid data",
            request.unreadable.empty() ? "The request could not be read." : request.unreadable);
        break;
    default:
        replaced = shlink::problem(answer.status, "internal-server-error", "Service unavailable",
            "The link store cannot be used right now. Try again later.");
    }
    // The replacement starts without the old answer's headers, so a 405's Allow and a Retry-After
    // are copied across; empty or absent ones are skipped.
    for (const char *kept : { "Allow", "Retry-After" })
        if (const std::string_view value = answer.header(kept); !value.empty())
            replaced.setHeader(kept, std::string(value));
    // The route and problem fields move over so that later stages still see which route matched
    // and what went wrong.
    replaced.route = std::move(answer.route);
    replaced.problem = std::move(answer.problem);
    return replaced;
}

ServiceAnswer finished(ServiceAnswer answer, const ServiceRequest &request)
{
    // JSON errors (problems, a failing health) are the handlers' own.
    if (answer.status >= 400 && answer.header("Content-Type").find("json") == std::string::npos)
        answer = asProblem(std::move(answer), request);
    // This is set after any conversion, so answers rebuilt by asProblem carry it too.
    answer.setHeader("Access-Control-Allow-Origin", "*");
    return answer;
}

} // namespace

bool IsRestPath(std::string_view path)
{
    // Both "/rest" and "/rest/..." match, while "/restore" does not.
    return path == "/rest" || path.substr(0, 6) == "/rest/";
}

Handler WithShlinkCors(Handler inner, std::shared_ptr<const Router> routes)
{
    return [inner = std::move(inner), routes = std::move(routes)](const ServiceRequest &request) {
        if (!IsRestPath(request.path())) return inner(request);
        // An OPTIONS request that could not be read goes to the inner handler instead of
        // preflight, so it is answered like any other request.
        ServiceAnswer answer = request.method == "OPTIONS" && request.unreadable.empty()
            ? preflight(request, *routes)
            : inner(request);
        if (!answer.later) return finished(std::move(answer), request);
        // Made after this request is gone: what asProblem reads of it, kept.
        ServiceRequest head;
        head.method = request.method;
        head.target = request.target;
        head.unreadable = request.unreadable;
        return Then(std::move(answer), [head = std::move(head)](ServiceAnswer answer) {
            return finished(std::move(answer), head);
        });
    };
}

} // namespace snipwise::service
