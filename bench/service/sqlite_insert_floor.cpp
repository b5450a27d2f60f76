// The floor for the service's shortening figure: the same inserts the SQLite
// engine makes (WAL, synchronous=FULL, one transaction each, a fresh code and
// a fresh long URL), done directly in a loop with no HTTP around them.
//   bench_sqlite_insert_floor DB_PATH SECONDS   prints "inserts_per_second N"
#include "FloorLoop.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DB_PATH SECONDS\n", argv[0]);
        return 2;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open(argv[1], &db) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], sqlite3_errmsg(db));
        return 1;
    }
    const char *setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                        "CREATE TABLE IF NOT EXISTS links(code TEXT PRIMARY KEY NOT NULL,"
                        " long_url TEXT NOT NULL UNIQUE,"
                        " created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')))";
    if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot set up %s: %s\n", argv[1], sqlite3_errmsg(db));
        return 1;
    }
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db,
        "INSERT INTO links(code, long_url) VALUES(?1, ?2) ON CONFLICT DO NOTHING RETURNING code",
        -1, &insert, nullptr);
    std::mt19937_64 random(std::random_device {}());
    const int result = RunFloor(std::atof(argv[2]), [&](long count) {
        const std::string code = RandomCode(random);
        const std::string url = "http://example.org/floor/" + std::to_string(count);
        sqlite3_bind_text(insert, 1, code.data(), int(code.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, url.data(), int(url.size()), SQLITE_TRANSIENT);
        int step;
        while ((step = sqlite3_step(insert)) == SQLITE_ROW) { }
        sqlite3_reset(insert);
        if (step == SQLITE_DONE) return true;
        std::fprintf(stderr, "insert failed: %s\n", sqlite3_errmsg(db));
        return false;
    });
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return result;
}
