#include "service/store/SqliteLinkStore.h"

#include "service/RequestScope.h"
#include "service/ServiceErrors.h"
#include "service/store/BufferedWalVfs.h"
#include "service/store/LinkCatalog.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <utility>
#include <variant>

namespace snipwise::service {

namespace {

constexpr auto WatchInterval = std::chrono::milliseconds(200);
// WAL pages after which it is copied back into the database file (SQLite's
// own default for wal_autocheckpoint), and after which writes pause for the
// copy to catch up, so that the WAL can start again from its beginning.
constexpr int CheckpointPages = 1000;
constexpr int WalRestartPages = 4 * CheckpointPages;
// The longest sleep of SQLite's busy handler.
constexpr long long BusyHandlerStepMs = 100;
// How long a checkpoint may wait for another process's writer.
constexpr int CheckpointWaitMs = 100;

// The schema, one step per version: step i takes version i to i + 1. Each
// runs in one transaction; released steps are never edited, only added to
// (service rule 13).
constexpr std::array<const char *, 8> Migrations {
    // 1: the links.
    "CREATE TABLE links("
    " code TEXT PRIMARY KEY NOT NULL,"
    " long_url TEXT NOT NULL UNIQUE,"
    " created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')))",
    // 2: links an operator has disabled, with why and when.
    "ALTER TABLE links ADD COLUMN disabled INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE links ADD COLUMN disabled_reason TEXT;"
    "ALTER TABLE links ADD COLUMN disabled_at INTEGER;"
    "CREATE INDEX links_disabled ON links(code) WHERE disabled",
    // 3: API keys (their SHA-256 only) and visit counts, with no visitor's data.
    "CREATE TABLE api_keys("
    " name TEXT PRIMARY KEY NOT NULL,"
    " key_digest TEXT NOT NULL UNIQUE,"
    " created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),"
    " last_used_at INTEGER,"
    " revoked_at INTEGER);"
    "ALTER TABLE links ADD COLUMN visits INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE links ADD COLUMN bot_visits INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE links ADD COLUMN last_visit_at INTEGER;"
    "CREATE TABLE link_visits_daily("
    " code TEXT NOT NULL REFERENCES links(code),"
    " day INTEGER NOT NULL,"
    " visits INTEGER NOT NULL DEFAULT 0,"
    " bot_visits INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY(code, day))",
    // 4: the counts per day kept in the order of their key, with no second
    // index beside them: each second's counts cost half the writes.
    "CREATE TABLE link_visits_by_day("
    " code TEXT NOT NULL REFERENCES links(code),"
    " day INTEGER NOT NULL,"
    " visits INTEGER NOT NULL DEFAULT 0,"
    " bot_visits INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY(code, day)) WITHOUT ROWID;"
    "INSERT INTO link_visits_by_day(code, day, visits, bot_visits)"
    " SELECT code, day, visits, bot_visits FROM link_visits_daily;"
    "DROP TABLE link_visits_daily;"
    "ALTER TABLE link_visits_by_day RENAME TO link_visits_daily",
    // 5: a link's counts are those of its days plus, in its own row, those
    // of the days already dropped. Each second's counts then go only into
    // the narrow rows of the day, not into every counted link's row as
    // well: on 2,000,000 links that row update took most of the writes.
    "ALTER TABLE link_visits_daily ADD COLUMN last_visit_at INTEGER;"
    "UPDATE links SET visits = links.visits - days.visits,"
    " bot_visits = links.bot_visits - days.bot_visits"
    " FROM (SELECT code, sum(visits) AS visits, sum(bot_visits) AS bot_visits"
    " FROM link_visits_daily GROUP BY code) AS days"
    " WHERE links.code = days.code",
    // 6: a YOURLS token per API key, kept as it is: a timestamp's signature
    // made with it can only be checked with it.
    "CREATE TABLE yourls_tokens("
    " name TEXT PRIMARY KEY NOT NULL REFERENCES api_keys(name),"
    " token TEXT NOT NULL UNIQUE)",
    // 7: what Shlink's API sets on a link (title, crawlable, forwarding of
    // the query, validity, a cap of visits) and its tags; a log of edits and
    // removals, which every instance's cache follows; the count of enabled
    // links, kept by triggers so that a page of the list needs no count of
    // the table; an index for each order the list offers.
    "ALTER TABLE links ADD COLUMN title TEXT;"
    "ALTER TABLE links ADD COLUMN crawlable INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE links ADD COLUMN forward_query INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE links ADD COLUMN valid_since INTEGER;"
    "ALTER TABLE links ADD COLUMN valid_until INTEGER;"
    "ALTER TABLE links ADD COLUMN max_visits INTEGER;"
    "CREATE TABLE link_tags("
    " code TEXT NOT NULL REFERENCES links(code),"
    " tag TEXT NOT NULL,"
    " PRIMARY KEY(tag, code)) WITHOUT ROWID;"
    "CREATE INDEX link_tags_of_code ON link_tags(code, tag);"
    "CREATE TABLE link_changes("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " code TEXT NOT NULL,"
    " changed_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')));"
    "CREATE INDEX link_changes_at ON link_changes(changed_at);"
    "CREATE TABLE link_totals(id INTEGER PRIMARY KEY CHECK (id = 1), enabled INTEGER NOT NULL);"
    "INSERT INTO link_totals SELECT 1, count(*) FROM links WHERE NOT disabled;"
    "CREATE TRIGGER links_counted_in AFTER INSERT ON links BEGIN"
    " UPDATE link_totals SET enabled = enabled + (NOT new.disabled); END;"
    "CREATE TRIGGER links_counted_out AFTER DELETE ON links BEGIN"
    " UPDATE link_totals SET enabled = enabled - (NOT old.disabled); END;"
    "CREATE TRIGGER links_counted_state AFTER UPDATE OF disabled ON links"
    " WHEN old.disabled <> new.disabled BEGIN"
    " UPDATE link_totals SET enabled = enabled + (NOT new.disabled) - (NOT old.disabled); END;"
    "CREATE INDEX links_by_created ON links(created_at, code) WHERE NOT disabled;"
    "CREATE INDEX links_by_code ON links(code) WHERE NOT disabled;"
    "CREATE INDEX links_by_url ON links(long_url) WHERE NOT disabled;"
    "CREATE INDEX links_by_title ON links(title, code) WHERE NOT disabled",
    // 8: single visits, with nothing that tells who made them (no address,
    // no User-Agent, the referrer's host only), orphans with a null code;
    // and links' redirect rules, their conditions as JSON.
    "CREATE TABLE visits("
    " id INTEGER PRIMARY KEY,"
    " code TEXT,"
    " visited_at INTEGER NOT NULL,"
    " bot INTEGER NOT NULL DEFAULT 0,"
    " referrer_host TEXT NOT NULL DEFAULT '',"
    " browser TEXT NOT NULL DEFAULT '',"
    " os TEXT NOT NULL DEFAULT '',"
    " orphan_type TEXT NOT NULL DEFAULT '',"
    " path TEXT NOT NULL DEFAULT '');"
    // Visits are added in time order, so their ids are: lists and pruning
    // go by id, and the only indexes are a link's visits and the orphans.
    "CREATE INDEX visits_of_link ON visits(code) WHERE code IS NOT NULL;"
    "CREATE INDEX visits_orphaned ON visits(code) WHERE code IS NULL;"
    "CREATE TABLE redirect_rules("
    " code TEXT NOT NULL REFERENCES links(code),"
    " priority INTEGER NOT NULL,"
    " long_url TEXT NOT NULL,"
    " conditions TEXT NOT NULL,"
    " PRIMARY KEY(code, priority)) WITHOUT ROWID",
};

// The columns linkOf reads, in its order.
constexpr const char *LinkColumnList
    = "code, long_url, created_at, disabled, coalesce(disabled_reason, ''),"
      " coalesce(disabled_at, 0), coalesce(title, ''), title IS NOT NULL, crawlable,"
      " forward_query, coalesce(valid_since, 0), coalesce(valid_until, 0),"
      " coalesce(max_visits, 0)";

const std::string LinkColumns = std::string("SELECT ") + LinkColumnList + " FROM links ";

// A link's visits: its own count and the daily counts beside it.
constexpr const char *VisitTotal
    = "links.visits + coalesce((SELECT sum(days.visits)"
      " FROM link_visits_daily AS days WHERE days.code = links.code), 0)";

std::string errorText(sqlite3 *db)
{
    return db ? sqlite3_errmsg(db) : "out of memory";
}

using Value = std::variant<std::string_view, std::int64_t>;
using Row = std::vector<std::string>;

// One prepared statement, reset after every use so it holds no read lock;
// values are bound, never spliced into its text (service rule 6).
class Statement final
{
public:
    Statement(sqlite3 *db, const std::string &sql)
        : m_db(db)
    {
        if (sqlite3_prepare_v3(
                db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &m_statement, nullptr)
            != SQLITE_OK)
            throw EStorageError(errorText(db));
    }
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Binds the values to the parameters in order, runs the statement to its
    // end and returns its rows, every column as text.
    std::vector<Row> run(std::initializer_list<Value> values = {})
    {
        int index = 0;
        for (const Value &value : values)
            bind(++index, value);
        // Stepped to the end: an INSERT ... RETURNING commits only then.
        std::vector<Row> rows;
        int step = sqlite3_step(m_statement);
        for (; step == SQLITE_ROW; step = sqlite3_step(m_statement)) {
            Row &row = rows.emplace_back();
            for (int column = 0; column < sqlite3_column_count(m_statement); ++column) {
                const auto *text
                    = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
                row.emplace_back(
                    text ? text : "", size_t(sqlite3_column_bytes(m_statement, column)));
            }
        }
        const std::string error = step == SQLITE_DONE ? std::string() : errorText(m_db);
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
        if ((step & 0xff) == SQLITE_BUSY || (step & 0xff) == SQLITE_LOCKED)
            throw EStorageBusy("The link database stayed locked: " + error);
        if (step != SQLITE_DONE) throw EStorageError("The link database failed: " + error);
        return rows;
    }

