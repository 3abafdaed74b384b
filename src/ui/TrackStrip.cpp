/*
 * Builds one track's strip and keeps it and the track in step in both directions. The constructor
 * configures every control and gives it a handler that stores straight into the track's atomics;
 * the tone filters also raise a dirty flag for the audio side. syncFromTrack copies the track back
 * into the controls, then calls refreshLayout and resized. refreshLayout picks the normal or echo
 * knob set from isEchoSend and shows SEND while the engine's echoSendTrack is 0 or more. resized
 * computes the caption and meter rectangles that paint then draws, so paint depends on a prior
 * layout.
 */
#include "ui/TrackStrip.h"

#include "ui/AnalogLookAndFeel.h"
#include "ui/Colors.h"

#include <cmath>
#include <limits>

namespace Corvane
{
namespace
{
// A knob row is exactly one knob high (34 px), so placeKnob centres knobs only horizontally inside
// a row.
constexpr int knobSize = 34;
constexpr int sendKnobSize = 22;
constexpr int knobRowHeight = 34;
constexpr int captionHeight = 12;
constexpr int rowGap = 2;

// paint draws caption i into captionBounds[i] or echoCaptionBounds[i]; this order must match the
// slot indexes that resized assigns.
const char* const normalCaptions[9] = { "PAN", "HPF", "COMP", "LO", "MID", "FRQ", "HI", "DRIVE", "CHAR" };
const char* const echoCaptions[9] = { "E.PAN", "E.VOL", "RATE", "FDBK", "TRBL", "HEAD", "BASS", "R.PAN", "R.VOL" };

// Range, step, value at the middle of the travel (none: linear) and reset value of a control.
struct ControlSpec
{
    double minimum, maximum, step;
    // A skewed control puts midPoint at half its travel; the other two fields set the range and
    // the alt-double-click target.
    double midPoint; // NaN for a linear control
    double reset;
};

// NaN equals nothing, not even itself, so configureSlider tests for it with std::isnan rather than
// ==.
constexpr double linear = std::numeric_limits<double>::quiet_NaN();

void configureSlider (juce::Slider& s, juce::Slider::SliderStyle style, const ControlSpec& spec)
{
    s.setSliderStyle (style);
    s.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
    s.setRange (spec.minimum, spec.maximum, spec.step);
    // Example: FRQ spans 200 to 8000 with 1000 at half travel, so the lower half of the turn
    // covers 200 to 1000 Hz.
    if (! std::isnan (spec.midPoint))
        s.setSkewFactorFromMidPoint (spec.midPoint);
    // An alt-double-click returns the control to spec.reset and sends the change like a drag, so
    // the handler stores the reset value into the track.
    s.setDoubleClickReturnValue (true, spec.reset, juce::ModifierKeys::altModifier);
    s.setWantsKeyboardFocus (false);
    s.setMouseClickGrabsKeyboardFocus (false);
}

// The knob starts at its reset value without notification, so construction writes nothing into the
// track; syncFromTrack later loads the track's own values.
void configureKnob (juce::Slider& s, const ControlSpec& spec)
{
    configureSlider (s, juce::Slider::RotaryHorizontalVerticalDrag, spec);
    s.setValue (spec.reset, juce::dontSendNotification);
}

void configureButton (juce::TextButton& b, bool togglesItself)
{
    b.setClickingTogglesState (togglesItself);
    b.setWantsKeyboardFocus (false);
    b.setMouseClickGrabsKeyboardFocus (false);
}

// A 34 x 34 knob centred in its cell, even when the cell is smaller.
void placeKnob (juce::Slider& knob, juce::Rectangle<int> cell)
{
    // Example: a 40 px cell puts the knob at x + 3; a 30 px cell gives x - 2, so the knob
    // overhangs both sides by 2 px.
    knob.setBounds (cell.getX() + (cell.getWidth() - knobSize) / 2, cell.getY() + (cell.getHeight() - knobSize) / 2,
                    knobSize, knobSize);
}

void storeRelaxed (std::atomic<float>& field, double value)
{
    // Narrows the slider's double to the track's float field; relaxed order suffices where no
    // other field must be seen with it.
    field.store ((float) value, std::memory_order_relaxed);
}
} // namespace

float TrackStrip::faderToGain (float db) noexcept
{
    // The fader bottoms out at -40 in steps of 0.1, so both -40.0 and -39.9 give silence; 0 dB
    // gives 1.0 and +12 dB about 3.98.
    return db <= -39.9f ? 0.0f : std::pow (10.0f, db * 0.05f);
}

double TrackStrip::gainToFader (float gain) noexcept
{
    // Gain 1.0 maps to 0 dB and 0.5 to about -6.02 dB; 0 or below maps to -100, under the fader's
    // -40 floor, where the slider holds it at its minimum.
    return gain > 0.0f ? juce::jmax (20.0 * std::log10 ((double) gain), -100.0) : -100.0;
}

// trackIndex must index engine.tracks; the strip keeps that element's raw pointer for its whole
// life.
TrackStrip::TrackStrip (int trackIndex, AudioEngine& audioEngine)
    : index (trackIndex), engine (audioEngine), track (audioEngine.tracks[(size_t) trackIndex].get())
{
    // The fader.
    configureSlider (fader, juce::Slider::LinearVertical, { -40.0, 12.0, 0.1, -12.0, 0.0 });
    // With snapping off, a click on the fader track does not jump the level; only dragging moves
    // it.
    fader.setSliderSnapsToMousePosition (false);
    fader.setValue (gainToFader (track->gain.load()), juce::dontSendNotification);
    fader.onValueChange = [this] { track->gain = faderToGain ((float) fader.getValue()); };

    // The normal knob set.
    configureKnob (panKnob, { -1.0, 1.0, 0.001, linear, 0.0 });
    panKnob.onValueChange = [this] { track->pan = (float) panKnob.getValue(); };

    configureKnob (hpfKnob, { 0.0, 500.0, 1.0, linear, 0.0 });
    hpfKnob.onValueChange = [this] {
        // The cutoff is stored before the release store of hpfDirty, so whoever reads the flag
        // with acquire also sees the new cutoff; swapping the two lines would lose that.
        storeRelaxed (track->hpfCutoff, hpfKnob.getValue());
        track->hpfDirty.store (true, std::memory_order_release);
    };

    configureKnob (compKnob, { 0.0, 1.0, 0.01, linear, 0.0 });
    compKnob.onValueChange = [this] { track->compAmount = (float) compKnob.getValue(); };

    // Binds a knob to a Track member through a pointer to member; capturing the knob by reference
    // holds because the knob is a member of this strip.
    auto eqKnob = [this] (juce::Slider& knob, std::atomic<float> Track::*field, const ControlSpec& spec) {
        configureKnob (knob, spec);
        knob.onValueChange = [this, &knob, field] {
            storeRelaxed (track->*field, knob.getValue());
            // Same ordering as the HPF: the value first, then eqDirty with release.
            track->eqDirty.store (true, std::memory_order_release);
        };
    };
    eqKnob (lowKnob, &Track::eqLow, { -12.0, 12.0, 0.1, linear, 0.0 });
    eqKnob (midKnob, &Track::eqMid, { -12.0, 12.0, 0.1, linear, 0.0 });
    // Range 200 to 8000 Hz, skewed about 1000 Hz, resetting to 2500 Hz.
    eqKnob (freqKnob, &Track::eqMidFreq, { 200.0, 8000.0, 1.0, 1000.0, 2500.0 });
    eqKnob (highKnob, &Track::eqHigh, { -12.0, 12.0, 0.1, linear, 0.0 });

    configureKnob (driveKnob, { 0.0, 1.0, 0.01, linear, 0.0 });
    // Drive and CHAR raise no dirty flag; the value is read as stored.
    driveKnob.onValueChange = [this] { storeRelaxed (track->tapeDrive, driveKnob.getValue()); };

    configureKnob (charKnob, { 0.0, 1.0, 0.01, linear, 0.0 });
    charKnob.onValueChange = [this] { storeRelaxed (track->harmColor, charKnob.getValue()); };

    // Buttons.
    configureButton (inputButton, false);
    inputButton.setButtonText (inputText());
    inputButton.onClick = [this] { showInputMenu(); };

    // Mute and solo flip their own toggle before onClick runs, so the handler reads the new state.
    configureButton (muteButton, true);
    muteButton.setColour (juce::TextButton::buttonOnColourId, Colors::ink);
    muteButton.setColour (juce::TextButton::textColourOnId, Colors::canvas);
    muteButton.onClick = [this] {
        const bool on = muteButton.getToggleState();
        track->muted = on;
        // The owner gets the strip index, the action and the new state so it can repeat it on
        // other selected strips.
        if (onGroupAction)
            onGroupAction (index, Mute, on);
    };

    configureButton (soloButton, true);
    soloButton.setColour (juce::TextButton::buttonOnColourId, Colors::stateBlue);
    soloButton.setColour (juce::TextButton::textColourOnId, Colors::canvas);
    soloButton.onClick = [this] {
        const bool on = soloButton.getToggleState();
        track->soloed = on;
        if (onGroupAction)
            onGroupAction (index, Solo, on);
    };

    // R does not toggle itself: onArmClicked sets its state, because a record-safe track must
    // refuse the click.
    configureButton (armButton, false);
    armButton.setColour (juce::TextButton::buttonOnColourId, Colors::recordRed);
    armButton.setColour (juce::TextButton::textColourOnId, Colors::onRecordRed);
    armButton.onClick = [this] { onArmClicked(); };

    // The name: edited by a double-click only; losing the focus keeps the edit.
    nameLabel.setEditable (false, true, false);
    nameLabel.setWantsKeyboardFocus (false);
    nameLabel.setMouseClickGrabsKeyboardFocus (false);
    nameLabel.setFont (juce::FontOptions (10.5f));
    nameLabel.setJustificationType (juce::Justification::centred);
    nameLabel.setColour (juce::Label::textColourId, Colors::ink);
    nameLabel.setColour (juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    nameLabel.setColour (juce::Label::backgroundWhenEditingColourId, Colors::canvas);
    nameLabel.setColour (juce::Label::textWhenEditingColourId, Colors::ink);
    // Shows "TRACK n" while the track has no name; see displayName.
    nameLabel.setText (displayName(), juce::dontSendNotification);
    nameLabel.onTextChange = [this] { onNameEdited(); };

    // Hidden and never added as a child, so it is neither laid out nor painted.
    waveform.setVisible (false);

    // The echo knob set and SEND (plain values that the audio thread reads as they are).
    auto echoKnob = [this] (juce::Slider& knob, std::atomic<float> Track::*field, const ControlSpec& spec) {
        configureKnob (knob, spec);
        // Echo knobs store their value without any dirty flag.
        knob.onValueChange = [this, &knob, field] { storeRelaxed (track->*field, knob.getValue()); };
    };
    echoKnob (echoPanKnob, &Track::echoPan, { -1.0, 1.0, 0.01, linear, 0.0 });
    echoKnob (echoVolKnob, &Track::echoVol, { 0.0, 1.0, 0.01, linear, 0.7 });
    echoKnob (echoRateKnob, &Track::echoRate, { 0.0, 1.0, 0.01, linear, 0.3 });
    echoKnob (echoFeedbackKnob, &Track::echoFeedback, { 0.0, 1.0, 0.01, linear, 0.4 });
    echoKnob (echoTrebleKnob, &Track::echoTreble, { 0.0, 1.0, 0.01, linear, 0.5 });
    // HEAD has seven positions, 0 to 6; the value is rounded into the track's integer field.
    configureKnob (echoHeadKnob, { 0.0, 6.0, 1.0, linear, 0.0 });
    echoHeadKnob.onValueChange = [this] {
        track->echoHeadSelect.store ((int) std::lround (echoHeadKnob.getValue()), std::memory_order_relaxed);
    };
    echoKnob (echoBassKnob, &Track::echoBass, { 0.0, 1.0, 0.01, linear, 0.5 });
    echoKnob (reverbPanKnob, &Track::reverbPan, { -1.0, 1.0, 0.01, linear, 0.0 });
    echoKnob (reverbVolKnob, &Track::reverbVol, { 0.0, 1.0, 0.01, linear, 0.0 });
    echoKnob (sendKnob, &Track::echoSendLevel, { 0.0, 1.0, 0.01, linear, 0.0 });

    addAndMakeVisible (fader);
    for (auto* knob : normalKnobs())
        addAndMakeVisible (*knob);
    for (auto* button : { &inputButton, &muteButton, &soloButton, &armButton })
        addAndMakeVisible (*button);
    addAndMakeVisible (nameLabel);
    // Echo knobs and SEND are added hidden; refreshLayout decides which set is visible.
    for (auto* knob : echoKnobs())
        addChildComponent (*knob);
    addChildComponent (sendKnob);
}

TrackStrip::~TrackStrip() = default;

std::array<juce::Slider*, 9> TrackStrip::normalKnobs() noexcept
{
    return { &panKnob, &hpfKnob, &compKnob, &lowKnob, &midKnob, &freqKnob, &highKnob, &driveKnob, &charKnob };
}

std::array<juce::Slider*, 9> TrackStrip::echoKnobs() noexcept
{
    return { &echoPanKnob,    &echoVolKnob,  &echoRateKnob,  &echoFeedbackKnob, &echoTrebleKnob,
             &echoHeadKnob,   &echoBassKnob, &reverbPanKnob, &reverbVolKnob };
}

juce::String TrackStrip::displayName() const
{
    // Example: index 2 with an empty name shows "TRACK 3".
    return track->name.isEmpty() ? "TRACK " + juce::String (index + 1) : track->name;
}

juce::String TrackStrip::inputText() const
{
    // inputCh is zero-based, so channel 0 reads "IN1".
    return "IN" + juce::String (track->inputCh.load() + 1);
}

//==============================================================================
void TrackStrip::mouseDown (const juce::MouseEvent&)
{
    if (onStripClicked)
        onStripClicked (index);
}

void TrackStrip::onArmClicked()
{
    // Command-click toggles the record-safe lock instead of arming.
    if (juce::ModifierKeys::currentModifiers.isCommandDown())
    {
        // The record-safe lock: a locked track can't be armed, and locking disarms it.
        const bool newSafe = ! track->armSafe.load();
        track->armSafe = newSafe;
        if (newSafe)
        {
            if (track->armed.load())
            {
                // Locking an armed track disarms it through the engine first, so a locked track is
                // never left armed.
                engine.setTrackArmed (index, false);
                armButton.setToggleState (false, juce::dontSendNotification);
            }
            // The dimmed R is the only visible mark of the lock.
            armButton.setAlpha (0.4f);
        }
        else
        {
            armButton.setAlpha (1.0f);
        }
        if (onGroupAction)
            onGroupAction (index, ArmSafe, newSafe);
        // Returning here keeps a command-click from also toggling the arm.
        return;
    }

    // A locked track ignores plain clicks and reports nothing to the group.
    if (track->armSafe.load())
        return;

    const bool newArmed = ! track->armed.load();
    // The button is set without notification; the engine call carries the actual arm change.
    armButton.setToggleState (newArmed, juce::dontSendNotification);
    engine.setTrackArmed (index, newArmed);
    if (onGroupAction)
        onGroupAction (index, Arm, newArmed);
}

void TrackStrip::onNameEdited()
{
    // The typed name is trimmed and upper-cased; an all-blank entry leaves the track's name empty,
    // so the label falls back to "TRACK n".
    const auto typed = nameLabel.getText().trim().toUpperCase();
    track->name = typed;
    // Writing back without notification keeps onTextChange from running again on its own result.
    nameLabel.setText (displayName(), juce::dontSendNotification);
}

//==============================================================================
juce::PopupMenu TrackStrip::createInputMenu() const
{
    // At least one item is shown even when the device reports no inputs.
    const int n = juce::jmax (1, engine.getNumInputChannels());
    const int current = track->inputCh.load();

    juce::PopupMenu menu;
    for (int i = 1; i <= n; ++i)
        menu.addItem (i, "In " + juce::String (i), true, i - 1 == current);
    return menu;
}

void TrackStrip::showInputMenu()
{
    // The strip may be gone by the time the menu answers.
    createInputMenu().showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&inputButton),
                                     [safe = juce::Component::SafePointer<TrackStrip> (this)] (int result) {
                                         // The SafePointer turns null if the strip is deleted
                                         // while the menu is open, and the result is then dropped.
                                         if (safe != nullptr)
                                             safe->applyInputChoice (result);
                                     });
}

