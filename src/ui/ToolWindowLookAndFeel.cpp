#include "ui/ToolWindowLookAndFeel.h"

#include "ui/Colors.h"

namespace Corvane
{
juce::LookAndFeel_V4::ColourScheme ToolWindowLookAndFeel::paletteScheme()
{
    return { Colors::canvas,    // window background
             Colors::canvas,    // widget background
             Colors::canvas,    // menu background
             Colors::outline,   // outline
             Colors::ink,       // default text
             Colors::stateBlue, // default fill
             Colors::canvas,    // highlighted text
             Colors::ink,       // highlighted fill
             Colors::ink };     // menu text
}

ToolWindowLookAndFeel::ToolWindowLookAndFeel() : juce::LookAndFeel_V4 (paletteScheme())
{
    // Selected text sits on a light tint of the default fill, not on the highlighted fill: it
    // keeps the ink.
    setColour (juce::TextEditor::highlightedTextColourId, Colors::ink);

    // The device selector's channel lists draw the channels that are off at 60 % opacity: ink
    // would fade to 4.2 : 1 there, black keeps 5.2 : 1.
    setColour (juce::ListBox::textColourId, Colors::outline);
}

ToolWindowLookAndFeel::~ToolWindowLookAndFeel() = default;
} // namespace Corvane
