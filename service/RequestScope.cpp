/*
 * Keeps per-thread request state in thread_local variables. A RequestScope saves the outer
 * deadline and later-allowed flag, installs its own pair, and puts the saved pair back when it is
 * destroyed, so scopes on one thread must nest and end in reverse order. CallTimeLimit reads the
 * deadline, and RefuseWaitOnIoThread reads a separate flag that IoThreadScope sets and clears.
 */
#include "service/RequestScope.h"

#include <algorithm>
#include <string>

namespace snipwise::service {

namespace {

thread_local std::optional<std::chrono::steady_clock::time_point> t_deadline;
thread_local bool t_laterAllowed = false;
thread_local bool t_ioThread = false;

} // namespace

RequestScope::RequestScope(std::chrono::steady_clock::time_point deadline, bool laterAllowed)
    : m_outerDeadline(t_deadline)
    , m_outerLater(t_laterAllowed)
{
    t_deadline = deadline;
    t_laterAllowed = laterAllowed;
}

RequestScope::~RequestScope()
{
    t_deadline = m_outerDeadline;
    t_laterAllowed = m_outerLater;
}

std::optional<std::chrono::steady_clock::time_point> RequestScope::deadline()
{
    return t_deadline;
}

bool RequestScope::laterAllowed()
{
    return t_laterAllowed;
}

std::chrono::milliseconds CallTimeLimit(std::chrono::milliseconds limit)
{
    if (!t_deadline) return limit;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *t_deadline - std::chrono::steady_clock::now());
    // A deadline already passed gives a negative difference, which is clamped to 0. Example: with
    // a limit of 5000 ms and 1200 ms left, the result is 1200; with 9000 ms left, it is 5000.
    return std::clamp(left, std::chrono::milliseconds(0), limit);
}

IoThreadScope::IoThreadScope()
{
    t_ioThread = true;
}

IoThreadScope::~IoThreadScope()
{
    t_ioThread = false;
}

bool OnIoThread()
{
    return t_ioThread;
}

void RefuseWaitOnIoThread(std::string_view what)
{
    if (t_ioThread)
        throw EWaitOnIoThread(std::string(what)
            + " was called on an I/O thread, where nothing may wait; the route must be marked "
              "as one that needs the database");
}

} // namespace snipwise::service