    std::optional<std::string> first(std::initializer_list<Value> values = {})
    {
        auto rows = run(values);
        if (rows.empty() || rows[0].empty()) return std::nullopt;
        return std::move(rows[0][0]);
    }

private:
    void bind(int index, const Value &value)
    {
        int result = SQLITE_OK;
        if (const auto *text = std::get_if<std::string_view>(&value))
            result = sqlite3_bind_text64(
                m_statement, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        else
            result = sqlite3_bind_int64(m_statement, index, std::get<std::int64_t>(value));
        if (result != SQLITE_OK)
            throw EStorageError("The link database failed: " + errorText(m_db));
    }

    sqlite3 *m_db;
    sqlite3_stmt *m_statement = nullptr;
};

void execute(sqlite3 *db, const char *sql)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message ? message : errorText(db);
        sqlite3_free(message);
        throw EStorageError(text);
    }
}

// Runs work in one write transaction, rolled back when it fails.
template <typename Work>
void inWriteTransaction(
    sqlite3 *db, const Work &work, const ApiStore::AroundCommit &aroundCommit = {})
{
    execute(db, "BEGIN IMMEDIATE");
    try {
        work();
        ApiStore::RunCommit(aroundCommit, [db] { execute(db, "COMMIT"); });
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

Link linkOf(Row &row)
{
    Link link;
    link.code = std::move(row[0]);
    link.longUrl = std::move(row[1]);
    link.createdAt = std::stoll(row[2]);
    link.disabled = row[3] != "0";
    link.disabledReason = std::move(row[4]);
    link.disabledAt = std::stoll(row[5]);
    if (row[7] == "1") link.title = std::move(row[6]);
    link.crawlable = row[8] != "0";
    link.forwardQuery = row[9] != "0";
    link.validSince = std::stoll(row[10]);
    link.validUntil = std::stoll(row[11]);
    link.maxVisits = std::stoll(row[12]);
    return link;
}

// Rows of LinkColumnList followed by the link's visit total.
std::vector<ExportedLink> exportedLinksOf(std::vector<Row> rows)
{
    std::vector<ExportedLink> links;
    for (Row &row : rows) {
        const std::int64_t visits = std::stoll(row[13]);
        links.push_back({ linkOf(row), visits });
    }
    return links;
}

std::optional<Link> firstLink(std::vector<Row> rows)
{
    if (rows.empty()) return std::nullopt;
    return linkOf(rows[0]);
}

// SQLite counts every allocation under one process-wide mutex unless told
// not to before its first use. Each API request prepares its statements, so
// the database threads queued on that lock (docs/performance.md, "Choices in
// the code").
void configureSqlite()
{
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
}

// One of the catalogue's statements, prepared for this call: "$N" is
// SQLite's "?N".
std::vector<SqlRow> runSql(sqlite3 *db, const std::string &sql, const std::vector<SqlValue> &params)
{
    std::string text = sql;
    for (size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at + 1))
        text[at] = '?';
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, text.c_str(), -1, &raw, nullptr) != SQLITE_OK)
        throw EStorageError("The link database failed: " + errorText(db));
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> statement(raw, &sqlite3_finalize);
    int index = 0;
    for (const SqlValue &value : params) {
        ++index;
        int bound = SQLITE_OK;
        if (const auto *number = std::get_if<std::int64_t>(&value))
            bound = sqlite3_bind_int64(raw, index, *number);
        else if (const auto *string = std::get_if<std::string>(&value))
            bound = sqlite3_bind_text64(
                raw, index, string->data(), string->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        else if (const auto *bytes = std::get_if<SqlBytes>(&value))
            bound = sqlite3_bind_text64(raw, index, bytes->value.data(), bytes->value.size(),
                SQLITE_TRANSIENT, SQLITE_UTF8);
        else
            bound = sqlite3_bind_null(raw, index);
        if (bound != SQLITE_OK) throw EStorageError("The link database failed: " + errorText(db));
    }
    std::vector<SqlRow> rows;
    int step = sqlite3_step(raw);
    for (; step == SQLITE_ROW; step = sqlite3_step(raw)) {
        SqlRow &row = rows.emplace_back();
        for (int column = 0; column < sqlite3_column_count(raw); ++column) {
            const auto *cell = reinterpret_cast<const char *>(sqlite3_column_text(raw, column));
            row.emplace_back(cell ? cell : "", size_t(sqlite3_column_bytes(raw, column)));
        }
    }
    if ((step & 0xff) == SQLITE_BUSY || (step & 0xff) == SQLITE_LOCKED)
        throw EStorageBusy("The link database stayed locked: " + errorText(db));
    if (step == SQLITE_CONSTRAINT_UNIQUE || step == SQLITE_CONSTRAINT_PRIMARYKEY)
        throw EStorageConflict("The link database refused a duplicate: " + errorText(db));
    if (step != SQLITE_DONE) throw EStorageError("The link database failed: " + errorText(db));
    return rows;
}

} // namespace

