#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace snipwise::service {

// Where short codes and their long URLs are kept. Every engine keeps both
// unique with the database's own constraints, and may be called from many
// threads at once (each engine manages its own connections).
class LinkStore
{
public:
    virtual ~LinkStore() = default;

    // The code of longUrl, made with newCode() (retried on a code collision)
    // when the URL has none yet.
    virtual std::string shorten(
        std::string_view longUrl, const std::function<std::string()> &newCode)
        = 0;
    virtual std::optional<std::string> find(std::string_view code) = 0;
};

// The engine for `database`: a postgresql:// or postgres:// URL opens
// PostgreSQL, anything else is the path of an SQLite file. Throws
// EStorageError when the database cannot be opened or reached.
std::unique_ptr<LinkStore> OpenLinkStore(const std::string &database);

} // namespace snipwise::service
