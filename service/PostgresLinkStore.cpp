#include "service/PostgresLinkStore.h"

#include "core/AsciiText.h"
#include "service/ServiceErrors.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace snipwise::service {

namespace {

// Every engine tries this many fresh codes before it gives up on a URL; with
// 62^7 codes a second collision in a row already means something is wrong.
constexpr int maxCodeAttempts = 8;

// Serialises schema creation between instances that start at the same moment.
constexpr long long schemaLockKey = 0x536E697077697365; // "Snipwise"

constexpr Oid textOid = 25;
constexpr Oid byteaOid = 17;

constexpr const char *insertStatement = "snipwise_insert";
constexpr const char *codeByUrlStatement = "snipwise_code_by_url";
constexpr const char *urlByCodeStatement = "snipwise_url_by_code";

struct ResultClearer
{
    void operator()(PGresult *result) const noexcept { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

// libpq's messages end in a line break and may run over several lines; a
// log line and an exit message want the first.
std::string firstLine(const char *message)
{
    std::string text = message ? message : "";
    if (const auto end = text.find('\n'); end != std::string::npos) text.erase(end);
    if (text.empty()) text = "unknown error";
    return text;
}

bool isCode(std::string_view code)
{
    return !code.empty() && code.size() <= 64
        && std::all_of(code.begin(), code.end(), IsAsciiAlphanumeric);
}

Result exec(pg_conn *connection, const char *sql)
{
    return Result(PQexec(connection, sql));
}

void expectCommand(pg_conn *connection, const char *sql)
{
    Result result = exec(connection, sql);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw EStorageError("PostgreSQL: " + firstLine(PQresultErrorMessage(result.get())));
}

void prepare(
    pg_conn *connection, const char *name, const char *sql, std::initializer_list<Oid> types)
{
    const std::vector<Oid> paramTypes(types);
    Result result(
        PQprepare(connection, name, sql, static_cast<int>(paramTypes.size()), paramTypes.data()));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK)
        throw EStorageError("PostgreSQL: " + firstLine(PQresultErrorMessage(result.get())));
}

void prepareStatements(pg_conn *connection)
{
    prepare(connection, insertStatement,
        "INSERT INTO links (code, long_url, url_hash) VALUES ($1, $2, sha256($2))"
        " ON CONFLICT DO NOTHING RETURNING code",
        { textOid, byteaOid });
    prepare(connection, codeByUrlStatement, "SELECT code FROM links WHERE url_hash = sha256($1)",
        { byteaOid });
    prepare(
        connection, urlByCodeStatement, "SELECT long_url FROM links WHERE code = $1", { textOid });
}

// One bound parameter: codes go as text, long URLs as raw bytes, so that any
// byte sequence the service accepted is kept exactly.
struct Param
{
    std::string_view value;
    bool binary;
};

Result execPrepared(pg_conn *connection, const char *name, std::initializer_list<Param> params)
{
    std::vector<const char *> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const Param &param : params) {
        values.push_back(param.value.data());
        lengths.push_back(static_cast<int>(param.value.size()));
        formats.push_back(param.binary ? 1 : 0);
    }
    // Text parameters must be NUL-terminated for libpq.
    std::vector<std::string> textCopies;
    textCopies.reserve(params.size());
    std::size_t index = 0;
    for (const Param &param : params) {
        if (!param.binary) values[index] = textCopies.emplace_back(param.value).c_str();
        ++index;
    }
    return Result(PQexecPrepared(connection, name, static_cast<int>(values.size()), values.data(),
        lengths.data(), formats.data(), /*resultFormat=*/1));
}

} // namespace

void PostgresLinkStore::ConnectionCloser::operator()(pg_conn *connection) const noexcept
{
    PQfinish(connection);
}

// A connection borrowed from the pool for one call; a connection that broke
// during the call is dropped instead of going back.
class PostgresLinkStore::Lease
{
public:
    explicit Lease(PostgresLinkStore &store)
        : m_store(store)
        , m_connection(store.acquire())
    { }
    ~Lease()
    {
        if (m_connection && PQstatus(m_connection.get()) == CONNECTION_OK)
            m_store.release(std::move(m_connection));
    }
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;

    pg_conn *get() const { return m_connection.get(); }
    bool broken() const { return PQstatus(m_connection.get()) != CONNECTION_OK; }

private:
    PostgresLinkStore &m_store;
    Connection m_connection;
};

