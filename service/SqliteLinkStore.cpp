/*
 * Keeps short links in one SQLite table, reached through a pool of connections. Each connection is
 * in WAL mode and prepares its statements once. The constructor creates or checks the schema
 * inside a write transaction and then puts its first connection into the pool. Each call leases a
 * connection, which goes back to the idle list when the lease ends, and opens a new one when none
 * is idle. Inserts from this process are serialized by a write mutex. A URL that already has a
 * code is answered from a read without any write.
 */
#include "service/SqliteLinkStore.h"

#include "service/ServiceErrors.h"

#include <sqlite3.h>

#include <utility>

namespace snipwise::service {

namespace {

// How long a connection waits for another one's lock before the statement fails as busy.
constexpr int BusyTimeoutMs = 10000;

// When sqlite3_open_v2 fails to allocate memory, it leaves the handle null, so there is no message
// to ask it for.
std::string errorText(sqlite3 *db)
{
    return db ? sqlite3_errmsg(db) : "out of memory";
}

// One prepared statement, reset after every use so it holds no read lock.
class Statement final
{
public:
    // Persistent preparation tells SQLite this statement will be reused many times.
    Statement(sqlite3 *db, const char *sql)
        : m_db(db)
    {
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_statement, nullptr)
            != SQLITE_OK)
            throw EStorageError(errorText(db));
    }
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Binds the texts to the parameters in order, runs the statement and
    // returns the first column of its first row, if any.
    template <typename... Texts> std::optional<std::string> run(const Texts &...texts)
    {
        // The pack is bound in order to parameters ?1, ?2 and so on, because SQLite's indexes
        // start at one.
        int index = 0;
        (bind(++index, texts), ...);
        // Stepped to the end: an INSERT ... RETURNING commits only then.
        std::optional<std::string> value;
        // Rows after the first are stepped past but ignored.
        int step = sqlite3_step(m_statement);
        for (; step == SQLITE_ROW; step = sqlite3_step(m_statement)) {
            if (value) continue;
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, 0));
            // The byte count keeps any embedded NUL bytes, and a NULL column becomes an empty
            // string.
            value.emplace(text ? text : "", size_t(sqlite3_column_bytes(m_statement, 0)));
        }
        // The message is taken before the reset, which could replace it.
        const std::string error = step == SQLITE_DONE ? std::string() : errorText(m_db);
        // Reset and cleared before throwing, so a failed statement holds no lock either.
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
        if (step != SQLITE_DONE) throw EStorageError("The link database failed: " + error);
        return value;
    }

private:
    void bind(int index, std::string_view text)
    {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's view need not outlive the
        // call.
        if (sqlite3_bind_text64(
                m_statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8)
            != SQLITE_OK)
            throw EStorageError("The link database failed: " + errorText(m_db));
    }

    sqlite3 *m_db;
    sqlite3_stmt *m_statement = nullptr;
};

// Runs SQL that returns no rows. Its message comes from sqlite3_exec when one is given, otherwise
// from the connection.
void execute(sqlite3 *db, const char *sql)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message ? message : errorText(db);
        sqlite3_free(message);
        throw EStorageError(text);
    }
}

} // namespace