const int SqliteLinkStore::SchemaVersion = int(Migrations.size());

class SqliteLinkStore::Connection final
{
public:
    // Only the connections the store opens as it starts may make the file:
    // one opened later, after the file was removed, would leave an empty
    // database at its path for the next start to take for the real one.
    enum class IfMissing { Fail, Create };

    Connection(const std::string &path, std::chrono::milliseconds timeout,
        IfMissing ifMissing = IfMissing::Fail, bool bufferedWal = false)
        : m_path(path)
    {
        // Before anything else that makes SQLite initialise itself.
        configureSqlite();
        const int opened = sqlite3_open_v2(path.c_str(), &m_db,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX
                | (ifMissing == IfMissing::Create ? SQLITE_OPEN_CREATE : 0),
            bufferedWal ? BufferedWalVfsName() : nullptr);
        if (opened != SQLITE_OK) {
            const std::string error = errorText(m_db);
            sqlite3_close(m_db);
            throw EStorageError("Cannot open the link database " + path + ": " + error);
        }
        sqlite3_extended_result_codes(m_db, 1);
        sqlite3_busy_timeout(m_db, int(timeout.count()));
        try {
            Statement journal(m_db, "PRAGMA journal_mode=WAL");
            if (journal.first().value_or("") != "wal")
                throw EStorageError("it cannot be switched to WAL mode");
            execute(m_db, "PRAGMA synchronous=FULL");
            if (bufferedWal) AdoptBufferedWal(m_db);
        } catch (const EStorageError &error) {
            sqlite3_close(m_db);
            throw EStorageError("Cannot use the link database " + path + ": " + error.message());
        }
    }
    ~Connection()
    {
        m_statements.reset();
        sqlite3_close(m_db);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    sqlite3 *handle() const { return m_db; }

    struct Statements
    {
        explicit Statements(sqlite3 *db)
            : byUrl(db, LinkColumns + std::string("WHERE long_url = ?1"))
            , byCode(db, LinkColumns + std::string("WHERE code = ?1"))
            , newest(db,
                  LinkColumns
                      + std::string("ORDER BY created_at DESC, rowid DESC LIMIT ?1 OFFSET ?2"))
            , insert(db,
                  "INSERT INTO links(code, long_url) VALUES(?1, ?2) ON CONFLICT DO NOTHING "
                  "RETURNING code")
            , setDisabled(db,
                  "UPDATE links SET disabled = ?2,"
                  " disabled_reason = CASE WHEN ?2 THEN ?3 END,"
                  " disabled_at = CASE WHEN ?2 THEN strftime('%s', 'now') END"
                  " WHERE code = ?1 AND disabled <> ?2 RETURNING code")
            , disabledCodes(db, "SELECT code FROM links WHERE disabled")
            , ping(db, "SELECT count(*) FROM (SELECT 1 FROM links LIMIT 1)")
            , begin(db, "BEGIN IMMEDIATE")
            , commit(db, "COMMIT")
        { }
        Statement byUrl;
        Statement byCode;
        Statement newest;
        Statement insert;
        Statement setDisabled;
        Statement disabledCodes;
        Statement ping;
        Statement begin;
        Statement commit;
    };

    // Prepared after the schema exists.
    Statements &statements()
    {
        if (!m_statements) {
            try {
                m_statements = std::make_unique<Statements>(m_db);
            } catch (const EStorageError &error) {
                throw EStorageError(
                    "Cannot use the link database " + m_path + ": " + error.message());
            }
        }
        return *m_statements;
    }

private:
    std::string m_path;
    sqlite3 *m_db = nullptr;
    std::unique_ptr<Statements> m_statements;
};

namespace {

// Stores longUrl under firstCode, or a fresh code when that is taken, in the
// transaction under way, or finds the code it has (another shortening of the
// same batch may have stored it a moment ago); nothing when every code tried
// was taken.
std::optional<Shortened> storeNew(SqliteLinkStore::Connection::Statements &statements,
    std::string_view longUrl, const std::string &firstCode,
    const std::function<std::string()> &newCode)
{
    for (int attempt = 0; attempt < SqliteLinkStore::MaxCodeAttempts; ++attempt) {
        const std::string code = attempt == 0 ? firstCode : newCode();
        if (auto inserted = statements.insert.first({ code, longUrl }))
            return Shortened { *inserted, true, false };
        // Nothing was inserted: either this URL is stored already, or the
        // code is taken and another one is tried.
        if (auto link = firstLink(statements.byUrl.run({ longUrl })))
            return Shortened { link->code, false, link->disabled };
    }
    return std::nullopt;
}

} // namespace

// A borrowed connection, handed back to the pool when it goes.
class SqliteLinkStore::Lease final
{
public:
    Lease(SqliteLinkStore &store, std::unique_ptr<Connection> connection)
        : m_store(store)
        , m_connection(std::move(connection))
    { }
    ~Lease()
    {
        if (m_connection) m_store.giveBack(std::move(m_connection));
    }
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;

