/*
 * Builds and runs the tape-tuning panel. The constructor sets up each settings slider from
 * sliderSpecs, loads the bus's values into them and only then wires them to pushToEngine, which
 * copies the bus's current settings, overwrites the 23 fields through the specs' member pointers
 * and hands the result to applySettings. The wow, flutter and bleed controls write the tracks' and
 * the engine's fields directly, with the first track standing for all tracks. resized rebuilds the
 * list of labels that paint draws, and the timer keeps the two switches in step with those fields.
 */
#include "ui/MasterBusDevPanel.h"

#include "ui/Colors.h"

namespace Corvane
{
using S = MasterBus::Settings;

// Every default of these fields, and every value a bus starts with, lies on its slider's step
// grid, so loading the sliders and pushing them back leaves a record unchanged.
const std::array<MasterBusDevPanel::SliderSpec, MasterBusDevPanel::numSettingSliders> MasterBusDevPanel::sliderSpecs { {
    { "SATURATION", "Drive Low", &S::driveLow, 1.0, 5.0, 0.01, "x" },
    { "", "Drive High", &S::driveHigh, 1.0, 8.0, 0.01, "x" },
    { "", "Pre-Emph", &S::preEmphasisDb, 0.0, 8.0, 0.1, "dB" },
    { "", "Output Ceiling", &S::outputCeiling, 0.5, 1.0, 0.01, "" },
    { "", "Bias Scale", &S::biasScale, 0.0, 0.03, 0.001, "" },
    { "COMPRESSION", "Thresh Low", &S::compThresholdLowDb, -24.0, 0.0, 0.5, "dB" },
    { "", "Thresh High", &S::compThresholdHighDb, -36.0, -4.0, 0.5, "dB" },
    { "", "Comp Ratio", &S::compRatio, 1.0, 10.0, 0.1, ":1" },
    { "", "Makeup Scale", &S::makeupScale, 0.0, 0.8, 0.01, "" },
    { "", "Attack", &S::compAttackMs, 1.0, 100.0, 0.5, "ms" },
    { "", "Release", &S::compReleaseMs, 50.0, 800.0, 5.0, "ms" },
    { "THERMAL", "Attack", &S::thermalAttackSec, 0.5, 10.0, 0.1, "s" },
    { "", "Release", &S::thermalReleaseSec, 1.0, 20.0, 0.5, "s" },
    { "TONE", "HF Soft", &S::hfSoftDb, -8.0, 0.0, 0.1, "dB" },
    { "", "Head Bump dB", &S::headBumpDb, 0.0, 8.0, 0.1, "dB" },
    { "", "Head Bump Hz", &S::headBumpHz, 30.0, 150.0, 1.0, "Hz" },
    { "LOW END", "Crossover Hz", &S::lowEndCrossoverHz, 20.0, 200.0, 1.0, "Hz" },
    { "", "Thresh", &S::lowEndThresholdDb, -36.0, 0.0, 0.5, "dB" },
    { "", "Max Atten", &S::lowEndMaxAttenDb, 0.0, 12.0, 0.5, "dB" },
    { "", "Attack", &S::lowEndAttackMs, 10.0, 800.0, 0.5, "ms" },
    { "", "Release", &S::lowEndReleaseMs, 50.0, 2000.0, 10.0, "ms" },
    { "OTHER", "M/S Narrowing", &S::msNarrowingDb, -8.0, 0.0, 0.1, "dB" },
    { "", "Noise Floor", &S::noiseFloorDb, -96.0, -40.0, 1.0, "dB" },
} };

namespace
{
// What "RESET TO WARM" gives the tracks' wow and the bleed.
constexpr float warmWowDepth = 1.5f;
constexpr float warmFlutterDepth = 0.0f;
// Lies inside the bleed slider's 0.001 to 0.05 range and on its 0.001 step, so the slider shows it
// exactly after a reset.
constexpr float warmBleedAmount = 0.015f;
} // namespace

MasterBusDevPanel::MasterBusDevPanel (MasterBus& busToTune, AudioEngine& engineToTune)
    : bus (busToTune), engine (engineToTune)
{
    // Range and step are set before any value is loaded, so the loads in syncFromSettings land on
    // each spec's grid (Comp Ratio, for one, moves from 1 to 10 in steps of 0.1).
    for (size_t i = 0; i < sliderSpecs.size(); ++i)
    {
        const auto& spec = sliderSpecs[i];
        setupSlider (settingSliders[i], spec.min, spec.max, spec.step, spec.suffix);
    }

    // Loaded without notifications: building the panel sends nothing to the bus.
    syncFromSettings (MasterBus::Settings (bus.settings));

    // Each slider pushes the whole set, not only its own field: one move sends all 23 values to
    // the bus.
    for (auto& slider : settingSliders)
        slider.onValueChange = [this] { pushToEngine(); };

    // The wow controls start from the first track's depths and switch; every write below sets all
    // tracks alike.
    auto& firstTrack = *engine.tracks[0];

    setupSlider (wowDepthSlider, 0.0, 4.0, 0.05, "smp");
    setupSlider (flutterDepthSlider, 0.0, 1.0, 0.01, "smp");
    wowDepthSlider.setValue (firstTrack.wowDepth.load(), juce::dontSendNotification);
    flutterDepthSlider.setValue (firstTrack.flutterDepth.load(), juce::dontSendNotification);
    wowDepthSlider.onValueChange = [this] { depthsChanged(); };
    flutterDepthSlider.onValueChange = [this] { depthsChanged(); };

    styleSwitch (wowToggle);
    showWow (firstTrack.wowEnabled.load());
    // The click has already flipped the toggle (styleSwitch makes clicks toggle), so
    // getToggleState is the new state; showWow only brings the text in line.
    wowToggle.onClick = [this] {
        const bool on = wowToggle.getToggleState();
        for (auto& t : engine.tracks)
            t->wowEnabled = on;
        showWow (on);
    };
    addAndMakeVisible (wowToggle);

    // No suffix for the bleed amount; each change is written straight to the engine, with no other
    // step.
    setupSlider (bleedAmountSlider, 0.001, 0.05, 0.001, {});
    bleedAmountSlider.setValue (engine.bleedAmount.load(), juce::dontSendNotification);
    bleedAmountSlider.onValueChange = [this] { engine.bleedAmount = (float) bleedAmountSlider.getValue(); };

    styleSwitch (bleedToggle);
    showBleed (engine.bleedEnabled.load());
    bleedToggle.onClick = [this] {
        const bool on = bleedToggle.getToggleState();
        engine.bleedEnabled = on;
        showBleed (on);
    };
    addAndMakeVisible (bleedToggle);

    // Kept out of keyboard focus, like every slider and switch of the panel.
    resetButton.setWantsKeyboardFocus (false);
    resetButton.onClick = [this] { resetToWarm(); };
    addAndMakeVisible (resetButton);

    // The height matches the layout: 23 rows of 28 px, 6 group headings of 22 px and 5 gaps of 4
    // px come to 796; the wow and bleed groups and the reset button add 226, and the 8 px margins
    // 16, which gives 1038 of 1040.
    setSize (440, 1040);
    // Every 200 ms the switches are compared with the fields, so changes made elsewhere appear
    // while the panel is open.
    startTimer (200);
}

MasterBusDevPanel::~MasterBusDevPanel() = default;

void MasterBusDevPanel::setupSlider (juce::Slider& slider, double min, double max, double step,
                                     const juce::String& suffix)
{
    slider.setSliderStyle (juce::Slider::LinearHorizontal);
    slider.setRange (min, max, step);
    slider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 58, 22);
    // An empty suffix, as the table gives for unitless fields, leaves the text box without one.
    if (suffix.isNotEmpty())
        slider.setTextValueSuffix (suffix);
    slider.setWantsKeyboardFocus (false);
    addAndMakeVisible (slider);
}

