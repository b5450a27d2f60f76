#pragma once

#include "core/Exception.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace snipwise::history {

// A history file that could not be read or written.
class EHistoryError final : public Exception
{
public:
    using Exception::Exception;
};

// One short URL made, by the window or the command line.
struct Entry
{
    std::string time; // UTC, as 2026-12-18T05:06:07Z
    std::string shortUrl;
    std::string longUrl;

    bool operator==(const Entry &) const = default;
};

// The file's first line; a file without it is no history file of ours.
inline constexpr std::string_view FileHeader = "# snipwise history 1";
// The largest history file read; a larger one is left as it is.
inline constexpr std::size_t MaxFileBytes = 16 * 1024 * 1024;

// One line of the file, without its line end: time, short URL and long URL,
// tab-separated, with backslash, tab, line feed and carriage return written
// as \\, \t, \n and \r.
std::string FormatLine(const Entry &entry);
// The entry of one line; nothing when the line is not one.
std::optional<Entry> ParseLine(std::string_view line);
// The entries of a whole file's text, oldest first as written; throws
// EHistoryError naming the first line that is not an entry.
std::vector<Entry> ParseFile(std::string_view text);
// The whole file's text for `entries`, oldest first.
std::string FormatFile(const std::vector<Entry> &entries);

// The current time in the file's form.
std::string NowUtc();

// The user's history: a file only its user can read and write (mode 0600)
// in the XDG data folder, and a marker file beside it while keeping is off.
// A file that cannot be read is never written: nothing that was there is
// lost.
class HistoryFile
{
public:
    // The file at `path`; DefaultPath() for the user's.
    explicit HistoryFile(std::string path);

    // $XDG_DATA_HOME/snipwise/history (~/.local/share/snipwise/history).
    static std::string DefaultPath();

    const std::string &path() const { return m_path; }

    // The entries, newest first; none when there is no file. Throws
    // EHistoryError.
    std::vector<Entry> load() const;
    // Adds an entry unless keeping is off. Throws EHistoryError when the
    // file cannot be read (so it is left alone) or written.
    void add(const Entry &entry);
    // Removes the entries equal to `entry`. Throws EHistoryError.
    void remove(const Entry &entry);
    // Removes every entry. Throws EHistoryError.
    void clear();

    bool keeping() const;
    // Turns keeping on or off; the entries stay. Throws EHistoryError.
    void setKeeping(bool keep);

private:
    void write(const std::vector<Entry> &oldestFirst);
    std::string m_path;
};

// Records a short URL without ever failing the shortening: a history that
// cannot be kept gives one message for the user, the first time only.
class Recorder
{
public:
    explicit Recorder(HistoryFile &file)
        : m_file(file)
    { }

    // The message to show, the first time recording fails; else nothing.
    std::optional<std::string> record(const std::string &shortUrl, const std::string &longUrl);

private:
    HistoryFile &m_file;
    bool m_told = false;
};

} // namespace snipwise::history
