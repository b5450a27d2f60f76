#pragma once

#include <unistd.h>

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

} // namespace snipwise
