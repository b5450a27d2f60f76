// The floor for the service's PostgreSQL shortening figure: the engine's own
// INSERT ... ON CONFLICT of a fresh code and a fresh long URL, prepared once
// and run in a loop on one libpq connection, each in its own transaction
// with synchronous_commit on, with no HTTP around it. The links table must
// exist (the service makes it at its first start).
//   bench_pg_insert_floor CONNINFO SECONDS   prints "inserts_per_second N"
#include "FloorLoop.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

namespace {

struct CloseConnection
{
    void operator()(PGconn *connection) const { PQfinish(connection); }
};
struct ClearResult
{
    void operator()(PGresult *result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CONNINFO SECONDS\n", argv[0]);
        return 2;
    }
    const std::unique_ptr<PGconn, CloseConnection> connection(PQconnectdb(argv[1]));
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        std::fprintf(stderr, "cannot connect: %s", PQerrorMessage(connection.get()));
        return 1;
    }
    PGconn *db = connection.get();
    Result durable(PQexec(db, "SET synchronous_commit = on"));
    // The statement and parameter types of the service's PostgreSQL engine.
    const Oid types[] = { 25 /* text */, 17 /* bytea */ };
    Result prepared(PQprepare(db, "insert",
        "INSERT INTO links (code, long_url, url_hash) VALUES ($1, $2, sha256($2))"
        " ON CONFLICT DO NOTHING RETURNING code",
        2, types));
    if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
        std::fprintf(stderr, "cannot prepare: %s", PQerrorMessage(db));
        return 1;
    }
    std::mt19937_64 random(std::random_device {}());
    const std::string run = std::to_string(random());
    return RunFloor(std::atof(argv[2]), [&](long count) {
        const std::string code = RandomCode(random);
        const std::string url = "http://example.org/pg-floor/" + run + "/" + std::to_string(count);
        const char *values[] = { code.c_str(), url.data() };
        const int lengths[] = { int(code.size()), int(url.size()) };
        const int formats[] = { 0, 1 };
        Result inserted(PQexecPrepared(db, "insert", 2, values, lengths, formats, 0));
        if (PQresultStatus(inserted.get()) == PGRES_TUPLES_OK) return true;
        std::fprintf(stderr, "insert failed: %s", PQerrorMessage(db));
        return false;
    });
}
