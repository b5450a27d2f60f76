/*
 * Turns four kinds of source into batches of SourceRow behind LinkSource: a CSV file read record
 * by record with CsvCursor, a JSON file as export json writes it, the YOURLS stats API paged by
 * offset and the Shlink REST API paged by page number. Each row is built by rowOf, which parses
 * the creation time with ParseLinkTime and the visit count. A row that cannot be read carries a
 * problem text rather than stopping the source, so ImportLinks refuses it and goes on, while a
 * broken file or answer throws EImportError. The export functions at the end write the CSV lines
 * and JSON objects that Csv and JsonExport read back.
 */
#include "service/admin/ImportSources.h"

#include "core/AsciiText.h"
#include "core/PercentEncoding.h"
#include "service/api/ApiCreation.h"
#include "service/api/Json.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace snipwise::service {

namespace {

// Longest CSV record, and most links a source gives.
constexpr size_t MaxCsvRecordBytes = 64 * 1024;
// Links asked of YOURLS or Shlink per request.
constexpr size_t PageSize = 100;
// Pages an API source fetches at most, so with 100 a page it gives at most 100 million links.
constexpr size_t MaxPages = 1000000;

// False for empty text.
bool allDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), IsAsciiDigit);
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day)
{
    // Counts the year from March so that the leap day falls last. Worked: 1970-01-01 becomes year
    // 1969 of era 4, yearOfEra 369, dayOfYear 306 and dayOfEra 135080; 4 × 146097 + 135080 =
    // 719468, and taking 719468 off gives 0.
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = unsigned(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + std::int64_t(dayOfEra) - 719468;
}

int digitsAt(std::string_view text, size_t at, size_t count)
{
    // -1 when the text ends early or any of the count bytes is no digit; "07" read at 5 gives 7.
    if (at + count > text.size()) return -1;
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (!IsAsciiDigit(text[i])) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::optional<std::int64_t> visitsOf(std::string_view text)
{
    // An empty count is 0; at most 15 digits, so stoll cannot overflow.
    if (text.empty()) return 0;
    if (!allDigits(text) || text.size() > 15) return std::nullopt;
    return std::stoll(std::string(text));
}

// A JSON number or a string of digits (YOURLS sends clicks as either).
std::optional<std::int64_t> countOf(const JsonValue *value)
{
    // Missing or null is 0; a number must be a whole value from 0 to 9e15, so 3.5 or -1 is no
    // count.
    if (!value || value->isNull()) return 0;
    if (const auto *text = value->string()) return visitsOf(*text);
    if (const auto *number = std::get_if<double>(&value->value)) {
        if (*number < 0 || *number > 9e15 || std::floor(*number) != *number) return std::nullopt;
        return std::int64_t(*number);
    }
    return std::nullopt;
}

std::string textOf(const JsonValue *value)
{
    // Anything but a JSON string reads as empty.
    const std::string *text = value ? value->string() : nullptr;
    return text ? *text : std::string();
}

// A row from a source's texts; the code and URL are checked where links are
// stored, with the same checks as new links.
SourceRow rowOf(size_t number, std::string code, std::string longUrl, std::string_view created,
    std::optional<std::int64_t> visits)
{
    SourceRow row;
    row.number = number;
    row.link.code = std::move(code);
    row.link.longUrl = std::move(longUrl);
    // An empty creation time leaves createdAt at its default. The first problem found is kept, so
    // a bad time is reported over bad visits.
    if (!created.empty()) {
        if (const auto when = ParseLinkTime(created))
            row.link.createdAt = *when;
        else
            row.problem = "the creation time '" + std::string(created) + "' is no date";
    }
    if (visits)
        row.link.visits = *visits;
    else if (row.problem.empty())
        row.problem = "the visits are no count";
    return row;
}

// Column names compared without case, spaces, '_' or '-'.
std::string columnKey(std::string_view name)
{
    // "Long_URL" and "long url" both give "longurl".
    std::string key;
    for (const char c : name)
        if (c != ' ' && c != '_' && c != '-') key += ToLowerAscii(c);
    return key;
}

class CsvCursor final
{
public:
    explicit CsvCursor(std::string_view text)
        : m_text(text)
    {
        // A UTF-8 byte order mark at the start is skipped so the first column's name reads right.
        if (m_text.starts_with("\xEF\xBB\xBF")) m_text.remove_prefix(3);
    }

    // The next record and the line it starts on; false at the end. A
    // broken record sets `error` and the cursor goes on at the next line.
    bool next(std::vector<std::string> &fields, size_t &line, std::string &error)
    {
        fields.clear();
        error.clear();
        // Empty lines are no records.
        while (m_at < m_text.size() && (m_text[m_at] == '\n' || m_text[m_at] == '\r')) {
            // Counted while skipped, so reported numbers stay file lines; a lone '\r' is skipped
            // without counting.
            if (m_text[m_at] == '\n') ++m_line;
            ++m_at;
        }
        if (m_at >= m_text.size()) return false;
        line = m_line;
        const size_t start = m_at;
        std::string field;
        bool quoted = false;
        bool wasQuoted = false;
        while (true) {
            // Checked on every byte: a record passing 64 KiB is reported broken and reading
            // resumes after the current line.
            if (m_at - start > MaxCsvRecordBytes) {
                error = "longer than " + std::to_string(MaxCsvRecordBytes / 1024) + " KiB";
                return skipLine();
            }
            if (m_at >= m_text.size()) {
                // A quote still open at the end of the text makes the record broken; the next call
                // then ends the source.
                if (quoted) {
                    error = "a quoted field has no closing quote";
                    return true;
                }
                fields.push_back(std::move(field));
                return true;
            }
            const char c = m_text[m_at++];
            if (quoted) {
                if (c == '"') {
                    // Inside quotes, "" is one literal quote and a lone quote closes the field.
                    if (m_at < m_text.size() && m_text[m_at] == '"') {
                        field += '"';
                        ++m_at;
                    } else {
                        quoted = false;
                    }
                } else {
                    // Newlines inside quoted fields are counted so later line numbers stay right.
                    if (c == '\n') ++m_line;
                    field += c;
                }
                continue;
            }
            if (c == ',') {
                fields.push_back(std::move(field));
                field.clear();
                wasQuoted = false;
            } else if (c == '\n' || (c == '\r' && m_at < m_text.size() && m_text[m_at] == '\n')) {
                if (c == '\r') ++m_at;
                ++m_line;
                fields.push_back(std::move(field));
                return true;
            } else if (c == '"' && field.empty() && !wasQuoted) {
                quoted = wasQuoted = true;
            } else if (wasQuoted || c == '"') {
                error = "a quote in the middle of a field";
                return skipLine();
            } else {
                field += c;
            }
        }
    }

private:
    // Returns true so the caller gets the record with its error rather than the end.
    bool skipLine()
    {
        const size_t end = m_text.find('\n', m_at);
        m_at = end == std::string_view::npos ? m_text.size() : end + 1;
        ++m_line;
        return true;
    }

    // A view, so the text must outlive the cursor.
    std::string_view m_text;
    size_t m_at = 0;
    // Line numbers start at 1.
    size_t m_line = 1;
};

class Csv final : public LinkSource
{
public:
    explicit Csv(std::string_view text)
        : m_cursor(text)
    {
        std::vector<std::string> header;
        size_t line = 0;
        std::string error;
        if (!m_cursor.next(header, line, error)) throw EImportError("The CSV file is empty");
        if (!error.empty()) throw EImportError("The CSV file's header row is broken: " + error);
        for (size_t i = 0; i < header.size(); ++i) {
            const std::string key = columnKey(header[i]);
            // Maps the known aliases to one name, so "keyword" and "short_code" both become
            // "code"; other columns, such as "disabled", keep their key.
            const std::string name = key == "keyword" || key == "shortcode" ? "code"
                : key == "url" || key == "longurl"                          ? "longurl"
                : key == "created" || key == "createdat" || key == "datecreated"
                    || key == "timestamp" || key == "date"
                ? "created"
                : key == "visits" || key == "clicks" ? "visits"
                                                     : key;
            // emplace keeps the first column of a name, so with both url and long_url the first
            // one counts.
            m_columns.emplace(name, i);
        }
        if (!m_columns.contains("code") || !m_columns.contains("longurl"))
            throw EImportError("The CSV file's first row must name its columns, at least code and "
                               "long_url (also title, created, visits)");
    }

    std::vector<SourceRow> next(size_t count) override
    {
        std::vector<SourceRow> rows;
        std::vector<std::string> fields;
        size_t line = 0;
        std::string error;
        // A broken record becomes a row with a problem, refused and counted, and reading goes on.
        while (rows.size() < count && m_cursor.next(fields, line, error)) {
            if (!error.empty()) {
                SourceRow row;
                row.number = line;
                row.problem = "the CSV record is broken: " + error;
                rows.push_back(std::move(row));
                continue;
            }
            const auto column = [&](const char *name) -> std::string {
                const auto found = m_columns.find(name);
                // A column missing from the header or from a short record reads as empty.
                if (found == m_columns.end() || found->second >= fields.size()) return {};
                return fields[found->second];
            };
            SourceRow row = rowOf(line, column("code"), column("longurl"), column("created"),
                visitsOf(column("visits")));
            const std::string disabled = LowerAscii(column("disabled"));
            // true, 1 or yes in any case disables the link, and it then needs a reason, so a
            // default is given.
            if (disabled == "true" || disabled == "1" || disabled == "yes")
                row.disabledReason = column("disabledreason").empty()
                    ? std::string("disabled where it was exported")
                    : column("disabledreason");
            rows.push_back(std::move(row));
        }
        return rows;
    }

private:
    CsvCursor m_cursor;
    std::map<std::string, size_t> m_columns;
};

class JsonExport final : public LinkSource
{
public:
    explicit JsonExport(std::string_view text)
    {
        std::string error;
        auto document = ParseJson(text, &error);
        if (!document) throw EImportError("The JSON file is no JSON: " + error);
        const JsonValue *links = document->member("links");
        if (!links || !std::holds_alternative<JsonValue::Array>(links->value))
            throw EImportError("The JSON file holds no \"links\" array, as export json writes");
        // The array is moved out so the rest of the document can go when the constructor ends.
        m_links = std::get<JsonValue::Array>(std::move(links->value));
    }

    std::vector<SourceRow> next(size_t count) override
    {
        std::vector<SourceRow> rows;
        for (; m_next < m_links.size() && rows.size() < count; ++m_next) {
            const JsonValue &link = m_links[m_next];
            if (!link.object()) {
                SourceRow row;
                // Row numbers are 1-based places in the links array.
                row.number = m_next + 1;
                row.problem = "the link is no JSON object";
                rows.push_back(std::move(row));
                continue;
            }
            const JsonValue *created = link.member("created");
            std::string createdText = textOf(created);
            // A numeric created value, in seconds, becomes digit text, which ParseLinkTime reads
            // as seconds: 1700000000.5 becomes "1700000000".
            if (const auto seconds = created ? std::get_if<double>(&created->value) : nullptr)
                createdText = std::to_string(std::int64_t(*seconds));
            SourceRow row = rowOf(m_next + 1, textOf(link.member("code")),
                textOf(link.member("longUrl")), createdText, countOf(link.member("visits")));
            const JsonValue *disabled = link.member("disabled");
            // Only JSON true disables; the text "true" does not.
            if (disabled && disabled->boolean() && *disabled->boolean()) {
                row.disabledReason = textOf(link.member("disabledReason"));
                if (row.disabledReason.empty())
                    row.disabledReason = "disabled where it was exported";
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

private:
    JsonValue::Array m_links;
    size_t m_next = 0;
};

std::string withoutTrailingSlash(std::string url)
{
    while (url.ends_with("/"))
        url.pop_back();
    return url;
}

// The message of an API's error answer, for the operator.
std::string answerMessage(const FetchedPage &page)
{
    // The first non-empty text of detail, message, error or title; failing those, the status, as
    // "HTTP 500".
    const auto document = ParseJson(page.body);
    if (document) {
        for (const char *name : { "detail", "message", "error", "title" })
            if (const std::string text = textOf(document->member(name)); !text.empty()) return text;
    }
    return "HTTP " + std::to_string(page.status);
}

class Yourls final : public LinkSource
{
public:
    Yourls(PageFetcher &fetcher, std::string url, std::string signature)
        : m_fetcher(fetcher)
        , m_url(url.ends_with(".php") ? url : withoutTrailingSlash(url) + "/yourls-api.php")
        , m_signature(std::move(signature))
    { }

    // count is not used: each call fetches one API page of up to PageSize links.
    std::vector<SourceRow> next(size_t) override
    {
        if (m_done) return {};
        // The signature is percent-encoded so any byte of it survives in the query.
        const FetchedPage page = m_fetcher.get(m_url + "?action=stats&filter=last&limit="
                + std::to_string(PageSize) + "&start=" + std::to_string(m_start)
                + "&format=json&signature=" + PercentEncodeQueryValue(m_signature),
            {});
        if (page.status == 403)
            throw EImportError("YOURLS refused the signature: " + answerMessage(page));
        if (page.status != 200)
            throw EImportError("YOURLS answered " + m_url + " with " + answerMessage(page));
        // Rows are numbered from the offset, so numbers run on across pages.
        SourcePage links = ParseYourlsStatsPage(page.body, m_start + 1);
        // The next page starts after the links this one had, as a YOURLS
        // whose plugins give fewer than asked has them; the last is empty or
        // reaches what YOURLS counts.
        m_start += links.rows.size();
        // Example: total_links 250 with full pages gives offsets 100, 200 and 250, and 250 reaches
        // the total.
        m_done = links.rows.empty() || m_start >= links.total || ++m_pages >= MaxPages;
        return std::move(links.rows);
    }

private:
    PageFetcher &m_fetcher;
    std::string m_url;
    std::string m_signature;
    size_t m_start = 0;
    size_t m_pages = 0;
    bool m_done = false;
};

class Shlink final : public LinkSource
{
public:
    Shlink(PageFetcher &fetcher, std::string url, std::string apiKey, std::int64_t now)
        : m_fetcher(fetcher)
        , m_url(withoutTrailingSlash(std::move(url)))
        , m_apiKey(std::move(apiKey))
        , m_now(now)
    { }

    std::vector<SourceRow> next(size_t) override
    {
        // m_page and m_pages both start at 1, so the first page is always fetched. After that
        // pagesCount sets the bound, and a missing or 0 count ends the source after one page.
        if (m_page > m_pages) return {};
        // The API key goes in the X-Api-Key header, not the URL.
        const FetchedPage page
            = m_fetcher.get(m_url + "/rest/v3/short-urls?page=" + std::to_string(m_page)
                    + "&itemsPerPage=" + std::to_string(PageSize) + "&orderBy=dateCreated-ASC",
                { { "X-Api-Key", m_apiKey } });
        if (page.status == 401)
            throw EImportError("Shlink refused the API key: " + answerMessage(page));
        if (page.status != 200)
            throw EImportError("Shlink answered " + m_url + " with " + answerMessage(page));
        // m_number carries row numbers on from page to page.
        SourcePage links = ParseShlinkPage(page.body, m_number, m_now);
        m_number += links.rows.size();
        m_pages = std::min(links.total, MaxPages);
        ++m_page;
        return std::move(links.rows);
    }

private:
    PageFetcher &m_fetcher;
    std::string m_url;
    std::string m_apiKey;
    std::int64_t m_now;
    size_t m_page = 1;
    size_t m_pages = 1;
    size_t m_number = 1;
};

} // namespace

std::optional<std::int64_t> ParseLinkTime(std::string_view text)
{
    // Up to 12 digits alone is Unix seconds, such as "1700000000"; anything else must be a date
    // "YYYY-MM-DD" from 1970 on, with an optional time, fraction and zone.
    if (allDigits(text) && text.size() <= 12) return std::stoll(std::string(text));
    const int year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
    if (year < 1970 || text[4] != '-' || text[7] != '-' || month < 1 || month > 12 || day < 1
        || day > 31)
        return std::nullopt;
    std::int64_t seconds = daysFromCivil(year, unsigned(month), unsigned(day)) * 86400;
    // A date alone is midnight UTC.
    if (text.size() == 10) return seconds;
    if (text[10] != ' ' && text[10] != 'T') return std::nullopt;
    const int hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2),
              second = digitsAt(text, 17, 2);
    // A second of 60 allows a leap second.
    if (hour < 0 || hour > 23 || text[13] != ':' || minute < 0 || minute > 59 || text[16] != ':'
        || second < 0 || second > 60)
        return std::nullopt;
    seconds += hour * 3600 + minute * 60 + second;
    size_t at = 19;
    // Fraction digits are skipped, not counted.
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && IsAsciiDigit(text[at]))
            ++at;
    }
    std::string_view zone = text.substr(at);
    if (zone.empty() || zone == "Z" || zone == "z") return seconds;
    if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
    const int zoneHour = digitsAt(zone, 1, 2);
    // Zones come as "+02:00", "+0200" or "+02"; any other length is refused.
    const int zoneMinute = zone.size() == 6 && zone[3] == ':' ? digitsAt(zone, 4, 2)
        : zone.size() == 5                                    ? digitsAt(zone, 3, 2)
        : zone.size() == 3                                    ? 0
                                                              : -1;
    if (zoneHour < 0 || zoneHour > 23 || zoneMinute < 0 || zoneMinute > 59) return std::nullopt;
    const std::int64_t offset = zoneHour * 3600 + zoneMinute * 60;
    // An east offset is taken off, so "2024-01-02T03:04:05+02:00" is 01:04:05 UTC.
    return zone[0] == '+' ? seconds - offset : seconds + offset;
}

std::unique_ptr<LinkSource> CsvSource(std::string_view text)
{
    return std::make_unique<Csv>(text);
}

std::unique_ptr<LinkSource> JsonExportSource(std::string_view text)
{
    return std::make_unique<JsonExport>(text);
}

std::unique_ptr<LinkSource> YourlsSource(
    PageFetcher &fetcher, std::string url, std::string signature)
{
    return std::make_unique<Yourls>(fetcher, std::move(url), std::move(signature));
}

std::unique_ptr<LinkSource> ShlinkSource(
    PageFetcher &fetcher, std::string url, std::string apiKey, std::int64_t now)
{
    return std::make_unique<Shlink>(fetcher, std::move(url), std::move(apiKey), now);
}

SourcePage ParseYourlsStatsPage(std::string_view body, size_t firstNumber)
{
    std::string error;
    const auto document = ParseJson(body, &error);
    if (!document || !document->object())
        throw EImportError("YOURLS's stats answer is no JSON object: " + error);
    SourcePage page;
    // A missing or bad total_links reads as 0, so the YOURLS source stops after the page just
    // read.
    if (const JsonValue *stats = document->member("stats"))
        page.total = size_t(countOf(stats->member("total_links")).value_or(0));
    const JsonValue *links = document->member("links");
    // With no links member the page is empty, which ends the YOURLS source.
    if (!links) return page;
    if (!links->object()) throw EImportError("YOURLS's \"links\" is no JSON object");
    for (const auto &[name, link] : *links->object()) {
        // link_1, link_2, ...: their place on the page.
        const std::string_view place = std::string_view(name).substr(5);
        // Only keys link_1, link_2, ... count; others are ignored. With firstNumber 101, link_3 is
        // row 103.
        if (!name.starts_with("link_") || !allDigits(place) || place.size() > 9) continue;
        const size_t number = firstNumber + std::stoul(std::string(place)) - 1;
        if (!link.object()) {
            SourceRow row;
            row.number = number;
            row.problem = "the link is no JSON object";
            page.rows.push_back(std::move(row));
            continue;
        }
        std::string code = textOf(link.member("shorturl"));
        while (code.ends_with("/"))
            code.pop_back();
        code = code.substr(code.rfind('/') + 1);
        page.rows.push_back(rowOf(number, code, textOf(link.member("url")),
            textOf(link.member("timestamp")), countOf(link.member("clicks"))));
    }
    // Sorted by number, so rows come in page order whatever order the object's members have.
    std::sort(page.rows.begin(), page.rows.end(),
        [](const SourceRow &a, const SourceRow &b) { return a.number < b.number; });
    return page;
}

SourcePage ParseShlinkPage(std::string_view body, size_t firstNumber, std::int64_t now)
{
    std::string error;
    const auto document = ParseJson(body, &error);
    const JsonValue *shortUrls = document ? document->member("shortUrls") : nullptr;
    const JsonValue *data = shortUrls ? shortUrls->member("data") : nullptr;
    // A parse failure's message is added when there is one.
    if (!data || !std::holds_alternative<JsonValue::Array>(data->value))
        throw EImportError(
            "Shlink's answer holds no shortUrls.data array" + (error.empty() ? "" : ": " + error));
    SourcePage page;
    if (const JsonValue *pagination = shortUrls->member("pagination"))
        page.total = size_t(countOf(pagination->member("pagesCount")).value_or(0));
    size_t number = firstNumber;
    for (const JsonValue &link : std::get<JsonValue::Array>(data->value)) {
        if (!link.object()) {
            SourceRow row;
            row.number = number++;
            row.problem = "the short URL is no JSON object";
            page.rows.push_back(std::move(row));
            continue;
        }
        const JsonValue *summary = link.member("visitsSummary");
        // visitsSummary.total is preferred; visitsCount is read when it is absent.
        const JsonValue *visits = summary ? summary->member("total") : link.member("visitsCount");
        SourceRow row = rowOf(number++, textOf(link.member("shortCode")),
            textOf(link.member("longUrl")), textOf(link.member("dateCreated")), countOf(visits));
        const std::string domain = textOf(link.member("domain"));
        // A link with a domain is refused, unless the row already has a problem, which is kept.
        if (!domain.empty() && row.problem.empty())
            row.problem = "it is of the domain " + domain + ", and its code may be another's here";
        if (const JsonValue *meta = link.member("meta")) {
            const std::string until = textOf(meta->member("validUntil"));
            const auto untilTime = ParseLinkTime(until);
            const auto most = countOf(meta->member("maxVisits"));
            // A validUntil at or before now is checked first; otherwise reaching a maxVisits above
            // 0. Either way the link comes in disabled, with that reason.
            if (untilTime && *untilTime <= now)
                row.disabledReason = "its validity in Shlink ended " + until;
            else if (most && *most > 0 && row.link.visits >= *most)
                row.disabledReason = "it reached its most visits in Shlink";
        }
        page.rows.push_back(std::move(row));
    }
    return page;
}

namespace {

std::string csvField(std::string_view text)
{
    // Quoted only when it holds a comma, quote, CR or LF, with inner quotes doubled: he said "hi"
    // becomes "he said ""hi""".
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

} // namespace

std::string ExportCsvHeader()
{
    // Names that Csv maps back to its columns; title is always left empty.
    return "code,long_url,title,created,visits,disabled,disabled_reason\r\n";
}

std::string ExportCsvLine(const ExportedLink &exported)
{
    const Link &link = exported.link;
    // Disabled is written as "true" or "false", which Csv's disabled column reads.
    return csvField(link.code) + "," + csvField(link.longUrl) + ",," + IsoTime(link.createdAt) + ","
        + std::to_string(exported.visits) + "," + (link.disabled ? "true" : "false") + ","
        + csvField(link.disabledReason) + "\r\n";
}

std::string ExportJsonLink(const ExportedLink &exported)
{
    const Link &link = exported.link;
    JsonObject object;
    object.text("code", link.code)
        .text("longUrl", link.longUrl)
        .null("title")
        .text("created", IsoTime(link.createdAt))
        .number("visits", exported.visits)
        .boolean("disabled", link.disabled);
    // The reason is written only for a disabled link, and JsonExport reads it only then.
    if (link.disabled)
        object.text("disabledReason", link.disabledReason);
    else
        object.null("disabledReason");
    return object.str();
}

} // namespace snipwise::service
