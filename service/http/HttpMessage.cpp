/*
 * Gives requests and answers their header lookups, with names matched in any case by one linear
 * search, and splits a request's target at its first '?' into path and query.
 */
#include "service/http/HttpMessage.h"

#include "core/AsciiText.h"

#include <algorithm>

namespace snipwise::service {

namespace {

// The first match wins; a missing header and an empty one both give an empty view.
std::string_view find(const HeaderList &headers, std::string_view name)
{
    for (const auto &[key, value] : headers)
        if (EqualsNoCase(key, name)) return value;
    return {};
}

} // namespace

std::string_view ServiceRequest::path() const
{
    // With no '?', find gives npos and min turns it into the whole length: "/a?b" gives "/a", and
    // "/a" stays "/a".
    return std::string_view(target).substr(0, std::min(target.find('?'), target.size()));
}

std::string_view ServiceRequest::query() const
{
    const size_t question = target.find('?');
    // Both "/a?" and "/a" give an empty query.
    return question == std::string::npos ? std::string_view()
                                         : std::string_view(target).substr(question + 1);
}

std::string_view ServiceRequest::header(std::string_view name) const
{
    return find(headers, name);
}

std::vector<std::string_view> ServiceRequest::headerValues(std::string_view name) const
{
    std::vector<std::string_view> values;
    for (const auto &[key, value] : headers)
        if (EqualsNoCase(key, name)) values.emplace_back(value);
    return values;
}

std::string_view ServiceAnswer::header(std::string_view name) const
{
    return find(headers, name);
}

void ServiceAnswer::setHeader(std::string name, std::string value)
{
    // Only the first header of that name is replaced, and it keeps its own spelling; any later
    // duplicates stay.
    for (auto &[key, old] : headers) {
        if (EqualsNoCase(key, name)) {
            old = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

} // namespace snipwise::service
