#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Corvane
{
// The look of the windows outside the main window that show the framework's own controls on the
// canvas (the audio settings, the click settings): the framework's drawing, coloured from the
// palette as the console is, so that every text, list and menu on them reads as dark ink on the
// pale canvas. The framework's default colours are made for a dark background and leave white
// text on the canvas.
//
// A component that uses it holds it through juce::SharedResourcePointer, which keeps the one
// instance alive while any such component exists.
class ToolWindowLookAndFeel : public juce::LookAndFeel_V4
{
public:
    ToolWindowLookAndFeel();
    ~ToolWindowLookAndFeel() override;

    // The framework's colour roles filled from the palette.
    static ColourScheme paletteScheme();
};
} // namespace Corvane
