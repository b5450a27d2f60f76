#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace snipwise {

// Owns a POSIX file descriptor and closes it; -1 holds none.
class FileDescriptor final
{
public:
    explicit FileDescriptor(int fd = -1) noexcept
        : m_fd(fd)
    { }
    ~FileDescriptor()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const noexcept { return m_fd; }
    int release() noexcept { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Writes every byte to `fd`, again after an interruption; false when the
// descriptor takes no more (a reader that went away, an error).
inline bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

} // namespace snipwise
