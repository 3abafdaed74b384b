#pragma once

#include "engine/Take.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace Corvane
{
// The waveform overview of one take with an optional playhead line. Redraws whenever the take's
// thumbnail reports progress.
//
// The take belongs to its track, which may replace or delete it at any time (a punch, an import,
// a merge, a project load); the display holds it by weak reference, so a take that has gone reads
// as no take instead of leaving a dangling pointer behind.
class WaveformDisplay : public juce::Component, public juce::ChangeListener
{
public:
    WaveformDisplay();
    ~WaveformDisplay() override;

    // The take to show, or null for none. Listens to its thumbnail while it holds it.
    void setTake (Take* newTake);

    // The take shown; null when none was given or the one given has since been destroyed.
    Take* getTake() const noexcept { return take.get(); }

    // The playhead as a fraction of the width (0 to 1); 0 draws no line.
    void setPlayheadPosition (float fraction);
    float getPlayheadPosition() const noexcept { return playheadPosition; }

    void paint (juce::Graphics& g) override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

private:
    juce::WeakReference<Take> take;
    float playheadPosition = 0.0f;

    JUCE_DECLARE_NON_COPYABLE (WaveformDisplay)
};
} // namespace Corvane
