#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace Corvane::ChooserBox
{
// Launches the chooser without waiting for it, as juce::FileChooser::launchAsync does. Where the
// framework's own chooser box stands in for the desktop's chooser, Escape closes the box (as
// Cancel) also while its name field has the keyboard: the field takes Escape for itself, and the
// box's Cancel button, which answers to Escape, never saw it (only a click on Cancel closed a
// box once its name field had been clicked or typed into).
void launch (juce::FileChooser& chooser, int flags, std::function<void (const juce::FileChooser&)> callback);
} // namespace Corvane::ChooserBox
