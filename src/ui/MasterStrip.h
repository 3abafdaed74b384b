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
    // first tick after the transport has stopped or its file could not be written any further
    // (a full disk); the engine then reports in recordingReports how far it got.
    void updateMeters (float peakL, float peakR);

    // What follows the save dialog, given the file the user named as a name in the folder the
    // dialog showed (ChooserResult::fileNamed): captures to that name made ".wav" in that folder.
    // An empty file (dialog cancelled) does nothing. Without a running device the capture is
    // refused as a record start is (onRecordRefused). A take file (AudioEngine::isTakeFile) is
    // never captured into. An existing file is replaced only once the user has answered
    // "Replace", and is left untouched until then. When the capture can't start, the button stays
    // dark and the user is told why. True when the capture runs.
    bool startCaptureTo (const juce::File& chosen);

    // The file that the capture's chooser offers: "<project>_capture.wav" ("capture.wav" without a
    // project), numbered in brackets when taken, in the desktop folder, or in the home folder when
    // there is no desktop folder.
    static juce::File defaultCaptureFile (const AudioEngine& engine);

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

    // Shows a two-button question without waiting for it and hands the answer on: 1 for the first
    // button, 0 for the second or a dismissal (the framework's alert window unless replaced).
    std::function<void (const juce::MessageBoxOptions&, std::function<void (int)>)> showQuestion;

    // Called when REC is refused because no audio device is running: the owner tells the user as
    // it does for a record start.
    std::function<void()> onRecordRefused;

private:
    void recClicked();
    void showCaptureOff();
    bool refuseWithoutDevice();
    bool beginCapture (const juce::File& target);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MasterStrip)
};
} // namespace Corvane
