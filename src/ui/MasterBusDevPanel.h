#pragma once

#include "engine/AudioEngine.h"
#include "engine/MasterBus.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <vector>

namespace Corvane
{
// A tuning panel for the tape sound: one slider for each of 23 master-bus settings under painted
// group headings, the tracks' wow and flutter switch and depths, the magnetic-bleed switch and
// amount, and "RESET TO WARM". Every slider change goes to the bus through its lock-free settings
// hand-over; the wow and bleed controls write the tracks' and the engine's fields. A 200 ms timer
// keeps the two switches in step with changes made elsewhere.
//
// Message thread only. The bus and the engine must outlive the panel. Nothing in the application
// opens it: a host that wants it builds it on the engine's masterBus and gives it a window.
class MasterBusDevPanel : public juce::Component, public juce::Timer
{
public:
    MasterBusDevPanel (MasterBus& bus, AudioEngine& engine);
    ~MasterBusDevPanel() override;

    // One slider's row: its group heading (empty for a row that continues the group above), its
    // caption, the settings field it shows and writes, its range, step and value suffix.
    struct SliderSpec
    {
        const char* group;
        const char* caption;
        float MasterBus::Settings::*field;
        double min, max, step;
        const char* suffix;
    };

    static constexpr int numSettingSliders = 23;
    static const std::array<SliderSpec, numSettingSliders> sliderSpecs;

    struct LabelInfo
    {
        juce::String text;
        juce::Rectangle<int> bounds;
        bool isHeading = false;
    };

    // The panel's common slider form: horizontal, an editable 58 x 22 text box on the right, no
    // keyboard focus, visible.
    void setupSlider (juce::Slider& slider, double min, double max, double step, const juce::String& suffix);

    // Puts the 23 fields of s into their sliders without change notifications.
    void syncFromSettings (const MasterBus::Settings& s);

    // Sends the 23 slider values to the bus; its other fields keep their current values.
    void pushToEngine();

    void paint (juce::Graphics& g) override;
    void resized() override;

    // Sets the two switches from the tracks' and the engine's fields where they differ.
    void timerCallback() override;

    MasterBus& bus;
    std::array<juce::Slider, numSettingSliders> settingSliders; // in the order of sliderSpecs
    juce::TextButton wowToggle { "WOW ON" };
    juce::Slider wowDepthSlider;
    juce::Slider flutterDepthSlider;
    juce::TextButton bleedToggle { "BLEED ON" };
    juce::Slider bleedAmountSlider;
    juce::TextButton resetButton { "RESET TO WARM" };
    AudioEngine& engine;
    std::vector<LabelInfo> labels;

private:
    void styleSwitch (juce::TextButton& button);
    void showWow (bool on);
    void showBleed (bool on);
    void depthsChanged();
    void resetToWarm();
};
} // namespace Corvane