void TrackStrip::applyInputChoice (int result)
{
    if (result <= 0)
        return;

    // Example: result 3 stores channel 2 and shows "IN3", matching inputText.
    track->inputCh = result - 1;
    inputButton.setButtonText ("IN" + juce::String (result));
}

//==============================================================================
void TrackStrip::refreshLayout()
{
    const bool echo = track->isEchoSend.load();
    // SEND shows only while an echo return exists and this strip is not that return.
    const bool showSend = ! echo && engine.echoSendTrack.load() >= 0;

    for (auto* knob : normalKnobs())
        knob->setVisible (! echo);
    armButton.setVisible (! echo);
    fader.setVisible (true);
    muteButton.setVisible (true);
    soloButton.setVisible (true);
    nameLabel.setVisible (true);

    inputButton.setVisible (true);
    // The echo return's input button stays visible as an "ECHO" label but cannot be clicked.
    inputButton.setEnabled (! echo);
    inputButton.setButtonText (echo ? juce::String ("ECHO") : inputText());

    for (auto* knob : echoKnobs())
        knob->setVisible (echo);
    sendKnob.setVisible (showSend);

    repaint();
}

void TrackStrip::updateFromEngine()
{
    const bool armed = track->armed.load();
    // Sets the state only on a real change, so an unchanged arm flag causes no repaint.
    if (armButton.getToggleState() != armed)
        armButton.setToggleState (armed, juce::dontSendNotification);
}

