#pragma once

#include "service/store/ApiStore.h"
#include "service/store/GroupCommit.h"
#include "service/store/LinkCatalog.h"
#include "service/store/LinkStore.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;

namespace snipwise::service {

// Links in a PostgreSQL database that several service instances share. Every
// worker thread borrows a connection of its own from a small pool; the
// database's constraints keep codes and long URLs unique across instances.
// Disabling a link notifies every instance (NOTIFY snipwise_links). New
// links are committed in groups: the shortenings that queued while one
// INSERT ran share the next, its transaction and its WAL flush.
class PostgresLinkStore final : public LinkStore, public ApiStore, public SqlAccess
{
public:
    // `conninfo` is a libpq connection string or postgresql:// URL. Connects
    // once, so that an unreachable server fails here, and creates or
    // upgrades the schema. Throws EStorageError.
    // Each connection attempt and each statement may take `timeout`; a
    // statement over it throws EStorageBusy.
    explicit PostgresLinkStore(
        const std::string &conninfo, std::chrono::milliseconds timeout = DefaultDatabaseTimeout);
    ~PostgresLinkStore() override;
    PostgresLinkStore(const PostgresLinkStore &) = delete;
    PostgresLinkStore &operator=(const PostgresLinkStore &) = delete;

    Shortened shorten(
        std::string_view longUrl, const std::function<std::string()> &newCode) override;
    void shortenThen(std::string_view longUrl, std::function<std::string()> newCode,
        ShortenedThen then) override;
    std::optional<Link> find(std::string_view code) override;
    std::optional<Link> findByUrl(std::string_view longUrl) override;
    std::vector<Link> newest(size_t skip, size_t count) override;
    Change setDisabled(std::string_view code, bool disabled, std::string_view reason) override;
    std::vector<std::string> disabledCodes() override;
    std::unique_ptr<StoreWatch> watchDisabled(std::function<void()> onChange) override;
    void ping() override;

    using ApiStore::addKey;
    bool addKey(
        std::string_view name, std::string_view digest, std::string_view yourlsToken) override;
    std::vector<ApiKey> keys() override;
    bool revokeKey(std::string_view name) override;
    void touchKey(std::string_view name, std::int64_t when) override;
    Made createWithCode(std::string_view code, std::string_view longUrl) override;
    std::vector<Link> newestEnabled(size_t skip, size_t count) override;
    std::int64_t enabledCount() override;
    std::vector<ExportedLink> rankedEnabled(Ranking ranking, size_t skip, size_t count) override;
    std::vector<Import> importLinks(const std::vector<ImportedLink> &links) override;
    std::vector<ExportedLink> linksAfter(std::string_view after, size_t count) override;
    void addVisits(
        const std::vector<VisitDelta> &deltas, const AroundCommit &aroundCommit) override;
    VisitCounts visitsOf(std::string_view code) override;
    std::vector<DayVisits> visitsByDay(std::string_view code) override;
    std::int64_t totalVisits() override;
    VisitCounts allVisits() override;
    void pruneVisitDays(std::int64_t day) override;
    void addVisitRecords(const std::vector<VisitRecord> &visits) override;
    std::vector<VisitRecord> visitRecords(
        const VisitQuery &query, std::int64_t skip, std::int64_t count) override;
    VisitCounts countVisitRecords(const VisitQuery &query) override;
    std::int64_t deleteVisitRecords(const VisitQuery &query) override;
    void pruneVisitRecords(std::int64_t before) override;
    std::vector<RedirectRule> redirectRules(std::string_view code) override;
    bool setRedirectRules(std::string_view code, const std::vector<RedirectRule> &rules) override;
    std::vector<std::pair<std::string, std::vector<RedirectRule>>> allRedirectRules() override;

    std::vector<std::string> changedSince(std::int64_t &mark) override;
    bool isPostgres() const override { return true; }
    std::vector<SqlRow> read(const std::string &sql, const std::vector<SqlValue> &params) override;
    void write(const std::function<void(const SqlRun &run)> &work) override;

    // The schema version this build writes and reads.
    static const int SchemaVersion;

    struct ConnectionCloser
    {
        void operator()(pg_conn *connection) const noexcept;
    };
    using Connection = std::unique_ptr<pg_conn, ConnectionCloser>;

private:
    class Lease;
    class Watch;

    Connection connect() const;
    // A pooled connection, or a new one when asked to be fresh.
    Connection acquire(bool fresh = false);
    void release(Connection connection);
    // Runs one prepared statement on a pooled connection, once more on a
    // fresh one (never another pooled one) when the pooled connection turns
    // out to be cut.
    template <typename Use> auto withConnection(const Use &use);
    // Stores the batch's new links with one INSERT; a member whose link that
    // did not store (its URL had a code, or its code was taken) is shortened
    // on its own. Never throws.
    void commitTogether(const std::vector<GroupCommit::Pending *> &batch);
    Shortened shortenAlone(std::string_view longUrl, const std::function<std::string()> &newCode);
    // shortenAlone's work; the code of its last INSERT goes to `code`.
    Shortened shortenOnce(
        std::string_view longUrl, const std::function<std::string()> &newCode, std::string &code);
    // After a new link's commit whose outcome is unknown: the link as the
    // database now holds it, or EStorageBusy when it is not there (never a
    // guess, never a second INSERT).
    Shortened confirmed(std::string_view code, std::string_view longUrl);

    std::string m_conninfo;
    std::chrono::milliseconds m_timeout;
    std::mutex m_mutex;
    std::vector<Connection> m_idle;
    GroupCommit m_newLinks;
};

} // namespace snipwise::service