    Connection *operator->() const { return m_connection.get(); }

private:
    SqliteLinkStore &m_store;
    std::unique_ptr<Connection> m_connection;
};

// Looks at PRAGMA data_version on a connection of its own: it changes when
// any other connection, in this process or another, commits.
class SqliteLinkStore::Watch final : public StoreWatch
{
public:
    Watch(
        const std::string &path, std::chrono::milliseconds timeout, std::function<void()> onChange)
        : m_connection(path, timeout)
        , m_version(m_connection.handle(), "PRAGMA data_version")
        , m_onChange(std::move(onChange))
    {
        m_seen = version();
        m_onChange();
        m_thread = std::thread([this] { run(); });
    }
    ~Watch() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

private:
    // Empty when it cannot be read.
    std::string version()
    {
        try {
            return m_version.first().value_or("");
        } catch (const EStorageError &) {
            return {};
        }
    }

    void run()
    {
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            m_wake.wait_for(lock, WatchInterval, [this] { return m_stopping; });
            if (m_stopping) return;
            const std::string now = version();
            // Unknown: the listener is told, in case.
            if (now != m_seen || now.empty()) {
                lock.unlock();
                m_onChange();
                lock.lock();
            }
            m_seen = now;
        }
    }

    Connection m_connection;
    Statement m_version;
    std::function<void()> m_onChange;
    std::string m_seen;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

// Copies the WAL back into the database file on a thread and connection of
// its own. SQLite would do it inside the commit that crosses
// wal_autocheckpoint, and every shortening of that commit and queued behind
// it would wait for the database file's random writes and their fsync. A
// passive checkpoint takes no lock a writer needs.
class SqliteLinkStore::Checkpointer final
{
public:
    Checkpointer(const std::string &path, std::timed_mutex &writes)
        : m_connection(
            path, std::chrono::milliseconds(CheckpointWaitMs), Connection::IfMissing::Create)
        , m_writes(writes)
        , m_thread([this] { run(); })
    { }
    ~Checkpointer()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    // Installed on every connection that writes, in place of SQLite's
    // automatic checkpoint.
    static int onCommit(void *self, sqlite3 *, const char *, int walPages)
    {
        auto *checkpointer = static_cast<Checkpointer *>(self);
        // Pages not copied yet; fewer pages than were copied means the WAL
        // started again from its beginning.
        const int copied = checkpointer->m_copied;
        if ((walPages >= copied ? walPages - copied : walPages) >= CheckpointPages) {
            {
                std::lock_guard lock(checkpointer->m_mutex);
                checkpointer->m_due = true;
            }
            checkpointer->m_wake.notify_one();
        }
        return SQLITE_OK;
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        while (true) {
            m_wake.wait(lock, [this] { return m_stopping || m_due; });
            if (m_stopping) return;
            m_due = false;
            lock.unlock();
            // Frames committed meanwhile, or that a reader still needs, wait
            // for the next one. The WAL starts again from its beginning only
            // once all of it was copied, which under steady writes takes a
            // pause of this process's writes for the last few frames.
            int walPages = 0;
            int copied = 0;
            sqlite3 *db = m_connection.handle();
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &walPages, &copied);
            if (walPages >= WalRestartPages) {
                std::lock_guard paused(m_writes);
                sqlite3_wal_checkpoint_v2(
                    db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &walPages, &copied);
            }
            m_copied = copied;
            lock.lock();
        }
    }

    Connection m_connection;
    std::timed_mutex &m_writes;
    std::atomic<int> m_copied { 0 }; // WAL pages in the database file as of the last checkpoint
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_due = false;
    bool m_stopping = false;
    std::thread m_thread;
};

SqliteLinkStore::SqliteLinkStore(std::string path, std::chrono::milliseconds timeout)
    : m_path(std::move(path))
    , m_timeout(timeout)
    , m_checkpointer(std::make_unique<Checkpointer>(m_path, m_writeMutex))
    , m_newLinks(
          [this](const std::vector<GroupCommit::Pending *> &batch) { commitTogether(batch); })
{
    // The writer's commits sync the log (synchronous=FULL), so it may buffer
    // their frames: it makes the links' commits, where two writes a page
    // cost nearly as much as the sync.
    auto first = openConnection(true);
    migrate(*first);
    first->statements();
    m_writer = std::move(first);
    m_file = IdentityOf(m_path);
}

std::unique_lock<std::timed_mutex> SqliteLinkStore::beginWrite(std::chrono::milliseconds wait)
{
    // A link written to a file no longer at its path would be lost at the
    // next start, which opens whatever is there then.
    if (IdentityOf(m_path) != m_file)
        throw EStorageError("The link database " + m_path
            + " was removed or replaced while the service ran; no links are made until it is "
              "restarted");
    RefuseWaitOnIoThread("A write to the link database");
    const auto limit = CallTimeLimit(wait);
    std::unique_lock writer(m_writeMutex, limit);
    if (!writer.owns_lock())
        throw EStorageBusy("The link database's writes did not get their turn within "
            + std::to_string(limit.count()) + " ms");
    return writer;
}

SqliteLinkStore::~SqliteLinkStore() = default;

