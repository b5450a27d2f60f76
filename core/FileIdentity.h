#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace snipwise {

// Which file a path names: compared later, it tells whether the path has
// come to name another file (removed, replaced, or put there meanwhile).
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity &) const = default;
};

// Nothing when the path names no file now.
inline std::optional<FileIdentity> IdentityOf(const std::string &path)
{
    struct stat status
    {
    };
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity { status.st_dev, status.st_ino };
}

} // namespace snipwise
