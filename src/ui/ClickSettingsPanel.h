#pragma once

#include "engine/AudioEngine.h"
#include "ui/ToolWindowLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace Corvane
{
// The click-track settings: on/off, tempo, level and one of three pitch pairs. Reads the engine
// once when it is built and writes each change into the engine's click atomics at once; the audio
// thread picks them up on its next block.
class ClickSettingsPanel : public juce::Component
{
public:
    explicit ClickSettingsPanel (AudioEngine& engine);
    ~ClickSettingsPanel() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    // Accent (first beat of the bar) and other-beat pitches in Hz of the LOW, MED and HIGH buttons.
    struct Pitches
    {
        float accent;
        float beat;
    };
    static constexpr Pitches lowPitches { 630.0f, 420.0f };
    static constexpr Pitches medPitches { 1260.0f, 840.0f };
    static constexpr Pitches highPitches { 2520.0f, 1680.0f };

    AudioEngine& engine;
    juce::TextButton onButton { "ON" };
    juce::Slider bpmSlider;
    juce::Slider volumeSlider;
    juce::TextButton lowButton { "LOW" };
    juce::TextButton medButton { "MED" };
    juce::TextButton highButton { "HIGH" };

private:
    void choosePitch (juce::TextButton& button, Pitches pitches);

    juce::SharedResourcePointer<ToolWindowLookAndFeel> look;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ClickSettingsPanel)
};
} // namespace Corvane
