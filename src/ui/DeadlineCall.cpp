/*
 * Runs the action once the high-resolution millisecond counter reaches the deadline, re-reading
 * the clock each time a timer fires.
 */
#include "ui/DeadlineCall.h"

#include <cmath>

namespace Corvane
{
void DeadlineCall::at (juce::Component& owner, double deadlineMs, std::function<void()> action)
{
    const double remaining = deadlineMs - juce::Time::getMillisecondCounterHiRes();
    if (remaining <= 0.0)
    {
        action();
        return;
    }

    // Rounded up so the wait is never shorter than what remains; a timer that still fires early
    // just calls at again.
    juce::Timer::callAfterDelay ((int) std::ceil (remaining),
                                 [safe = juce::Component::SafePointer<juce::Component> (&owner), deadlineMs,
                                  action = std::move (action)]() mutable {
                                     if (safe != nullptr)
                                         at (*safe, deadlineMs, std::move (action));
                                 });
}
} // namespace Corvane
