/*
 * A one-shot answer slot guarded by one mutex: settle stores the maker once and fires the waiting
 * callback, wrap stacks steps around it, and make runs the stacked steps over the maker. Callbacks
 * and makers are copied out under the lock and run after it is released.
 */
#include "service/http/LaterAnswer.h"

#include <utility>

namespace snipwise::service {

bool LaterAnswer::settle(Make make)
{
    std::function<void()> ready;
    {
        std::lock_guard lock(m_mutex);
        if (m_make) return false;
        m_make = std::move(make);
        // Calling ready outside the lock lets it call make() without locking the non-recursive
        // mutex twice.
        ready = std::move(m_ready);
        m_ready = nullptr;
    }
    if (ready) ready();
    return true;
}

LaterAnswer::Make LaterAnswer::settledMaker()
{
    std::lock_guard lock(m_mutex);
    return m_make;
}

void LaterAnswer::wrap(Step step)
{
    std::lock_guard lock(m_mutex);
    if (!m_steps) {
        m_steps = std::move(step);
        return;
    }
    // The newest step is outermost: wrap(A) then wrap(B) gives B(A(maker)).
    m_steps = [inner = std::move(m_steps), step = std::move(step)](
                  const Make &make) { return step([&] { return inner(make); }); };
}

void LaterAnswer::whenSettled(std::function<void()> ready)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_make) {
            m_ready = std::move(ready);
            return;
        }
    }
    ready();
}

ServiceAnswer LaterAnswer::make()
{
    Make make;
    Step steps;
    {
        std::lock_guard lock(m_mutex);
        make = m_make;
        steps = m_steps;
    }
    return steps ? steps(make) : make();
}

ServiceAnswer Then(ServiceAnswer answer, std::function<ServiceAnswer(ServiceAnswer)> step)
{
    if (!answer.later) return step(std::move(answer));
    answer.later->wrap(
        [step = std::move(step)](const LaterAnswer::Make &inner) { return step(inner()); });
    return answer;
}

} // namespace snipwise::service