void SqliteLinkStore::migrate(Connection &connection)
{
    sqlite3 *db = connection.handle();
    // Each step in one write transaction that reads the version first, so
    // that of two services starting on an old file only one takes each step.
    while (true) {
        int version = 0;
        try {
            execute(db, "BEGIN IMMEDIATE");
            version = std::stoi(Statement(db, "PRAGMA user_version").first().value_or("0"));
            if (version >= SchemaVersion) {
                execute(db, "COMMIT");
            } else {
                execute(db, Migrations[size_t(version)]);
                execute(db, ("PRAGMA user_version = " + std::to_string(version + 1)).c_str());
                execute(db, "COMMIT");
                continue;
            }
        } catch (const EStorageError &error) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw EStorageError("Cannot use the link database " + m_path + ": " + error.message());
        }
        if (version > SchemaVersion)
            throw EStorageError("The link database " + m_path + " has schema version "
                + std::to_string(version) + ", newer than this service knows ("
                + std::to_string(SchemaVersion) + ")");
        return;
    }
}

std::unique_ptr<SqliteLinkStore::Connection> SqliteLinkStore::openConnection(bool writer)
{
    auto connection = std::make_unique<Connection>(m_path, m_timeout,
        writer ? Connection::IfMissing::Create : Connection::IfMissing::Fail, writer);
    sqlite3_wal_hook(connection->handle(), &Checkpointer::onCommit, m_checkpointer.get());
    return connection;
}

SqliteLinkStore::Lease SqliteLinkStore::lease()
{
    RefuseWaitOnIoThread("The link database");
    std::unique_ptr<Connection> connection;
    {
        std::lock_guard lock(m_poolMutex);
        if (!m_idle.empty()) {
            connection = std::move(m_idle.back());
            m_idle.pop_back();
        }
    }
    if (!connection) connection = openConnection();
    // A lock held elsewhere is waited for until the request's answer is due.
    sqlite3_busy_timeout(connection->handle(), int(CallTimeLimit(m_timeout).count()));
    return Lease(*this, std::move(connection));
}

void SqliteLinkStore::giveBack(std::unique_ptr<Connection> connection)
{
    std::lock_guard lock(m_poolMutex);
    m_idle.push_back(std::move(connection));
}

Shortened SqliteLinkStore::shorten(
    std::string_view longUrl, const std::function<std::string()> &newCode)
{
    // A URL shortened before needs no write (and no wait for the disk).
    {
        Lease connection = lease();
        if (auto link = firstLink(connection->statements().byUrl.run({ longUrl })))
            return Shortened { link->code, false, link->disabled };
    }
    return m_newLinks.shorten(longUrl, newCode, CallTimeLimit(m_timeout));
}

void SqliteLinkStore::shortenThen(
    std::string_view longUrl, std::function<std::string()> newCode, ShortenedThen then)
{
    std::optional<Link> link;
    try {
        Lease connection = lease();
        link = firstLink(connection->statements().byUrl.run({ longUrl }));
    } catch (...) {
        return then(
            [error = std::current_exception()]() -> Shortened { std::rethrow_exception(error); });
    }
    if (link) {
        const Shortened known { link->code, false, link->disabled };
        return then([known] { return known; });
    }
    m_newLinks.shortenThen(std::string(longUrl), std::move(newCode),
        std::chrono::steady_clock::now() + CallTimeLimit(m_timeout), std::move(then));
}

void SqliteLinkStore::commitTogether(const std::vector<GroupCommit::Pending *> &batch)
{
    sqlite3 *db = m_writer->handle();
    auto &statements = m_writer->statements();
    // The oldest shortening's deadline bounds the whole commit: the wait
    // for this process's turn and for a lock held by another.
    const auto left = std::max(std::chrono::milliseconds(0),
        std::chrono::duration_cast<std::chrono::milliseconds>(
            batch.front()->deadline - std::chrono::steady_clock::now()));
    // SQLite's busy handler sleeps up to 100 ms at a time and may pass its
    // timeout by that much: it gives up that much sooner, so that the batch
    // hears why (a lock held elsewhere) before its answers are due.
    sqlite3_busy_timeout(db, int(std::max<long long>(0, left.count() - BusyHandlerStepMs)));
    std::vector<std::optional<Shortened>> outcomes;
    try {
        const auto writer = beginWrite(left);
        statements.begin.run();
        try {
            for (GroupCommit::Pending *member : batch)
                outcomes.push_back(
                    storeNew(statements, member->longUrl, member->code, member->newCode));
            statements.commit.run();
        } catch (...) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const std::exception &) {
        // Nothing of the batch was stored: each of them fails.
        outcomes.clear();
        for (GroupCommit::Pending *member : batch)
            member->error = std::current_exception();
    }
    sqlite3_busy_timeout(db, int(m_timeout.count()));
    for (size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i])
            batch[i]->shortened = std::move(outcomes[i]);
        else
            batch[i]->error
                = std::make_exception_ptr(EStorageError("No free short code was found in "
                    + std::to_string(MaxCodeAttempts) + " attempts"));
    }
}

std::optional<Link> SqliteLinkStore::find(std::string_view code)
{
    Lease connection = lease();
    return firstLink(connection->statements().byCode.run({ code }));
}

std::optional<Link> SqliteLinkStore::findByUrl(std::string_view longUrl)
{
    Lease connection = lease();
    return firstLink(connection->statements().byUrl.run({ longUrl }));
}

std::vector<Link> SqliteLinkStore::newest(size_t skip, size_t count)
{
    Lease connection = lease();
    std::vector<Link> links;
    for (Row &row :
        connection->statements().newest.run({ std::int64_t(count), std::int64_t(skip) }))
        links.push_back(linkOf(row));
    return links;
}

LinkStore::Change SqliteLinkStore::setDisabled(
    std::string_view code, bool disabled, std::string_view reason)
{
    Lease connection = lease();
    auto &statements = connection->statements();
    bool changed = false;
    {
        const auto writer = beginWrite(m_timeout);
        changed = !statements.setDisabled.run({ code, std::int64_t(disabled), reason }).empty();
    }
    if (changed) return Change::Done;
    return statements.byCode.run({ code }).empty() ? Change::Unknown : Change::AlreadySo;
}

std::vector<std::string> SqliteLinkStore::disabledCodes()
{
    Lease connection = lease();
    std::vector<std::string> codes;
    for (Row &row : connection->statements().disabledCodes.run())
        codes.push_back(std::move(row[0]));
    return codes;
}

std::unique_ptr<StoreWatch> SqliteLinkStore::watchDisabled(std::function<void()> onChange)
{
    return std::make_unique<Watch>(m_path, m_timeout, std::move(onChange));
}