void TrackStrip::updateMeters (float peakL, float peakR)
{
    auto follow = [] (float& level, float& hold, float peak) {
        // The hold jumps to a higher peak and otherwise falls 0.5 % per call; the level closes 40
        // % of its gap, e.g. 0 toward 1 gives 0.4, 0.64, 0.784.
        hold = hold < peak ? peak : hold * 0.995f;
        level = level + (peak - level) * 0.4f;
    };
    follow (levelL, holdL, peakL);
    follow (levelR, holdR, peakR);
    // Only the meter area is repainted.
    repaint (meterBounds);
}

void TrackStrip::syncFromTrack()
{
    const auto n = juce::dontSendNotification;
    auto& t = *track;

    fader.setValue (gainToFader (t.gain.load()), n);
    panKnob.setValue (t.pan.load(), n);
    hpfKnob.setValue (t.hpfCutoff.load(), n);
    compKnob.setValue (t.compAmount.load(), n);
    driveKnob.setValue (t.tapeDrive.load(), n);
    lowKnob.setValue (t.eqLow.load(), n);
    midKnob.setValue (t.eqMid.load(), n);
    freqKnob.setValue (t.eqMidFreq.load(), n);
    highKnob.setValue (t.eqHigh.load(), n);
    charKnob.setValue (t.harmColor.load(), n);

    muteButton.setToggleState (t.muted.load(), n);
    soloButton.setToggleState (t.soloed.load(), n);
    armButton.setToggleState (t.armed.load(), n);
    armButton.setAlpha (t.armSafe.load() ? 0.4f : 1.0f);
    inputButton.setButtonText (inputText());
    nameLabel.setText (displayName(), n);

    echoPanKnob.setValue (t.echoPan.load(), n);
    echoVolKnob.setValue (t.echoVol.load(), n);
    echoRateKnob.setValue (t.echoRate.load(), n);
    echoFeedbackKnob.setValue (t.echoFeedback.load(), n);
    echoTrebleKnob.setValue (t.echoTreble.load(), n);
    echoHeadKnob.setValue (t.echoHeadSelect.load(), n);
    echoBassKnob.setValue (t.echoBass.load(), n);
    reverbPanKnob.setValue (t.reverbPan.load(), n);
    reverbVolKnob.setValue (t.reverbVol.load(), n);
    sendKnob.setValue (t.echoSendLevel.load(), n);

    // refreshLayout comes first so visibility and input text match the track even though resized
    // calls it again.
    refreshLayout();
    resized();
}

