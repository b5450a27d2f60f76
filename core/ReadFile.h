#pragma once

#include <cstddef>
#include <string>

namespace snipwise {

// Why ReadFile returned no contents.
enum class ReadFileError {
    None,
    Open, // open (or fstat) failed: systemError says why
    IsFolder,
    NotRegular,
    TooLarge,
    Read, // read failed: systemError says why
};

struct ReadFileResult
{
    ReadFileError error = ReadFileError::None;
    int systemError = 0;
    std::string bytes;

    bool ok() const { return error == ReadFileError::None; }
};

enum class FileKinds {
    Any,
    // Anything but a regular file is refused before a byte is read: a FIFO or a
    // device could block or never end. The open itself does not block.
    RegularOnly,
};

// Reads the whole file at `path`, and refuses one of more than `maxSize` bytes,
// whether its size says so or it grows while it is read.
ReadFileResult ReadFile(
    const std::string &path, std::size_t maxSize, FileKinds kinds = FileKinds::Any);

} // namespace snipwise
