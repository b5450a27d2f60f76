/*
 * Builds the JSON answers and handler wrappers shared by the Shlink-compatible routes. jsonAnswer
 * sets the content type and turns off caching; problem builds problem+json bodies on top of it,
 * and invalidData and shortUrlNotFound fill in Shlink's fields. withKey and withErrors wrap route
 * handlers, used as withErrors(withKey(handler)). PageOf and PaginationJson read and describe
 * pages of a list.
 */
#include "service/api/ShlinkAnswers.h"

#include "core/AsciiText.h"
#include "core/Exception.h"
#include "service/ServiceContext.h"
#include "service/ServiceErrors.h"
#include "service/api/ApiCreation.h"
#include "service/api/ApiKeys.h"
#include "service/api/LongUrl.h"
#include "service/http/LaterAnswer.h"
#include "service/http/Pages.h"

#include <algorithm>

namespace snipwise::service::shlink {

ServiceAnswer jsonAnswer(int status, std::string body, std::string_view type)
{
    ServiceAnswer answer;
    answer.status = status;
    answer.headers.emplace_back("Content-Type", std::string(type));
    answer.headers.emplace_back("Cache-Control", "no-store");
    answer.body = std::move(body);
    return answer;
}

ServiceAnswer problem(int status, std::string_view type, std::string_view title,
    std::string_view detail, JsonObject extras)
{
    std::string members = extras.str();
    JsonObject body;
    body.text("type", std::string(ErrorTypes) + std::string(type))
        .text("title", title)
        .text("detail", detail)
        .number("status", status);
    std::string text = body.str();
    // Splices extras into the body by dropping the body's closing brace and the extras' opening
    // brace. For example, {"type":…,"status":404} and {"shortCode":"x"} become
    // {"type":…,"status":404,"shortCode":"x"}. Extras of two characters or fewer are left out.
    if (members.size() > 2) text = text.substr(0, text.size() - 1) + "," + members.substr(1);
    return jsonAnswer(status, std::move(text), "application/problem+json");
}

ServiceAnswer invalidData(std::string_view detail, std::initializer_list<std::string_view> fields)
{
    std::string list = "[";
    for (const std::string_view field : fields)
        list += (list.size() > 1 ? "," : "") + JsonQuote(field);
    return problem(400, "invalid-data", "Invalid data", detail,
        std::move(JsonObject().raw("invalidElements", list + "]")));
}

ServiceAnswer shortUrlNotFound(std::string_view code)
{
    return problem(404, "short-url-not-found", "Short URL not found",
        "No URL found with short code \"" + std::string(code) + "\"",
        std::move(JsonObject().text("shortCode", code)));
}

namespace {

// A storage failure as a problem, and the request id echoed.
template <typename Make> ServiceAnswer withErrorsOf(const Make &make, std::string_view requestId)
{
    // Any Exception from the handler becomes a 503. Its message goes to answer.problem rather than
    // into the body, and EStorageBusy adds Retry-After.
    ServiceAnswer answer;
    try {
        answer = make();
    } catch (const Exception &error) {
        answer = problem(503, "internal-server-error", "Service unavailable",
            "The link store cannot be used right now. Try again later.");
        answer.problem = error.message();
        if (dynamic_cast<const EStorageBusy *>(&error))
            answer.setHeader("Retry-After", std::to_string(BusyRetrySeconds));
    }
    // A deferred answer skips the header step here; withErrors runs this function again on the
    // answer's maker when the answer is produced.
    if (answer.later) return answer; // the steps below go to it
    // The request id is echoed only when it is 1 to 128 printable ASCII characters without spaces,
    // so no control character from the client reaches a response header.
    if (!requestId.empty() && requestId.size() <= 128
        && std::all_of(
            requestId.begin(), requestId.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
        answer.headers.emplace_back("X-Request-Id", std::string(requestId));
    return answer;
}

} // namespace

Handler withErrors(Handler inner)
{
    return [inner = std::move(inner)](const ServiceRequest &request) {
        const std::string_view id = request.header("X-Request-Id");
        ServiceAnswer answer = withErrorsOf([&] { return inner(request); }, id);
        if (answer.later)
            answer.later->wrap([id = std::string(id)](const LaterAnswer::Make &make) {
                return withErrorsOf(make, id);
            });
        return answer;
    };
}

Handler withKey(Handler inner, ServiceParts &parts)
{
    // parts is captured by reference, so it must outlive every handler made here.
    return [&parts, inner = std::move(inner)](const ServiceRequest &request) {
        const std::string_view key = request.header("X-Api-Key");
        if (key.empty())
            return problem(401, "missing-authentication", "Invalid authorization",
                "Expected one of the following authentication headers, [\"X-Api-Key\"], "
                "but none were provided",
                std::move(JsonObject().raw("expectedHeaders", "[\"X-Api-Key\"]")));
        // A wrong key is charged to its sender. A nonzero wait from ChargeFailedKey turns the 401
        // into a 429 with Retry-After.
        if (!parts.keys->check(key)) {
            if (const auto wait = ChargeFailedKey(parts, request)) {
                ServiceAnswer answer = problem(429, "too-many-requests", "Too many wrong API keys",
                    "This address sent too many wrong API keys. Try again in "
                        + std::to_string(wait) + " seconds.");
                answer.setHeader("Retry-After", std::to_string(wait));
                return answer;
            }
            return problem(401, "invalid-api-key", "Invalid API key",
                "Provided API key does not exist or is invalid.");
        }
        return inner(request);
    };
}

std::optional<Page> PageOf(
    std::string_view query, std::int64_t fallbackSize, std::int64_t mostSize, std::string *field)
{
    // Reads one parameter: a broken escape is invalid, and an absent or empty value gives the
    // fallback. More than seven characters, or any non-digit, is refused before stoll, so stoll
    // cannot overflow. For example, page=0 and page=abc both fail.
    const auto number = [&](std::string_view name, std::int64_t fallback,
                            std::int64_t most) -> std::optional<std::int64_t> {
        bool malformed = false;
        const auto text = QueryValue(query, name, &malformed);
        if (malformed) return std::nullopt;
        if (!text || text->empty()) return fallback;
        if (name == "itemsPerPage" && *text == "-1") return most;
        if (text->size() > 7 || !std::all_of(text->begin(), text->end(), IsAsciiDigit))
            return std::nullopt;
        const std::int64_t value = std::stoll(*text);
        if (value < 1 || value > most) return std::nullopt;
        return value;
    };
    const auto page = number("page", 1, MostPageNumber);
    const auto size = number("itemsPerPage", fallbackSize, mostSize);
    if (!page || !size) {
        // When both values fail, page is named, because it is checked first.
        if (field) *field = page ? "itemsPerPage" : "page";
        return std::nullopt;
    }
    return Page { *page, *size };
}

std::string PaginationJson(const Page &page, std::int64_t inPage, std::int64_t total)
{
    // pagesCount rounds up: 25 items at 10 per page give (25+9)/10 = 3, and no items give 0.
    return JsonObject()
        .number("currentPage", page.number)
        .number("pagesCount", (total + page.size - 1) / page.size)
        .number("itemsPerPage", page.size)
        .number("itemsInCurrentPage", inPage)
        .number("totalItems", total)
        .str();
}

} // namespace snipwise::service::shlink
