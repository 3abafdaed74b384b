#include "ui/ClickSettingsPanel.h"

#include "ui/Colors.h"
#include "ui/ToolWindowLookAndFeel.h"

namespace Corvane
{
ClickSettingsPanel::ClickSettingsPanel (AudioEngine& e) : engine (e)
{
    setSize (240, 208);
    // The main window keeps every keyboard command while this panel is open.
    setWantsKeyboardFocus (false);
    setMouseClickGrabsKeyboardFocus (false);

    onButton.setClickingTogglesState (true);
    onButton.setColour (juce::TextButton::buttonColourId, Colors::canvas);
    onButton.setColour (juce::TextButton::textColourOffId, Colors::ink);
    onButton.setColour (juce::TextButton::buttonOnColourId, Colors::ink);
    onButton.setColour (juce::TextButton::textColourOnId, Colors::canvas);
    onButton.setToggleState (engine.clickEnabled.load(), juce::dontSendNotification);
    onButton.onClick = [this] { engine.clickEnabled = onButton.getToggleState(); };

    bpmSlider.setSliderStyle (juce::Slider::LinearHorizontal);
    bpmSlider.setRange (20.0, 300.0, 1.0);
    bpmSlider.setTextBoxStyle (juce::Slider::TextBoxLeft, false, 48, 20);
    bpmSlider.setDoubleClickReturnValue (true, 120.0);
    bpmSlider.setValue (engine.clickBpm.load(), juce::dontSendNotification);
    bpmSlider.onValueChange = [this] { engine.clickBpm = (float) bpmSlider.getValue(); };

    volumeSlider.setSliderStyle (juce::Slider::LinearHorizontal);
    volumeSlider.setRange (0.0, 1.0, 0.01);
    volumeSlider.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    volumeSlider.setValue (engine.clickVolume.load(), juce::dontSendNotification);
    volumeSlider.onValueChange = [this] { engine.clickVolume = (float) volumeSlider.getValue(); };

    lowButton.onClick = [this] { choosePitch (lowButton, lowPitches); };
    medButton.onClick = [this] { choosePitch (medButton, medPitches); };
    highButton.onClick = [this] { choosePitch (highButton, highPitches); };

    const float accent = engine.clickAccentPitch.load();
    auto& lit = accent < 900.0f ? lowButton : (accent < 1500.0f ? medButton : highButton);
    lit.setToggleState (true, juce::dontSendNotification);

    for (auto* c : std::initializer_list<juce::Component*> { &onButton, &bpmSlider, &volumeSlider, &lowButton,
                                                             &medButton, &highButton })
    {
        c->setWantsKeyboardFocus (false);
        c->setMouseClickGrabsKeyboardFocus (false);
        addAndMakeVisible (*c);
    }

    // The framework's controls in the palette's colours: its own are for a dark background. Set
    // once the controls are in place, so that those that colour parts of their own when the look
    // changes (the tempo's text box) take the palette's too.
    setLookAndFeel (&look.get());
}

ClickSettingsPanel::~ClickSettingsPanel()
{
    setLookAndFeel (nullptr);
}

void ClickSettingsPanel::choosePitch (juce::TextButton& button, Pitches pitches)
{
    // The accent goes first: for at most one block the click may sound the new accent with the
    // old beat pitch, never the other way round.
    engine.clickAccentPitch = pitches.accent;
    engine.clickBeatPitch = pitches.beat;
    for (auto* b : { &lowButton, &medButton, &highButton })
        b->setToggleState (false, juce::dontSendNotification);
    button.setToggleState (true, juce::dontSendNotification);
}

void ClickSettingsPanel::paint (juce::Graphics& g)
{
    g.fillAll (Colors::canvas);
    g.setFont (juce::FontOptions (juce::Font::getDefaultMonospacedFontName(), 10.5f, juce::Font::plain));
    g.setColour (Colors::inkMid);
    g.drawText ("BPM", juce::Rectangle<int> (12, 62, 48, 20), juce::Justification::centredLeft, false);
    g.drawText ("VOLUME", juce::Rectangle<int> (12, 110, 64, 20), juce::Justification::centredLeft, false);
    g.drawText ("PITCH", juce::Rectangle<int> (12, 158, 48, 20), juce::Justification::centredLeft, false);
}

void ClickSettingsPanel::resized()
{
    const int w = getWidth() - 24;
    onButton.setBounds (12, 32, w, 22);
    bpmSlider.setBounds (12, 80, w, 22);
    volumeSlider.setBounds (12, 128, w, 22);

    juce::Rectangle<int> row (12, 176, w, 22);
    const int cell = w / 3;
    lowButton.setBounds (row.removeFromLeft (cell).reduced (1));
    medButton.setBounds (row.removeFromLeft (cell).reduced (1));
    highButton.setBounds (row.reduced (1));
}
} // namespace Corvane
