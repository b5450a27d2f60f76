/*
 * Reads the banner file back within the size limit. Creates a temporary file in a folder and moves
 * it to its final name without overwriting, and keeps a private folder for this process under
 * TMPDIR or /tmp. BannerFile and DeleteBannerFile both report files leaving that folder to the
 * PrivateFolder singleton, which deletes the folder once the file it held is gone, or at exit
 * through its static destructor. Failures that stop the work raise EBannerFileError with the
 * system's message.
 */
#include "banner/BannerFiles.h"

#include "banner/BannerErrors.h"
#include "banner/BannerLimits.h"
#include "core/ReadFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace snipwise::branding {

namespace {

std::string withTrailingSlash(std::string folder)
{
    // An empty folder stays empty, so FileInFolder("", "a.gif") gives "a.gif", relative to the
    // working folder.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

std::string parentFolder(const std::string &file)
{
    const auto slash = file.rfind('/');
    // Keeps the trailing slash, e.g. "/tmp/snipwise-Ab3xYz/x" gives "/tmp/snipwise-Ab3xYz/", so it
    // compares equal to m_path.
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

// The fallback folder of this process, made on first use and removed when the
// banner file in it is deleted or, at the latest, at exit.
class PrivateFolder final
{
public:
    static PrivateFolder &instance()
    {
        // A function-local static: made on first use, with thread-safe initialisation, and
        // destroyed at exit.
        static PrivateFolder folder;
        return folder;
    }

    PrivateFolder(const PrivateFolder &) = delete;
    PrivateFolder &operator=(const PrivateFolder &) = delete;
    ~PrivateFolder() { removeLocked(); }

    // With a trailing "/"; empty when no folder could be made.
    std::string path()
    {
        const std::lock_guard lock(m_mutex);
        // Once made, the folder is reused; after a removal m_path is empty, and the next call
        // makes a new one.
        if (m_path.empty()) {
            const char *tmp = std::getenv("TMPDIR");
            std::string base = (tmp && *tmp) ? tmp : "/tmp";
            std::string name = withTrailingSlash(base) + "snipwise-XXXXXX";
            // mkdtemp makes the folder with mode 0700.
            if (::mkdtemp(name.data())) m_path = name + '/';
        }
        return m_path;
    }

    void forgetIfHolds(const std::string &file)
    {
        const std::lock_guard lock(m_mutex);
        if (!m_path.empty() && parentFolder(file) == m_path) removeLocked();
    }

private:
    PrivateFolder() = default;

    void removeLocked()
    {
        if (m_path.empty()) return;
        // Only this process writes into it (mode 0700); remove_all does not
        // follow symbolic links.
        std::error_code ignored;
        // Errors are ignored: a folder that cannot be removed is simply forgotten.
        std::filesystem::remove_all(m_path, ignored);
        m_path.clear();
    }

    std::mutex m_mutex;
    std::string m_path;
};

} // namespace

std::string ReadBannerBytes(const std::string &path)
{
    const ReadFileResult file = ReadFile(path, MaxBannerFileBytes);
    switch (file.error) {
    case ReadFileError::None:
        break;
    case ReadFileError::TooLarge:
        throw EBannerFileError("The banner file \"" + path + "\" is larger than "
            + std::to_string(MaxBannerFileBytes >> 20) + " MiB.");
    case ReadFileError::Read:
        throw EBannerFileError(
            "Cannot read file \"" + path + "\". " + std::strerror(file.systemError));
    case ReadFileError::Open:
    case ReadFileError::IsFolder:
    case ReadFileError::NotRegular:
        throw EBannerFileError(
            "Cannot open file \"" + path + "\". " + std::strerror(file.systemError));
    }
    return file.bytes;
}

std::string PrivateBannerFolder()
{
    std::string folder = PrivateFolder::instance().path();
    if (folder.empty())
        throw EBannerFileError(
            std::string("Cannot create a private folder for the banner. ") + std::strerror(errno));
    return folder;
}

std::string FileInFolder(const std::string &folder, const std::string &bareName)
{
    return withTrailingSlash(folder) + bareName;
}

void DeleteBannerFile(const std::string &bannerFile)
{
    std::remove(bannerFile.c_str());
    PrivateFolder::instance().forgetIfHolds(bannerFile);
}

BannerFile::BannerFile(const std::string &folder)
    : m_folder(withTrailingSlash(folder))
{
    std::string name = m_folder + ".snipwise-banner-XXXXXX";
    // O_CLOEXEC keeps the descriptor from child processes; only the name is kept, and the
    // descriptor is closed at once.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        throw EBannerFileError(
            "Cannot create a file in \"" + m_folder + "\". " + std::strerror(errno));
    }
    ::close(fd);
    m_path = std::move(name);
}

BannerFile::~BannerFile()
{
    remove();
}

bool BannerFile::placeAs(const std::string &bareName)
{
    return moveInto(m_folder, bareName);
}

bool BannerFile::moveInto(const std::string &folder, const std::string &bareName)
{
    if (m_path.empty()) return false;
    const std::string target = FileInFolder(folder, bareName);
    // RENAME_NOREPLACE fails with EEXIST on a taken name instead of replacing that file.
    if (::renameat2(AT_FDCWD, m_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        movedTo(target);
        return true;
    }
    // Only errors meaning the rename flag is unsupported fall back to a link; EEXIST and every
    // other error keep the temporary name.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    // A file system without the no-replace rename: a hard link fails on a
    // taken name just as atomically.
    if (::link(m_path.c_str(), target.c_str()) != 0) return false;
    ::unlink(m_path.c_str());
    movedTo(target);
    return true;
}

void BannerFile::movedTo(const std::string &path)
{
    // The private folder it came from is empty now.
    const std::string from = std::exchange(m_path, path);
    // from is the old path; forgetIfHolds removes the private folder only when from lay directly
    // in it.
    PrivateFolder::instance().forgetIfHolds(from);
}

void BannerFile::remove()
{
    if (m_path.empty()) return;
    DeleteBannerFile(m_path);
    m_path.clear();
}

} // namespace snipwise::branding
