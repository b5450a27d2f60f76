/*
 * Keeps links, API keys, visit counts, single visits and redirect rules in PostgreSQL through
 * libpq. It uses a pool of connections, each carrying the same prepared statements and a session
 * statement_timeout. Every public method runs its queries inside withConnection, which leases a
 * pooled connection and retries once on a fresh one when the pooled one turns out broken. Queries
 * are sent asynchronously and awaited with a poll-bounded wait, so a silent server yields
 * EStorageBusy and an abandoned connection rather than a hang. New links go through a group commit
 * that inserts a whole batch in one statement, then falls back to one insert per link, or to
 * lookups when a commit's outcome is unknown. The constructor first brings the schema up to date,
 * one migration per transaction, and a Watch listens for notifications on a connection of its own.
 */
#include "service/store/PostgresLinkStore.h"

#include "core/AsciiText.h"
#include "service/RequestScope.h"
#include "service/ServiceErrors.h"
#include "service/store/LinkCatalog.h"
#include "service/store/ShortCode.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <thread>

namespace snipwise::service {

namespace {

// Every engine tries this many fresh codes before it gives up on a URL; with
// 62^7 codes a second collision in a row already means something is wrong.
constexpr int maxCodeAttempts = 8;

// Serialises schema changes between instances that start at the same moment.
constexpr long long schemaLockKey = 0x536E697077697365; // "Snipwise"

// The setDisabled statement's pg_notify and every Watch's LISTEN both use this name, so a change
// to one must be made to the other.
constexpr const char *notifyChannel = "snipwise_links";

// Parameter type OIDs handed to PQprepare, so that the server knows each parameter's type and
// parses the binary bytea and text values sent for it without inferring anything from the SQL.
constexpr Oid textOid = 25;
constexpr Oid byteaOid = 17;
constexpr Oid boolOid = 16;
constexpr Oid int8Oid = 20;

// The schema, one step per version: step i takes version i to i + 1. Each
// runs in one transaction; released steps are never edited, only added to.
constexpr std::array<const char *, 6> migrations {
    // 1: the links. Long URLs may be up to 8 KiB, beyond what a btree entry
    // holds, so their uniqueness is kept on a digest of the exact bytes.
    "CREATE TABLE links ("
    " code text PRIMARY KEY,"
    " long_url bytea NOT NULL,"
    " url_hash bytea NOT NULL UNIQUE,"
    " created_at timestamptz NOT NULL DEFAULT now())",
    // 2: links an operator has disabled, with why and when.
    "ALTER TABLE links ADD COLUMN disabled boolean NOT NULL DEFAULT false,"
    " ADD COLUMN disabled_reason text, ADD COLUMN disabled_at timestamptz;"
    "CREATE INDEX links_disabled ON links (code) WHERE disabled",
    // 3: API keys (their SHA-256 only) and visit counts, with no visitor's data.
    "CREATE TABLE api_keys ("
    " name text PRIMARY KEY,"
    " key_digest text NOT NULL UNIQUE,"
    " created_at timestamptz NOT NULL DEFAULT now(),"
    " last_used_at timestamptz,"
    " revoked_at timestamptz);"
    "ALTER TABLE links ADD COLUMN visits bigint NOT NULL DEFAULT 0,"
    " ADD COLUMN bot_visits bigint NOT NULL DEFAULT 0, ADD COLUMN last_visit_at timestamptz;"
    "CREATE TABLE link_visits_daily ("
    " code text NOT NULL REFERENCES links (code),"
    " day integer NOT NULL,"
    " visits bigint NOT NULL DEFAULT 0,"
    " bot_visits bigint NOT NULL DEFAULT 0,"
    " PRIMARY KEY (code, day))",
    // 4: a YOURLS token per API key, kept as it is: a timestamp's signature
    // made with it can only be checked with it.
    "CREATE TABLE yourls_tokens ("
    " name text PRIMARY KEY REFERENCES api_keys (name),"
    " token text NOT NULL UNIQUE)",
    // 5: what Shlink's API sets on a link (title, crawlable, forwarding of
    // the query, validity, a cap of visits) and its tags; a log of edits and
    // removals, which every instance's cache follows; the count of enabled
    // links, kept by triggers once per statement, so that a page of the list
    // needs no count of the table; an index for each order the list offers
    // (long URLs by their first 256 bytes: a btree entry holds no 8 KiB).
    "ALTER TABLE links ADD COLUMN title text,"
    " ADD COLUMN crawlable boolean NOT NULL DEFAULT false,"
    " ADD COLUMN forward_query boolean NOT NULL DEFAULT false,"
    " ADD COLUMN valid_since bigint, ADD COLUMN valid_until bigint,"
    " ADD COLUMN max_visits bigint;"
    "CREATE TABLE link_tags ("
    " code text NOT NULL REFERENCES links (code),"
    " tag text NOT NULL,"
    " PRIMARY KEY (tag, code));"
    "CREATE INDEX link_tags_of_code ON link_tags (code, tag);"
    "CREATE TABLE link_changes ("
    " seq bigserial PRIMARY KEY,"
    " code text NOT NULL,"
    " changed_at timestamptz NOT NULL DEFAULT now());"
    "CREATE INDEX link_changes_at ON link_changes (changed_at);"
    "CREATE TABLE link_totals (id integer PRIMARY KEY CHECK (id = 1), enabled bigint NOT NULL);"
    "INSERT INTO link_totals SELECT 1, count(*) FROM links WHERE NOT disabled;"
    "CREATE FUNCTION snipwise_links_added() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN"
    " UPDATE link_totals SET enabled = enabled + (SELECT count(*) FROM added WHERE NOT disabled);"
    " RETURN NULL; END $f$;"
    "CREATE FUNCTION snipwise_links_removed() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN"
    " UPDATE link_totals SET enabled = enabled"
    " - (SELECT count(*) FROM removed WHERE NOT disabled); RETURN NULL; END $f$;"
    "CREATE FUNCTION snipwise_links_changed() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN"
    " UPDATE link_totals SET enabled = enabled + (SELECT count(*) FROM added WHERE NOT disabled)"
    " - (SELECT count(*) FROM removed WHERE NOT disabled); RETURN NULL; END $f$;"
    "CREATE TRIGGER links_counted_in AFTER INSERT ON links REFERENCING NEW TABLE AS added"
    " FOR EACH STATEMENT EXECUTE FUNCTION snipwise_links_added();"
    "CREATE TRIGGER links_counted_out AFTER DELETE ON links REFERENCING OLD TABLE AS removed"
    " FOR EACH STATEMENT EXECUTE FUNCTION snipwise_links_removed();"
    "CREATE TRIGGER links_counted_state AFTER UPDATE ON links"
    " REFERENCING OLD TABLE AS removed NEW TABLE AS added"
    " FOR EACH STATEMENT EXECUTE FUNCTION snipwise_links_changed();"
    "CREATE INDEX links_by_created ON links (created_at, code) WHERE NOT disabled;"
    "CREATE INDEX links_by_url ON links (substring(long_url FOR 256), code) WHERE NOT disabled;"
    "CREATE INDEX links_by_code ON links (code) WHERE NOT disabled;"
    "CREATE INDEX links_by_title ON links (title, code) WHERE NOT disabled",
    // 6: single visits, with nothing that tells who made them (no address,
    // no User-Agent, the referrer's host only), orphans with a null code;
    // and links' redirect rules, their conditions as JSON.
    "CREATE TABLE visits ("
    " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " code text,"
    " visited_at bigint NOT NULL,"
    " bot boolean NOT NULL DEFAULT false,"
    " referrer_host text NOT NULL DEFAULT '',"
    " browser text NOT NULL DEFAULT '',"
    " os text NOT NULL DEFAULT '',"
    " orphan_type text NOT NULL DEFAULT '',"
    " path text NOT NULL DEFAULT '');"
    // Visits are added in time order, so their ids are: lists and pruning
    // go by id, and the only indexes are a link's visits and the orphans.
    "CREATE INDEX visits_of_link ON visits (code, id) WHERE code IS NOT NULL;"
    "CREATE INDEX visits_orphaned ON visits (id) WHERE code IS NULL;"
    "CREATE TABLE redirect_rules ("
    " code text NOT NULL REFERENCES links (code),"
    " priority integer NOT NULL,"
    " long_url text NOT NULL,"
    " conditions text NOT NULL,"
    " PRIMARY KEY (code, priority))",
};

// The thirteen columns linkAt reads, in this order: its column indexes 0 to 12 depend on it. Times
// come out as bigint epoch seconds, and NULLs become '' or 0, so no cell is ever NULL. Column 7,
// title IS NOT NULL, tells a missing title from an empty one. The trailing space lets a WHERE or
// ORDER BY be appended directly.
constexpr const char *linkColumns
    = "SELECT code, long_url, extract(epoch FROM created_at)::bigint, disabled,"
      " coalesce(disabled_reason, ''), coalesce(extract(epoch FROM disabled_at)::bigint, 0),"
      " coalesce(title, ''), title IS NOT NULL, crawlable, forward_query,"
      " coalesce(valid_since, 0), coalesce(valid_until, 0), coalesce(max_visits, 0)"
      " FROM links ";

// Names of the statements prepared on each connection. prepareStatements creates every one of them
// on each new connection, so a name added here needs its statement added there too.
constexpr const char *insertStatement = "snipwise_insert";
constexpr const char *insertManyStatement = "snipwise_insert_many";
constexpr const char *byUrlStatement = "snipwise_by_url";
constexpr const char *byCodeStatement = "snipwise_by_code";
constexpr const char *newestStatement = "snipwise_newest";
constexpr const char *setDisabledStatement = "snipwise_set_disabled";
constexpr const char *disabledStatement = "snipwise_disabled";
constexpr const char *pingStatement = "snipwise_ping";

// Frees a PGresult through Result's destructor, so that results are cleared on every path,
// including when fail throws.
struct ResultClearer
{
    void operator()(PGresult *result) const noexcept { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

// libpq's messages end in a line break and may run over several lines; a
// log line and an exit message want the first.
std::string firstLine(const char *message)
{
    // A null message becomes empty text and then "unknown error". For example, "ERROR:  x\nDETAIL:
    // y\n" gives "ERROR:  x".
    std::string text = message ? message : "";
    if (const auto end = text.find('\n'); end != std::string::npos) text.erase(end);
    if (text.empty()) text = "unknown error";
    return text;
}

// Codes that IsLinkCode rejects cannot be stored, so callers answer such codes without a query.
bool isCode(std::string_view code)
{
    return IsLinkCode(code);
}

// Synchronous PQexec, used for transaction control and setup. Unlike execPrepared, it has no
// poll-bounded wait of its own and rests on statement_timeout alone.
Result exec(pg_conn *connection, const char *sql)
{
    return Result(PQexec(connection, sql));
}

// A statement cancelled by statement_timeout, or a lock not had in time, may
// succeed when tried again; anything else is a failure.
[[noreturn]] void fail(const Result &result)
{
    // The SQLSTATE decides which of the two errors is thrown. A result with no SQLSTATE, such as
    // one from a broken connection, falls through to EStorageError.
    const std::string message = "PostgreSQL: " + firstLine(PQresultErrorMessage(result.get()));
    const char *state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    const std::string_view code = state ? state : "";
    if (code == "57014" || code == "55P03") throw EStorageBusy(message);
    throw EStorageError(message);
}

void expectCommand(pg_conn *connection, const char *sql)
{
    // Both statuses are accepted because some setup calls are SELECTs, such as
    // pg_advisory_xact_lock, which return rows rather than a command status.
    Result result = exec(connection, sql);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result);
}

// Every statement on the connection may take this long, waits for locks
// included.
void limitStatements(pg_conn *connection, std::chrono::milliseconds timeout)
{
    // With false as set_config's third argument, the setting lasts for the whole session rather
    // than one transaction. A plain number is read as milliseconds; for example, 5000 becomes
    // "5000".
    const std::string value = std::to_string(timeout.count());
    const char *values[] = { value.c_str() };
    Result result(PQexecParams(connection, "SELECT set_config('statement_timeout', $1, false)", 1,
        nullptr, values, nullptr, nullptr, 0));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) fail(result);
}

void prepare(
    pg_conn *connection, const char *name, const std::string &sql, std::initializer_list<Oid> types)
{
    // A type of 0 leaves that parameter's type to the server, which the casts in the SQL then
    // settle.
    const std::vector<Oid> paramTypes(types);
    Result result(PQprepare(
        connection, name, sql.c_str(), static_cast<int>(paramTypes.size()), paramTypes.data()));
    // A lock held elsewhere ends it at the statement timeout: busy.
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) fail(result);
}

void prepareStatements(pg_conn *connection)
{
    // ON CONFLICT without a target skips a row that clashes on either the code or url_hash, so an
    // empty result means either the code or the URL was already taken. sha256 is taken over the
    // exact bytes sent.
    prepare(connection, insertStatement,
        "INSERT INTO links (code, long_url, url_hash) VALUES ($1, $2, sha256($2))"
        " ON CONFLICT DO NOTHING RETURNING code",
        { textOid, byteaOid });
    // Rows in the order given: of two for one URL, the first is stored.
    prepare(connection, insertManyStatement,
        "INSERT INTO links (code, long_url, url_hash)"
        " SELECT code, url, sha256(url) FROM unnest($1::text[], $2::bytea[]) AS batch (code, url)"
        " ON CONFLICT DO NOTHING RETURNING code",
        { 0, 0 });
    // The lookup goes through the unique url_hash digest, so it uses that index even for 8 KiB
    // URLs. The URL is sent as binary bytea.
    prepare(connection, byUrlStatement, linkColumns + std::string("WHERE url_hash = sha256($1)"),
        { byteaOid });
    prepare(connection, byCodeStatement, linkColumns + std::string("WHERE code = $1"), { textOid });
    // Both LIMIT and OFFSET are int8, sent as decimal text. Ties on created_at are ordered by
    // code, so pages do not overlap.
    prepare(connection, newestStatement,
        linkColumns + std::string("ORDER BY created_at DESC, code DESC LIMIT $1 OFFSET $2"),
        { int8Oid, int8Oid });
    // The notification goes out when the change commits, to every instance.
    prepare(connection, setDisabledStatement,
        "WITH changed AS (UPDATE links SET disabled = $2,"
        " disabled_reason = CASE WHEN $2 THEN $3 END,"
        " disabled_at = CASE WHEN $2 THEN now() END"
        " WHERE code = $1 AND disabled <> $2 RETURNING code)"
        " SELECT pg_notify('"
            + std::string(notifyChannel) + "', code) FROM changed",
        { textOid, boolOid, textOid });
    // Takes no parameters; it is used by disabledCodes to list every disabled code.
    prepare(connection, disabledStatement, "SELECT code FROM links WHERE disabled", {});
    // Reads from links itself, so a missing table or missing rights fail the ping, not only a lost
    // connection.
    prepare(connection, pingStatement, "SELECT 1 FROM links LIMIT 1", {});
}

// One bound parameter: codes go as text, long URLs as raw bytes, so that any
// byte sequence the service accepted is kept exactly.
struct Param
{
    // Must outlive the call it is bound to: binary values are passed to libpq as pointers into
    // this data.
    std::string_view value;
    // True for raw bytes such as long URLs (format 1); false for text that the server parses.
    bool binary;
};

// A server that cannot run at all (stopped, its host gone) never ends the
// statement at its statement_timeout; the wait here ends this much later.
constexpr auto answerGrace = std::chrono::seconds(2);

// Gives up a connection whose server does not answer: the socket is shut, so
// libpq marks the connection broken and the pool drops it. A cancel request
// is not sent, since it would wait on the same silent server.
void abandon(pg_conn *connection)
{
    ::shutdown(PQsocket(connection), SHUT_RDWR);
    // After the shutdown, PQconsumeInput meets the closed socket and libpq marks the connection
    // bad. Lease's destructor then sees a non-OK status and drops the connection.
    PQconsumeInput(connection);
}

// Parameters as libpq takes them; text ones must be NUL-terminated.
struct BoundParams
{
    // The reserve is needed: growing textCopies later would move short strings and leave the
    // earlier c_str pointers stored in values dangling.
    explicit BoundParams(std::initializer_list<Param> params)
    {
        textCopies.reserve(params.size());
        for (const Param &param : params) {
            // A text value is copied to gain the terminating NUL that libpq reads up to. A binary
            // value points straight into the caller's data, and libpq reads lengths bytes of it.
            values.push_back(
                param.binary ? param.value.data() : textCopies.emplace_back(param.value).c_str());
            // libpq uses lengths only for binary parameters; for text it reads up to the NUL.
            lengths.push_back(static_cast<int>(param.value.size()));
            formats.push_back(param.binary ? 1 : 0);
        }
    }
    int count() const { return static_cast<int>(values.size()); }

