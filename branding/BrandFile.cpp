/*
 * Finds the running program's path, derives its folder and the brand file's path beside it, and
 * reads that file into lines. ReadBrandLines reads with a size cap and a regular-file check and
 * turns each read failure into an open error. SplitBrandLines then cuts the bytes into lines,
 * which BrandLines::at serves by index.
 */
#include "branding/BrandFile.h"

#include "core/ReadFile.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace snipwise::branding {

namespace {

// Linux paths: a "\\" or ":" is part of a name.
constexpr std::string_view FolderDelimiters = "/";

std::string systemErrorText(int error)
{
    return std::strerror(error);
}

[[noreturn]] void raiseOpenError(const std::string &path, const std::string &reason)
{
    throw EFOpenError("Cannot open file \"" + path + "\". " + reason);
}

std::string tooLargeReason()
{
    return "It is larger than 1 MiB and cannot be a brand file";
}

} // namespace

std::string ExecutablePath()
{
    // readlink does not say how long the link is; grow until it fits.
    std::string buffer(256, '\0');
    // A result as long as the buffer may be cut off, so the buffer doubles from 256 to 512 and so
    // on. A 300-byte path fits on the second try, and past 1 MiB the search gives up.
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            throw Exception(
                "Cannot determine the path of the running program: " + systemErrorText(errno));
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return buffer;
        }
        if (buffer.size() >= (std::size_t { 1 } << 20))
            throw Exception("Cannot determine the path of the running program: path too long");
        buffer.resize(buffer.size() * 2);
    }
}

std::string ProgramFolder(std::string_view exePath)
{
    const std::size_t last = exePath.find_last_of(FolderDelimiters);
    if (last == std::string_view::npos) return {};
    // The folder keeps its trailing slash: "/opt/sw/snipwise" gives "/opt/sw/".
    return std::string(exePath.substr(0, last + 1));
}

std::string BrandFilePathFor(std::string_view exePath)
{
    const std::size_t last = exePath.find_last_of(FolderDelimiters);
    const std::size_t nameStart = (last == std::string_view::npos) ? 0 : last + 1;
    std::string_view name = exePath.substr(nameStart);
    // Only the last extension of the file name is dropped, so a dot in a folder name is untouched:
    // "/opt/sw/snipwise.bin" becomes "/opt/sw/snipwise.dat".
    if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos)
        name = name.substr(0, dot);
    std::string result(exePath.substr(0, nameStart));
    result += name;
    result += ".dat";
    return result;
}

std::string BrandFilePath()
{
    return BrandFilePathFor(ExecutablePath());
}

const std::string &BrandLines::at(int index) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= m_lines.size())
        throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
    return m_lines[static_cast<std::size_t>(index)];
}

BrandLines SplitBrandLines(std::string_view bytes)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    const std::size_t end = bytes.size();
    // A NUL byte ends the text, and CR, LF or CRLF ends a line, so "a\n" gives one line and
    // "a\n\rb" gives "a", "", "b".
    while (pos < end && bytes[pos] != '\0') {
        std::size_t stop = pos;
        while (stop < end && bytes[stop] != '\0' && bytes[stop] != '\n' && bytes[stop] != '\r')
            ++stop;
        lines.emplace_back(bytes.substr(pos, stop - pos));
        pos = stop;
        if (pos < end && bytes[pos] == '\r') ++pos;
        if (pos < end && bytes[pos] == '\n') ++pos;
    }
    return BrandLines(std::move(lines));
}

BrandLines ReadBrandLines(const std::string &path)
{
    const ReadFileResult file = ReadFile(path, MaxBrandFileSize, FileKinds::RegularOnly);
    switch (file.error) {
    case ReadFileError::None:
        break;
    case ReadFileError::Open:
    case ReadFileError::IsFolder:
    case ReadFileError::Read:
        // raiseOpenError never returns, so these cases do not fall through.
        raiseOpenError(path, systemErrorText(file.systemError));
    case ReadFileError::NotRegular:
        raiseOpenError(path, "It is not a regular file");
    case ReadFileError::TooLarge:
        raiseOpenError(path, tooLargeReason());
    }
    return SplitBrandLines(file.bytes);
}

} // namespace snipwise::branding