void SqliteLinkStore::ping()
{
    Lease connection = lease();
    connection->statements().ping.run();
}

// The APIs' calls are rarer than redirects; each prepares its statement on
// the borrowed connection.
bool SqliteLinkStore::addKey(
    std::string_view name, std::string_view digest, std::string_view yourlsToken)
{
    Lease connection = lease();
    sqlite3 *db = connection->handle();
    Statement key(db,
        "INSERT INTO api_keys(name, key_digest) VALUES(?1, ?2) ON CONFLICT DO NOTHING "
        "RETURNING name");
    Statement token(db, "INSERT INTO yourls_tokens(name, token) VALUES(?1, ?2)");
    bool added = false;
    const auto writer = beginWrite(m_timeout);
    inWriteTransaction(db, [&] {
        added = key.first({ name, digest }).has_value();
        if (added && !yourlsToken.empty()) token.run({ name, yourlsToken });
    });
    return added;
}

std::vector<ApiKey> SqliteLinkStore::keys()
{
    Lease connection = lease();
    std::vector<ApiKey> keys;
    for (Row &row : Statement(connection->handle(),
             "SELECT name, key_digest, created_at, coalesce(last_used_at, 0),"
             " coalesce(revoked_at, 0), coalesce(token, '')"
             " FROM api_keys LEFT JOIN yourls_tokens USING (name) ORDER BY created_at, name")
                        .run()) {
        keys.push_back({ std::move(row[0]), std::move(row[1]), std::stoll(row[2]),
            std::stoll(row[3]), std::stoll(row[4]), std::move(row[5]) });
    }
    return keys;
}

bool SqliteLinkStore::revokeKey(std::string_view name)
{
    Lease connection = lease();
    sqlite3 *db = connection->handle();
    Statement revoke(db,
        "UPDATE api_keys SET revoked_at = strftime('%s', 'now')"
        " WHERE name = ?1 AND revoked_at IS NULL RETURNING name");
    Statement token(db, "DELETE FROM yourls_tokens WHERE name = ?1");
    bool revoked = false;
    const auto writer = beginWrite(m_timeout);
    inWriteTransaction(db, [&] {
        revoked = revoke.first({ name }).has_value();
        token.run({ name });
    });
    return revoked;
}

void SqliteLinkStore::touchKey(std::string_view name, std::int64_t when)
{
    Lease connection = lease();
    const auto writer = beginWrite(m_timeout);
    Statement(connection->handle(), "UPDATE api_keys SET last_used_at = ?2 WHERE name = ?1")
        .run({ name, when });
}

ApiStore::Made SqliteLinkStore::createWithCode(std::string_view code, std::string_view longUrl)
{
    Lease connection = lease();
    auto &statements = connection->statements();
    {
        const auto writer = beginWrite(m_timeout);
        if (statements.insert.first({ code, longUrl })) return Made::Created;
    }
    return statements.byCode.run({ code }).empty() ? Made::UrlTaken : Made::CodeTaken;
}

std::vector<Link> SqliteLinkStore::newestEnabled(size_t skip, size_t count)
{
    Lease connection = lease();
    std::vector<Link> links;
    for (Row &row : Statement(connection->handle(),
             LinkColumns
                 + std::string("WHERE NOT disabled ORDER BY created_at DESC, rowid DESC"
                               " LIMIT ?1 OFFSET ?2"))
                        .run({ std::int64_t(count), std::int64_t(skip) }))
        links.push_back(linkOf(row));
    return links;
}

std::vector<ExportedLink> SqliteLinkStore::rankedEnabled(Ranking ranking, size_t skip, size_t count)
{
    const char *order = ranking == Ranking::MostVisited ? "total DESC, created_at DESC, code"
        : ranking == Ranking::LeastVisited              ? "total, created_at DESC, code"
        : ranking == Ranking::Newest                    ? "created_at DESC, code DESC"
                                                        : "random()";
    Lease connection = lease();
    return exportedLinksOf(Statement(connection->handle(),
        std::string("SELECT ") + LinkColumnList + ", total FROM (SELECT *, " + VisitTotal
            + " AS total FROM links WHERE NOT disabled) ORDER BY " + order + " LIMIT ?1 OFFSET ?2")
                               .run({ std::int64_t(count), std::int64_t(skip) }));
}

std::int64_t SqliteLinkStore::enabledCount()
{
    Lease connection = lease();
    return std::stoll(
        Statement(connection->handle(), "SELECT count(*) FROM links WHERE NOT disabled")
            .first()
            .value_or("0"));
}

std::vector<ApiStore::Import> SqliteLinkStore::importLinks(const std::vector<ImportedLink> &links)
{
    Lease connection = lease();
    sqlite3 *db = connection->handle();
    Statement insert(db,
        "INSERT INTO links(code, long_url, created_at, visits) VALUES(?1, ?2, ?3, ?4)"
        " ON CONFLICT DO NOTHING RETURNING code");
    Statement urlOf(db, "SELECT long_url FROM links WHERE code = ?1");
    std::vector<Import> outcomes;
    const auto writer = beginWrite(m_timeout);
    inWriteTransaction(db, [&] {
        outcomes.clear();
        for (const ImportedLink &link : links) {
            if (insert.first({ link.code, link.longUrl, link.createdAt, link.visits })) {
                outcomes.push_back(Import::Imported);
                continue;
            }
            const auto stored = urlOf.first({ link.code });
            outcomes.push_back(!stored        ? Import::UrlTaken
                    : *stored == link.longUrl ? Import::Present
                                              : Import::CodeTaken);
        }
    });
    return outcomes;
}

std::vector<ExportedLink> SqliteLinkStore::linksAfter(std::string_view after, size_t count)
{
    Lease connection = lease();
    return exportedLinksOf(Statement(connection->handle(),
        std::string("SELECT ") + LinkColumnList + ", " + VisitTotal
            + " FROM links WHERE code > ?1 ORDER BY code LIMIT ?2")
                               .run({ after, std::int64_t(count) }));
}

