/*
 * Draws one take's thumbnail over a dark framed background, or "no take" text, with a cream
 * playhead line on top. setTake moves the change-listener registration from the old take's
 * thumbnail to the new one, and each thumbnail change just repaints; the weak reference lets paint
 * and the destructor skip a take that has been destroyed.
 */
#include "ui/WaveformDisplay.h"

#include "ui/Colors.h"

namespace Corvane
{
WaveformDisplay::WaveformDisplay()
{
    setOpaque (true);
}

WaveformDisplay::~WaveformDisplay()
{
    // A take that has gone took its listener list with it.
    if (auto* shown = take.get())
        shown->thumbnail.removeChangeListener (this);
}

void WaveformDisplay::setTake (Take* newTake)
{
    if (auto* shown = take.get())
        shown->thumbnail.removeChangeListener (this);

    take = newTake;

    if (newTake != nullptr)
        newTake->thumbnail.addChangeListener (this);

    repaint();
}

void WaveformDisplay::setPlayheadPosition (float fraction)
{
    // Equal values skip the repaint, so calling this every update with an unchanged position costs
    // nothing.
    if (fraction == playheadPosition)
        return;

    playheadPosition = fraction;
    repaint();
}

void WaveformDisplay::changeListenerCallback (juce::ChangeBroadcaster*)
{
    repaint();
}

void WaveformDisplay::paint (juce::Graphics& g)
{
    const auto b = getLocalBounds().toFloat();

    g.setColour (Colors::darkBrown.darker (0.3f));
    g.fillRect (b);
    g.setColour (Colors::midBrown.withAlpha (0.4f));
    g.drawRect (b, 1.0f);

    auto* shown = take.get();
    // A missing take or file shows "no take"; a take whose thumbnail length is still zero leaves
    // the background empty.
    if (shown != nullptr && shown->file.existsAsFile())
    {
        const double length = shown->thumbnail.getTotalLength();
        if (length > 0.0)
        {
            g.setColour (Colors::amber.withAlpha (0.75f));
            shown->thumbnail.drawChannels (g, getLocalBounds().reduced (1), 0.0, length, 0.85f);
        }
    }
    else
    {
        g.setColour (Colors::midBrown.withAlpha (0.3f));
        g.setFont (g.getCurrentFont().withHeight (9.0f));
        g.drawText ("no take", getLocalBounds(), juce::Justification::centred, true);
    }

    if (playheadPosition > 0.0f)
    {
        g.setColour (Colors::cream.withAlpha (0.85f));
        // A fraction of 0.5 on a display 200 pixels wide puts the line at x = 100.
        g.drawVerticalLine ((int) (b.getX() + playheadPosition * b.getWidth()), b.getY(), b.getBottom());
    }
}
} // namespace Corvane
