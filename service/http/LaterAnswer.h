#pragma once

#include "service/http/HttpMessage.h"

#include <functional>
#include <mutex>

namespace snipwise::service {

// An answer a route gives after its handler returned: a shortening waits
// for its group's commit without holding a database thread. The route
// settles it once, from any thread, with a function that makes the answer
// (or throws what the route's own handler would have thrown); the wrappers
// around the route add their steps to it as they would to an answer; the
// HTTP layer makes the answer on the connection's I/O thread once it is
// settled, or settles it busy itself at the request's deadline. The first
// settle counts.
class LaterAnswer final
{
public:
    using Make = std::function<ServiceAnswer()>;
    using Step = std::function<ServiceAnswer(const Make &inner)>;

    // False when it was settled already.
    bool settle(Make make);
    // The maker when it is settled already (and then the answer needs no
    // later making), else null.
    Make settledMaker();
    // Wraps the steps so far: the answer is step(what they make).
    void wrap(Step step);
    // Calls `ready` once it is settled (at once when it is), from the thread
    // that settles it; the HTTP layer then calls make() where it answers.
    void whenSettled(std::function<void()> ready);
    // The answer, through every step; call once, after `ready`.
    ServiceAnswer make();

private:
    std::mutex m_mutex;
    Make m_make;
    Step m_steps;
    std::function<void()> m_ready;
};

// `answer` with `step` applied: at once, or to the later answer when it is
// made. Each wrapper passes its route's answer through this.
ServiceAnswer Then(ServiceAnswer answer, std::function<ServiceAnswer(ServiceAnswer)> step);

} // namespace snipwise::service
