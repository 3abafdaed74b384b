/*
 * Shows the timeline and moves the playhead from mouse clicks and drags. The 60 Hz timer turns the
 * engine's playhead, bookmark and punch points into fractions of the timeline and stores them. It
 * repaints only when one of them has changed. paint draws from those stored fractions and never
 * reads the engine. The timeline lasts the longer of 300 seconds and the longest active take, and
 * each track's take length is cached between ticks. seek maps the mouse position onto the same
 * duration.
 */
#include "ui/ScrubBar.h"

#include "ui/Colors.h"

#include <cmath>

namespace Corvane
{
ScrubBar::ScrubBar (AudioEngine& e)
    : engine (e)
{
    setMouseCursor (juce::MouseCursor::IBeamCursor);
    // A click on the bar leaves the keyboard focus where it was.
    setWantsKeyboardFocus (false);
    setMouseClickGrabsKeyboardFocus (false);
    startTimerHz (60);
}

ScrubBar::~ScrubBar()
{
    stopTimer();
}

void ScrubBar::mouseDown (const juce::MouseEvent& e)
{
    seek (e);
}

void ScrubBar::mouseDrag (const juce::MouseEvent& e)
{
    seek (e);
}

void ScrubBar::paint (juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    // Below 2 pixels the clamps to 1 … width − 1 further down would have no valid range.
    if (w < 2 || h <= 0)
        return;

    const float width = (float) w;
    const int cy = h / 2;
    const float laneTop = (float) cy - 0.3f * (float) h;
    const float laneHeight = 0.6f * (float) h;

    if (punchInFraction >= 0.0f)
    {
        const bool hasOut = punchOutFraction >= 0.0f;
        const float xIn = juce::jlimit (0.0f, width, punchInFraction * width);
        // With no out point, the range is a 2-pixel sliver just after the in point.
        const float xOut = hasOut ? juce::jlimit (0.0f, width, punchOutFraction * width) : xIn + 2.0f;

        g.setColour (Colors::recordRed.withAlpha (0.25f));
        // The min and max let an out point that lies before the in point still fill the range
        // between them.
        g.fillRect (juce::Rectangle<float>::leftTopRightBottom (juce::jmin (xIn, xOut), laneTop,
                                                                 juce::jmax (xIn, xOut), laneTop + laneHeight));
        g.setColour (Colors::recordRed);
        g.fillRect (xIn - 1.0f, laneTop, 2.0f, laneHeight);
        if (hasOut)
            g.fillRect (xOut - 1.0f, laneTop, 2.0f, laneHeight);
    }

    g.setColour (Colors::ink);
    g.fillRect (0, cy - 1, w, 2);

    if (bookmarkFraction >= 0.0f)
    {
        // Kept one pixel inside each edge so the marker is never cut off.
        const float xb = juce::jlimit (1.0f, width - 1.0f, bookmarkFraction * width);
        juce::Path marker;
        marker.addTriangle (xb - 5.0f, laneTop - 9.0f, xb + 5.0f, laneTop - 9.0f, xb, laneTop - 1.0f);
        g.fillPath (marker);
    }

    const float xp = juce::jlimit (1.0f, width - 1.0f, playheadFraction * width);
    g.fillRect (xp - 1.0f, laneTop, 2.0f, laneHeight);
}

void ScrubBar::timerCallback()
{
    const double length = getTimelineDuration();
    // A negative time means the marker is unset and gives −1. Otherwise, with a 300 s timeline,
    // 150 s gives 0.5 and 450 s is clamped to 1. length is never below 300, so the division is
    // always defined.
    auto fractionOf = [length] (double seconds) {
        return seconds >= 0.0 ? (float) juce::jlimit (0.0, 1.0, seconds / length) : -1.0f;
    };

    const float playhead = (float) juce::jlimit (0.0, 1.0, playheadSeconds (engine) / length);
    const float bookmark = fractionOf (engine.bookmarkSeconds);
    const float punchIn = fractionOf (engine.punchInSeconds);
    const float punchOut = fractionOf (engine.punchOutSeconds);

    // Exact comparison on purpose: any move, however small, is drawn, and a NaN never matches.
    if (playhead != playheadFraction || bookmark != bookmarkFraction || punchIn != punchInFraction
        || punchOut != punchOutFraction)
    {
        playheadFraction = playhead;
        bookmarkFraction = bookmark;
        punchInFraction = punchIn;
        punchOutFraction = punchOut;
        repaint();
    }
}

double ScrubBar::getTimelineDuration() const
{
    double longest = minimumTimelineSeconds;
    for (size_t i = 0; i < engine.tracks.size(); ++i)
    {
        const auto& track = *engine.tracks[i];
        const int slot = track.activeTake.load();
        // A slot index outside the takes is skipped rather than read.
        if (slot < 0 || slot >= (int) track.takes.size())
            continue;
        if (const auto* take = track.takes[(size_t) slot].get())
            longest = juce::jmax (longest, takeLength (i, *take));
    }
    return longest;
}

double ScrubBar::takeLength (size_t track, const Take& take) const
{
    // Two file-system queries per take and tick. A missing file has size 0 and so no length; a
    // path that is not a file gets its length read once, as 0, until it changes.
    const auto size = take.file.getSize();
    // The size is checked first, so an empty or missing file costs one query.
    if (size <= 0)
        return 0.0;
    const auto modified = take.file.getLastModificationTime().toMilliseconds();
    const auto& path = take.file.getFullPathName();

    auto& cached = lengths[track];
    if (cached.take != &take || cached.size != size || cached.modified != modified || cached.path != path)
    {
        const double seconds = take.getDurationSeconds();
        // A duration that is not finite or not positive is stored as 0, so it can never stretch
        // the timeline.
        cached = { &take, path, size, modified, std::isfinite (seconds) && seconds > 0.0 ? seconds : 0.0 };
    }
    return cached.seconds;
}

void ScrubBar::seek (const juce::MouseEvent& e)
{
    const int w = getWidth();
    if (w <= 0)
        return;
    // For example, x = 200 on a 400-pixel bar with a 300 s timeline seeks to 150 s. A drag past
    // either end is clamped to that end.
    const double fraction = juce::jlimit (0.0, 1.0, (double) e.position.x / (double) w);
    engine.setPlayheadSeconds (fraction * getTimelineDuration());
}

double ScrubBar::playheadSeconds (const AudioEngine& engine)
{
    // Written as a negation so that a NaN rate also returns 0.
    if (! (engine.sampleRate > 0.0))
        return 0.0;
    return (double) engine.playheadSamples.load() / engine.sampleRate;
}
} // namespace Corvane
