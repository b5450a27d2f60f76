#pragma once

#include "core/FileIdentity.h"
#include "service/store/ApiStore.h"
#include "service/store/GroupCommit.h"
#include "service/store/LinkCatalog.h"
#include "service/store/LinkStore.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace snipwise::service {

// Links in one SQLite file, for a service on one machine. WAL mode with
// synchronous=FULL: a link is on disk before its page is sent. Each thread
// borrows a connection of its own from a small pool; writes from this process
// take turns on one mutex rather than spinning in SQLite's busy handler.
// New links are committed in groups: the shortenings that queued while one
// commit was syncing share the next transaction and its one fsync. A call
// that waits longer than its time limit for a lock throws EStorageBusy; a
// write after the file was removed or replaced throws EStorageError.
class SqliteLinkStore final : public LinkStore, public ApiStore, public SqlAccess
{
public:
    // Opens (creating when missing) the file and brings its schema up to
    // date. Throws EStorageError when it cannot be opened, holds something
    // else or comes from a newer service.
    explicit SqliteLinkStore(
        std::string path, std::chrono::milliseconds timeout = DefaultDatabaseTimeout);
    ~SqliteLinkStore() override;
    SqliteLinkStore(const SqliteLinkStore &) = delete;
    SqliteLinkStore &operator=(const SqliteLinkStore &) = delete;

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
    bool isPostgres() const override { return false; }
    std::vector<SqlRow> read(const std::string &sql, const std::vector<SqlValue> &params) override;
    void write(const std::function<void(const SqlRun &run)> &work) override;

    // The schema this engine writes, kept in PRAGMA user_version.
    static const int SchemaVersion;
    // Fresh codes tried for one URL before giving up.
    static constexpr int MaxCodeAttempts = 16;

    class Connection;

private:
    class Lease;
    class Watch;
    class Checkpointer;

    void migrate(Connection &connection);
    // The writer, opened first, buffers its log (BufferedWalVfs.h) and may
    // make the file.
    std::unique_ptr<Connection> openConnection(bool writer = false);
    Lease lease();
    void giveBack(std::unique_ptr<Connection> connection);
    // This process's turn to write, on the file it opened, waited for at
    // most `wait`.
    std::unique_lock<std::timed_mutex> beginWrite(std::chrono::milliseconds wait);
    // Stores the batch's new links in one transaction on the writer's
    // connection and gives each its outcome; never throws.
    void commitTogether(const std::vector<GroupCommit::Pending *> &batch);

    std::string m_path;
    std::chrono::milliseconds m_timeout;
    std::optional<FileIdentity> m_file;
    std::timed_mutex m_writeMutex;
    // Before the connections, whose commits tell it how large the WAL grew.
    std::unique_ptr<Checkpointer> m_checkpointer;
    std::mutex m_poolMutex;
    std::vector<std::unique_ptr<Connection>> m_idle;
    // Only the thread making a group's commit uses it.
    std::unique_ptr<Connection> m_writer;
    GroupCommit m_newLinks;
};

} // namespace snipwise::service
