#pragma once

#include "engine/AudioEngine.h"
#include "ui/WaveformDisplay.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>

namespace Corvane
{
// The channel strip of one track: fader, nine tone knobs (or, on the echo return, the nine echo
// knobs), a SEND knob while an echo return exists, input choice, mute, solo, record arm with its
// record-safe lock, the track's name and a two-bar meter.
//
// Handlers write the track's fields directly as the user moves a control; every update from the
// model goes through without notification, so a handler never runs for a programmatic change.
// Message thread only.
class TrackStrip : public juce::Component
{
public:
    // Which toggle a group action reports (the owner applies it to the other selected strips).
    enum GroupAction
    {
        Mute = 0,
        Solo = 1,
        Arm = 2,
        ArmSafe = 3
    };

    TrackStrip (int trackIndex, AudioEngine& audioEngine);
    ~TrackStrip() override;

    void mouseDown (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;
    void resized() override;

    // Shows the knob set that suits the track and SEND while an echo return exists; sets the input
    // button's text and enablement.
    void refreshLayout();

    // Mirrors the track's arm flag into R (called from the owner's 30 Hz timer).
    void updateFromEngine();

    // Feeds the meter with the peaks just taken from the track (linear amplitudes).
    void updateMeters (float peakL, float peakR);

    // Sets every control from the track without notification, then lays the strip out again.
    void syncFromTrack();

    // The input-channel menu, shown asynchronously at the input button.
    void showInputMenu();

    // The menu that showInputMenu shows: one item per active device input, the track's ticked.
    juce::PopupMenu createInputMenu() const;

    // What a result of the input menu does: r > 0 chooses input r - 1; 0 (dismissed) nothing.
    void applyInputChoice (int result);

    std::function<void (int)> onStripClicked;
    std::function<void (int, GroupAction, bool)> onGroupAction;

    const int index;
    AudioEngine& engine;
    Track* const track;

    // Drawn as the track's selection; the owner writes it and repaints.
    bool selected = false;

    juce::Slider fader;
    juce::Slider panKnob, hpfKnob, compKnob, lowKnob, midKnob, freqKnob, highKnob, driveKnob, charKnob;
    juce::TextButton inputButton, muteButton { "M" }, soloButton { "S" }, armButton { "R" };
    juce::Label nameLabel;

    // Never shown: kept hidden and not added as a child.
    WaveformDisplay waveform;

    juce::Slider echoPanKnob, echoVolKnob, echoRateKnob, echoFeedbackKnob, echoTrebleKnob, echoHeadKnob,
        echoBassKnob, reverbPanKnob, reverbVolKnob;
    juce::Slider sendKnob;

    juce::Rectangle<int> numberBox;
    std::array<juce::Rectangle<int>, 9> captionBounds;
    std::array<juce::Rectangle<int>, 9> echoCaptionBounds;
    juce::Rectangle<int> sendCaptionBounds;

    float levelL = 0.0f, levelR = 0.0f, holdL = 0.0f, holdR = 0.0f;

    juce::Rectangle<int> meterBounds;

    // Fader value (dB) and gain: silence at or below -39.9 dB, compared in single precision.
    static float faderToGain (float db) noexcept;
    static double gainToFader (float gain) noexcept;

private:
    void onArmClicked();
    void onNameEdited();
    juce::String displayName() const;
    juce::String inputText() const;

    // The nine knobs of the normal set and of the echo set, in the order of their caption areas.
    std::array<juce::Slider*, 9> normalKnobs() noexcept;
    std::array<juce::Slider*, 9> echoKnobs() noexcept;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TrackStrip)
};
} // namespace Corvane