// One SQLite handle, with its statements. It is used by only one lease at a time, which is why it
// is opened without SQLite's own mutex.
class SqliteLinkStore::Connection final
{
public:
    explicit Connection(const std::string &path)
        : m_path(path)
    {
        const int opened = sqlite3_open_v2(path.c_str(), &m_db,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        // The handle is closed here because a constructor that throws never runs the destructor.
        if (opened != SQLITE_OK) {
            const std::string error = errorText(m_db);
            sqlite3_close(m_db);
            throw EStorageError("Cannot open the link database " + path + ": " + error);
        }
        sqlite3_extended_result_codes(m_db, 1);
        sqlite3_busy_timeout(m_db, BusyTimeoutMs);
        try {
            Statement journal(m_db, "PRAGMA journal_mode=WAL");
            if (journal.run().value_or("") != "wal")
                throw EStorageError("it cannot be switched to WAL mode");
            // FULL syncs at each WAL commit, so a committed link survives a power loss.
            execute(m_db, "PRAGMA synchronous=FULL");
        } catch (const EStorageError &error) {
            sqlite3_close(m_db);
            throw EStorageError("Cannot use the link database " + path + ": " + error.message());
        }
    }
    ~Connection()
    {
        // Statements are finalized first, because sqlite3_close refuses to close a handle that
        // still has unfinalized statements.
        m_statements.reset();
        sqlite3_close(m_db);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    sqlite3 *handle() const { return m_db; }

    struct Statements
    {
        // The insert's ON CONFLICT covers both the code key and the unique long URL, so a clash on
        // either inserts nothing and returns no row.
        explicit Statements(sqlite3 *db)
            : codeOfUrl(db, "SELECT code FROM links WHERE long_url = ?1")
            , urlOfCode(db, "SELECT long_url FROM links WHERE code = ?1")
            , insert(db,
                  "INSERT INTO links(code, long_url) VALUES(?1, ?2) ON CONFLICT DO NOTHING "
                  "RETURNING code")
        { }
        Statement codeOfUrl;
        Statement urlOfCode;
        Statement insert;
    };

    // Prepared after the schema exists.
    Statements &statements()
    {
        // Created on first use, because preparing fails before the links table exists.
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

// A borrowed connection, handed back to the pool when it goes.
class SqliteLinkStore::Lease final
{
public:
    // Takes ownership of the connection until the lease ends.
    Lease(SqliteLinkStore &store, std::unique_ptr<Connection> connection)
        : m_store(store)
        , m_connection(std::move(connection))
    { }
    ~Lease()
    {
        // An emptied lease gives nothing back.
        if (m_connection) m_store.giveBack(std::move(m_connection));
    }
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;

    Connection *operator->() const { return m_connection.get(); }

private:
    SqliteLinkStore &m_store;
    std::unique_ptr<Connection> m_connection;
};

SqliteLinkStore::SqliteLinkStore(std::string path)
    : m_path(std::move(path))
{
    // Opened straight away rather than leased, because the pool is still empty.
    auto first = openConnection();
    sqlite3 *db = first->handle();
    // The schema is made, or its version checked, in one write transaction,
    // so two services starting on a new file do not both create it.
    int version = 0;
    try {
        // IMMEDIATE takes the write lock at the start. A second starter waits up to the busy
        // timeout, then sees the version already set.
        execute(db, "BEGIN IMMEDIATE");
        // user_version is 0 on a new file, which is the signal to create the table.
        version = std::stoi(Statement(db, "PRAGMA user_version").run().value_or("0"));
        if (version == 0) {
            execute(db,
                "CREATE TABLE links("
                " code TEXT PRIMARY KEY NOT NULL,"
                " long_url TEXT NOT NULL UNIQUE,"
                " created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')))");
            execute(db, "PRAGMA user_version = 1");
        }
        execute(db, "COMMIT");
    } catch (const EStorageError &error) {
        // The rollback's own result is ignored, because the earlier error is what gets reported.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw EStorageError("Cannot use the link database " + m_path + ": " + error.message());
    }
    // Checked after the commit, so a newer file is left untouched.
    if (version > SchemaVersion)
        throw EStorageError("The link database " + m_path + " has schema version "
            + std::to_string(version) + ", newer than this service knows ("
            + std::to_string(SchemaVersion) + ")");
    // Prepared now so that a schema that does not fit fails at startup, not on the first request.
    first->statements();
    giveBack(std::move(first));
}

SqliteLinkStore::~SqliteLinkStore() = default;

std::unique_ptr<SqliteLinkStore::Connection> SqliteLinkStore::openConnection()
{
    return std::make_unique<Connection>(m_path);
}

// The mutex covers only the idle list. Opening a new connection happens outside it, so the pool
// grows to the largest number of leases held at once.
SqliteLinkStore::Lease SqliteLinkStore::lease()
{
    {
        std::lock_guard lock(m_poolMutex);
        if (!m_idle.empty()) {
            auto connection = std::move(m_idle.back());
            m_idle.pop_back();
            return Lease(*this, std::move(connection));
        }
    }
    // Opened outside the lock, so other leases are not kept waiting while the file opens.
    return Lease(*this, openConnection());
}

void SqliteLinkStore::giveBack(std::unique_ptr<Connection> connection)
{
    std::lock_guard lock(m_poolMutex);
    m_idle.push_back(std::move(connection));
}

std::string SqliteLinkStore::shorten(
    std::string_view longUrl, const std::function<std::string()> &newCode)
{
    // The lease goes out of scope on each return or throw, which hands the connection back.
    Lease connection = lease();
    auto &statements = connection->statements();
    // A URL shortened before needs no write (and no wait for the disk).
    if (auto known = statements.codeOfUrl.run(longUrl)) return *known;
    // Each attempt asks newCode for a fresh code. After MaxCodeAttempts clashes, it gives up with
    // a storage error.
    for (int attempt = 0; attempt < MaxCodeAttempts; ++attempt) {
        const std::string code = newCode();
        std::optional<std::string> inserted;
        {
            // Only the insert holds the writer mutex, so lookups never wait on another request's
            // write.
            std::lock_guard writer(m_writeMutex);
            inserted = statements.insert.run(code, longUrl);
        }
        if (inserted) return *inserted;
        // Nothing was inserted: either another request stored this URL
        // first, or the code is taken and another one is tried.
        if (auto known = statements.codeOfUrl.run(longUrl)) return *known;
    }
    throw EStorageError(
        "No free short code was found in " + std::to_string(MaxCodeAttempts) + " attempts");
}

// The long URL of `code`, or nothing when the code is unknown.
std::optional<std::string> SqliteLinkStore::find(std::string_view code)
{
    Lease connection = lease();
    return connection->statements().urlOfCode.run(code);
}

} // namespace snipwise::service