void SqliteLinkStore::addVisits(
    const std::vector<VisitDelta> &deltas, const AroundCommit &aroundCommit)
{
    if (deltas.empty()) return;
    Lease connection = lease();
    sqlite3 *db = connection->handle();
    Statement day(db,
        "INSERT INTO link_visits_daily(code, day, visits, bot_visits, last_visit_at)"
        " SELECT ?1, ?2, ?3, ?4, ?5 WHERE EXISTS (SELECT 1 FROM links WHERE code = ?1)"
        " ON CONFLICT(code, day) DO UPDATE SET visits = visits + excluded.visits,"
        " bot_visits = bot_visits + excluded.bot_visits,"
        " last_visit_at = max(coalesce(last_visit_at, 0), excluded.last_visit_at)");
    const auto writer = beginWrite(m_timeout);
    inWriteTransaction(
        db,
        [&] {
            for (const VisitDelta &delta : deltas)
                day.run({ delta.code, delta.day, delta.total, delta.bots, delta.lastVisitAt });
        },
        aroundCommit);
}

VisitCounts SqliteLinkStore::visitsOf(std::string_view code)
{
    Lease connection = lease();
    auto rows = Statement(connection->handle(),
        "SELECT links.visits + coalesce(days.visits, 0),"
        " links.bot_visits + coalesce(days.bot_visits, 0),"
        " max(coalesce(links.last_visit_at, 0), coalesce(days.last_visit_at, 0))"
        " FROM links, (SELECT sum(visits) AS visits, sum(bot_visits) AS bot_visits,"
        " max(last_visit_at) AS last_visit_at FROM link_visits_daily WHERE code = ?1) AS days"
        " WHERE links.code = ?1")
                    .run({ code });
    if (rows.empty()) return {};
    return { std::stoll(rows[0][0]), std::stoll(rows[0][1]), std::stoll(rows[0][2]) };
}

std::vector<DayVisits> SqliteLinkStore::visitsByDay(std::string_view code)
{
    Lease connection = lease();
    std::vector<DayVisits> days;
    for (Row &row : Statement(connection->handle(),
             "SELECT day, visits, bot_visits FROM link_visits_daily WHERE code = ?1 ORDER BY day")
                        .run({ code }))
        days.push_back({ std::stoll(row[0]), std::stoll(row[1]), std::stoll(row[2]) });
    return days;
}

std::int64_t SqliteLinkStore::totalVisits()
{
    Lease connection = lease();
    return std::stoll(Statement(connection->handle(),
        "SELECT (SELECT coalesce(sum(visits), 0) FROM links)"
        " + (SELECT coalesce(sum(visits), 0) FROM link_visits_daily)")
                          .first()
                          .value_or("0"));
}

VisitCounts SqliteLinkStore::allVisits()
{
    Lease connection = lease();
    // A link's counts are its own row's (of dropped days) and its days'.
    auto rows = Statement(connection->handle(),
        "SELECT links.visits + days.visits, links.bot_visits + days.bot_visits,"
        " max(links.last_visit_at, days.last_visit_at)"
        " FROM (SELECT coalesce(sum(visits), 0) AS visits, coalesce(sum(bot_visits), 0) AS "
        "bot_visits,"
        " coalesce(max(last_visit_at), 0) AS last_visit_at FROM links) AS links,"
        " (SELECT coalesce(sum(visits), 0) AS visits, coalesce(sum(bot_visits), 0) AS bot_visits,"
        " coalesce(max(last_visit_at), 0) AS last_visit_at FROM link_visits_daily) AS days")
                    .run({});
    return { std::stoll(rows[0][0]), std::stoll(rows[0][1]), std::stoll(rows[0][2]) };
}

void SqliteLinkStore::pruneVisitDays(std::int64_t day)
{
    Lease connection = lease();
    sqlite3 *db = connection->handle();
    // The dropped days' counts stay in their links' totals.
    Statement fold(db,
        "UPDATE links SET visits = links.visits + days.visits,"
        " bot_visits = links.bot_visits + days.bot_visits,"
        " last_visit_at = max(coalesce(links.last_visit_at, 0), coalesce(days.last_visit_at, 0))"
        " FROM (SELECT code, sum(visits) AS visits, sum(bot_visits) AS bot_visits,"
        " max(last_visit_at) AS last_visit_at FROM link_visits_daily WHERE day < ?1"
        " GROUP BY code) AS days"
        " WHERE links.code = days.code");
    Statement drop(db, "DELETE FROM link_visits_daily WHERE day < ?1");
    const auto writer = beginWrite(m_timeout);
    inWriteTransaction(db, [&] {
        fold.run({ day });
        drop.run({ day });
    });
}

} // namespace snipwise::service

namespace snipwise::service {

std::vector<SqlRow> SqliteLinkStore::read(
    const std::string &sql, const std::vector<SqlValue> &params)
{
    Lease connection = lease();
    return runSql(connection->handle(), sql, params);
}

void SqliteLinkStore::write(const std::function<void(const SqlRun &run)> &work)
{
    Lease connection = lease();
    sqlite3 *db = connection->handle();
    const auto writer = beginWrite(m_timeout);
    inWriteTransaction(db, [&] {
        work([db](const std::string &sql, const std::vector<SqlValue> &params) {
            return runSql(db, sql, params);
        });
    });
}

std::vector<std::string> SqliteLinkStore::changedSince(std::int64_t &mark)
{
    return LinkCatalog(*this).changedSince(mark);
}

} // namespace snipwise::service