    std::vector<const char *> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    // Owns the text copies whose c_str pointers sit in values, so a BoundParams must live until
    // the query has been sent.
    std::vector<std::string> textCopies;
};

// Waits for the answer to the statement just sent, no longer than its
// statement_timeout and a grace: a server that stopped answering (frozen, or
// gone without a word) makes the call fail busy instead of hanging.
Result awaitResult(pg_conn *connection, std::chrono::milliseconds timeout)
{
    // The grace only while the request it answers has time left for it.
    const auto wait = CallTimeLimit(timeout + answerGrace);
    // For example, a 5000 ms timeout allows up to 7000 ms, unless CallTimeLimit cuts it to what
    // the current request has left.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // PQisBusy stays true until a whole result has been read off the socket, so the loop polls and
    // consumes input until then.
    while (PQisBusy(connection)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd socket { PQsocket(connection), POLLIN, 0 };
        // The connection is abandoned when the time has run out, or when poll fails for a reason
        // other than a signal; EINTR just goes round again with the time left.
        if (left.count() <= 0 || (::poll(&socket, 1, int(left.count())) < 0 && errno != EINTR)) {
            abandon(connection);
            throw EStorageBusy(
                "PostgreSQL did not answer within " + std::to_string(wait.count()) + " ms");
        }
        if (!PQconsumeInput(connection)) break; // broken: the result says why
    }
    // One statement, one result; the rest (none, or the end) is read off.
    Result first(PQgetResult(connection));
    while (PGresult *more = PQgetResult(connection))
        PQclear(more);
    return first;
}

// resultFormat 1 asks for binary results. This is why int64At decodes 8 raw bytes and boolean
// columns are read as a single byte.
Result execPrepared(pg_conn *connection, std::chrono::milliseconds timeout, const char *name,
    std::initializer_list<Param> params)
{
    const BoundParams bound(params);
    if (!PQsendQueryPrepared(connection, name, bound.count(), bound.values.data(),
            bound.lengths.data(), bound.formats.data(), /*resultFormat=*/1))
        throw EStorageError("PostgreSQL: " + firstLine(PQerrorMessage(connection)));
    return awaitResult(connection, timeout);
}

// The connection broke after a new link's autocommitting INSERT was sent:
// the server may or may not have committed it. Never retried as if nothing
// happened; the link is looked up on a fresh connection instead.
class ECommitUnknown final : public Exception
{
public:
    using Exception::Exception;
};

// An INSERT that commits on its own. A statement that could not even be sent
// is an EStorageError (nothing reached the server, so trying again on a fresh
// connection is safe); a connection lost after it is an ECommitUnknown.
Result execInsert(pg_conn *connection, std::chrono::milliseconds timeout, const char *name,
    std::initializer_list<Param> params)
{
    // A status that is not OK after the result means the connection broke while the INSERT was
    // out. Because it commits on its own, the row may or may not be stored.
    Result result = execPrepared(connection, timeout, name, params);
    if (PQstatus(connection) != CONNECTION_OK)
        throw ECommitUnknown("PostgreSQL: the connection broke before the commit was confirmed: "
            + firstLine(PQerrorMessage(connection)));
    return result;
}

// Raises fail's EStorageBusy or EStorageError for any status other than rows; an INSERT or UPDATE
// therefore needs a RETURNING clause to pass.
void expectTuples(const Result &result)
{
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) fail(result);
}

