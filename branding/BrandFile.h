#pragma once

#include "branding/BrandingErrors.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace snipwise::branding {

// No brand file is larger than this; a bigger file is refused unread.
inline constexpr std::size_t MaxBrandFileSize = 1024 * 1024;

// The full path of the running executable (/proc/self/exe). Raises Exception
// when the system cannot report it.
std::string ExecutablePath();

// The path up to and including its last "/"; empty if it holds none.
std::string ProgramFolder(std::string_view exePath);

// The brand file for an executable: same folder, file name with its last
// extension replaced by ".dat" (".dat" appended to a name without a dot).
// The folder ends at the last "/".
std::string BrandFilePathFor(std::string_view exePath);

// BrandFilePathFor(ExecutablePath()).
std::string BrandFilePath();

// The lines of a brand file, in file order and unchanged.
class BrandLines final
{
public:
    BrandLines() = default;
    explicit BrandLines(std::vector<std::string> lines)
        : m_lines(std::move(lines))
    { }

    std::size_t size() const noexcept { return m_lines.size(); }
    bool empty() const noexcept { return m_lines.empty(); }

    // Raises EStringListError for an index outside the list, negative included.
    const std::string &at(int index) const;

    const std::vector<std::string> &lines() const noexcept { return m_lines; }

private:
    std::vector<std::string> m_lines;
};

// Splits bytes into lines: CR LF, a lone CR and a lone LF each end a line
// (so LF CR and CR CR LF end a line and then an empty one); a break at the
// very end adds no empty line; the first zero byte ends the data.
BrandLines SplitBrandLines(std::string_view bytes);

// Reads the existing file read-only and splits it with SplitBrandLines. The
// file is never created or changed. Raises EFOpenError when it cannot be
// opened or read, is not a regular file, or is larger than MaxBrandFileSize.
BrandLines ReadBrandLines(const std::string &path);

} // namespace snipwise::branding
