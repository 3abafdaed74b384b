#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace Corvane::MessageBoxes
{
// Shows the framework's alert box without waiting for it. A box of two buttons answers 1 for the
// first and 0 for the second or a dismissal; the answer function may be empty.
void show (const juce::MessageBoxOptions& options, std::function<void (int)> answer);
} // namespace Corvane::MessageBoxes
