#pragma once

#include <QByteArray>

#include <functional>
#include <string>

// Where the banner file is written, and how it is read back and removed.
namespace snipwise::branding {

// Reads the whole file. Raises EBannerFileError when it cannot be opened or
// read, or when it holds more than MaxBannerFileBytes.
std::string ReadBannerBytes(const std::string &path);
// The same as a QByteArray, for the picture decoders. Inline, so that the
// start-up helper, which loads no Qt, can use the file's other functions.
inline QByteArray ReadBannerFile(const std::string &path)
{
    const std::string bytes = ReadBannerBytes(path);
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// True when a file can be created in the folder by this process. Tries it
// (an exclusive create of a probe file, removed again) rather than asking
// access(), which judges by the real user and ignores ACLs and
// root-squashed mounts.
bool FolderIsWritable(const std::string &folder);

// The folder the banner is downloaded into, with a trailing "/": the program
// folder when it is writable, otherwise a private folder (mode 0700) created
// once per process under $TMPDIR or /tmp, so that a read-only installation
// still shows its banner. The private folder is removed with the banner file
// (DeleteBannerFile) or at the latest when the process exits. When no private
// folder can be made, the program folder is returned all the same (the
// download into it then fails). Never empty unless programFolder is.
std::string BannerFolder(const std::string &programFolder);
// The same with the writability test given, for tests.
std::string BannerFolder(
    const std::string &programFolder, const std::function<bool(const std::string &)> &isWritable);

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

    // Removes the file now; later calls do nothing.
    void remove();

private:
    std::string m_folder;
    std::string m_path;
};

} // namespace snipwise::branding
