#pragma once

#include "EngineTestKit.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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

// Paints a component into an image of its own size (no window needed), or scaled up.
inline juce::Image snapshot (juce::Component& c, float scale = 1.0f)
{
    return c.createComponentSnapshot (c.getLocalBounds(), true, scale);
}

// The contrast ratio of a text colour (composited over the background, which is taken as opaque)
// against that background, from their relative luminances: 1 for equal colours, 21 for black on
// white. Readable text needs 4.5 or more.
inline double contrastRatio (juce::Colour text, juce::Colour background)
{
    const auto luminance = [] (juce::Colour c) {
        const auto linear = [] (juce::uint8 v) {
            const double s = v / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow ((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear (c.getRed()) + 0.7152 * linear (c.getGreen()) + 0.0722 * linear (c.getBlue());
    };
    const auto back = background.withAlpha (1.0f);
    const double a = luminance (back.overlaidWith (text)), b = luminance (back);
    return (std::max (a, b) + 0.05) / (std::min (a, b) + 0.05);
}

// The strongest contrast that any pixel of the area has against the background: for drawn text,
// the contrast of its fully covered pixels, that is of the colour it is drawn in. Thin strokes
// cover no pixel fully: draw the text scaled up (snapshot with a scale of 4) to measure it.
inline double strongestContrast (const juce::Image& image, juce::Rectangle<int> area, juce::Colour background)
{
    double best = 1.0;
    area = area.getIntersection (image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            best = std::max (best, contrastRatio (image.getPixelAt (x, y), background));
    return best;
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
