#pragma once

#include "engine/AudioEngine.h"
#include "ui/ScrubBar.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace Corvane
{
// The strip under the menu bar: "|<", "REC" and "SPACE", the time readout, the click tempo and
// the scrub bar. It turns the buttons and the main component's transport keys into engine
// commands and mirrors the engine's state when the owner calls updateFromEngine (30 Hz). The
// transport's state lives in the engine; the bar keeps only whether "REC" is lit and the "|<"
// flash. No control here takes the keyboard focus, so the transport keys keep reaching the owner.
class TransportBar : public juce::Component
{
public:
    // The click tempo: click to type a value, or drag up and down (1 BPM per pixel).
    class BpmLabel : public juce::Label
    {
    public:
        explicit BpmLabel (AudioEngine& engine);
        ~BpmLabel() override;

        void mouseDown (const juce::MouseEvent& e) override;
        void mouseDrag (const juce::MouseEvent& e) override;
        void mouseUp (const juce::MouseEvent& e) override;
        void textWasEdited() override;

        AudioEngine& engine;
        int dragStartY = 0;
        float dragStartBpm = 120.0f;
        bool dragging = false;

        // A drag shorter than this many pixels is still a click.
        static constexpr int dragThreshold = 3;
        static constexpr float minimumBpm = 20.0f;
        static constexpr float maximumBpm = 300.0f;
    };

    explicit TransportBar (AudioEngine& engine);
    ~TransportBar() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    // Readout, SPACE state and tempo from the engine.
    void updateFromEngine();

    // The Space, Return and R keys.
    void triggerSpaceKey();
    void triggerRTZ();
    void triggerRecordKey();

    // "m:ss.mmm": minutes without limit, seconds and thousandths taken from the time rounded to
    // whole milliseconds (so 59.9996 s reads "1:00.000").
    static juce::String formatTime (double seconds);

    // The tempo truncated to whole beats, then " BPM".
    static juce::String tempoText (float bpm);

    // Called when a record start is refused: no audio device running (checked first; "REC" goes
    // dark) or no project open.
    std::function<void()> onRecordRefused;
    // Where to locate before recording from stop, in seconds; negative for nowhere.
    std::function<double()> getRecordStartTime;

    AudioEngine& engine;
    juce::TextButton rtzButton { "|<" };
    juce::TextButton recButton { "REC" };
    juce::TextButton spaceButton { "SPACE" };
    juce::Label timeLabel;
    ScrubBar scrubBar;
    std::unique_ptr<BpmLabel> bpmLabel;

    // How long "|<" stays lit after the Return key.
    static constexpr int rtzFlashMilliseconds = 150;

private:
    void recButtonClicked();
    void setRecLit (bool lit);

    // Without a running device nothing can be recorded: darkens "REC", hands over to
    // onRecordRefused and answers true.
    bool refuseWithoutDevice();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TransportBar)
};
} // namespace Corvane