//==============================================================================
void TrackStrip::resized()
{
    const bool echo = track->isEchoSend.load();
    // Uses the same test as refreshLayout, so the layout and the visible set agree.
    const bool showSend = ! echo && engine.echoSendTrack.load() >= 0;

    auto area = getLocalBounds().reduced (4, 2);
    const int w = area.getWidth();

    auto header = area.removeFromTop (20);
    // A 20 px header: a 24 px number box, a 4 px gap, then the input button fills the rest.
    numberBox = header.removeFromLeft (24);
    header.removeFromLeft (4);
    inputButton.setBounds (header);

    area.removeFromTop (2);

    // One row of knobs with its captions below. Two knobs split the width in halves; three split
    // it in thirds (their captions split what the first takes in halves).
    auto knobRow = [&] (std::initializer_list<juce::Slider*> knobs,
                        std::initializer_list<juce::Rectangle<int>*> captions) {
        auto cells = area.removeFromTop (knobRowHeight);
        auto captionRow = area.removeFromTop (captionHeight);
        // Each row uses 34 + 12 + 2 = 48 px of height.
        area.removeFromTop (rowGap);

        auto knob = knobs.begin();
        auto caption = captions.begin();
        if (knobs.size() == 2)
        {
            // Example with w = 80: two 40 px cells.
            placeKnob (*knob[0], cells.removeFromLeft (w / 2));
            placeKnob (*knob[1], cells);
            *caption[0] = captionRow.removeFromLeft (w / 2);
            *caption[1] = captionRow;
        }
        else
        {
            placeKnob (*knob[0], cells.removeFromLeft (w / 3));
            // Example with w = 80: cells of 26, 26 and 28; the captions get 26, 27 and 27. The
            // jmin keeps the middle cell within what is left.
            placeKnob (*knob[1], cells.removeFromLeft (juce::jmin (cells.getWidth(), w / 3)));
            placeKnob (*knob[2], cells);
            *caption[0] = captionRow.removeFromLeft (w / 3);
            *caption[1] = captionRow.removeFromLeft (captionRow.getWidth() / 2);
            *caption[2] = captionRow;
        }
    };

    if (echo)
    {
        auto& c = echoCaptionBounds; // echo pan, vol, rate, feedback, treble, head, bass, reverb pan, vol
        knobRow ({ &echoPanKnob, &echoVolKnob }, { &c[0], &c[1] });
        knobRow ({ &echoRateKnob, &echoFeedbackKnob }, { &c[2], &c[3] });
        // Bass, head and treble sit left to right, each caption index following its knob rather
        // than the row's slot.
        knobRow ({ &echoBassKnob, &echoHeadKnob, &echoTrebleKnob }, { &c[6], &c[5], &c[4] });
        knobRow ({ &reverbPanKnob, &reverbVolKnob }, { &c[7], &c[8] });
    }
    else
    {
        auto& c = captionBounds; // pan, hpf, comp, low, mid, freq, high, drive, char
        // Pan sits beside COMP and HPF beside LO, so each knob is given its own caption index.
        knobRow ({ &panKnob, &compKnob }, { &c[0], &c[2] });
        knobRow ({ &hpfKnob, &lowKnob }, { &c[1], &c[3] });
        knobRow ({ &midKnob, &freqKnob, &highKnob }, { &c[4], &c[5], &c[6] });
        knobRow ({ &driveKnob, &charKnob }, { &c[7], &c[8] });
    }

    if (echo)
    {
        // An empty row, so that the echo return's fader lines up with strips that show SEND.
        area.removeFromTop (knobRowHeight);
    }
    else if (showSend)
    {
        auto row = area.removeFromTop (knobRowHeight);
        // SEND is centred across the full strip width at the top of its 34 px row; the 12 px below
        // it hold its caption.
        sendKnob.setBounds (area.getX() + (w - sendKnobSize) / 2, row.getY(), sendKnobSize, sendKnobSize);
        row.removeFromTop (sendKnobSize);
        sendCaptionBounds = row;
    }
    else
    {
        // An empty rectangle makes paint skip the SEND caption.
        sendCaptionBounds = {};
    }

    // The name and the M, S, R row each take 28 px from the bottom; R takes what is left after two
    // thirds.
    nameLabel.setBounds (area.removeFromBottom (28));
    auto buttons = area.removeFromBottom (28);
    muteButton.setBounds (buttons.removeFromLeft (w / 3).reduced (1, 0));
    soloButton.setBounds (buttons.removeFromLeft (juce::jmin (buttons.getWidth(), w / 3)).reduced (1, 0));
    armButton.setBounds (buttons.reduced (1, 0));

    auto rest = area;
    // The meter takes 38 px on the right of what remains, the fader the rest.
    meterBounds = rest.removeFromRight (38).reduced (2, 4);
    fader.setBounds (rest.reduced (4));
    // Ties drag sensitivity to the fader's height, at least 1 px so a collapsed fader still gets a
    // valid value.
    fader.setMouseDragSensitivity (juce::jmax (1, fader.getHeight()));

    // Runs here too, so a resize from the framework alone still applies the current echo state.
    refreshLayout();
}

