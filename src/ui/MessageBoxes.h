#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace Corvane::MessageBoxes
{
// Shows the framework's alert box without waiting for it. A box of two buttons answers 1 for the
// first and 0 for the second or a dismissal; the answer function may be empty. A message too long
// to be read whole in the framework's box (a report of eight tracks, say) is shown in a box that
// scrolls.
void show (const juce::MessageBoxOptions& options, std::function<void (int)> answer);

// True when the one-button box shows the message in a text that scrolls.
bool needsScrolling (const juce::String& message);

// The box for such a message, sized for the screen area: its text scrolls within it, and the box,
// its text and its OK button all lie inside the area. Not yet shown.
std::unique_ptr<juce::AlertWindow> createScrollingBox (const juce::MessageBoxOptions& options,
                                                       juce::Rectangle<int> screenArea);
} // namespace Corvane::MessageBoxes
