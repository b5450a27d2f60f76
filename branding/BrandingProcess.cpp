/*
 * Handles, in the program, the answer of the start-up helper: it reads the helper's standard
 * output up to a deadline, reaps the helper and decodes the answer into BrandTexts. result()
 * drives a poll/read loop on the output, then reap() judges how the child ended, then
 * DecodeBrandTexts parses the bytes. Every failure on this path becomes a failed brand-file step
 * through failed(), so the caller always gets BrandTexts. The BrandingStart member holds the pid,
 * output, limit and deadline shared by these methods.
 */
#include "branding/BrandingProcess.h"

#include "banner/BannerLimits.h"
#include "branding/BrandAnswer.h"
#include "browser/ParseProtocol.h"
#include "core/ChildProcess.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace snipwise::branding {

namespace protocol = browser::parseprotocol;
using Clock = std::chrono::steady_clock;

namespace {

using namespace answer;

// Reads fixed-width integers and length-prefixed texts from the front of a byte view, and returns
// false when the bytes run out or a length breaks its bound.
class Reader final
{
public:
    explicit Reader(std::string_view bytes)
        : m_bytes(bytes)
    { }
    bool integer(std::uint64_t &value, std::size_t size)
    {
        if (m_bytes.size() < size) return false;
        value = protocol::ReadInteger(m_bytes.substr(0, size));
        m_bytes.remove_prefix(size);
        return true;
    }
    bool text(std::string &out, std::size_t lengthBytes, std::uint64_t max)
    {
        std::uint64_t size = 0;
        // A length above max or above the bytes left fails here, before anything is copied.
        if (!integer(size, lengthBytes) || size > max || size > m_bytes.size()) return false;
        out.assign(m_bytes.substr(0, size));
        m_bytes.remove_prefix(size);
        return true;
    }
    bool atEnd() const { return m_bytes.empty(); }

private:
    std::string_view m_bytes;
};

} // namespace

std::optional<BrandTexts> DecodeBrandTexts(std::string_view bytes)
{
    Reader reader(bytes);
    std::uint64_t present = 0;
    std::uint64_t step = 0;
    // The layout is one flags byte, one step byte, six texts with 4-byte lengths, then the banner
    // with an 8-byte length, and nothing after.
    if (!reader.integer(present, 1) || !reader.integer(step, 1) || present > 15
        || step > static_cast<std::uint64_t>(BrandStep::Link))
        return std::nullopt;
    BrandTexts texts;
    std::string title, bannerUrl, link, banner;
    if (!reader.text(title, 4, MaxTextBytes) || !reader.text(bannerUrl, 4, MaxTextBytes)
        || !reader.text(texts.bannerName, 4, MaxTextBytes) || !reader.text(link, 4, MaxTextBytes)
        || !reader.text(texts.linkFailure, 4, MaxTextBytes)
        || !reader.text(texts.failure, 4, MaxTextBytes)
        || !reader.text(banner, 8, MaxBannerFileBytes) || !reader.atEnd())
        return std::nullopt;
    if (present & Title) texts.title = std::move(title);
    if (present & BannerUrl) texts.bannerUrl = std::move(bannerUrl);
    if (present & Link) texts.link = std::move(link);
    if (present & Failed) texts.failedStep = static_cast<BrandStep>(step);
    texts.banner = QByteArray(banner.data(), static_cast<qsizetype>(banner.size()));
    return texts;
}

BrandingProcess::BrandingProcess(
    const std::string &program, const std::string &executablePath, std::chrono::milliseconds limit)
    : BrandingProcess(BrandingStart(program, executablePath, limit))
{ }

BrandingProcess::BrandingProcess(BrandingStart started)
    : m_start(std::move(started))
{ }

BrandTexts BrandingProcess::failed(const std::string &reason) const
{
    BrandTexts texts;
    texts.failedStep = BrandStep::BrandFile;
    texts.failure = "the start-up helper " + m_start.program() + " " + reason;
    return texts;
}

// After the end of its output: how the helper ended, said for the user, or
// empty when it ended well.
std::string BrandingProcess::reap(bool answered)
{
    int status = 0;
    // The code reads 0 as a child still running at the deadline, and a negative value as a failed
    // wait.
    const pid_t reaped = ReapChildBy(m_start.pid(), m_start.deadline(), status);
    if (reaped == 0) {
        m_start.kill();
        return answered ? "answered but did not end"
                        : "closed its output without answering and did not end";
    }
    // This is recorded before the status is examined, on both the failed-wait path and the normal
    // path.
    m_start.childReaped();
    if (reaped < 0) return std::string("could not be waited for: ") + std::strerror(errno);
    const std::string when = answered ? " after answering" : " before answering";
    if (WIFSIGNALED(status)) return "was ended by signal " + SignalName(WTERMSIG(status)) + when;
    if (WEXITSTATUS(status) != 0)
        return "ended with exit status " + std::to_string(WEXITSTATUS(status)) + when;
    return {};
}

BrandTexts BrandingProcess::result()
{
    if (!m_start.startError().empty())
        return failed("could not be started: " + m_start.startError());
    // A pid of zero or less is taken as a helper already collected, which is what a second call to
    // result() meets.
    if (m_start.pid() <= 0) return failed("has already answered");
    std::string answer;
    char chunk[64 * 1024];
    while (true) {
        const auto left
            = std::chrono::ceil<std::chrono::milliseconds>(m_start.deadline() - Clock::now())
                  .count();
        if (left <= 0) {
            m_start.kill();
            // The limit is rounded up, so 1500 ms reads "took more than 2 seconds" and 1000 ms
            // reads "1 second".
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(m_start.limit()).count();
            return failed("took more than " + std::to_string(seconds)
                + (seconds == 1 ? " second" : " seconds"));
        }
        pollfd entry { m_start.output(), POLLIN, 0 };
        // Each wait is capped at one second and at the time left, so the deadline is rechecked at
        // least once a second even while the helper stays silent.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) {
            m_start.kill();
            return failed(std::string("could not be read from: ") + std::strerror(errno));
        }
        // Zero means the wait timed out and a negative value here means EINTR; both loop back to
        // the deadline check.
        if (ready <= 0) continue;
        const ssize_t got = ::read(m_start.output(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            m_start.kill();
            return failed(std::string("could not be read from: ") + std::strerror(errno));
        }
        if (got == 0) break;
        answer.append(chunk, static_cast<std::size_t>(got));
        // The cap is checked after each chunk, so at most one chunk beyond MaxAnswerBytes is held
        // before the helper is killed.
        if (answer.size() > MaxAnswerBytes) {
            m_start.kill();
            return failed("answered with too much");
        }
    }
    m_start.closeOutput();
    // A helper that wrote nothing and exited with status 0 passes this check, and then fails at
    // decoding because an empty answer lacks the flags byte.
    if (const std::string ending = reap(!answer.empty()); !ending.empty()) return failed(ending);
    std::optional<BrandTexts> texts = DecodeBrandTexts(answer);
    if (!texts) return failed("gave an answer that could not be read");
    return std::move(*texts);
}

} // namespace snipwise::branding
