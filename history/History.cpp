/*
 * Keeps the history of shortened URLs in a text file. The file holds a header line, then one entry
 * per line: time, short URL and long URL, separated by tabs and backslash-escaped so that no field
 * holds a raw tab or line end. HistoryFile appends entries, rewrites the file through a temporary
 * renamed over it, and loads the entries newest first. add, remove and clear read the existing
 * file first, so a foreign or unreadable file makes them throw and is left untouched. An ".off"
 * marker beside the file stops recording, and Recorder turns add's errors into a single message.
 */
#include "history/History.h"

#include "core/FileDescriptor.h"
#include "core/ReadFile.h"

#include <QDir>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace snipwise::history {

namespace {

// The backslash is escaped as well, so unescaped can read every backslash as the start of an
// escape. A field holding a tab between a and b is written as a\tb.
std::string escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::optional<std::string> unescaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // A backslash as the last character, or before anything other than \\, t, n or r, makes
        // the whole field invalid.
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
        case '\\':
            out += '\\';
            break;
        case 't':
            out += '\t';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        default:
            return std::nullopt;
        }
    }
    return out;
}

bool isUtcTime(std::string_view time)
{
    // 2026-12-18T05:06:07Z
    static constexpr std::string_view form = "dddd-dd-ddTdd:dd:ddZ";
    // Only the shape is checked: each d must be a digit, so "2026-99-99T99:99:99Z" passes.
    if (time.size() != form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i)
        if (form[i] == 'd' ? (time[i] < '0' || time[i] > '9') : time[i] != form[i]) return false;
    return true;
}

std::string systemText(int error)
{
    return std::strerror(error);
}

std::string offMarker(const std::string &path)
{
    return path + ".off";
}

// The file's entries as written (oldest first), or none when it does not
// exist; throws when it exists and cannot be read as ours.
std::vector<Entry> readEntries(const std::string &path)
{
    const ReadFileResult read = ReadFile(path, MaxFileBytes, FileKinds::RegularOnly);
    // A missing file is an empty history, not an error. Other open failures reach the default case
    // with their errno text.
    if (read.error == ReadFileError::Open && read.systemError == ENOENT) return {};
    switch (read.error) {
    case ReadFileError::None:
        break;
    case ReadFileError::TooLarge:
        throw EHistoryError("The history file " + path + " is larger than "
            + std::to_string(MaxFileBytes >> 20) + " MiB and is left as it is");
    case ReadFileError::IsFolder:
    case ReadFileError::NotRegular:
        throw EHistoryError("The history file " + path + " is not a regular file");
    default:
        throw EHistoryError(
            "The history file " + path + " cannot be read: " + systemText(read.systemError));
    }
    try {
        return ParseFile(read.bytes);
    } catch (const EHistoryError &error) {
        throw EHistoryError(
            "The history file " + path + " " + error.message() + "; it is left as it is");
    }
}

void makeFolder(const std::string &path)
{
    std::error_code error;
    // Only the file's parent folder is made. The error_code overload reports failure instead of
    // throwing, and a folder that already exists leaves the error clear.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    if (error) throw EHistoryError("The history's folder cannot be made: " + error.message());
}

} // namespace

std::string FormatLine(const Entry &entry)
{
    return escaped(entry.time) + '\t' + escaped(entry.shortUrl) + '\t' + escaped(entry.longUrl);
}

std::optional<Entry> ParseLine(std::string_view line)
{
    const auto first = line.find('\t');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = line.find('\t', first + 1);
    // Exactly two tabs are allowed, because escaped fields hold none.
    if (second == std::string_view::npos || line.find('\t', second + 1) != std::string_view::npos)
        return std::nullopt;
    auto time = unescaped(line.substr(0, first));
    auto shortUrl = unescaped(line.substr(first + 1, second - first - 1));
    auto longUrl = unescaped(line.substr(second + 1));
    // The short URL must not be empty; the long URL may be.
    if (!time || !shortUrl || !longUrl || !isUtcTime(*time) || shortUrl->empty())
        return std::nullopt;
    return Entry { std::move(*time), std::move(*shortUrl), std::move(*longUrl) };
}

std::vector<Entry> ParseFile(std::string_view text)
{
    std::vector<Entry> entries;
    std::size_t number = 0;
    bool header = false;
    // Empty text returns no entries without any header check, so an empty file reads as an empty
    // history.
    while (!text.empty()) {
        const auto end = text.find('\n');
        // A last line without its line end was cut short by a crash: it is
        // not an entry, and the ones before it stand.
        if (end == std::string_view::npos && header) break;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        // A header with no line end still reaches this check and is accepted, because the break
        // above needs the header to have been seen.
        if (!header) {
            if (line != FileHeader) throw EHistoryError("is not a Snipwise history file");
            header = true;
            continue;
        }
        auto entry = ParseLine(line);
        if (!entry) throw EHistoryError("has no entry on line " + std::to_string(number));
        entries.push_back(std::move(*entry));
    }
    return entries;
}