// Columns of a binary result.
std::string textAt(const Result &result, int row, int column)
{
    // Takes the byte length from PQgetlength rather than stopping at a NUL. A binary bytea or text
    // value therefore comes back byte for byte, so long URLs keep any bytes they hold.
    return std::string(PQgetvalue(result.get(), row, column),
        static_cast<std::size_t>(PQgetlength(result.get(), row, column)));
}

// Reads 8 bytes in network (big-endian) order, so the column must be int8: a 4-byte integer column
// has to be cast to bigint first. For example, bytes 00 00 00 00 00 00 01 2C give 300.
std::int64_t int64At(const Result &result, int row, int column)
{
    const auto *bytes
        = reinterpret_cast<const unsigned char *>(PQgetvalue(result.get(), row, column));
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | bytes[i];
    return static_cast<std::int64_t>(value);
}

// The column indexes follow linkColumns, and also the longer SELECTs in linksAfter and
// rankedEnabled, which add visits as column 13.
Link linkAt(const Result &result, int row)
{
    Link link;
    link.code = textAt(result, row, 0);
    link.longUrl = textAt(result, row, 1);
    link.createdAt = int64At(result, row, 2);
    // A binary boolean is one byte, 0 or 1.
    link.disabled = PQgetvalue(result.get(), row, 3)[0] != 0;
    link.disabledReason = textAt(result, row, 4);
    link.disabledAt = int64At(result, row, 5);
    // The title stays nullopt unless column 7 is true, so an empty stored title still reads as an
    // empty string rather than no title.
    if (PQgetvalue(result.get(), row, 7)[0] != 0) link.title = textAt(result, row, 6);
    link.crawlable = PQgetvalue(result.get(), row, 8)[0] != 0;
    link.forwardQuery = PQgetvalue(result.get(), row, 9)[0] != 0;
    link.validSince = int64At(result, row, 10);
    link.validUntil = int64At(result, row, 11);
    link.maxVisits = int64At(result, row, 12);
    return link;
}

// Only the first row is read; code and url_hash are unique, so these lookups return at most one
// row.
std::optional<Link> firstLink(const Result &result)
{
    expectTuples(result);
    if (PQntuples(result.get()) == 0) return std::nullopt;
    return linkAt(result, 0);
}

// One statement with bound parameters that is not kept prepared: the APIs'
// calls are rarer than redirects.
Result execParams(pg_conn *connection, std::chrono::milliseconds timeout, const char *sql,
    std::initializer_list<Param> params)
{
    const BoundParams bound(params);
    if (!PQsendQueryParams(connection, sql, bound.count(), nullptr, bound.values.data(),
            bound.lengths.data(), bound.formats.data(), /*resultFormat=*/1))
        throw EStorageError("PostgreSQL: " + firstLine(PQerrorMessage(connection)));
    return awaitResult(connection, timeout);
}

// Lets a call check the status and keep the result in one expression.
Result tuples(Result result)
{
    expectTuples(result);
    return result;
}

// Gives 0 when there is no row; otherwise it reads the first column of the first row as int8.
std::int64_t countAt(const Result &result)
{
    return PQntuples(result.get()) == 0 ? 0 : int64At(result, 0, 0);
}

} // namespace

// The number of migration steps; a database at this version has had every step applied.
const int PostgresLinkStore::SchemaVersion = int(migrations.size());

// Closes the libpq connection and frees its memory, whichever way the Connection goes.
void PostgresLinkStore::ConnectionCloser::operator()(pg_conn *connection) const noexcept
{
    PQfinish(connection);
}

// A connection borrowed from the pool for one call; a connection that broke
// during the call is dropped instead of going back.
class PostgresLinkStore::Lease
{
public:
    // With fresh set, acquire empties the pool and opens a new connection instead of reusing one.
    Lease(PostgresLinkStore &store, bool fresh)
        : m_store(store)
        , m_connection(store.acquire(fresh))
    { }
    // Only a connection still OK goes back to the pool. A broken one, for example after abandon,
    // is closed here through Connection's closer.
    ~Lease()
    {
        if (m_connection && PQstatus(m_connection.get()) == CONNECTION_OK)
            m_store.release(std::move(m_connection));
    }
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;

    pg_conn *get() const { return m_connection.get(); }
    // Read by withConnection after a failure, to decide whether a retry on a fresh connection is
    // worth it.
    bool broken() const { return PQstatus(m_connection.get()) != CONNECTION_OK; }

private:
    PostgresLinkStore &m_store;
    Connection m_connection;
};

// LISTEN on a connection of its own; connects again after losing it.
class PostgresLinkStore::Watch final : public StoreWatch
{
public:
    // If connecting fails here, the watch still starts. onChange is called anyway, and the thread
    // keeps trying to connect, calling onChange again once it gets through.
    Watch(const PostgresLinkStore &store, std::function<void()> onChange)
        : m_store(store)
        , m_onChange(std::move(onChange))
    {
        // Listening before the first call: no change can fall between them.
        try {
            m_connection = connectAndListen();
        } catch (const EStorageError &) {
            m_connection.reset(); // the thread tries again
        }
        m_onChange();
        // The thread is started only after m_connection has been set, so from here on only the
        // thread touches m_connection.
        m_thread = std::thread([this] { run(); });
    }
    ~Watch() override
    {
        // The destructor waits at most about 250 ms for the thread, since both the listen poll and
        // the retry sleep check m_stopping that often.
        m_stopping = true;
        m_thread.join();
    }

private:
    // Throws EStorageError when connecting fails or the LISTEN is refused; both run and the
    // constructor catch that.
    Connection connectAndListen() const
    {
        Connection connection = m_store.connect();
        expectCommand(connection.get(), ("LISTEN " + std::string(notifyChannel)).c_str());
        return connection;
    }

