#pragma once

#include "service/store/LinkStore.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace snipwise::service {

// One API key as stored: its name and the SHA-256 of the key (hex), never
// the key itself. Times are Unix seconds, 0 for never. The YOURLS token
// (see YourlsAuth.h) is kept as it is, since a signature made with it can
// only be checked with it; empty for a key that has none or is revoked.
struct ApiKey
{
    std::string name;
    std::string digest;
    std::int64_t createdAt = 0;
    std::int64_t lastUsedAt = 0;
    std::int64_t revokedAt = 0;
    std::string yourlsToken;
};

// A link brought in from another service or a file.
struct ImportedLink
{
    std::string code;
    std::string longUrl;
    std::int64_t createdAt = 0; // Unix seconds
    std::int64_t visits = 0;
};

// A stored link with its visits in all, as an export writes it.
struct ExportedLink
{
    Link link;
    std::int64_t visits = 0;
};

// A link's visits: every redirect, and of them those of crawlers and link
// preview bots. No visitor's address, agent or referrer is kept.
struct VisitCounts
{
    std::int64_t total = 0;
    std::int64_t bots = 0;
    std::int64_t lastVisitAt = 0;
};

// Visits of one link on one day (days since 1970-01-01, UTC).
struct DayVisits
{
    std::int64_t day = 0;
    std::int64_t total = 0;
    std::int64_t bots = 0;
};

// Visits counted in memory, to be added to a link in one write.
struct VisitDelta
{
    std::string code;
    std::int64_t day = 0;
    std::int64_t total = 0;
    std::int64_t bots = 0;
    std::int64_t lastVisitAt = 0;
};

// One visit as kept: nothing that tells who made it. `code` is empty for an
// orphan visit (an unknown code, the base URL, another 404), whose
// `orphanType` is Shlink's ("invalid_short_url", "base_url", "regular_404")
// and `path` the path it asked (no query). Families are a few words
// ("Firefox", "Android"), never the User-Agent itself.
struct VisitRecord
{
    std::string code;
    std::int64_t at = 0; // Unix seconds
    bool bot = false;
    std::string referrerHost;
    std::string browser;
    std::string os;
    std::string orphanType;
    std::string path;
};

// Which visits a reading or a deletion takes: a link's, the orphans (of one
// type when `orphanType` is set) or every link's; from..until in Unix
// seconds, both included.
struct VisitQuery
{
    // Link: the visits of `code`; Tag: of the links tagged `code`.
    enum class Of { Link, Tag, Orphans, NonOrphans };
    Of of = Of::Link;
    std::string code;
    std::int64_t from = 0;
    std::int64_t until = std::numeric_limits<std::int64_t>::max();
    bool excludeBots = false;
    std::string orphanType;
};

// A link's redirect rule: where a visit goes when all its conditions hold,
// the conditions as the JSON array Shlink's API gives them.
struct RedirectRule
{
    std::string longUrl;
    std::string conditions;
};

// What the APIs need of a link database beyond LinkStore. Both engines
// implement it; failures throw EStorageError.
class ApiStore
{
public:
    virtual ~ApiStore() = default;

    // False when a key of that name exists (revoked keys keep their name).
    // An empty yourlsToken stores none.
    virtual bool addKey(
        std::string_view name, std::string_view digest, std::string_view yourlsToken)
        = 0;
    bool addKey(std::string_view name, std::string_view digest) { return addKey(name, digest, {}); }
    virtual std::vector<ApiKey> keys() = 0;
    // False when no unrevoked key has that name. The key's YOURLS token is
    // deleted with it.
    virtual bool revokeKey(std::string_view name) = 0;
    virtual void touchKey(std::string_view name, std::int64_t when) = 0;

    enum class Made { Created, CodeTaken, UrlTaken };
    // Stores longUrl under a code the client chose; the database's
    // constraints keep both unique.
    virtual Made createWithCode(std::string_view code, std::string_view longUrl) = 0;
    // Enabled links from the newest, and how many there are.
    virtual std::vector<Link> newestEnabled(size_t skip, size_t count) = 0;
    virtual std::int64_t enabledCount() = 0;
    // Enabled links with their visits in all, in one of YOURLS's orders.
    enum class Ranking { MostVisited, LeastVisited, Newest, Random };
    virtual std::vector<ExportedLink> rankedEnabled(Ranking ranking, size_t skip, size_t count) = 0;

    enum class Import {
        Imported,
        Present, // the code holds this URL already
        CodeTaken, // the code holds another URL
        UrlTaken, // the URL has another code
    };
    // Stores the links, with their creation times and visits, in one
    // transaction; each gets its outcome, in order.
    virtual std::vector<Import> importLinks(const std::vector<ImportedLink> &links) = 0;
    // Every link, disabled ones too, in the order of their codes: `count`
    // of those whose code sorts after `after`.
    virtual std::vector<ExportedLink> linksAfter(std::string_view after, size_t count) = 0;

    // Runs a transaction's COMMIT: the caller can wrap it, as the visit
    // counter does to take its counts out of memory in the same moment.
    // Empty: the commit runs as it is.
    using AroundCommit = std::function<void(const std::function<void()> &commit)>;
    static void RunCommit(const AroundCommit &aroundCommit, const std::function<void()> &commit)
    {
        if (aroundCommit)
            aroundCommit(commit);
        else
            commit();
    }
    // Adds the deltas in one transaction; codes that are gone are skipped.
    virtual void addVisits(const std::vector<VisitDelta> &deltas, const AroundCommit &aroundCommit)
        = 0;
    virtual VisitCounts visitsOf(std::string_view code) = 0;
    virtual std::vector<DayVisits> visitsByDay(std::string_view code) = 0;
    virtual std::int64_t totalVisits() = 0;
    // Every link's visits together.
    virtual VisitCounts allVisits() = 0;
    // Drops the per-day rows of days before `day`.
    virtual void pruneVisitDays(std::int64_t day) = 0;

    // Single visits: added in one transaction (a link's visit whose link is
    // gone is skipped), read newest first, counted, deleted (the count
    // deleted; all of a link's take its counts to zero as well), and those
    // before `before` (Unix seconds) dropped.
    virtual void addVisitRecords(const std::vector<VisitRecord> &visits) = 0;
    virtual std::vector<VisitRecord> visitRecords(
        const VisitQuery &query, std::int64_t skip, std::int64_t count)
        = 0;
    virtual VisitCounts countVisitRecords(const VisitQuery &query) = 0;
    virtual std::int64_t deleteVisitRecords(const VisitQuery &query) = 0;
    virtual void pruneVisitRecords(std::int64_t before) = 0;

    // A link's redirect rules in their order; setting replaces them all and
    // is false when the link is gone.
    virtual std::vector<RedirectRule> redirectRules(std::string_view code) = 0;
    virtual bool setRedirectRules(std::string_view code, const std::vector<RedirectRule> &rules)
        = 0;
    // Every link's rules, by code.
    virtual std::vector<std::pair<std::string, std::vector<RedirectRule>>> allRedirectRules() = 0;
};

// The ApiStore side of an engine that OpenLinkStore made.
ApiStore &ApiStoreOf(LinkStore &engine);

} // namespace snipwise::service
