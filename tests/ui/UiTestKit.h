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

// Finds the first component under c (c included) of the type that satisfies the condition.
template <typename Type>
Type* findComponent (juce::Component& c, const std::function<bool (Type&)>& condition = {})
{
    if (auto* found = dynamic_cast<Type*> (&c); found != nullptr && (! condition || condition (*found)))
        return found;
    for (auto* child : c.getChildren())
        if (auto* found = findComponent<Type> (*child, condition))
            return found;
    return nullptr;
}

// The framework's own file chooser box on the screen (used where the desktop offers no chooser of
// its own), or null.
inline juce::FileChooserDialogBox* openChooserBox()
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = desktop.getNumComponents(); --i >= 0;)
        if (auto* box = dynamic_cast<juce::FileChooserDialogBox*> (desktop.getComponent (i)))
            return box;
    return nullptr;
}

// Answers the open chooser box as a user would: moves it to the folder (when given), types the
// name into its file name box and presses the button labelled confirm. False when there is no box.
inline bool answerChooserBox (const juce::String& name, const juce::String& confirm, const juce::File& folder = {})
{
    auto* box = openChooserBox();
    if (box == nullptr)
        return false;
    auto* browser = findComponent<juce::FileBrowserComponent> (*box);
    if (browser == nullptr)
        return false;
    if (folder != juce::File())
        browser->setRoot (folder);
    auto* nameBox = findComponent<juce::TextEditor> (*browser);
    auto* button = findComponent<juce::TextButton> (*box, [&] (juce::TextButton& b) { return b.getButtonText() == confirm; });
    if (nameBox == nullptr || button == nullptr)
        return false;
    nameBox->setText (name, true);
    button->triggerClick();
    return true;
}

// An engine on the virtual device inside a temporary home, with the message loop at hand.
class UiTest : public TestKit::EngineTest
{
};
} // namespace UiTestKit
