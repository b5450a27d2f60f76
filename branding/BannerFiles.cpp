#include "branding/BannerFiles.h"

#include "branding/BannerErrors.h"
#include "branding/BannerLimits.h"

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

namespace snipwise::branding {

namespace {

struct FileCloser
{
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string WithTrailingSlash(std::string folder)
{
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

std::string ParentFolder(const std::string &file)
{
    const auto slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

// The fallback folder of this process, made on first use and removed when the
// banner file in it is deleted or, at the latest, at exit.
class PrivateFolder final
{
public:
    static PrivateFolder &instance()
    {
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
        if (m_path.empty()) {
            const char *tmp = std::getenv("TMPDIR");
            std::string base = (tmp && *tmp) ? tmp : "/tmp";
            std::string name = WithTrailingSlash(base) + "snipwise-XXXXXX";
            // mkdtemp makes the folder with mode 0700.
            if (::mkdtemp(name.data())) m_path = name + '/';
        }
        return m_path;
    }

    void forgetIfHolds(const std::string &file)
    {
        const std::lock_guard lock(m_mutex);
        if (!m_path.empty() && ParentFolder(file) == m_path) removeLocked();
    }

private:
    PrivateFolder() = default;

    void removeLocked()
    {
        if (m_path.empty()) return;
        // Only this process writes into it (mode 0700); remove_all does not
        // follow symbolic links.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
        m_path.clear();
    }

    std::mutex m_mutex;
    std::string m_path;
};

} // namespace

std::string ReadBannerBytes(const std::string &path)
{
    const FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        throw EBannerFileError("Cannot open file \"" + path + "\". " + std::strerror(errno));
    }
    struct stat info
    {
    };
    if (::fstat(::fileno(file.get()), &info) == 0 && S_ISREG(info.st_mode)
        && static_cast<std::uint64_t>(info.st_size) > kMaxBannerFileBytes) {
        throw EBannerFileError("The banner file \"" + path + "\" is larger than "
            + std::to_string(kMaxBannerFileBytes >> 20) + " MiB.");
    }

    // Read in chunks up to one byte past the cap: the size seen by fstat may
    // change, and some files do not report one.
    std::string data;
    char chunk[64 * 1024];
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
        if (got > 0) {
            if (static_cast<std::uint64_t>(data.size()) + got > kMaxBannerFileBytes) {
                throw EBannerFileError("The banner file \"" + path + "\" is larger than "
                    + std::to_string(kMaxBannerFileBytes >> 20) + " MiB.");
            }
            data.append(chunk, got);
        }
        if (got < sizeof chunk) {
            if (std::ferror(file.get())) {
                throw EBannerFileError(
                    "Cannot read file \"" + path + "\". " + std::strerror(errno));
            }
            break;
        }
    }
    return data;
}

bool FolderIsWritable(const std::string &folder)
{
    std::string probe = WithTrailingSlash(folder) + ".snipwise-probe-XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

std::string BannerFolder(const std::string &programFolder)
{
    return BannerFolder(programFolder, FolderIsWritable);
}

std::string BannerFolder(
    const std::string &programFolder, const std::function<bool(const std::string &)> &isWritable)
{
    const std::string folder = WithTrailingSlash(programFolder);
    if (isWritable(folder)) return folder;
    std::string fallback = PrivateFolder::instance().path();
    // Without a private folder the program folder is still the place the
    // banner belongs; the download into it then fails as it would anyway.
    return fallback.empty() ? folder : fallback;
}

void DeleteBannerFile(const std::string &bannerFile)
{
    std::remove(bannerFile.c_str());
    PrivateFolder::instance().forgetIfHolds(bannerFile);
}

BannerFile::BannerFile(const std::string &folder)
    : m_folder(WithTrailingSlash(folder))
{
    std::string name = m_folder + ".snipwise-banner-XXXXXX";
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
    if (m_path.empty()) return false;
    const std::string target = m_folder + bareName;
    if (::renameat2(AT_FDCWD, m_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        m_path = target;
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    // A file system without the no-replace rename: a hard link fails on a
    // taken name just as atomically.
    if (::link(m_path.c_str(), target.c_str()) != 0) return false;
    ::unlink(m_path.c_str());
    m_path = target;
    return true;
}

void BannerFile::remove()
{
    if (m_path.empty()) return;
    DeleteBannerFile(m_path);
    m_path.clear();
}

} // namespace snipwise::branding