//==============================================================================
void TrackStrip::paint (juce::Graphics& g)
{
    const float width = (float) getWidth(), height = (float) getHeight();

    g.fillAll (Colors::canvas);
    g.setColour (Colors::outline);
    // A 1 px outline on the right edge separates neighbouring strips.
    g.drawLine (width - 1.0f, 0.0f, width - 1.0f, height, 1.0f);

    // The selection fills the number box blue and turns its digit to canvas colour.
    g.setColour (selected ? Colors::stateBlue : Colors::canvas);
    g.fillRect (numberBox);
    g.setColour (Colors::outline);
    g.drawRect (numberBox.toFloat(), 1.5f);

    const auto baseFont = g.getCurrentFont();
    g.setFont (baseFont.boldened().withHeight (10.5f));
    g.setColour (selected ? Colors::canvas : Colors::ink);
    g.drawFittedText (juce::String (index + 1), numberBox, juce::Justification::centred, 1);

    g.setFont (baseFont.boldened().withHeight (9.0f));
    g.setColour (Colors::inkMid);
    // Draws the caption set that matches the visible knobs, into the rectangles set by the last
    // resized.
    if (track->isEchoSend.load())
    {
        for (size_t i = 0; i < echoCaptionBounds.size(); ++i)
            g.drawFittedText (echoCaptions[i], echoCaptionBounds[i], juce::Justification::centred, 1);
    }
    else
    {
        for (size_t i = 0; i < captionBounds.size(); ++i)
            g.drawFittedText (normalCaptions[i], captionBounds[i], juce::Justification::centred, 1);
        if (sendCaptionBounds.getWidth() > 0 && sendCaptionBounds.getHeight() > 0)
            g.drawFittedText ("SEND", sendCaptionBounds, juce::Justification::centred, 1);
    }

    // Draws the smoothed levels and holds kept by updateMeters.
    AnalogLookAndFeel::drawVUMeter (g, meterBounds, levelL, levelR, holdL, holdR);
}
} // namespace Corvane