namespace snipwise::service {

namespace {

// The WHERE of a query; its values go in as ?1 code, ?2 from, ?3 until,
// ?4 excludeBots and ?5 orphanType (visitValues).
std::string visitWhere(const VisitQuery &query)
{
    const char *kind = query.of == VisitQuery::Of::Link ? "code = ?1"
        : query.of == VisitQuery::Of::Tag ? "code IN (SELECT code FROM link_tags WHERE tag = ?1)"
        : query.of == VisitQuery::Of::Orphans ? "code IS NULL AND ?1 = ''"
                                              : "code IS NOT NULL AND ?1 = ''";
    return std::string(" WHERE ") + kind
        + " AND visited_at BETWEEN ?2 AND ?3 AND (?4 = 0 OR bot = 0)"
          " AND (?5 = '' OR orphan_type = ?5)";
}

} // namespace

void SqliteLinkStore::addVisitRecords(const std::vector<VisitRecord> &visits)
{
    if (visits.empty()) return;
    Lease connection = lease();
    sqlite3 *db = connection->handle();
    Statement add(db,
        "INSERT INTO visits(code, visited_at, bot, referrer_host, browser, os, orphan_type, path)"
        " SELECT nullif(?1, ''), ?2, ?3, ?4, ?5, ?6, ?7, ?8"
        " WHERE ?1 = '' OR EXISTS (SELECT 1 FROM links WHERE code = ?1)");
    const auto writer = beginWrite(m_timeout);
    inWriteTransaction(db, [&] {
        for (const VisitRecord &visit : visits)
            add.run({ visit.code, visit.at, std::int64_t(visit.bot ? 1 : 0), visit.referrerHost,
                visit.browser, visit.os, visit.orphanType, visit.path });
    });
}

std::vector<VisitRecord> SqliteLinkStore::visitRecords(
    const VisitQuery &query, std::int64_t skip, std::int64_t count)
{
    Lease connection = lease();
    const std::string code = query.of == VisitQuery::Of::Link || query.of == VisitQuery::Of::Tag
        ? query.code
        : std::string();
    auto rows = Statement(connection->handle(),
        "SELECT coalesce(code, ''), visited_at, bot, referrer_host, browser, os, orphan_type, path"
        " FROM visits"
            + visitWhere(query) + " ORDER BY id DESC LIMIT ?6 OFFSET ?7")
                    .run({ std::string_view(code), query.from, query.until,
                        std::int64_t(query.excludeBots ? 1 : 0), std::string_view(query.orphanType),
                        count, skip });
    std::vector<VisitRecord> visits;
    visits.reserve(rows.size());
    for (Row &row : rows)
        visits.push_back({ std::move(row[0]), std::stoll(row[1]), row[2] != "0", std::move(row[3]),
            std::move(row[4]), std::move(row[5]), std::move(row[6]), std::move(row[7]) });
    return visits;
}

VisitCounts SqliteLinkStore::countVisitRecords(const VisitQuery &query)
{
    Lease connection = lease();
    const std::string code = query.of == VisitQuery::Of::Link || query.of == VisitQuery::Of::Tag
        ? query.code
        : std::string();
    auto rows
        = Statement(connection->handle(),
            "SELECT count(*), coalesce(sum(bot), 0), coalesce(max(visited_at), 0) FROM visits"
                + visitWhere(query))
              .run({ std::string_view(code), query.from, query.until,
                  std::int64_t(query.excludeBots ? 1 : 0), std::string_view(query.orphanType) });
    return { std::stoll(rows[0][0]), std::stoll(rows[0][1]), std::stoll(rows[0][2]) };
}

std::int64_t SqliteLinkStore::deleteVisitRecords(const VisitQuery &query)
{
    Lease connection = lease();
    sqlite3 *db = connection->handle();
    const std::string code = query.of == VisitQuery::Of::Link || query.of == VisitQuery::Of::Tag
        ? query.code
        : std::string();
    Statement drop(db, "DELETE FROM visits" + visitWhere(query) + " RETURNING 1");
    // A link's visits all gone, its counts go with them, as they count them.
    const bool all = query.of == VisitQuery::Of::Link && query.from == VisitQuery().from
        && query.until == VisitQuery().until && !query.excludeBots;
    Statement dropDays(db, "DELETE FROM link_visits_daily WHERE code = ?1");
    Statement zero(db, "UPDATE links SET visits = 0, bot_visits = 0 WHERE code = ?1");
    const auto writer = beginWrite(m_timeout);
    std::int64_t deleted = 0;
    inWriteTransaction(db, [&] {
        deleted = std::int64_t(drop.run({ std::string_view(code), query.from, query.until,
                                            std::int64_t(query.excludeBots ? 1 : 0),
                                            std::string_view(query.orphanType) })
                                   .size());
        if (all) {
            dropDays.run({ std::string_view(code) });
            zero.run({ std::string_view(code) });
        }
    });
    return deleted;
}

void SqliteLinkStore::pruneVisitRecords(std::int64_t before)
{
    Lease connection = lease();
    sqlite3 *db = connection->handle();
    // Up to the first visit that is not older: ids follow time (two
    // instances' writes of one second may interleave, which a cut in days
    // does not mind).
    Statement drop(db,
        "DELETE FROM visits WHERE id < coalesce((SELECT id FROM visits WHERE visited_at >= ?1"
        " ORDER BY id LIMIT 1), (SELECT max(id) + 1 FROM visits))");
    const auto writer = beginWrite(m_timeout);
    inWriteTransaction(db, [&] { drop.run({ before }); });
}

std::vector<RedirectRule> SqliteLinkStore::redirectRules(std::string_view code)
{
    Lease connection = lease();
    auto rows = Statement(connection->handle(),
        "SELECT long_url, conditions FROM redirect_rules WHERE code = ?1 ORDER BY priority")
                    .run({ code });
    std::vector<RedirectRule> rules;
    for (Row &row : rows)
        rules.push_back({ std::move(row[0]), std::move(row[1]) });
    return rules;
}

bool SqliteLinkStore::setRedirectRules(
    std::string_view code, const std::vector<RedirectRule> &rules)
{
    Lease connection = lease();
    sqlite3 *db = connection->handle();
    Statement exists(db, "SELECT 1 FROM links WHERE code = ?1");
    Statement clear(db, "DELETE FROM redirect_rules WHERE code = ?1");
    Statement add(db,
        "INSERT INTO redirect_rules(code, priority, long_url, conditions) VALUES(?1, ?2, ?3, ?4)");
    const auto writer = beginWrite(m_timeout);
    bool found = false;
    inWriteTransaction(db, [&] {
        found = exists.first({ code }).has_value();
        if (!found) return;
        clear.run({ code });
        std::int64_t priority = 0;
        for (const RedirectRule &rule : rules)
            add.run({ code, ++priority, rule.longUrl, rule.conditions });
    });
    return found;
}

std::vector<std::pair<std::string, std::vector<RedirectRule>>> SqliteLinkStore::allRedirectRules()
{
    Lease connection = lease();
    auto rows = Statement(connection->handle(),
        "SELECT code, long_url, conditions FROM redirect_rules ORDER BY code, priority")
                    .run();
    std::vector<std::pair<std::string, std::vector<RedirectRule>>> all;
    for (Row &row : rows) {
        if (all.empty() || all.back().first != row[0])
            all.emplace_back(row[0], std::vector<RedirectRule>());
        all.back().second.push_back({ std::move(row[1]), std::move(row[2]) });
    }
    return all;
}

} // namespace snipwise::service
