#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Corvane
{
// The console's look: flat pale faces, square buttons with a black outline, monospaced captions,
// circular knobs with a value arc and a pointer, thin fader tracks with a square cap and bar
// meters in three colour zones. Installed on the main component and so on everything inside the
// main window; windows outside it keep the framework's default look.
class AnalogLookAndFeel : public juce::LookAndFeel_V4
{
public:
    AnalogLookAndFeel();
    ~AnalogLookAndFeel() override;

    void drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawButtonText (juce::Graphics& g, juce::TextButton& button, bool shouldDrawButtonAsHighlighted,
                         bool shouldDrawButtonAsDown) override;
    void drawMenuBarItem (juce::Graphics& g, int width, int height, int itemIndex, const juce::String& itemText,
                          bool isMouseOverItem, bool isMenuOpen, bool isMouseOverBar,
                          juce::MenuBarComponent& menuBar) override;
    void drawLabel (juce::Graphics& g, juce::Label& label) override;

    // Menus and pop-ups open inside the window of the component they belong to, not in windows of
    // their own. On X11 the framework closes a menu window when the window manager moves or
    // restacks the window below it, which it does when the very click that opens the menu raises
    // the console above a tool window; and a click into a menu window hands that window the
    // keyboard focus, which goes nowhere when it closes.
    juce::Component* getParentComponentForMenuOptions (const juce::PopupMenu::Options& options) override;
    void drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                           float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle style,
                           juce::Slider& slider) override;
    void drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPosProportional,
                           float rotaryStartAngle, float rotaryEndAngle, juce::Slider& slider) override;

    // A two-bar meter: levels and holds are linear peak amplitudes (1.0 = full scale). The scale
    // is linear in decibels from -48 dB (empty) to 0 dB (full); green up to -12 dB, amber up to
    // -4.8 dB, red above.
    static void drawVUMeter (juce::Graphics& g, juce::Rectangle<int> area, float levelL, float levelR, float holdL,
                             float holdR);

    // A key cap: filled with colour when lit (text in canvas), else canvas (text in ink).
    static void drawKeycap (juce::Graphics& g, juce::Rectangle<float> area, const juce::String& text, bool lit,
                            juce::Colour colour, float fontHeight);

    // The monospaced face that stands for "Menlo": Menlo where it is installed, else an installed
    // monospaced face, never one that fails to load.
    static juce::String monoTypefaceName();

    // The menu-bar title drawn highlighted whatever the mouse does; -1 for none.
    int flashMenuIndex = -1;
    juce::Font monoFont;
};
} // namespace Corvane
