#pragma once

#include "service/store/LinkStore.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace snipwise::service {

// A value bound to a parameter: null, a number, a text, or the bytes of a
// long URL (PostgreSQL keeps those exactly, as bytea).
struct SqlBytes
{
    std::string value;
};
using SqlValue = std::variant<std::monostate, std::int64_t, std::string, SqlBytes>;
// Every column as text; NULL reads as "".
using SqlRow = std::vector<std::string>;
using SqlRun
    = std::function<std::vector<SqlRow>(const std::string &sql, const std::vector<SqlValue> &)>;

// Plain statements with bound parameters on an engine, for the catalogue's
// calls, which are rarer than redirects and shortenings. Parameters are
// written $1, $2, ... in both dialects. Failures throw EStorageError.
class SqlAccess
{
public:
    virtual ~SqlAccess() = default;
    virtual bool isPostgres() const = 0;
    virtual std::vector<SqlRow> read(const std::string &sql, const std::vector<SqlValue> &params)
        = 0;
    // Runs work in one write transaction, rolled back when it throws.
    virtual void write(const std::function<void(const SqlRun &run)> &work) = 0;
};

// The SqlAccess side of an engine that OpenLinkStore made.
SqlAccess &SqlAccessOf(LinkStore &engine);

// What an edit sets; members left empty keep their value. A time or cap of
// 0 clears it.
struct LinkFields
{
    std::optional<std::string> longUrl;
    std::optional<std::optional<std::string>> title;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::int64_t> validSince;
    std::optional<std::int64_t> validUntil;
    std::optional<std::int64_t> maxVisits;
    std::optional<bool> crawlable;
    std::optional<bool> forwardQuery;
};

// One page of the enabled links. Times are Unix seconds, 0 for no bound.
struct LinkQuery
{
    enum class Order { Created, LongUrl, Code, Title, Visits, NonBotVisits };
    std::string searchTerm; // in the long URL, code, title or a tag
    std::vector<std::string> tags;
    bool allTags = false; // every tag, not any of them
    Order order = Order::Created;
    bool descending = true;
    std::int64_t createdFrom = 0;
    std::int64_t createdTo = 0;
    bool excludeMaxVisitsReached = false;
    bool excludePastValidUntil = false;
    std::int64_t now = 0;
    size_t skip = 0;
    size_t count = 10;
};

struct LinkPage
{
    std::vector<Link> links;
    std::int64_t total = 0; // of every page
};

struct TagStats
{
    std::string tag;
    std::int64_t links = 0;
    std::int64_t visits = 0;
    std::int64_t bots = 0;
};

// Titles, tags, validity and caps of the links, and the queries Shlink's API
// lists them by, in SQL both engines run. Every change of a link is logged
// (link_changes), so that each instance's cache drops the link it holds.
class LinkCatalog final
{
public:
    explicit LinkCatalog(SqlAccess &sql)
        : m_sql(sql)
    { }

    enum class Edited { Done, Unknown, UrlTaken };
    Edited edit(std::string_view code, const LinkFields &fields);
    // Removes the link with its tags, visits (counted and single) and
    // redirect rules: its code and long URL may be used again.
    bool remove(std::string_view code);

    LinkPage list(const LinkQuery &query);
    std::map<std::string, std::vector<std::string>> tagsOf(const std::vector<std::string> &codes);

    std::vector<std::string> tags();
    bool hasTag(std::string_view tag);
    std::vector<TagStats> tagStats();
    enum class Renamed { Done, Unknown, NameTaken };
    Renamed renameTag(std::string_view from, std::string_view to);
    void deleteTags(const std::vector<std::string> &tags);

    std::vector<std::string> crawlableCodes();
    // For LinkStore::changedSince.
    std::vector<std::string> changedSince(std::int64_t &mark);

    // The bounds of the link columns this catalogue takes.
    static constexpr size_t MaxTitleBytes = 512;
    static constexpr size_t MaxTagBytes = 128;
    static constexpr size_t MaxTags = 64;

private:
    std::string linkColumns() const;
    std::string visitsOf(const char *column) const;
    void logChange(const SqlRun &run, std::string_view code);

    SqlAccess &m_sql;
};

// Whether a link answers at `now` by its validity (its cap of visits is the
// caller's: it needs the counts).
bool IsWithinValidity(const Link &link, std::int64_t now);

// Where a redirect of `link` leads, with the short URL's query passed on
// when the link forwards it.
std::string RedirectTarget(const Link &link, std::string_view query);

} // namespace snipwise::service
