#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace snipwise::service {

// One stored link. Times are Unix seconds.
struct Link
{
    std::string code;
    std::string longUrl;
    std::int64_t createdAt = 0;
    bool disabled = false;
    std::string disabledReason;
    std::int64_t disabledAt = 0; // 0 while enabled
    // What Shlink's API sets on a link; the redirect honours the last four.
    std::optional<std::string> title;
    bool crawlable = false;
    bool forwardQuery = false; // pass the short URL's query on to the long URL
    std::int64_t validSince = 0; // 0: no bound
    std::int64_t validUntil = 0;
    std::int64_t maxVisits = 0; // 0: no cap
};

struct Shortened
{
    std::string code;
    bool created = false; // false: the URL had this code already
    bool disabled = false;
};

// Ends a watch (see LinkStore::watchDisabled) when it goes.
class StoreWatch
{
public:
    virtual ~StoreWatch() = default;
};

// Where short codes and their long URLs are kept. Every engine keeps both
// unique with the database's own constraints (service rule 7 in
// docs/topics/service-rules.md), and may be called from many
// threads at once (each engine manages its own connections). Failures throw
// EStorageError.
class LinkStore
{
public:
    virtual ~LinkStore() = default;

    // The code of longUrl, made with newCode() (retried on a code collision)
    // when the URL has none yet. A disabled link keeps its code and is not
    // made again.
    virtual Shortened shorten(std::string_view longUrl, const std::function<std::string()> &newCode)
        = 0;
    // As shorten, but may return before a new link is committed, holding no
    // thread while it waits: `then` gets a function that gives the outcome or
    // throws, once, from the thread that ends the call. A call that waits
    // for a commit ends by the deadline of the request the calling thread
    // answers (RequestScope.h) or, failing one, the store's time limit. This
    // one calls shorten, then `then`.
    using ShortenedThen = std::function<void(std::function<Shortened()>)>;
    virtual void shortenThen(
        std::string_view longUrl, std::function<std::string()> newCode, ShortenedThen then)
    {
        std::exception_ptr error;
        try {
            const Shortened shortened = shorten(longUrl, newCode);
            return then([shortened] { return shortened; });
        } catch (...) {
            error = std::current_exception();
        }
        then([error]() -> Shortened { std::rethrow_exception(error); });
    }
    virtual std::optional<Link> find(std::string_view code) = 0;
    virtual std::optional<Link> findByUrl(std::string_view longUrl) = 0;
    // Links from the newest, `count` of them after skipping `skip`.
    virtual std::vector<Link> newest(size_t skip, size_t count) = 0;

    enum class Change { Done, AlreadySo, Unknown };
    // Disables (with a reason) or enables the link of `code`; every watch on
    // the database, in any process, hears of it.
    virtual Change setDisabled(std::string_view code, bool disabled, std::string_view reason) = 0;
    virtual std::vector<std::string> disabledCodes() = 0;
    // Calls onChange once before it returns (so that a cache starts out
    // knowing which links are disabled, before anything it serves can meet
    // a stalled database), then from a thread of its own soon (well within a
    // second) after links may have been disabled or enabled through any
    // connection to the database; also after losing touch with it, since
    // changes may have been missed.
    virtual std::unique_ptr<StoreWatch> watchDisabled(std::function<void()> onChange) = 0;

    // Codes of links edited or removed (see LinkCatalog.h) since `mark`,
    // which moves on; a mark below 0 only learns where the changes are now.
    virtual std::vector<std::string> changedSince(std::int64_t &mark)
    {
        (void)mark;
        return {};
    }

    // A trivial query that reads the links; throws when it fails.
    virtual void ping() = 0;
};

// How long one database call may wait (for a lock, a stalled server) before
// it fails with EStorageBusy.
inline constexpr std::chrono::milliseconds DefaultDatabaseTimeout { 5000 };

// The engine for `database`: a postgresql:// or postgres:// URL opens
// PostgreSQL, anything else is the path of an SQLite file. Throws
// EStorageError when the database cannot be opened or reached.
std::unique_ptr<LinkStore> OpenLinkStore(
    const std::string &database, std::chrono::milliseconds timeout = DefaultDatabaseTimeout);

bool IsPostgresUrl(std::string_view database);

} // namespace snipwise::service
