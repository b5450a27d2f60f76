#pragma once

#include <string>

// Where the banner file is written, and how it is read back and removed.
namespace snipwise::branding {

// Reads the whole file. Raises EBannerFileError when it cannot be opened or
// read, or when it holds more than MaxBannerFileBytes.
std::string ReadBannerBytes(const std::string &path);
// The private folder of this process (mode 0700), made on first use under
// $TMPDIR or /tmp, where the banner is downloaded: nothing of a download
// reaches the program folder before it is complete. It is removed with the
// banner file (DeleteBannerFile) or at the latest when the process exits.
// Raises EBannerFileError when it cannot be made.
std::string PrivateBannerFolder();

// The file `bareName` of `folder`.
std::string FileInFolder(const std::string &folder, const std::string &bareName);

// Removes the banner file; the result is ignored. A private folder that held
// it is removed too.
void DeleteBannerFile(const std::string &bannerFile);

// The banner file while start-up holds it. The download goes to a new file
// of a temporary name in the banner folder, so that a failed or partial
// download never touches a file of the banner's own name; once complete it
// is moved to that name, and never over a file that is already there. The
// file is removed (DeleteBannerFile) when this goes, on every path.
class BannerFile final
{
public:
    // Creates an empty file ".snipwise-banner-XXXXXX" (exclusively, mode
    // 0600) in the folder. Raises EBannerFileError when it cannot.
    explicit BannerFile(const std::string &folder);
    ~BannerFile();
    BannerFile(const BannerFile &) = delete;
    BannerFile &operator=(const BannerFile &) = delete;

    // Where the file lies now.
    const std::string &path() const { return m_path; }

    // Moves the file to the folder's file `bareName`. A name that is taken
    // (by any kind of file) is left as it is and the file keeps its
    // temporary name; so it does where the file system cannot rename
    // without replacing. True when the file now bears `bareName`.
    bool placeAs(const std::string &bareName);
    // The same into another folder; a folder that cannot take it (read-only,
    // another file system) leaves it where it is.
    bool moveInto(const std::string &folder, const std::string &bareName);

    // Removes the file now; later calls do nothing.
    void remove();

private:
    void movedTo(const std::string &path);

    std::string m_folder;
    std::string m_path;
};

} // namespace snipwise::branding
