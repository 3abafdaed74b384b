#pragma once

#include "engine/AudioEngine.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

namespace Corvane
{
// The timeline under the transport buttons: a click or drag moves the playhead there, and it
// shows the playhead, the bookmark and the auto-punch range. Its own 60 Hz timer reads the engine
// and repaints only when something it draws has moved.
class ScrubBar : public juce::Component, public juce::Timer
{
public:
    explicit ScrubBar (AudioEngine& engine);
    ~ScrubBar() override;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;
    void timerCallback() override;

    // 300 seconds, or the longest active take when that is longer.
    double getTimelineDuration() const;

    // Moves the playhead to the point of the timeline under the mouse.
    void seek (const juce::MouseEvent& e);

    // The playhead in seconds; 0 while the sample rate is not positive.
    static double playheadSeconds (const AudioEngine& engine);

    AudioEngine& engine;

    // What was last drawn, as fractions of the timeline; -1 for a marker that is not set.
    float playheadFraction = 0.0f;
    float bookmarkFraction = -1.0f;
    float punchInFraction = -1.0f;
    float punchOutFraction = -1.0f;

    // The timeline's shortest length in seconds.
    static constexpr double minimumTimelineSeconds = 300.0;

private:
    // The length of a track's active take as last read. Opening a take file to read its length is
    // disk work, too much for every tick on the message thread, so it is read again only when the
    // take object, its file or the file's size or modification time differ from what was read.
    struct TakeLength
    {
        const Take* take = nullptr;
        juce::String path;
        juce::int64 size = -1;
        juce::int64 modified = 0;
        double seconds = 0.0;
    };

    double takeLength (size_t track, const Take& take) const;

    mutable std::array<TakeLength, AudioEngine::numTracks> lengths;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ScrubBar)
};
} // namespace Corvane