    // Each pass connects if needed and listens until the connection breaks. It then drops the
    // connection and waits about a second before the next pass, so a down server is retried about
    // once a second.
    void run()
    {
        while (!m_stopping) {
            try {
                if (!m_connection) {
                    m_connection = connectAndListen();
                    // Whatever changed while there was no connection.
                    m_onChange();
                }
                listen(m_connection.get());
            } catch (const EStorageError &) {
                // Thrown when connecting fails, and onChange runs again on each such retry, about
                // once a second, for as long as the database stays out of reach.
                m_onChange(); // the listener treats every link as possibly changed
            }
            // Dropped whether listen returned or threw, so the next pass always connects afresh.
            m_connection.reset();
            for (int i = 0; i < 4 && !m_stopping; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }

    // Until the connection breaks or the watch ends; the poll's time-out
    // bounds how long the end waits.
    void listen(pg_conn *connection)
    {
        pollfd socket { PQsocket(connection), POLLIN, 0 };
        while (!m_stopping) {
            // A 250 ms poll, so m_stopping is checked at least that often even when nothing
            // arrives.
            if (::poll(&socket, 1, 250) < 0 && errno != EINTR) return;
            // Fails once the socket is closed or broken, which ends listen and sends run back to
            // reconnect.
            if (!PQconsumeInput(connection)) return;
            bool notified = false;
            // Each notification carries one changed code, but they are only drained and freed: a
            // burst of them leads to a single onChange call.
            while (PGnotify *notice = PQnotifies(connection)) {
                notified = true;
                PQfreemem(notice);
            }
            if (notified) m_onChange();
        }
    }

    const PostgresLinkStore &m_store;
    std::function<void()> m_onChange;
    Connection m_connection; // the thread's once it runs
    // Atomic because the destructor writes it on one thread while run and listen read it on the
    // watch thread.
    std::atomic<bool> m_stopping { false };
    std::thread m_thread;
};

// m_newLinks batches the shorten calls and hands each batch to commitTogether.
PostgresLinkStore::PostgresLinkStore(const std::string &conninfo, std::chrono::milliseconds timeout)
    : m_conninfo(conninfo)
    , m_timeout(timeout)
    , m_newLinks(
          [this](const std::vector<GroupCommit::Pending *> &batch) { commitTogether(batch); })
{
    // This first connection migrates the schema, and it joins the pool only after that has
    // succeeded.
    Connection connection = connect();
    pg_conn *raw = connection.get();
    // Each step in one transaction under an advisory lock, reading the
    // version first, so that of two instances starting on an old database
    // only one takes each step.
    while (true) {
        // Each pass applies at most one step and commits it. For example, a database at version 3
        // takes steps 3, 4 and 5 in three passes, then a fourth pass reads 6 and leaves the loop.
        expectCommand(raw, "BEGIN");
        int version = 0;
        try {
            // The transaction-level advisory lock is held until COMMIT or ROLLBACK, so a second
            // instance waits here and reads the version only after the first has committed its
            // step.
            expectCommand(raw,
                ("SELECT pg_advisory_xact_lock(" + std::to_string(schemaLockKey) + ")").c_str());
            expectCommand(
                raw, "CREATE TABLE IF NOT EXISTS snipwise_schema (version integer NOT NULL)");
            // max of an empty table is NULL, which counts as version 0, meaning nothing applied
            // yet.
            Result versionRow = exec(raw, "SELECT max(version) FROM snipwise_schema");
            if (PQresultStatus(versionRow.get()) != PGRES_TUPLES_OK)
                throw EStorageError(
                    "PostgreSQL: " + firstLine(PQresultErrorMessage(versionRow.get())));
            version = PQgetisnull(versionRow.get(), 0, 0)
                ? 0
                : std::atoi(PQgetvalue(versionRow.get(), 0, 0));
            // A database at a newer schema version is refused rather than used by code that does
            // not know its tables.
            if (version > SchemaVersion)
                throw EStorageError("the database holds links of a newer service (schema version "
                    + std::to_string(version) + ", this service knows up to "
                    + std::to_string(SchemaVersion) + ")");
            if (version < SchemaVersion) {
                // The version serves as the index: at version 0, entry 0 is run, and version 1 is
                // recorded in the same transaction.
                expectCommand(raw, migrations[size_t(version)]);
                expectCommand(raw,
                    ("INSERT INTO snipwise_schema (version) VALUES (" + std::to_string(version + 1)
                        + ")")
                        .c_str());
            }
            expectCommand(raw, "COMMIT");
        } catch (...) {
            // On any failure, the step is rolled back with its version row and the error
            // propagates; the connection is then closed on the way out.
            exec(raw, "ROLLBACK");
            throw;
        }
        if (version >= SchemaVersion) break;
    }
    // Only once the schema is current are the timeout set and the statements prepared, since they
    // refer to the migrated tables.
    limitStatements(raw, m_timeout);
    prepareStatements(raw);
    release(std::move(connection));
}

PostgresLinkStore::~PostgresLinkStore() = default;

PostgresLinkStore::Connection PostgresLinkStore::connect() const
{
    // connect_timeout first, so that one in the URL takes its place.
    const std::string seconds = std::to_string(
        std::max<long long>(2, std::chrono::ceil<std::chrono::seconds>(m_timeout).count()));
    const char *keywords[] = { "connect_timeout", "dbname", nullptr };
    const char *values[] = { seconds.c_str(), m_conninfo.c_str(), nullptr };
    // With expand_dbname set, the dbname value is parsed as a full connection string or URL, and
    // its settings override connect_timeout given before it.
    Connection connection(PQconnectdbParams(keywords, values, /*expand_dbname=*/1));
    if (!connection) throw EStorageError("cannot connect to PostgreSQL: out of memory");
    if (PQstatus(connection.get()) != CONNECTION_OK)
        throw EStorageError(
            "cannot connect to PostgreSQL: " + firstLine(PQerrorMessage(connection.get())));
    // Its outcome is not checked. It only stops notices below warning level, such as those some
    // setup statements send, from being reported.
    Result quiet = exec(connection.get(), "SET client_min_messages = warning");
    return connection;
}

PostgresLinkStore::Connection PostgresLinkStore::acquire(bool fresh)
{
    // Runs before any pool lock is taken or connection made.
    RefuseWaitOnIoThread("PostgreSQL");
    std::vector<Connection> stale;
    {
        std::lock_guard lock(m_mutex);
        // Every idle connection is moved out to be closed, and a new one is opened below.
        if (fresh) {
            // One connection found cut: the rest of the pool was most likely
            // cut with it (a server restart), so none of it is tried again.
            stale.swap(m_idle);
        } else {
            while (!m_idle.empty()) {
                Connection connection = std::move(m_idle.back());
                m_idle.pop_back();
                // A server that ended (a restart, a failover) has closed the socket: seen
                // here without waiting, such a connection never gets a write whose
                // outcome would then be unknown.
                if (PQconsumeInput(connection.get()) && PQstatus(connection.get()) == CONNECTION_OK)
                    return connection;
                stale.push_back(std::move(connection));
            }
        }
    }
    // The stale connections are closed after the mutex has been released, so closing them does not
    // hold up other threads' acquire or release.
    stale.clear();
    Connection connection = connect();
    // Preparing waits for the tables' locks: no longer than the request
    // this thread answers has left (0 would be no limit at all).
    const auto left = CallTimeLimit(m_timeout);
    // For example, with m_timeout at 5000 ms and 1200 ms left in the request, preparing runs under
    // a 1200 ms limit, and the limit is set back to 5000 afterwards. A limit of 0 would disable
    // statement_timeout, hence the minimum of 1 ms.
    limitStatements(connection.get(), std::max(left, std::chrono::milliseconds(1)));
    prepareStatements(connection.get());
    if (left != m_timeout) limitStatements(connection.get(), m_timeout);
    return connection;
}

// Connections are taken back from the end of m_idle, so the one released last is reused first.
void PostgresLinkStore::release(Connection connection)
{
    std::lock_guard lock(m_mutex);
    m_idle.push_back(std::move(connection));
}

// At most two attempts. The second runs only when the first threw EStorageError and left its
// pooled connection broken; any other failure, or a failure on the fresh connection, is rethrown.
template <typename Use> auto PostgresLinkStore::withConnection(const Use &use)
{
    // A pooled connection may have been cut by a server restart since its
    // last use: one more try on a fresh connection.
    for (int connectionAttempt = 0;; ++connectionAttempt) {
        Lease lease(*this, connectionAttempt > 0);
        try {
            return use(lease.get());
        } catch (const EStorageError &) {
            if (connectionAttempt == 0 && lease.broken()) continue;
            throw;
        }
    }
}

// The batch shares the CallTimeLimit of the calling request, measured from now.
Shortened PostgresLinkStore::shorten(
    std::string_view longUrl, const std::function<std::string()> &newCode)
{
    return m_newLinks.shorten(longUrl, newCode, CallTimeLimit(m_timeout));
}

// The deadline is fixed as an absolute time now, because the batch may be committed later on
// another thread.
void PostgresLinkStore::shortenThen(
    std::string_view longUrl, std::function<std::string()> newCode, ShortenedThen then)
{
    m_newLinks.shortenThen(std::string(longUrl), std::move(newCode),
        std::chrono::steady_clock::now() + CallTimeLimit(m_timeout), std::move(then));
}

namespace {

// Array literals of texts, each quoted, whatever characters they hold, and
// of the batch's URLs as bytea in hex, exact whatever bytes they hold.
template <typename Texts> std::string textArray(const Texts &texts)
{
    std::string literal = "{";
    for (const std::string_view text : texts) {
        literal += literal.size() > 1 ? ",\"" : "\"";
        for (const char c : text) {
            if (c == '"' || c == '\\') literal += '\\';
            literal += c;
        }
        literal += '"';
    }
    return literal + "}";
}

// Each URL becomes a quoted "\\x" followed by hex digits, which the array parser unescapes to
// bytea hex input. For example, "hi" gives {"\\x6869"}.
std::string urlArray(const std::vector<GroupCommit::Pending *> &batch)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string text = "{";
    for (const GroupCommit::Pending *member : batch) {
        text += text.size() > 1 ? ",\"\\\\x" : "\"\\\\x";
        for (const char c : member->longUrl) {
            text += hex[static_cast<unsigned char>(c) >> 4];
            text += hex[static_cast<unsigned char>(c) & 0xf];
        }
        text += '"';
    }
    return text + "}";
}

} // namespace

// Inserts the whole batch in one statement. Members left without a row, because their URL already
// had a code, their code was taken, or an earlier member had the same URL, are then retried one by
// one through shortenAlone.
void PostgresLinkStore::commitTogether(const std::vector<GroupCommit::Pending *> &batch)
{
    std::vector<std::string> codes;
    try {
        for (GroupCommit::Pending *member : batch)
            codes.push_back(member->code);
        const std::string codesText = textArray(codes);
        const std::string urlsText = urlArray(batch);
        // The oldest member's deadline bounds the wait for the answer.
        const auto left = std::max(std::chrono::milliseconds(0),
            std::chrono::duration_cast<std::chrono::milliseconds>(
                batch.front()->deadline - std::chrono::steady_clock::now()));
        // No member's outcome is set inside the lambda before the INSERT has returned, so a retry
        // on a fresh connection starts from the same state.
        withConnection([&](pg_conn *connection) {
            Result inserted = execInsert(connection, left, insertManyStatement,
                { { codesText, false }, { urlsText, false } });
            expectTuples(inserted);
            // Each returned code is matched back to the member that sent it. Only those members
            // get created set; the rest stay empty for the fallback below.
            for (int row = 0; row < PQntuples(inserted.get()); ++row) {
                const std::string code = textAt(inserted, row, 0);
                for (size_t i = 0; i < batch.size(); ++i)
                    if (codes[i] == code) batch[i]->shortened = Shortened { code, true, false };
            }
        });
    } catch (const ECommitUnknown &) {
        // The batch may or may not be stored. Each member is looked up by its own code and URL, so
        // one member's failed lookup fails only that member.
        for (GroupCommit::Pending *member : batch) {
            try {
                member->shortened = confirmed(member->code, member->longUrl);
            } catch (const std::exception &) {
                member->error = std::current_exception();
            }
        }
        return;
    } catch (const std::exception &) {
        // Nothing is known to be stored: each member fails.
        for (GroupCommit::Pending *member : batch) {
            member->shortened.reset();
            member->error = std::current_exception();
        }
        return;
    }
    // Reached only after the INSERT succeeded; a member that already has an outcome is skipped.
    for (GroupCommit::Pending *member : batch) {
        if (member->shortened) continue;
        try {
            member->shortened = shortenAlone(member->longUrl, member->newCode);
        } catch (const std::exception &) {
            member->error = std::current_exception();
        }
    }
}

// If the connection breaks mid-insert, the last code tried is known through the out-parameter and
// gets confirmed by lookup instead of being inserted again.
Shortened PostgresLinkStore::shortenAlone(
    std::string_view longUrl, const std::function<std::string()> &newCode)
{
    std::string code;
    try {
        return shortenOnce(longUrl, newCode, code);
    } catch (const ECommitUnknown &) {
        return confirmed(code, longUrl);
    }
}

// The link counts as created when its code is stored with this very URL. If the URL is stored
// under another code, that code is returned as not created. If neither is found, the call fails
// busy.
Shortened PostgresLinkStore::confirmed(std::string_view code, std::string_view longUrl)
{
    try {
        return withConnection([&](pg_conn *connection) {
            if (auto link = firstLink(
                    execPrepared(connection, m_timeout, byCodeStatement, { { code, false } }));
                link && link->longUrl == longUrl)
                return Shortened { link->code, true, link->disabled };
            // Of two members of one batch with the same URL only the first is stored.
            if (auto link = firstLink(
                    execPrepared(connection, m_timeout, byUrlStatement, { { longUrl, true } })))
                return Shortened { link->code, false, link->disabled };
            throw EStorageBusy("PostgreSQL: the connection broke during a new link's commit, and"
                               " the link is not in the database");
        });
    } catch (const EStorageError &error) {
        throw EStorageBusy("PostgreSQL: the connection broke during a new link's commit, and"
                           " the link cannot be looked up: "
            + error.message());
    }
}

// code is written before each INSERT is sent, so a caller that catches ECommitUnknown can look up
// the last code tried.
Shortened PostgresLinkStore::shortenOnce(
    std::string_view longUrl, const std::function<std::string()> &newCode, std::string &code)
{
    return withConnection([&](pg_conn *connection) {
        // Most often the URL was stored before, or by another member of the
        // batch.
        if (auto link
            = firstLink(execPrepared(connection, m_timeout, byUrlStatement, { { longUrl, true } })))
            return Shortened { link->code, false, link->disabled };
        // Each attempt asks newCode for a new code; after 8 attempts that each hit a taken code,
        // the call fails.
        for (int attempt = 0; attempt < maxCodeAttempts; ++attempt) {
            code = newCode();
            Result inserted = execInsert(
                connection, m_timeout, insertStatement, { { code, false }, { longUrl, true } });
            expectTuples(inserted);
            // One row back means this insert stored the link under the new code.
            if (PQntuples(inserted.get()) == 1) return Shortened { code, true, false };
            // Nothing inserted: either the URL has a code already (maybe made
            // a moment ago by another instance) or the new code was taken.
            if (auto link = firstLink(
                    execPrepared(connection, m_timeout, byUrlStatement, { { longUrl, true } })))
                return Shortened { link->code, false, link->disabled };
        }
        // The insert can come back empty only when the code was taken, since the URL lookup above
        // found no link.
        throw EStorageError(
            "no free short code found after " + std::to_string(maxCodeAttempts) + " attempts");
    });
}

// A code IsLinkCode rejects returns nullopt without any query.
std::optional<Link> PostgresLinkStore::find(std::string_view code)
{
    if (!isCode(code)) return std::nullopt;
    return withConnection([&](pg_conn *connection) {
        return firstLink(execPrepared(connection, m_timeout, byCodeStatement, { { code, false } }));
    });
}

// The URL is sent as raw bytes, so only a byte-for-byte equal URL matches.
std::optional<Link> PostgresLinkStore::findByUrl(std::string_view longUrl)
{
    return withConnection([&](pg_conn *connection) {
        return firstLink(
            execPrepared(connection, m_timeout, byUrlStatement, { { longUrl, true } }));
    });
}

// count and skip go in as decimal text for the int8 parameters.
std::vector<Link> PostgresLinkStore::newest(size_t skip, size_t count)
{
    return withConnection([&](pg_conn *connection) {
        const std::string limit = std::to_string(count);
        const std::string offset = std::to_string(skip);
        Result rows = execPrepared(
            connection, m_timeout, newestStatement, { { limit, false }, { offset, false } });
        expectTuples(rows);
        std::vector<Link> links;
        for (int row = 0; row < PQntuples(rows.get()); ++row)
            links.push_back(linkAt(rows, row));
        return links;
    });
}

// The statement changes a row only when its state differs, and sends one notification per changed
// row. An empty result is then told apart by looking the code up: AlreadySo if the link exists,
// Unknown if not.
LinkStore::Change PostgresLinkStore::setDisabled(
    std::string_view code, bool disabled, std::string_view reason)
{
    if (!isCode(code)) return Change::Unknown;
    return withConnection([&](pg_conn *connection) {
        // The reason is bound even when enabling, but the CASE stores NULL then, and disabled_at
        // is also cleared.
        Result changed = execPrepared(connection, m_timeout, setDisabledStatement,
            { { code, false }, { disabled ? "true" : "false", false }, { reason, false } });
        expectTuples(changed);
        if (PQntuples(changed.get()) > 0) return Change::Done;
        const bool known
            = firstLink(execPrepared(connection, m_timeout, byCodeStatement, { { code, false } }))
                  .has_value();
        return known ? Change::AlreadySo : Change::Unknown;
    });
}

// Lists every disabled code in no stated order.
std::vector<std::string> PostgresLinkStore::disabledCodes()
{
    return withConnection([&](pg_conn *connection) {
        Result rows = execPrepared(connection, m_timeout, disabledStatement, {});
        expectTuples(rows);
        std::vector<std::string> codes;
        for (int row = 0; row < PQntuples(rows.get()); ++row)
            codes.push_back(textAt(rows, row, 0));
        return codes;
    });
}

// The watch starts listening and calls onChange before this returns.
std::unique_ptr<StoreWatch> PostgresLinkStore::watchDisabled(std::function<void()> onChange)
{
    return std::make_unique<Watch>(*this, std::move(onChange));
}

// The lambda returns 0 only because withConnection's result needs a type.
void PostgresLinkStore::ping()
{
    withConnection([&](pg_conn *connection) {
        expectTuples(execPrepared(connection, m_timeout, pingStatement, {}));
        return 0;
    });
}

// The key and its token go in one transaction. A name or digest that exists already makes the key
// insert return nothing, so false is returned, no token is stored, and the empty transaction
// commits.
bool PostgresLinkStore::addKey(
    std::string_view name, std::string_view digest, std::string_view yourlsToken)
{
    return withConnection([&](pg_conn *connection) {
        expectCommand(connection, "BEGIN");
        try {
            Result added = tuples(execParams(connection, m_timeout,
                "INSERT INTO api_keys (name, key_digest) VALUES ($1, $2) ON CONFLICT DO NOTHING"
                " RETURNING name",
                { { name, false }, { digest, false } }));
            const bool made = PQntuples(added.get()) == 1;
            // An empty token stores no row; keys() then reports '' for that key through its
            // coalesce.
            if (made && !yourlsToken.empty())
                tuples(execParams(connection, m_timeout,
                    "INSERT INTO yourls_tokens (name, token) VALUES ($1, $2) RETURNING name",
                    { { name, false }, { yourlsToken, false } }));
            expectCommand(connection, "COMMIT");
            return made;
        } catch (...) {
            exec(connection, "ROLLBACK");
            throw;
        }
    });
}

// The LEFT JOIN keeps keys that have no token, and missing times read as 0. Rows come oldest
// first, with names breaking ties.
std::vector<ApiKey> PostgresLinkStore::keys()
{
    return withConnection([&](pg_conn *connection) {
        Result rows = tuples(execParams(connection, m_timeout,
            "SELECT name, key_digest, extract(epoch FROM created_at)::bigint,"
            " coalesce(extract(epoch FROM last_used_at)::bigint, 0),"
            " coalesce(extract(epoch FROM revoked_at)::bigint, 0), coalesce(token, '')"
            " FROM api_keys LEFT JOIN yourls_tokens USING (name) ORDER BY created_at, name",
            {}));
        std::vector<ApiKey> keys;
        for (int row = 0; row < PQntuples(rows.get()); ++row)
            keys.push_back({ textAt(rows, row, 0), textAt(rows, row, 1), int64At(rows, row, 2),
                int64At(rows, row, 3), int64At(rows, row, 4), textAt(rows, row, 5) });
        return keys;
    });
}

// The data-modifying WITH runs even though nothing reads it, so the key's token is deleted even
// when the key was already revoked. True is returned only when this call revoked it.
bool PostgresLinkStore::revokeKey(std::string_view name)
{
    return withConnection([&](pg_conn *connection) {
        Result revoked = tuples(execParams(connection, m_timeout,
            "WITH token AS (DELETE FROM yourls_tokens WHERE name = $1)"
            " UPDATE api_keys SET revoked_at = now() WHERE name = $1 AND revoked_at IS NULL"
            " RETURNING name",
            { { name, false } }));
        return PQntuples(revoked.get()) == 1;
    });
}

// when is Unix seconds; to_timestamp stores it as a timestamptz. An unknown name changes nothing
// and raises no error.
void PostgresLinkStore::touchKey(std::string_view name, std::int64_t when)
{
    const std::string seconds = std::to_string(when);
    withConnection([&](pg_conn *connection) {
        return tuples(execParams(connection, m_timeout,
            "UPDATE api_keys SET last_used_at = to_timestamp($2) WHERE name = $1 RETURNING name",
            { { name, false }, { seconds, false } }));
    });
}

// Stores the link under a caller-chosen code. An empty insert is told apart by looking the code
// up: the code exists means CodeTaken, otherwise the URL was the clash.
ApiStore::Made PostgresLinkStore::createWithCode(std::string_view code, std::string_view longUrl)
{
    try {
        return withConnection([&](pg_conn *connection) {
            Result inserted = tuples(execInsert(
                connection, m_timeout, insertStatement, { { code, false }, { longUrl, true } }));
            if (PQntuples(inserted.get()) == 1) return Made::Created;
            const bool codeTaken = firstLink(
                execPrepared(connection, m_timeout, byCodeStatement, { { code, false } }))
                                       .has_value();
            return codeTaken ? Made::CodeTaken : Made::UrlTaken;
        });
    } catch (const ECommitUnknown &) {
        // When the commit's outcome is unknown, confirmed finds the link either under this code,
        // meaning Created, or under another code for the URL, meaning UrlTaken; it throws when
        // neither is found.
        return confirmed(code, longUrl).code == code ? Made::Created : Made::UrlTaken;
    }
}

// The same columns and order as newest, without the disabled links. The statement is built and
// parsed on each call rather than prepared.
std::vector<Link> PostgresLinkStore::newestEnabled(size_t skip, size_t count)
{
    const std::string limit = std::to_string(count);
    const std::string offset = std::to_string(skip);
    return withConnection([&](pg_conn *connection) {
        Result rows = tuples(execParams(connection, m_timeout,
            (linkColumns
                + std::string("WHERE NOT disabled ORDER BY created_at DESC, code DESC"
                              " LIMIT $1 OFFSET $2"))
                .c_str(),
            { { limit, false }, { offset, false } }));
        std::vector<Link> links;
        for (int row = 0; row < PQntuples(rows.get()); ++row)
            links.push_back(linkAt(rows, row));
        return links;
    });
}

// All links are inserted in one transaction, so any error rolls back every link imported in the
// call. created_at comes from the given Unix seconds, and the visit count is kept.
std::vector<ApiStore::Import> PostgresLinkStore::importLinks(const std::vector<ImportedLink> &links)
{
    return withConnection([&](pg_conn *connection) {
        std::vector<Import> outcomes;
        expectCommand(connection, "BEGIN");
        try {
            for (const ImportedLink &link : links) {
                const std::string created = std::to_string(link.createdAt);
                const std::string visits = std::to_string(link.visits);
                Result inserted = tuples(execParams(connection, m_timeout,
                    "INSERT INTO links (code, long_url, url_hash, created_at, visits)"
                    " VALUES ($1, $2, sha256($2), to_timestamp($3), $4)"
                    " ON CONFLICT DO NOTHING RETURNING code",
                    { { link.code, false }, { link.longUrl, true }, { created, false },
                        { visits, false } }));
                if (PQntuples(inserted.get()) == 1) {
                    outcomes.push_back(Import::Imported);
                    continue;
                }
                const auto stored = firstLink(
                    execPrepared(connection, m_timeout, byCodeStatement, { { link.code, false } }));
                // With no row under this code, the clash must have been on the URL. The same URL
                // under this code means the link is already present, and another URL means the
                // code is taken.
                outcomes.push_back(!stored                ? Import::UrlTaken
                        : stored->longUrl == link.longUrl ? Import::Present
                                                          : Import::CodeTaken);
            }
            expectCommand(connection, "COMMIT");
        } catch (...) {
            exec(connection, "ROLLBACK");
            throw;
        }
        return outcomes;
    });
}

// Pages through all links, disabled ones included, by code order: the next page starts after the
// last code of the previous one.
std::vector<ExportedLink> PostgresLinkStore::linksAfter(std::string_view after, size_t count)
{
    const std::string limit = std::to_string(count);
    return withConnection([&](pg_conn *connection) {
        Result rows = tuples(execParams(connection, m_timeout,
            "SELECT code, long_url, extract(epoch FROM created_at)::bigint, disabled,"
            " coalesce(disabled_reason, ''), coalesce(extract(epoch FROM disabled_at)::bigint, 0),"
            " coalesce(title, ''), title IS NOT NULL, crawlable, forward_query,"
            " coalesce(valid_since, 0), coalesce(valid_until, 0), coalesce(max_visits, 0),"
            " visits FROM links WHERE code > $1 ORDER BY code LIMIT $2",
            { { after, false }, { limit, false } }));
        std::vector<ExportedLink> links;
        for (int row = 0; row < PQntuples(rows.get()); ++row)
            links.push_back({ linkAt(rows, row), int64At(rows, row, 13) });
        return links;
    });
}

std::vector<ExportedLink> PostgresLinkStore::rankedEnabled(
    Ranking ranking, size_t skip, size_t count)
{
    // A ranking other than the three named falls back to random order. The ORDER BY text comes
    // only from these literals, never from the caller.
    const char *order = ranking == Ranking::MostVisited ? "visits DESC, created_at DESC, code"
        : ranking == Ranking::LeastVisited              ? "visits, created_at DESC, code"
        : ranking == Ranking::Newest                    ? "created_at DESC, code DESC"
                                                        : "random()";
    const std::string limit = std::to_string(count);
    const std::string offset = std::to_string(skip);
    return withConnection([&](pg_conn *connection) {
        Result rows = tuples(execParams(connection, m_timeout,
            ("SELECT code, long_url, extract(epoch FROM created_at)::bigint, disabled,"
             " coalesce(disabled_reason, ''),"
             " coalesce(extract(epoch FROM disabled_at)::bigint, 0),"
             " coalesce(title, ''), title IS NOT NULL, crawlable, forward_query,"
             " coalesce(valid_since, 0), coalesce(valid_until, 0), coalesce(max_visits, 0),"
             " visits FROM links WHERE NOT disabled ORDER BY "
                + std::string(order) + " LIMIT $1 OFFSET $2")
                .c_str(),
            { { limit, false }, { offset, false } }));
        std::vector<ExportedLink> links;
        for (int row = 0; row < PQntuples(rows.get()); ++row)
            links.push_back({ linkAt(rows, row), int64At(rows, row, 13) });
        return links;
    });
}

// Counts the enabled rows of links each time it is called.
std::int64_t PostgresLinkStore::enabledCount()
{
    return withConnection([&](pg_conn *connection) {
        return countAt(tuples(execParams(
            connection, m_timeout, "SELECT count(*) FROM links WHERE NOT disabled", {})));
    });
}

namespace {

// field is a pointer to a numeric member of VisitDelta. For example, days 10, 10 and 11 give
// {10,10,11}.
template <typename Field>
std::string numberArray(const std::vector<VisitDelta> &deltas, Field field)
{
    std::string literal = "{";
    for (const VisitDelta &delta : deltas)
        literal += (literal.size() > 1 ? "," : "") + std::to_string(delta.*field);
    return literal + "}";
}

} // namespace

// A second's counts in a few statements whatever their number: one round
// trip per count held the write for longer than the second it covered once
// a few thousand links were counted each second.
void PostgresLinkStore::addVisits(
    const std::vector<VisitDelta> &deltas, const AroundCommit &aroundCommit)
{
    // Returns before any connection is taken when there is nothing to add.
    if (deltas.empty()) return;
    std::vector<std::string_view> codes;
    codes.reserve(deltas.size());
    for (const VisitDelta &delta : deltas)
        codes.push_back(delta.code);
    const std::string codeList = textArray(codes);
    const std::string days = numberArray(deltas, &VisitDelta::day);
    const std::string totals = numberArray(deltas, &VisitDelta::total);
    const std::string bots = numberArray(deltas, &VisitDelta::bots);
    const std::string lasts = numberArray(deltas, &VisitDelta::lastVisitAt);
    // An initializer_list points into a temporary array that lasts only as long as the list; here
    // the list is a named variable, which keeps the array alive for the lambda's uses below.
    const std::initializer_list<Param> all { { codeList, false }, { days, false },
        { totals, false }, { bots, false }, { lasts, false } };
    withConnection([&](pg_conn *connection) {
        expectCommand(connection, "BEGIN");
        try {
            // The links' rows first, in the order of their codes, so that two
            // instances counting the same links take their locks in the same
            // order; codes that are gone are skipped.
            tuples(execParams(connection, m_timeout,
                "SELECT code FROM links WHERE code = ANY ($1::text[]) ORDER BY code FOR UPDATE",
                { { codeList, false } }));
            // Deltas are summed per code before the update, so a link appearing several times is
            // updated once. For example, two deltas for ab with 3 and 2 visits add 5.
            // last_visit_at only moves forward.
            tuples(execParams(connection, m_timeout,
                "WITH counted AS (SELECT code, sum(visits) AS visits, sum(bots) AS bots,"
                " max(last) AS last FROM unnest($1::text[], $2::int[], $3::bigint[],"
                " $4::bigint[], $5::bigint[]) AS d(code, day, visits, bots, last) GROUP BY code)"
                " UPDATE links SET visits = links.visits + counted.visits,"
                " bot_visits = links.bot_visits + counted.bots,"
                " last_visit_at = greatest(links.last_visit_at, to_timestamp(counted.last))"
                " FROM counted WHERE links.code = counted.code RETURNING links.code",
                all));
            // The JOIN drops codes that no longer exist. GROUP BY makes one row per code and day,
            // as ON CONFLICT DO UPDATE may not touch the same row twice in one statement.
            tuples(execParams(connection, m_timeout,
                "INSERT INTO link_visits_daily (code, day, visits, bot_visits)"
                " SELECT d.code, d.day, sum(d.visits), sum(d.bots) FROM unnest($1::text[],"
                " $2::int[], $3::bigint[], $4::bigint[], $5::bigint[])"
                " AS d(code, day, visits, bots, last) JOIN links ON links.code = d.code"
                " GROUP BY d.code, d.day ORDER BY d.code, d.day"
                " ON CONFLICT (code, day) DO UPDATE"
                " SET visits = link_visits_daily.visits + excluded.visits,"
                " bot_visits = link_visits_daily.bot_visits + excluded.bot_visits"
                " RETURNING code",
                all));
            // The COMMIT is issued through RunCommit with the caller's aroundCommit.
            RunCommit(aroundCommit, [connection] { expectCommand(connection, "COMMIT"); });
        } catch (...) {
            exec(connection, "ROLLBACK");
            throw;
        }
        return 0;
    });
}

// An invalid or unknown code gives zero counts rather than an error.
VisitCounts PostgresLinkStore::visitsOf(std::string_view code)
{
    if (!isCode(code)) return {};
    return withConnection([&](pg_conn *connection) {
        Result rows = tuples(execParams(connection, m_timeout,
            "SELECT visits, bot_visits, coalesce(extract(epoch FROM last_visit_at)::bigint, 0)"
            " FROM links WHERE code = $1",
            { { code, false } }));
        if (PQntuples(rows.get()) == 0) return VisitCounts {};
        return VisitCounts { int64At(rows, 0, 0), int64At(rows, 0, 1), int64At(rows, 0, 2) };
    });
}

// day is an integer column, so it is cast to bigint for int64At's 8-byte read. Days come in
// ascending order.
std::vector<DayVisits> PostgresLinkStore::visitsByDay(std::string_view code)
{
    return withConnection([&](pg_conn *connection) {
        Result rows = tuples(execParams(connection, m_timeout,
            "SELECT day::bigint, visits, bot_visits FROM link_visits_daily WHERE code = $1"
            " ORDER BY day",
            { { code, false } }));
        std::vector<DayVisits> days;
        for (int row = 0; row < PQntuples(rows.get()); ++row)
            days.push_back({ int64At(rows, row, 0), int64At(rows, row, 1), int64At(rows, row, 2) });
        return days;
    });
}

// sum over bigint yields numeric, so the cast to bigint is needed for int64At. coalesce gives 0
// when there are no links.
std::int64_t PostgresLinkStore::totalVisits()
{
    return withConnection([&](pg_conn *connection) {
        return countAt(tuples(execParams(
            connection, m_timeout, "SELECT coalesce(sum(visits), 0)::bigint FROM links", {})));
    });
}

// An aggregate with no GROUP BY always returns one row, so row 0 exists even with no links.
VisitCounts PostgresLinkStore::allVisits()
{
    return withConnection([&](pg_conn *connection) {
        Result rows = tuples(execParams(connection, m_timeout,
            "SELECT coalesce(sum(visits), 0)::bigint, coalesce(sum(bot_visits), 0)::bigint,"
            " coalesce(extract(epoch FROM max(last_visit_at))::bigint, 0) FROM links",
            {}));
        return VisitCounts { int64At(rows, 0, 0), int64At(rows, 0, 1), int64At(rows, 0, 2) };
    });
}

// Deletes every day strictly before day; RETURNING only serves the tuples check.
void PostgresLinkStore::pruneVisitDays(std::int64_t day)
{
    const std::string before = std::to_string(day);
    withConnection([&](pg_conn *connection) {
        return tuples(execParams(connection, m_timeout,
            "DELETE FROM link_visits_daily WHERE day < $1 RETURNING day", { { before, false } }));
    });
}

} // namespace snipwise::service

