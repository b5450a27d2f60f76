#pragma once

#include "core/Exception.h"

#include <chrono>
#include <optional>
#include <string_view>

namespace snipwise::service {

// What the thread that answers a request knows of it beyond its handler's
// arguments: when its answer is due, so that every database call it makes
// waits only for what is left of that (service rule 2 in
// docs/topics/service-rules.md), and whether its answer may come later, from
// another thread (a shortening whose commit is under way). The HTTP layer
// sets it around the handler on the database threads.
class RequestScope final
{
public:
    RequestScope(std::chrono::steady_clock::time_point deadline, bool laterAllowed);
    ~RequestScope();
    RequestScope(const RequestScope &) = delete;
    RequestScope &operator=(const RequestScope &) = delete;

    // The deadline of the request this thread answers, if any.
    static std::optional<std::chrono::steady_clock::time_point> deadline();
    static bool laterAllowed();

private:
    std::optional<std::chrono::steady_clock::time_point> m_outerDeadline;
    bool m_outerLater;
};

// How long one database call may wait: its own limit, cut to what is left of
// the deadline of the request this thread answers (never below zero).
std::chrono::milliseconds CallTimeLimit(std::chrono::milliseconds limit);

// The thread is one of the HTTP layer's I/O threads while this lives.
class IoThreadScope final
{
public:
    IoThreadScope();
    ~IoThreadScope();
    IoThreadScope(const IoThreadScope &) = delete;
    IoThreadScope &operator=(const IoThreadScope &) = delete;
};

bool OnIoThread();

// An I/O thread asked for something that may wait (a database call): a
// fault of the service's own, refused instead of holding up every connection
// of that thread.
class EWaitOnIoThread final : public Exception
{
public:
    using Exception::Exception;
};

// Throws EWaitOnIoThread on an I/O thread (service rule 1); `what` names the
// call.
void RefuseWaitOnIoThread(std::string_view what);

} // namespace snipwise::service
