#pragma once

#include "engine/AudioEngine.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace Corvane
{
// The master section: master fader, TRIM knob, the REC button that captures the master output to
// a WAV file while the transport plays, a two-bar meter of the master output and the "w" mark
// while wow and flutter is on. Message thread only.
class MasterStrip : public juce::Component
{
public:
    explicit MasterStrip (AudioEngine& audioEngine);
    ~MasterStrip() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    // Sets the fader and the knob from the engine's master gain and trim, without notification.
    void syncFromEngine();

    // Feeds the meter with the master peaks just taken from the engine, and ends a capture on the
    // first tick after the transport has stopped.
    void updateMeters (float peakL, float peakR);

    // What follows the save dialog: starts capturing to the chosen file with its extension made
    // ".wav". An empty file (dialog cancelled) does nothing. When the capture can't start (a take
    // of the open project is never captured into), the button stays dark and the user is told why.
    // True when the capture runs.
    bool startCaptureTo (const juce::File& chosen);

    // Why a capture to this file could not start, in words for the user.
    static juce::String describeCaptureFailure (const juce::File& target);

    AudioEngine& engine;
    juce::Slider fader;
    juce::Slider trimKnob;
    juce::Label trimLabel;
    juce::Label titleLabel;
    juce::TextButton recButton { "REC" };
    std::unique_ptr<juce::FileChooser> captureChooser;
    bool wasPlaying = false;
    float levelL = 0.0f, levelR = 0.0f, holdL = 0.0f, holdR = 0.0f;

    // Shows an alert without waiting for it (the framework's asynchronous alert window unless
    // replaced, as the tests do to see what would be shown).
    std::function<void (const juce::MessageBoxOptions&)> showAlert;

private:
    void recClicked();
    void showCaptureOff();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MasterStrip)
};
} // namespace Corvane