std::string FormatFile(const std::vector<Entry> &entries)
{
    std::string text(FileHeader);
    text += '\n';
    for (const Entry &entry : entries)
        text += FormatLine(entry) + '\n';
    return text;
}

std::string NowUtc()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts {};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

HistoryFile::HistoryFile(std::string path)
    : m_path(std::move(path))
{ }

std::string HistoryFile::DefaultPath()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir(data).filePath(QStringLiteral("snipwise/history")).toStdString();
}

std::vector<Entry> HistoryFile::load() const
{
    std::vector<Entry> entries = readEntries(m_path);
    // The file holds entries oldest first; reversing them puts the newest first.
    std::reverse(entries.begin(), entries.end());
    return entries;
}

void HistoryFile::add(const Entry &entry)
{
    // With the off marker present, the file is neither read nor written.
    if (!keeping()) return;
    // Read first: a file that is not ours, or unreadable, stays untouched.
    readEntries(m_path);
    makeFolder(m_path);
    FileDescriptor file(
        ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0)
        throw EHistoryError(
            "The history file " + m_path + " cannot be written: " + systemText(errno));
    ::fchmod(file.get(), 0600);
    // The fchmod above applies 0600 to a file that already existed, because open's mode counts
    // only when it creates the file. An empty file gets the header first, so header and entry go
    // out in a single write.
    std::string text;
    struct stat status
    {
    };
    if (::fstat(file.get(), &status) == 0 && status.st_size == 0)
        text = std::string(FileHeader) + '\n';
    text += FormatLine(entry) + '\n';
    if (!WriteAll(file.get(), text))
        throw EHistoryError(
            "The history file " + m_path + " cannot be written: " + systemText(errno));
}

void HistoryFile::write(const std::vector<Entry> &oldestFirst)
{
    makeFolder(m_path);
    // A new file beside it, renamed over it: a crash leaves the old or the
    // new history, never half of one.
    const std::string temporary = m_path + ".new";
    FileDescriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0)
        throw EHistoryError(
            "The history file " + m_path + " cannot be written: " + systemText(errno));
    ::fchmod(file.get(), 0600);
    // fsync before rename puts the new contents on disk before the name switches to them.
    if (!WriteAll(file.get(), FormatFile(oldestFirst)) || ::fsync(file.get()) != 0
        || ::rename(temporary.c_str(), m_path.c_str()) != 0) {
        // errno is saved before unlink, which could overwrite it.
        const int error = errno;
        ::unlink(temporary.c_str());
        throw EHistoryError(
            "The history file " + m_path + " cannot be written: " + systemText(error));
    }
}

void HistoryFile::remove(const Entry &entry)
{
    std::vector<Entry> entries = readEntries(m_path);
    // std::erase drops every entry equal to this one, so duplicates all go at once.
    std::erase(entries, entry);
    write(entries);
}

void HistoryFile::clear()
{
    // The file is read first so that an unreadable file throws here before it is replaced.
    readEntries(m_path); // an unreadable file is not replaced
    write({});
}

bool HistoryFile::keeping() const
{
    // Any failure of access, not only a missing marker, counts as keeping.
    return ::access(offMarker(m_path).c_str(), F_OK) != 0;
}

void HistoryFile::setKeeping(bool keep)
{
    const std::string marker = offMarker(m_path);
    if (keep) {
        // A marker that is already gone is not an error, so turning the history on twice succeeds.
        if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
            throw EHistoryError("The history cannot be turned on: " + systemText(errno));
        return;
    }
    makeFolder(m_path);
    // Creating the marker is all that is needed. Without O_TRUNC or O_EXCL, an existing marker is
    // opened as it is.
    FileDescriptor file(::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (file.get() < 0)
        throw EHistoryError("The history cannot be turned off: " + systemText(errno));
}

std::optional<std::string> Recorder::record(const std::string &shortUrl, const std::string &longUrl)
{
    try {
        m_file.add({ NowUtc(), shortUrl, longUrl });
        return std::nullopt;
    } catch (const EHistoryError &error) {
        // Only the first failure returns a message; later ones return nothing, so the user is told
        // once.
        if (m_told) return std::nullopt;
        m_told = true;
        return "The short URL is not kept in the history: " + error.message();
    }
}

} // namespace snipwise::history
