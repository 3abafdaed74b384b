#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace Corvane
{
// A delayed call on the message thread that keeps to the clock and to its component's life.
// The framework's timers may fire a little early (their thread counts time that passed before the
// timer was added), so the call checks the clock when it comes and waits again for what is left;
// it is dropped when the component has gone by then.
class DeadlineCall
{
public:
    // Runs action on the message thread once the millisecond counter has reached
    // deadlineMs (juce::Time::getMillisecondCounterHiRes), unless owner has been deleted.
    static void at (juce::Component& owner, double deadlineMs, std::function<void()> action);
};
} // namespace Corvane