namespace snipwise::service {

namespace {

// The catalogue's statements: parameters as text (bytes as binary), rows as
// text, bytea columns decoded from their hex form.
std::vector<SqlRow> runSql(pg_conn *connection, std::chrono::milliseconds timeout,
    const std::string &sql, const std::vector<SqlValue> &params)
{
    // texts owns each value's bytes until the query has been sent. A monostate value stays a null
    // pointer, which libpq sends as SQL NULL.
    std::vector<std::string> texts(params.size());
    std::vector<const char *> values(params.size(), nullptr);
    std::vector<int> lengths(params.size(), 0);
    std::vector<int> formats(params.size(), 0);
    for (size_t i = 0; i < params.size(); ++i) {
        if (const auto *number = std::get_if<std::int64_t>(&params[i])) {
            texts[i] = std::to_string(*number);
        } else if (const auto *string = std::get_if<std::string>(&params[i])) {
            texts[i] = *string;
        } else if (const auto *bytes = std::get_if<SqlBytes>(&params[i])) {
            // Bytes go in binary format, so libpq reads them by length and NUL bytes survive.
            texts[i] = bytes->value;
            formats[i] = 1;
        } else {
            continue; // NULL
        }
        values[i] = texts[i].c_str();
        lengths[i] = static_cast<int>(texts[i].size());
    }
    // resultFormat 0 gives text results. Numbers then come back as decimal text and bytea as its
    // hex form, which is decoded below.
    if (!PQsendQueryParams(connection, sql.c_str(), static_cast<int>(params.size()), nullptr,
            values.data(), lengths.data(), formats.data(), /*resultFormat=*/0))
        throw EStorageError("PostgreSQL: " + firstLine(PQerrorMessage(connection)));
    const Result result = awaitResult(connection, timeout);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        const char *state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
        // A duplicate key becomes EStorageConflict, so callers can tell a clash from other
        // failures; everything else goes through fail.
        if (state && std::string_view(state) == "23505") // unique_violation
            throw EStorageConflict("PostgreSQL: " + firstLine(PQresultErrorMessage(result.get())));
        fail(result);
    }
    std::vector<SqlRow> rows;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        SqlRow &cells = rows.emplace_back();
        for (int column = 0; column < PQnfields(result.get()); ++column) {
            std::string cell = textAt(result, row, column);
            // Hex output starts with \x followed by two digits per byte; for example, \x6869
            // becomes hi. A NULL cell reads as an empty string.
            if (PQftype(result.get(), column) == byteaOid && cell.starts_with("\\x")) {
                std::string bytes;
                for (size_t at = 2; at + 1 < cell.size(); at += 2)
                    bytes += char(std::stoi(cell.substr(at, 2), nullptr, 16));
                cell = std::move(bytes);
            }
            cells.push_back(std::move(cell));
        }
    }
    return rows;
}

} // namespace