PostgresLinkStore::PostgresLinkStore(const std::string &conninfo)
    : m_conninfo(conninfo)
{
    Connection connection = connect();
    pg_conn *raw = connection.get();
    expectCommand(raw, "BEGIN");
    try {
        expectCommand(
            raw, ("SELECT pg_advisory_xact_lock(" + std::to_string(schemaLockKey) + ")").c_str());
        expectCommand(raw, "CREATE TABLE IF NOT EXISTS snipwise_schema (version integer NOT NULL)");
        Result versionRow = exec(raw, "SELECT max(version) FROM snipwise_schema");
        if (PQresultStatus(versionRow.get()) != PGRES_TUPLES_OK)
            throw EStorageError("PostgreSQL: " + firstLine(PQresultErrorMessage(versionRow.get())));
        const int version = PQgetisnull(versionRow.get(), 0, 0)
            ? 0
            : std::atoi(PQgetvalue(versionRow.get(), 0, 0));
        if (version > SchemaVersion)
            throw EStorageError("the database holds links of a newer service (schema version "
                + std::to_string(version) + ", this service knows up to "
                + std::to_string(SchemaVersion) + ")");
        if (version < 1) {
            // Long URLs may be up to 8 KiB, beyond what a btree entry holds, so
            // their uniqueness is kept on a digest of the exact bytes.
            expectCommand(raw,
                "CREATE TABLE links ("
                " code text PRIMARY KEY,"
                " long_url bytea NOT NULL,"
                " url_hash bytea NOT NULL UNIQUE,"
                " created_at timestamptz NOT NULL DEFAULT now())");
            expectCommand(raw, "INSERT INTO snipwise_schema (version) VALUES (1)");
        }
        expectCommand(raw, "COMMIT");
    } catch (...) {
        exec(raw, "ROLLBACK");
        throw;
    }
    prepareStatements(raw);
    release(std::move(connection));
}

PostgresLinkStore::~PostgresLinkStore() = default;

PostgresLinkStore::Connection PostgresLinkStore::connect() const
{
    Connection connection(PQconnectdb(m_conninfo.c_str()));
    if (!connection) throw EStorageError("cannot connect to PostgreSQL: out of memory");
    if (PQstatus(connection.get()) != CONNECTION_OK)
        throw EStorageError(
            "cannot connect to PostgreSQL: " + firstLine(PQerrorMessage(connection.get())));
    Result quiet = exec(connection.get(), "SET client_min_messages = warning");
    return connection;
}

PostgresLinkStore::Connection PostgresLinkStore::acquire()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_idle.empty()) {
            Connection connection = std::move(m_idle.back());
            m_idle.pop_back();
            return connection;
        }
    }
    Connection connection = connect();
    prepareStatements(connection.get());
    return connection;
}

void PostgresLinkStore::release(Connection connection)
{
    std::lock_guard lock(m_mutex);
    m_idle.push_back(std::move(connection));
}

std::string PostgresLinkStore::shorten(
    std::string_view longUrl, const std::function<std::string()> &newCode)
{
    // A pooled connection may have been cut by a server restart since its
    // last use: one more try on a fresh connection.
    for (int connectionAttempt = 0;; ++connectionAttempt) {
        Lease lease(*this);
        try {
            for (int attempt = 0; attempt < maxCodeAttempts; ++attempt) {
                const std::string code = newCode();
                Result inserted = execPrepared(
                    lease.get(), insertStatement, { { code, false }, { longUrl, true } });
                if (PQresultStatus(inserted.get()) != PGRES_TUPLES_OK)
                    throw EStorageError(
                        "PostgreSQL: " + firstLine(PQresultErrorMessage(inserted.get())));
                if (PQntuples(inserted.get()) == 1) return code;
                // Nothing inserted: either the URL has a code already (maybe
                // made a moment ago by another instance) or the new code was
                // taken.
                Result existing
                    = execPrepared(lease.get(), codeByUrlStatement, { { longUrl, true } });
                if (PQresultStatus(existing.get()) != PGRES_TUPLES_OK)
                    throw EStorageError(
                        "PostgreSQL: " + firstLine(PQresultErrorMessage(existing.get())));
                if (PQntuples(existing.get()) == 1)
                    return std::string(PQgetvalue(existing.get(), 0, 0),
                        static_cast<std::size_t>(PQgetlength(existing.get(), 0, 0)));
            }
            throw EStorageError(
                "no free short code found after " + std::to_string(maxCodeAttempts) + " attempts");
        } catch (const EStorageError &) {
            if (connectionAttempt == 0 && lease.broken()) continue;
            throw;
        }
    }
}

std::optional<std::string> PostgresLinkStore::find(std::string_view code)
{
    if (!isCode(code)) return std::nullopt;
    for (int connectionAttempt = 0;; ++connectionAttempt) {
        Lease lease(*this);
        Result found = execPrepared(lease.get(), urlByCodeStatement, { { code, false } });
        if (PQresultStatus(found.get()) != PGRES_TUPLES_OK) {
            if (connectionAttempt == 0 && lease.broken()) continue;
            throw EStorageError("PostgreSQL: " + firstLine(PQresultErrorMessage(found.get())));
        }
        if (PQntuples(found.get()) == 0) return std::nullopt;
        return std::string(PQgetvalue(found.get(), 0, 0),
            static_cast<std::size_t>(PQgetlength(found.get(), 0, 0)));
    }
}

} // namespace snipwise::service