void MasterBusDevPanel::syncFromSettings (const MasterBus::Settings& s)
{
    // Slider i belongs to spec i; the member pointer picks the field of s that it reads.
    for (size_t i = 0; i < sliderSpecs.size(); ++i)
        settingSliders[i].setValue (s.*(sliderSpecs[i].field), juce::dontSendNotification);
}

void MasterBusDevPanel::pushToEngine()
{
    // Starting from a copy of the current settings keeps every field that no spec names unchanged.
    // A Release at 120 ms, for example, becomes 120.0f in compReleaseMs.
    auto s = bus.settings;
    for (size_t i = 0; i < sliderSpecs.size(); ++i)
        s.*(sliderSpecs[i].field) = (float) settingSliders[i].getValue();
    bus.applySettings (s);
}

void MasterBusDevPanel::styleSwitch (juce::TextButton& button)
{
    button.setWantsKeyboardFocus (false);
    // The click flips the state before onClick runs, so the handlers read the new state; the on
    // colours show it.
    button.setClickingTogglesState (true);
    button.setColour (juce::TextButton::buttonOnColourId, Colors::stateBlue);
    button.setColour (juce::TextButton::textColourOnId, Colors::canvas);
}

void MasterBusDevPanel::showWow (bool on)
{
    wowToggle.setToggleState (on, juce::dontSendNotification);
    wowToggle.setButtonText (on ? "WOW ON" : "WOW OFF");
}

void MasterBusDevPanel::showBleed (bool on)
{
    bleedToggle.setToggleState (on, juce::dontSendNotification);
    bleedToggle.setButtonText (on ? "BLEED ON" : "BLEED OFF");
}

