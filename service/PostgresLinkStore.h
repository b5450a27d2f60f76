#pragma once

#include "service/LinkStore.h"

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
class PostgresLinkStore final : public LinkStore
{
public:
    // `conninfo` is a libpq connection string or postgresql:// URL. Connects
    // once, so that an unreachable server fails here, and creates or
    // upgrades the schema. Throws EStorageError.
    explicit PostgresLinkStore(const std::string &conninfo);
    ~PostgresLinkStore() override;
    PostgresLinkStore(const PostgresLinkStore &) = delete;
    PostgresLinkStore &operator=(const PostgresLinkStore &) = delete;

    std::string shorten(
        std::string_view longUrl, const std::function<std::string()> &newCode) override;
    std::optional<std::string> find(std::string_view code) override;

    // The schema version this build writes and reads.
    static constexpr int SchemaVersion = 1;

private:
    struct ConnectionCloser
    {
        void operator()(pg_conn *connection) const noexcept;
    };
    using Connection = std::unique_ptr<pg_conn, ConnectionCloser>;
    class Lease;

    Connection connect() const;
    Connection acquire();
    void release(Connection connection);

    std::string m_conninfo;
    std::mutex m_mutex;
    std::vector<Connection> m_idle;
};

} // namespace snipwise::service
