#include "ui/TransportBar.h"

#include "ui/Colors.h"
#include "ui/DeadlineCall.h"

#include <cmath>

namespace Corvane
{
//==============================================================================
TransportBar::BpmLabel::BpmLabel (AudioEngine& e)
    : engine (e)
{
    // Losing the focus keeps what was typed.
    setEditable (true, true, false);
    setJustificationType (juce::Justification::centred);

    // setEditable makes a label want the focus; this one must not keep it, so that the focus goes
    // back up to the owner when the editor closes and the transport keys keep working.
    setWantsKeyboardFocus (false);
    setMouseClickGrabsKeyboardFocus (false);
}

TransportBar::BpmLabel::~BpmLabel() = default;

void TransportBar::BpmLabel::mouseDown (const juce::MouseEvent& e)
{
    // The framework label's own press handling is left out: a press may start a drag.
    dragStartY = e.getScreenY();
    dragStartBpm = engine.clickBpm.load();
    dragging = false;
}

void TransportBar::BpmLabel::mouseDrag (const juce::MouseEvent& e)
{
    const int travel = dragStartY - e.getScreenY(); // upward is positive
    if (! dragging && std::abs (travel) < dragThreshold)
        return;

    dragging = true;
    const float bpm = juce::jlimit (minimumBpm, maximumBpm, dragStartBpm + (float) travel);
    engine.clickBpm = bpm;
    setText (tempoText (bpm), juce::dontSendNotification);
}

void TransportBar::BpmLabel::mouseUp (const juce::MouseEvent&)
{
    if (! dragging)
        showEditor();
}

void TransportBar::BpmLabel::textWasEdited()
{
    const float typed = getText().getFloatValue();
    if (typed >= minimumBpm && typed <= maximumBpm)
        engine.clickBpm = typed;

    // Also puts the current tempo back after an entry that was refused.
    setText (tempoText (engine.clickBpm.load()), juce::dontSendNotification);
}

//==============================================================================
TransportBar::TransportBar (AudioEngine& e)
    : engine (e), scrubBar (e)
{
    for (auto* button : { &rtzButton, &recButton, &spaceButton })
    {
        button->setWantsKeyboardFocus (false);
        button->setMouseClickGrabsKeyboardFocus (false);
        addAndMakeVisible (*button);
    }

    recButton.setClickingTogglesState (true);
    recButton.setColour (juce::TextButton::buttonOnColourId, Colors::recordRed);
    recButton.setColour (juce::TextButton::textColourOnId, Colors::onRecordRed);
    spaceButton.setColour (juce::TextButton::buttonOnColourId, Colors::stateBlue);
    spaceButton.setColour (juce::TextButton::textColourOnId, Colors::canvas);
    rtzButton.setColour (juce::TextButton::buttonOnColourId, Colors::stateBlue);
    rtzButton.setColour (juce::TextButton::textColourOnId, Colors::canvas);

    // A click on "|<" returns to zero without the flash that the Return key shows.
    rtzButton.onClick = [this] {
        engine.stop();
        engine.setPlayheadSeconds (0.0);
        setRecLit (false);
    };
    spaceButton.onClick = [this] { triggerSpaceKey(); };
    recButton.onClick = [this] { recButtonClicked(); };

    timeLabel.setJustificationType (juce::Justification::centredLeft);
    timeLabel.setColour (juce::Label::textColourId, Colors::inkMid);
    timeLabel.setText ("0:00.000", juce::dontSendNotification);
    addAndMakeVisible (timeLabel);
    addAndMakeVisible (scrubBar);

    bpmLabel = std::make_unique<BpmLabel> (engine);
    bpmLabel->setText ("110 BPM", juce::dontSendNotification);
    bpmLabel->setColour (juce::Label::textColourId, Colors::inkMid);
    bpmLabel->setColour (juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    bpmLabel->setColour (juce::Label::backgroundWhenEditingColourId, Colors::canvas);
    bpmLabel->setColour (juce::Label::textWhenEditingColourId, Colors::ink);
    addAndMakeVisible (*bpmLabel);
}

TransportBar::~TransportBar() = default;

void TransportBar::paint (juce::Graphics& g)
{
    g.fillAll (Colors::canvas);
    const float w = (float) getWidth(), bottom = (float) getHeight() - 1.0f;
    g.setColour (Colors::inkFaint);
    g.drawLine (0.0f, bottom, w, bottom, 0.8f);
}

void TransportBar::resized()
{
    auto area = getLocalBounds().reduced (8, 4);

    auto top = area.removeFromTop (area.getHeight() / 2 - 2);
    rtzButton.setBounds (top.removeFromLeft (38).reduced (1));
    top.removeFromLeft (4);
    recButton.setBounds (top.removeFromLeft (52).reduced (1));
    top.removeFromLeft (8);
    top.removeFromRight (132);
    scrubBar.setBounds (top);

    area.removeFromTop (4);
    spaceButton.setBounds (area.removeFromLeft (280).reduced (1));
    area.removeFromLeft (8);
    bpmLabel->setBounds (area.removeFromLeft (72));
    area.removeFromLeft (8);
    timeLabel.setBounds (area.removeFromLeft (100));
}

void TransportBar::updateFromEngine()
{
    timeLabel.setText (formatTime (ScrubBar::playheadSeconds (engine)), juce::dontSendNotification);

    // A tempo changed elsewhere replaces the text, which also closes an edit in progress.
    const auto tempo = tempoText (engine.clickBpm.load());
    if (bpmLabel->getText() != tempo)
        bpmLabel->setText (tempo, juce::dontSendNotification);

    spaceButton.setToggleState (engine.playing.load(), juce::dontSendNotification);
    spaceButton.setButtonText ("SPACE");

    if (! bpmLabel->isBeingEdited())
    {
        bpmLabel->setText (tempo, juce::dontSendNotification);
        bpmLabel->setColour (juce::Label::textColourId, engine.clickEnabled.load() ? Colors::ink : Colors::inkMid);
    }
}

void TransportBar::triggerSpaceKey()
{
    if (engine.playing.load())
    {
        engine.stop();
        setRecLit (false);
        return;
    }

    if (recButton.getToggleState())
    {
        if (refuseWithoutDevice())
            return;
        // "REC" stays lit after a refusal for want of a project: the next SPACE tries again.
        if (engine.setRecording (true))
            engine.play();
        else if (onRecordRefused)
            onRecordRefused();
        return;
    }

    engine.play();
}

void TransportBar::triggerRTZ()
{
    engine.stop();
    engine.setPlayheadSeconds (0.0);
    setRecLit (false);

    rtzButton.setToggleState (true, juce::dontSendNotification);
    DeadlineCall::at (*this, juce::Time::getMillisecondCounterHiRes() + rtzFlashMilliseconds,
                      [this] { rtzButton.setToggleState (false, juce::dontSendNotification); });
}

void TransportBar::triggerRecordKey()
{
    if (engine.recording)
    {
        engine.punchOut();
        setRecLit (false);
        return;
    }

    // Ending a punch needs no device, only starting one does: without a device the key ends
    // every open punch, whether its track is still armed or not, and starts none.
    if (! engine.isDeviceRunning())
    {
        std::array<bool, AudioEngine::numTracks> open {};
        bool any = false;
        for (size_t i = 0; i < open.size(); ++i)
        {
            open[i] = engine.punchStates[i].active.load();
            any = any || open[i];
        }
        if (any)
        {
            engine.punchTracks (open);
            return;
        }
    }

    if (refuseWithoutDevice())
        return;

    if (engine.playing.load())
    {
        // A hand punch: every armed track in, or out where it has a punch open, all at one moment.
        std::array<bool, AudioEngine::numTracks> armed {};
        for (size_t i = 0; i < armed.size(); ++i)
            armed[i] = engine.tracks[i]->armed.load();
        engine.punchTracks (armed);
        return;
    }

    if (getRecordStartTime)
    {
        const double start = getRecordStartTime();
        if (start >= 0.0)
            engine.setPlayheadSeconds (start);
    }

    // With a punch-in point the armed tracks punch in and out at the points.
    if (engine.punchInSeconds >= 0.0)
    {
        engine.startAutoPunch();
        return;
    }

    setRecLit (true);
    if (engine.setRecording (true))
    {
        engine.play();
        return;
    }
    setRecLit (false);
    if (onRecordRefused)
        onRecordRefused();
}

juce::String TransportBar::formatTime (double seconds)
{
    if (! std::isfinite (seconds))
        seconds = 0.0;

    // Round once, then split: rounding seconds and thousandths apart could show "0:60.000".
    const auto totalMs = (juce::int64) std::llround (std::abs (seconds) * 1000.0);
    const auto minutes = totalMs / 60000;
    const auto rest = totalMs % 60000;

    return juce::String (seconds < 0.0 && totalMs > 0 ? "-" : "") + juce::String (minutes) + ":"
           + juce::String (rest / 1000).paddedLeft ('0', 2) + "." + juce::String (rest % 1000).paddedLeft ('0', 3);
}

juce::String TransportBar::tempoText (float bpm)
{
    const int whole = std::isfinite (bpm) ? (int) juce::jlimit (-1.0e6f, 1.0e6f, bpm) : 0;
    return juce::String (whole) + " BPM";
}

void TransportBar::recButtonClicked()
{
    // The click has already flipped "REC".
    const bool lit = recButton.getToggleState();
    if (lit && engine.playing.load())
    {
        // A pass already open (started by another command) is shown, not refused: "REC" stays
        // lit and turning it off ends that pass.
        if (! engine.recording && ! refuseWithoutDevice() && ! engine.setRecording (true))
            setRecLit (false);
    }
    else if (! lit && engine.recording)
    {
        engine.punchOut();
    }
    // Lit while stopped: the next SPACE starts a record pass.
}

bool TransportBar::refuseWithoutDevice()
{
    if (engine.isDeviceRunning())
        return false;

    setRecLit (false);
    if (onRecordRefused)
        onRecordRefused();
    return true;
}

void TransportBar::setRecLit (bool lit)
{
    recButton.setToggleState (lit, juce::dontSendNotification);
}
} // namespace Corvane