// A single statement in autocommit, retried once on a fresh connection like every call through
// withConnection.
std::vector<SqlRow> PostgresLinkStore::read(
    const std::string &sql, const std::vector<SqlValue> &params)
{
    return withConnection(
        [&](pg_conn *connection) { return runSql(connection, m_timeout, sql, params); });
}

// work runs all its statements on one connection in a single transaction. Any exception rolls
// everything back and is rethrown, so the work's statements commit together or not at all.
void PostgresLinkStore::write(const std::function<void(const SqlRun &run)> &work)
{
    withConnection([&](pg_conn *connection) {
        expectCommand(connection, "BEGIN");
        try {
            work([&](const std::string &sql, const std::vector<SqlValue> &params) {
                return runSql(connection, m_timeout, sql, params);
            });
            expectCommand(connection, "COMMIT");
        } catch (...) {
            exec(connection, "ROLLBACK");
            throw;
        }
        return 0;
    });
}

// Delegates to a LinkCatalog built over this store.
std::vector<std::string> PostgresLinkStore::changedSince(std::int64_t &mark)
{
    return LinkCatalog(*this).changedSince(mark);
}

} // namespace snipwise::service

namespace snipwise::service {

namespace {

// The WHERE of a query; its values go in as $1 code, $2 from, $3 until,
// $4 excludeBots and $5 orphanType.
std::string visitWhere(const VisitQuery &query)
{
    // A kind that takes no code still compares $1 with '', so every parameter appears in the SQL
    // and gets a type. VisitValues sends '' for those kinds, which makes the comparison true.
    const char *kind = query.of == VisitQuery::Of::Link ? "code = $1"
        : query.of == VisitQuery::Of::Tag ? "code IN (SELECT code FROM link_tags WHERE tag = $1)"
        : query.of == VisitQuery::Of::Orphans ? "code IS NULL AND $1 = ''"
                                              : "code IS NOT NULL AND $1 = ''";
    // An empty orphanType matches every visit. Both the from and until bounds are inclusive.
    return std::string(" WHERE ") + kind
        + " AND visited_at BETWEEN $2::bigint AND $3::bigint AND (NOT $4::boolean OR NOT bot)"
          " AND ($5 = '' OR orphan_type = $5)";
}

// The query's values as text, in visitWhere's order.
struct VisitValues
{
    // The code is kept only for link and tag queries; every other kind gets '', which visitWhere's
    // $1 = '' requires.
    explicit VisitValues(const VisitQuery &query)
        : code(query.of == VisitQuery::Of::Link || query.of == VisitQuery::Of::Tag ? query.code
                                                                                   : std::string())
        , from(std::to_string(query.from))
        , until(std::to_string(query.until))
        , excludeBots(query.excludeBots ? "true" : "false")
        , orphanType(query.orphanType)
    { }
    std::string code, from, until, excludeBots, orphanType;
};

// field is a pointer to a string member of VisitRecord; each value is quoted through textArray.
template <typename Field>
std::string visitArray(const std::vector<VisitRecord> &visits, Field field)
{
    std::vector<std::string_view> texts;
    texts.reserve(visits.size());
    for (const VisitRecord &visit : visits)
        texts.emplace_back(visit.*field);
    return textArray(texts);
}

} // namespace

// The whole batch is written in one INSERT of unnested arrays, one array per column.
void PostgresLinkStore::addVisitRecords(const std::vector<VisitRecord> &visits)
{
    if (visits.empty()) return;
    std::string times = "{", bots = "{";
    for (const VisitRecord &visit : visits) {
        times += (times.size() > 1 ? "," : "") + std::to_string(visit.at);
        // Booleans are written as t and f, which the boolean[] cast accepts.
        bots += std::string(bots.size() > 1 ? "," : "") + (visit.bot ? "t" : "f");
    }
    times += "}";
    bots += "}";
    const std::string codes = visitArray(visits, &VisitRecord::code);
    const std::string referrers = visitArray(visits, &VisitRecord::referrerHost);
    const std::string browsers = visitArray(visits, &VisitRecord::browser);
    const std::string systems = visitArray(visits, &VisitRecord::os);
    const std::string types = visitArray(visits, &VisitRecord::orphanType);
    const std::string paths = visitArray(visits, &VisitRecord::path);
    // An empty code is stored as NULL and kept as an orphan visit. A visit to a code that no
    // longer exists in links is skipped.
    withConnection([&](pg_conn *connection) {
        return tuples(execParams(connection, m_timeout,
            "INSERT INTO visits (code, visited_at, bot, referrer_host, browser, os, orphan_type,"
            " path) SELECT nullif(v.code, ''), v.at, v.bot, v.referrer, v.browser, v.os, v.type,"
            " v.path FROM unnest($1::text[], $2::bigint[], $3::boolean[], $4::text[], $5::text[],"
            " $6::text[], $7::text[], $8::text[])"
            " AS v(code, at, bot, referrer, browser, os, type, path)"
            " WHERE v.code = '' OR EXISTS (SELECT 1 FROM links WHERE links.code = v.code)"
            " RETURNING 1",
            { { codes, false }, { times, false }, { bots, false }, { referrers, false },
                { browsers, false }, { systems, false }, { types, false }, { paths, false } }));
    });
}

std::vector<VisitRecord> PostgresLinkStore::visitRecords(
    const VisitQuery &query, std::int64_t skip, std::int64_t count)
{
    const VisitValues values(query);
    const std::string limit = std::to_string(count), offset = std::to_string(skip);
    // Newest first, by id: visits are added in time order, and id is the only order that an index
    // covers.
    const std::string sql
        = "SELECT coalesce(code, ''), visited_at, (CASE WHEN bot THEN 1 ELSE 0"
          " END)::bigint, referrer_host, browser, os, orphan_type, path FROM visits"
        + visitWhere(query) + " ORDER BY id DESC LIMIT $6::bigint OFFSET $7::bigint";
    return withConnection([&](pg_conn *connection) {
        Result rows = tuples(execParams(connection, m_timeout, sql.c_str(),
            { { values.code, false }, { values.from, false }, { values.until, false },
                { values.excludeBots, false }, { values.orphanType, false }, { limit, false },
                { offset, false } }));
        std::vector<VisitRecord> visits;
        for (int row = 0; row < PQntuples(rows.get()); ++row)
            visits.push_back({ textAt(rows, row, 0), int64At(rows, row, 1),
                int64At(rows, row, 2) != 0, textAt(rows, row, 3), textAt(rows, row, 4),
                textAt(rows, row, 5), textAt(rows, row, 6), textAt(rows, row, 7) });
        return visits;
    });
}

// Unlike visitRecords there is no limit: the whole match is counted, with the bot count and latest
// visit time taken from the same rows.
VisitCounts PostgresLinkStore::countVisitRecords(const VisitQuery &query)
{
    const VisitValues values(query);
    const std::string sql = "SELECT count(*)::bigint, count(*) FILTER (WHERE bot)::bigint,"
                            " coalesce(max(visited_at), 0)::bigint FROM visits"
        + visitWhere(query);
    return withConnection([&](pg_conn *connection) {
        Result rows = tuples(execParams(connection, m_timeout, sql.c_str(),
            { { values.code, false }, { values.from, false }, { values.until, false },
                { values.excludeBots, false }, { values.orphanType, false } }));
        return VisitCounts { int64At(rows, 0, 0), int64At(rows, 0, 1), int64At(rows, 0, 2) };
    });
}

std::int64_t PostgresLinkStore::deleteVisitRecords(const VisitQuery &query)
{
    const VisitValues values(query);
    const std::string sql = "DELETE FROM visits" + visitWhere(query) + " RETURNING 1";
    // A link's visits all gone, its counts go with them, as they count them.
    const bool all = query.of == VisitQuery::Of::Link && query.from == VisitQuery().from
        && query.until == VisitQuery().until && !query.excludeBots;
    // The rows are deleted and, for a link's full history, its counts are reset in the same
    // transaction. The number of deleted visits is returned.
    return withConnection([&](pg_conn *connection) {
        expectCommand(connection, "BEGIN");
        try {
            Result rows = tuples(execParams(connection, m_timeout, sql.c_str(),
                { { values.code, false }, { values.from, false }, { values.until, false },
                    { values.excludeBots, false }, { values.orphanType, false } }));
            // all is true only for a link query with default bounds and bots included; then its
            // totals and daily rows go too.
            if (all) {
                tuples(execParams(connection, m_timeout,
                    "UPDATE links SET visits = 0, bot_visits = 0 WHERE code = $1 RETURNING 1",
                    { { values.code, false } }));
                tuples(execParams(connection, m_timeout,
                    "DELETE FROM link_visits_daily WHERE code = $1 RETURNING 1",
                    { { values.code, false } }));
            }
            expectCommand(connection, "COMMIT");
            return std::int64_t(PQntuples(rows.get()));
        } catch (...) {
            exec(connection, "ROLLBACK");
            throw;
        }
    });
}

void PostgresLinkStore::pruneVisitRecords(std::int64_t before)
{
    // Up to the first visit that is not older: ids follow time (two
    // instances' writes of one second may interleave, which a cut in days
    // does not mind).
    const std::string text = std::to_string(before);
    withConnection([&](pg_conn *connection) {
        // For example, with ids 1 to 5 visited at 100, 105, 110, 120 and 130, a cut at 112 finds
        // id 4 and deletes ids 1 to 3. When no visit is that recent, max(id)+1 deletes them all;
        // on an empty table the bound is NULL and nothing is deleted.
        return tuples(execParams(connection, m_timeout,
            "DELETE FROM visits WHERE id < coalesce((SELECT id FROM visits WHERE visited_at >="
            " $1::bigint ORDER BY id LIMIT 1), (SELECT max(id) + 1 FROM visits)) RETURNING 1",
            { { text, false } }));
    });
}

// Rules come in ascending priority, the order they were given in.
std::vector<RedirectRule> PostgresLinkStore::redirectRules(std::string_view code)
{
    if (!isCode(code)) return {};
    return withConnection([&](pg_conn *connection) {
        Result rows = tuples(execParams(connection, m_timeout,
            "SELECT long_url, conditions FROM redirect_rules WHERE code = $1 ORDER BY priority",
            { { code, false } }));
        std::vector<RedirectRule> rules;
        for (int row = 0; row < PQntuples(rows.get()); ++row)
            rules.push_back({ textAt(rows, row, 0), textAt(rows, row, 1) });
        return rules;
    });
}

// Replaces the whole rule list of a link. An empty list leaves the link with no rules.
bool PostgresLinkStore::setRedirectRules(
    std::string_view code, const std::vector<RedirectRule> &rules)
{
    if (!isCode(code)) return false;
    std::vector<std::string_view> urls, conditions;
    for (const RedirectRule &rule : rules) {
        urls.push_back(rule.longUrl);
        conditions.push_back(rule.conditions);
    }
    const std::string urlList = textArray(urls), conditionList = textArray(conditions);
    return withConnection([&](pg_conn *connection) {
        expectCommand(connection, "BEGIN");
        try {
            // The link's row locked, so a rule never outlives it.
            const bool found
                = PQntuples(tuples(
                      execParams(connection, m_timeout,
                          "SELECT 1 FROM links WHERE code = $1 FOR UPDATE", { { code, false } }))
                                .get())
                > 0;
            // An unknown code changes nothing, and the empty transaction still commits.
            if (found) {
                tuples(execParams(connection, m_timeout,
                    "DELETE FROM redirect_rules WHERE code = $1 RETURNING 1", { { code, false } }));
                // WITH ORDINALITY numbers the rules 1, 2, 3… in list order, which gives each rule
                // its priority.
                tuples(execParams(connection, m_timeout,
                    "INSERT INTO redirect_rules (code, priority, long_url, conditions)"
                    " SELECT $1, r.priority, r.url, r.conditions FROM unnest($2::text[],"
                    " $3::text[]) WITH ORDINALITY AS r(url, conditions, priority) RETURNING 1",
                    { { code, false }, { urlList, false }, { conditionList, false } }));
            }
            // found is false when no link had this code; true means the old rules were replaced.
            expectCommand(connection, "COMMIT");
            return found;
        } catch (...) {
            exec(connection, "ROLLBACK");
            throw;
        }
    });
}

std::vector<std::pair<std::string, std::vector<RedirectRule>>> PostgresLinkStore::allRedirectRules()
{
    return withConnection([&](pg_conn *connection) {
        Result rows = tuples(execParams(connection, m_timeout,
            "SELECT code, long_url, conditions FROM redirect_rules ORDER BY code, priority", {}));
        std::vector<std::pair<std::string, std::vector<RedirectRule>>> all;
        for (int row = 0; row < PQntuples(rows.get()); ++row) {
            std::string code = textAt(rows, row, 0);
            // Grouping by adjacent rows works because the query orders by code, which makes each
            // code's rules contiguous.
            if (all.empty() || all.back().first != code)
                all.emplace_back(std::move(code), std::vector<RedirectRule>());
            all.back().second.push_back({ textAt(rows, row, 1), textAt(rows, row, 2) });
        }
        return all;
    });
}

} // namespace snipwise::service