void MasterBusDevPanel::depthsChanged()
{
    // Both depths are written together: moving the wow slider also writes the flutter slider's
    // current value to every track.
    const auto wow = (float) wowDepthSlider.getValue();
    const auto flutter = (float) flutterDepthSlider.getValue();
    for (auto& t : engine.tracks)
    {
        t->wowDepth = wow;
        t->flutterDepth = flutter;
    }
}

void MasterBusDevPanel::resetToWarm()
{
    // Every control is set without notification: the handlers would only repeat these writes.
    const MasterBus::Settings warm;
    syncFromSettings (warm);
    bus.applySettings (warm);

    wowDepthSlider.setValue (warmWowDepth, juce::dontSendNotification);
    flutterDepthSlider.setValue (warmFlutterDepth, juce::dontSendNotification);
    for (auto& t : engine.tracks)
    {
        t->wowDepth = warmWowDepth;
        t->flutterDepth = warmFlutterDepth;
        // The reset also switches wow on for every track, and bleed on below, whatever their
        // earlier state.
        t->wowEnabled = true;
    }
    showWow (true);

    engine.bleedEnabled = true;
    engine.bleedAmount = warmBleedAmount;
    bleedAmountSlider.setValue (warmBleedAmount, juce::dontSendNotification);
    showBleed (true);
}

void MasterBusDevPanel::timerCallback()
{
    // Only the first track is read, so when the tracks' switches differ the button follows track
    // 0. Nothing is rewritten while the button and the field agree.
    const bool wowOn = engine.tracks[0]->wowEnabled.load();
    if (wowToggle.getToggleState() != wowOn)
        showWow (wowOn);

    const bool bleedOn = engine.bleedEnabled.load();
    if (bleedToggle.getToggleState() != bleedOn)
        showBleed (bleedOn);
}

void MasterBusDevPanel::resized()
{
    // The labels are rebuilt on each layout; paint draws only from them, so before the first
    // resized only the canvas and the outline appear.
    labels.clear();
    auto area = getLocalBounds().reduced (8);

    // Rectangle's own cuts never take more than is left, nor give negative sizes.
    auto heading = [&] (const juce::String& text) {
        labels.push_back ({ text, area.removeFromTop (20), true });
        area.removeFromTop (2);
    };
    auto row = [&] (const juce::String& caption, juce::Slider& slider) {
        auto r = area.removeFromTop (26);
        labels.push_back ({ caption, r.removeFromLeft (130), false });
        slider.setBounds (r.reduced (0, 3));
        area.removeFromTop (2);
    };
    auto switchRow = [&] (juce::TextButton& button) {
        auto r = area.removeFromTop (26);
        button.setBounds (r.removeFromLeft (120).reduced (0, 3));
        area.removeFromTop (2);
    };

    for (size_t i = 0; i < sliderSpecs.size(); ++i)
    {
        const juce::String group (sliderSpecs[i].group);
        if (group.isNotEmpty())
        {
            // The first group gets no extra gap: the 8 px margin already pads the top.
            if (i > 0)
                area.removeFromTop (4);
            heading (group);
        }
        row (sliderSpecs[i].caption, settingSliders[i]);
    }

    area.removeFromTop (4);
    heading ("WOW / FLUTTER");
    switchRow (wowToggle);
    row ("Wow Depth", wowDepthSlider);
    row ("Flutter Depth", flutterDepthSlider);

    area.removeFromTop (4);
    heading ("MAGNETIC BLEED");
    switchRow (bleedToggle);
    row ("Amount", bleedAmountSlider);

    area.removeFromTop (8);
    // 130 px wide, the same as the caption column of the rows above.
    resetButton.setBounds (area.removeFromTop (26).removeFromLeft (130));
}

void MasterBusDevPanel::paint (juce::Graphics& g)
{
    g.fillAll (Colors::canvas);
    g.setColour (Colors::outline);
    g.drawRect (getLocalBounds(), 1);

    const auto base = g.getCurrentFont();
    // Both fonts derive from the context's current font: headings at 10 px bold, captions at 9.5
    // px.
    const auto headingFont = base.boldened().withHeight (10.0f);
    const auto captionFont = base.withHeight (9.5f);

    for (const auto& label : labels)
    {
        // A heading is an ink bar with canvas-coloured text inset 6 px; a caption is mid-ink text
        // inset 4 px. Text too wide for either is cut with an ellipsis.
        if (label.isHeading)
        {
            g.setColour (Colors::ink);
            g.fillRect (label.bounds);
            g.setColour (Colors::canvas);
            g.setFont (headingFont);
            g.drawText (label.text, label.bounds.reduced (6, 0), juce::Justification::centredLeft, true);
        }
        else
        {
            g.setColour (Colors::inkMid);
            g.setFont (captionFont);
            g.drawText (label.text, label.bounds.reduced (4, 0), juce::Justification::centredLeft, true);
        }
    }
}
} // namespace Corvane
