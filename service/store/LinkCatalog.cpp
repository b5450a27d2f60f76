/*
 * Keeps the metadata of links (titles, tags, validity, caps, visit counts) and lists them, in SQL
 * that both SQLite and PostgreSQL run, with isPostgres choosing the text wherever the dialects
 * differ: time columns, byte URLs and where visit counts live. Each edit or removal runs in one
 * write transaction that ends by logging the code in link_changes, and changedSince later reads
 * that log by sequence number. list builds one WHERE clause with its parameters, which both the
 * page query and its count use. Free helpers decide whether a link answers at a given time and
 * where its redirect leads.
 */
#include "service/store/LinkCatalog.h"

#include "service/ServiceErrors.h"

#include <algorithm>
#include <set>

namespace snipwise::service {

namespace {

// How long an edit stays in the log of changes: an instance that was out of
// touch longer drops its whole cache when it comes back (LinkStore's watch).
constexpr const char *SqliteChangesKept = "strftime('%s', 'now') - 86400";
constexpr const char *PostgresChangesKept = "now() - interval '1 day'";
// One read of the log takes at most this many rows; the mark advances only over those read, so the
// rest come on the next call.
constexpr size_t MaxChangesRead = 10000;
constexpr size_t MaxCrawlable = 50000;

// Booleans arrive as text: SQLite gives "1", PostgreSQL "t"; anything else, including "" for NULL,
// is false.
bool truth(const std::string &text)
{
    return text == "1" || text == "t";
}

// NULL reads as "" and becomes 0; other text that is not a number makes std::stoll throw.
std::int64_t number(const std::string &text)
{
    return text.empty() ? 0 : std::stoll(text);
}

// Columns come in linkColumns' order and are moved out, leaving the row's texts emptied. The title
// is set only when column 7 (title IS NOT NULL) is true, so an empty title and no title stay
// distinct.
Link linkOf(SqlRow &row)
{
    Link link;
    link.code = std::move(row[0]);
    link.longUrl = std::move(row[1]);
    link.createdAt = number(row[2]);
    link.disabled = truth(row[3]);
    link.disabledReason = std::move(row[4]);
    link.disabledAt = number(row[5]);
    if (truth(row[7])) link.title = std::move(row[6]);
    link.crawlable = truth(row[8]);
    link.forwardQuery = truth(row[9]);
    link.validSince = number(row[10]);
    link.validUntil = number(row[11]);
    link.maxVisits = number(row[12]);
    return link;
}

// A LIKE pattern that matches `term` anywhere, its own % _ and \ taken
// literally (ESCAPE '\').
std::string containing(std::string_view term)
{
    // For example, the term "50%_off" gives the pattern "%50\%\_off%".
    std::string pattern = "%";
    for (const char c : term) {
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

SqlValue nullable(std::int64_t value)
{
    // 0 binds as NULL, which is how a time or cap of 0 clears its column.
    return value ? SqlValue(value) : SqlValue(std::monostate {});
}

} // namespace

std::string LinkCatalog::linkColumns() const
{
    // PostgreSQL keeps times as timestamps, turned into epoch seconds here; SQLite keeps seconds.
    // Every nullable column is coalesced, so linkOf reads fixed positions and never sees NULL.
    return m_sql.isPostgres()
        ? "code, long_url, extract(epoch FROM created_at)::bigint, disabled,"
          " coalesce(disabled_reason, ''), coalesce(extract(epoch FROM disabled_at)::bigint, 0),"
          " coalesce(title, ''), title IS NOT NULL, crawlable, forward_query,"
          " coalesce(valid_since, 0), coalesce(valid_until, 0), coalesce(max_visits, 0)"
        : "code, long_url, created_at, disabled, coalesce(disabled_reason, ''),"
          " coalesce(disabled_at, 0), coalesce(title, ''), title IS NOT NULL, crawlable,"
          " forward_query, coalesce(valid_since, 0), coalesce(valid_until, 0),"
          " coalesce(max_visits, 0)";
}

// A link's count in all: PostgreSQL keeps it in the link's row; SQLite keeps
// there only the days already dropped, beside the rows per day.
std::string LinkCatalog::visitsOf(const char *column) const
{
    if (m_sql.isPostgres()) return std::string("links.") + column;
    // On SQLite a link with 5 visits in its row and daily rows of 2 and 3 counts 10.
    return std::string("(links.") + column + " + coalesce((SELECT sum(d." + column
        + ") FROM link_visits_daily AS d WHERE d.code = links.code), 0))";
}

void LinkCatalog::logChange(const SqlRun &run, std::string_view code)
{
    const std::string text(code);
    // Entries older than a day are pruned on every logged change, in the same transaction as the
    // change.
    run(std::string("DELETE FROM link_changes WHERE changed_at < ")
            + (m_sql.isPostgres() ? PostgresChangesKept : SqliteChangesKept),
        {});
    run("INSERT INTO link_changes (code) VALUES ($1)", { text });
    // Every instance's watch hears of it when the change commits.
    if (m_sql.isPostgres()) run("SELECT pg_notify('snipwise_links', $1)", { text });
}

LinkCatalog::Edited LinkCatalog::edit(std::string_view code, const LinkFields &fields)
{
    // $1 is always the code; set appends each value and numbers it by its place, so setting a long
    // URL and a title gives "long_url = $2, title = $3".
    const std::string key(code);
    Edited outcome = Edited::Done;
    try {
        // Returning early from the work for an unknown code commits a transaction that wrote
        // nothing.
        m_sql.write([&](const SqlRun &run) {
            if (run("SELECT code FROM links WHERE code = $1", { key }).empty()) {
                outcome = Edited::Unknown;
                return;
            }
            std::vector<SqlValue> params { key };
            std::string assignments;
            const auto set = [&](const std::string &column, SqlValue value) {
                params.push_back(std::move(value));
                assignments += (assignments.empty() ? "" : ", ") + column + " = $"
                    + std::to_string(params.size());
            };
            if (fields.longUrl) {
                // The database keeps long URLs unique (EStorageConflict below).
                set("long_url", SqlBytes { *fields.longUrl });
                if (m_sql.isPostgres())
                    assignments += ", url_hash = sha256($" + std::to_string(params.size()) + ")";
            }
            if (fields.title)
                set("title",
                    *fields.title ? SqlValue(**fields.title) : SqlValue(std::monostate {}));
            if (fields.validSince) set("valid_since", nullable(*fields.validSince));
            if (fields.validUntil) set("valid_until", nullable(*fields.validUntil));
            if (fields.maxVisits) set("max_visits", nullable(*fields.maxVisits));
            if (fields.crawlable) set("crawlable", std::int64_t(*fields.crawlable));
            if (fields.forwardQuery) set("forward_query", std::int64_t(*fields.forwardQuery));
            if (!assignments.empty())
                run("UPDATE links SET " + assignments + " WHERE code = $1", params);
            // The tags are replaced as a whole; std::set drops duplicates, so each tag is inserted
            // once.
            if (fields.tags) {
                run("DELETE FROM link_tags WHERE code = $1", { key });
                for (const std::string &tag :
                    std::set<std::string>(fields.tags->begin(), fields.tags->end()))
                    run("INSERT INTO link_tags (code, tag) VALUES ($1, $2)", { key, tag });
            }
            // Logged even when only tags changed, or nothing did, so caches drop the link either
            // way.
            logChange(run, code);
        });
    } catch (const EStorageConflict &) {
        // The conflict escaped write, so the whole edit, tags included, was undone.
        return Edited::UrlTaken; // rolled back
    }
    return outcome;
}

bool LinkCatalog::remove(std::string_view code)
{
    const std::string key(code);
    bool removed = false;
    // An unknown or disabled code gives false; on PostgreSQL FOR UPDATE locks the row until
    // commit, so it cannot change between the check and the deletes.
    m_sql.write([&](const SqlRun &run) {
        // A link the operator disabled keeps its code for good.
        if (run(std::string("SELECT code FROM links WHERE code = $1 AND NOT disabled")
                    + (m_sql.isPostgres() ? " FOR UPDATE" : ""),
                { key })
                .empty())
            return;
        // The rules first: they refer to the link.
        run("DELETE FROM redirect_rules WHERE code = $1", { key });
        // The rows that refer to the link go before the link's own row.
        run("DELETE FROM link_tags WHERE code = $1", { key });
        run("DELETE FROM link_visits_daily WHERE code = $1", { key });
        run("DELETE FROM visits WHERE code = $1", { key });
        run("DELETE FROM links WHERE code = $1", { key });
        logChange(run, code);
        removed = true;
    });
    return removed;
}

LinkPage LinkCatalog::list(const LinkQuery &query)
{
    const bool pg = m_sql.isPostgres();
    std::vector<SqlValue> params;
    const auto param = [&](SqlValue value) {
        params.push_back(std::move(value));
        return "$" + std::to_string(params.size());
    };
    // Conditions are appended as text while their values go to params in the same order, keeping
    // each $n in step with its value.
    std::string where = "NOT disabled";
    const auto when = [&](std::int64_t seconds) {
        const std::string name = param(seconds);
        // created_at is a timestamp on PostgreSQL, so the seconds are converted there; on SQLite
        // they compare as they are.
        return pg ? "to_timestamp(" + name + ")" : name;
    };
    if (query.createdFrom) where += " AND created_at >= " + when(query.createdFrom);
    if (query.createdTo) where += " AND created_at <= " + when(query.createdTo);
    if (query.excludePastValidUntil)
        where += " AND (valid_until IS NULL OR valid_until >= " + param(query.now) + ")";
    if (query.excludeMaxVisitsReached)
        where += " AND (max_visits IS NULL OR " + visitsOf("visits") + " < max_visits)";
    if (!query.searchTerm.empty()) {
        const std::string like = pg ? " ILIKE " : " LIKE ";
        const std::string term = param(containing(query.searchTerm)) + " ESCAPE '\\'";
        where += " AND ((" + std::string(pg ? "encode(long_url, 'escape')" : "long_url") + like
            + term + ") OR code" + like + term + " OR title" + like + term
            + " OR EXISTS (SELECT 1 FROM link_tags AS t WHERE t.code = links.code AND t.tag" + like
            + term + "))";
    }
    // Duplicates are dropped so that, with allTags, the count compared against is of distinct
    // names: tags {a, b, a} need a link with both a and b (count 2). edit inserts each of a link's
    // tags once, so a match counts each name at most once.
    const std::set<std::string> tags(query.tags.begin(), query.tags.end());
    if (!tags.empty()) {
        std::string names;
        for (const std::string &tag : tags)
            names += (names.empty() ? "" : ", ") + param(tag);
        where += query.allTags
            ? " AND (SELECT count(*) FROM link_tags AS t WHERE t.code = links.code AND t.tag IN ("
                + names + ")) = " + std::to_string(tags.size())
            : " AND EXISTS (SELECT 1 FROM link_tags AS t WHERE t.code = links.code AND t.tag IN ("
                + names + "))";
    }
    // Whether anything narrows the enabled links; if not, the total is read from link_totals
    // rather than counted.
    const bool filtered = query.createdFrom || query.createdTo || query.excludePastValidUntil
        || query.excludeMaxVisitsReached || !query.searchTerm.empty() || !tags.empty();
    // Copied before LIMIT and OFFSET add their parameters, so the count query binds only the
    // filters.
    const std::vector<SqlValue> filters = params;

    // Each order has an index of its own over the enabled links, the code
    // after it, so that a page is a walk of it (see the schema); the counts
    // of visits are sums, so that order sorts.
    std::string order;
    switch (query.order) {
    case LinkQuery::Order::Created:
        order = "created_at";
        break;
    case LinkQuery::Order::LongUrl:
        // PostgreSQL sorts on the first 256 bytes of the URL, where ties are possible, so code
        // breaks them.
        order = pg ? "substring(long_url FOR 256)" : "long_url";
        break;
    case LinkQuery::Order::Code:
        order = "code";
        break;
    case LinkQuery::Order::Title:
        order = "title";
        break;
    case LinkQuery::Order::Visits:
        order = visitsOf("visits");
        break;
    case LinkQuery::Order::NonBotVisits:
        order = "(" + visitsOf("visits") + " - " + visitsOf("bot_visits") + ")";
        break;
    }
    const std::string direction = query.descending ? " DESC" : " ASC";
    std::string ordering = " ORDER BY " + order + direction;
    // Codes and (on SQLite, whole) long URLs are unique: no second key, so
    // that their indexes cover the page.
    if (query.order != LinkQuery::Order::Code && (pg || query.order != LinkQuery::Order::LongUrl))
        ordering += ", code" + direction;
    // The page's keys first, from the order's index alone (it covers them),
    // then those rows: a deep page skips index entries, not rows.
    const std::string key = pg ? "code" : "rowid";
    // LIMIT takes the next parameter number and OFFSET the one after, both following the filters.
    const std::string keys = "SELECT " + key + " FROM links WHERE " + where + ordering + " LIMIT "
        + param(std::int64_t(query.count)) + " OFFSET " + param(std::int64_t(query.skip));
    // The outer query repeats the ordering, since IN keeps none of the inner query's order.
    const std::string sql
        = "SELECT " + linkColumns() + " FROM links WHERE " + key + " IN (" + keys + ")" + ordering;

    LinkPage page;
    for (SqlRow &row : m_sql.read(sql, params))
        page.links.push_back(linkOf(row));
    // The total of all enabled links is kept beside them, so the first page
    // costs no count of the table.
    const auto total = filtered ? m_sql.read("SELECT count(*) FROM links WHERE " + where, filters)
                                : m_sql.read("SELECT enabled FROM link_totals", {});
    // An empty result gives 0.
    page.total = total.empty() ? 0 : number(total[0][0]);
    return page;
}

std::map<std::string, std::vector<std::string>> LinkCatalog::tagsOf(
    const std::vector<std::string> &codes)
{
    std::map<std::string, std::vector<std::string>> tags;
    // No codes would give an empty IN list, so no query is run.
    if (codes.empty()) return tags;
    std::vector<SqlValue> params;
    std::string names;
    for (const std::string &code : codes) {
        params.emplace_back(code);
        names += (names.empty() ? "$" : ", $") + std::to_string(params.size());
    }
    // A code without tags gets no entry; each code's tags come out sorted.
    for (SqlRow &row : m_sql.read(
             "SELECT code, tag FROM link_tags WHERE code IN (" + names + ") ORDER BY code, tag",
             params))
        tags[row[0]].push_back(std::move(row[1]));
    return tags;
}

std::vector<std::string> LinkCatalog::tags()
{
    std::vector<std::string> names;
    for (SqlRow &row : m_sql.read("SELECT DISTINCT tag FROM link_tags ORDER BY tag", {}))
        names.push_back(std::move(row[0]));
    return names;
}

bool LinkCatalog::hasTag(std::string_view tag)
{
    return !m_sql.read("SELECT 1 FROM link_tags WHERE tag = $1 LIMIT 1", { std::string(tag) })
                .empty();
}

std::vector<TagStats> LinkCatalog::tagStats()
{
    std::vector<TagStats> stats;
    for (SqlRow &row : m_sql.read("SELECT t.tag, count(*), coalesce(sum(" + visitsOf("visits")
                 + "), 0), coalesce(sum(" + visitsOf("bot_visits")
                 + "), 0) FROM link_tags AS t JOIN links ON links.code = t.code"
                   " WHERE NOT links.disabled GROUP BY t.tag ORDER BY t.tag",
             {}))
        stats.push_back({ std::move(row[0]), number(row[1]), number(row[2]), number(row[3]) });
    return stats;
}

// Unknown when no link has `from`; the same name is Done with nothing changed; NameTaken when `to`
// exists, so two tags are never merged. No change is logged for the links involved.
LinkCatalog::Renamed LinkCatalog::renameTag(std::string_view from, std::string_view to)
{
    Renamed outcome = Renamed::Done;
    const std::string old(from);
    const std::string name(to);
    m_sql.write([&](const SqlRun &run) {
        if (run("SELECT tag FROM link_tags WHERE tag = $1 LIMIT 1", { old }).empty()) {
            outcome = Renamed::Unknown;
            return;
        }
        if (old == name) return;
        if (!run("SELECT tag FROM link_tags WHERE tag = $1 LIMIT 1", { name }).empty()) {
            outcome = Renamed::NameTaken;
            return;
        }
        run("UPDATE link_tags SET tag = $2 WHERE tag = $1", { old, name });
    });
    return outcome;
}

void LinkCatalog::deleteTags(const std::vector<std::string> &tags)
{
    // Every tag goes in one transaction; a name no link has deletes nothing.
    m_sql.write([&](const SqlRun &run) {
        for (const std::string &tag : tags)
            run("DELETE FROM link_tags WHERE tag = $1", { tag });
    });
}

std::vector<std::string> LinkCatalog::crawlableCodes()
{
    std::vector<std::string> codes;
    // At most MaxCrawlable codes, the first by code order.
    for (SqlRow &row : m_sql.read("SELECT code FROM links WHERE crawlable AND NOT disabled"
                                  " ORDER BY code LIMIT $1",
             { std::int64_t(MaxCrawlable) }))
        codes.push_back(std::move(row[0]));
    return codes;
}

std::vector<std::string> LinkCatalog::changedSince(std::int64_t &mark)
{
    // The first call (mark below 0) only sets the mark to the newest entry and returns nothing, so
    // the caller hears of changes from then on.
    if (mark < 0) {
        const auto rows = m_sql.read("SELECT coalesce(max(seq), 0) FROM link_changes", {});
        mark = rows.empty() ? 0 : number(rows[0][0]);
        return {};
    }
    std::vector<std::string> codes;
    // Codes come in log order and may repeat; mark ends at the last seq read, e.g. from 40 with
    // rows 41 and 43 it becomes 43.
    for (SqlRow &row :
        m_sql.read("SELECT seq, code FROM link_changes WHERE seq > $1 ORDER BY seq LIMIT $2",
            { mark, std::int64_t(MaxChangesRead) })) {
        mark = std::max(mark, number(row[0]));
        codes.push_back(std::move(row[1]));
    }
    return codes;
}

bool IsWithinValidity(const Link &link, std::int64_t now)
{
    // 0 means no bound and both bounds are inclusive: with validUntil 100, now 100 answers and 101
    // does not.
    return (link.validSince == 0 || now >= link.validSince)
        && (link.validUntil == 0 || now <= link.validUntil);
}

std::string RedirectTarget(const Link &link, std::string_view query)
{
    // With no '#', npos makes substr take the whole URL and the fragment step below is skipped.
    if (!link.forwardQuery || query.empty()) return link.longUrl;
    const size_t hash = link.longUrl.find('#');
    std::string target = link.longUrl.substr(0, hash);
    if (target.find('?') == std::string::npos)
        target += '?';
    else if (target.back() != '?' && target.back() != '&')
        target += '&';
    target += query;
    if (hash != std::string::npos) target += link.longUrl.substr(hash);
    return target;
}

SqlAccess &SqlAccessOf(LinkStore &engine)
{
    // An engine that is not also a SqlAccess has no catalogue, and the call throws.
    auto *sql = dynamic_cast<SqlAccess *>(&engine);
    if (!sql) throw EStorageError("This link store keeps no catalogue");
    return *sql;
}

} // namespace snipwise::service
