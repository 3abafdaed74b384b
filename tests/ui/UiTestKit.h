#pragma once

#include "EngineTestKit.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <functional>

namespace UiTestKit
{
// Runs the message loop (timers, posted and delayed calls) until the condition holds or the
// time-out passes; true when it held.
inline bool pumpUntil (const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds (10))
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + (double) timeout.count();
    while (! condition())
    {
        if (juce::Time::getMillisecondCounterHiRes() > end)
            return condition();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

// Runs the message loop for a while: for checking that something does NOT happen.
inline void pumpFor (std::chrono::milliseconds duration)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil ((int) duration.count());
}

// Paints a component into an image of its own size (no window needed).
inline juce::Image snapshot (juce::Component& c)
{
    return c.createComponentSnapshot (c.getLocalBounds(), true, 1.0f);
}

// An engine on the virtual device inside a temporary home, with the message loop at hand.
class UiTest : public TestKit::EngineTest
{
};
} // namespace UiTestKit
