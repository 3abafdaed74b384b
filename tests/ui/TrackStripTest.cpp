/*
 * Checks the mixer channel strip against engine tracks. It covers the fader law and its reset
 * gestures, which field each knob writes and which dirty flag it raises, and the layout at 121 by
 * 674 with and without an echo return. It also covers the arm button's lock, mute, solo and strip
 * clicks reported to the owner, name editing, the input menu and meter ballistics. makeStrip
 * builds each strip and records every group action in reported, in order, for comparison. The
 * click helper goes through the message loop with modifier keys set globally, the way a user's
 * click arrives.
 */
#include "UiTestKit.h"

#include "ui/TrackStrip.h"

#include <memory>
#include <tuple>
#include <vector>

using namespace Corvane;

namespace
{
// The event lands at (2, 2) with the given modifiers and click count, so it can be passed straight
// to a handler.
juce::MouseEvent mouseEventOn (juce::Component& c, juce::ModifierKeys mods = {}, int clicks = 1)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), { 2.0f, 2.0f }, mods, 1.0f, 0.0f,
                             0.0f, 0.0f, 0.0f, &c, &c, now, { 2.0f, 2.0f }, now, clicks, false);
}

// Clicks a button as the user would, through the message loop, with the given modifier keys held.
// Posted messages run in order, so once a marker posted after the click has run, so has the click.
void click (juce::Button& b, juce::ModifierKeys mods = {})
{
    // Handlers read the global modifier state, so it is set for the click and cleared afterwards;
    // otherwise later plain clicks would inherit the keys.
    juce::ModifierKeys::currentModifiers = mods;
    // The flag is shared so the posted marker still has valid storage if the pump gives up before
    // the marker runs.
    auto done = std::make_shared<bool> (false);
    b.triggerClick();
    juce::MessageManager::callAsync ([done] { *done = true; });
    EXPECT_TRUE (UiTestKit::pumpUntil ([&] { return *done; }));
    juce::ModifierKeys::currentModifiers = {};
}

// One report from onGroupAction; equality lets whole vectors of reports be compared in EXPECT_EQ.
struct Reported
{
    int index;
    TrackStrip::GroupAction action;
    bool state;
    bool operator== (const Reported& o) const
    {
        return index == o.index && action == o.action && state == o.state;
    }
};

class TrackStripTest : public UiTestKit::UiTest
{
protected:
    std::unique_ptr<TrackStrip> makeStrip (int index)
    {
        auto strip = std::make_unique<TrackStrip> (index, *engine);
        strip->onGroupAction = [this] (int i, TrackStrip::GroupAction a, bool s) { reported.push_back ({ i, a, s }); };
        // 121 by 674 is the console size whose pixel layout is checked below.
        strip->setSize (121, 674);
        return strip;
    }

    std::vector<Reported> reported;
};
} // namespace

TEST_F (TrackStripTest, FaderLawAndTravel)
{
    auto strip = makeStrip (0);
    auto& gain = engine->tracks[0]->gain;

    // Gain is 10^(dB/20), and the bottom of the travel is silence: -40 and -39.9 give 0, -39.8
    // gives 0.010233, -12 gives 0.251189, and +12 gives 3.981072.
    const std::pair<double, float> law[] = {
        { -40.0, 0.0f }, { -39.9, 0.0f }, { -39.8, 0.010233f }, { -12.0, 0.251189f }, { 0.0, 1.0f }, { 12.0, 3.981072f },
    };
    for (const auto& [db, expected] : law)
    {
        SCOPED_TRACE (db);
        strip->fader.setValue (db, juce::sendNotificationSync);
        EXPECT_NEAR (gain.load(), expected, 2e-6f);
    }

    // -12 dB sits at the middle of the travel, and a drag over the fader's height spans the range.
    EXPECT_NEAR (strip->fader.proportionOfLengthToValue (0.5), -12.0, 1e-9);
    EXPECT_EQ (strip->fader.getMouseDragSensitivity(), strip->fader.getHeight());

    // Double-click and Alt-click return to 0 dB.
    strip->fader.setValue (-20.0, juce::sendNotificationSync);
    // A double-click resets the fader to 0 dB, which is a gain of exactly 1.
    strip->fader.mouseDoubleClick (mouseEventOn (strip->fader, {}, 2));
    EXPECT_EQ (gain.load(), 1.0f);
    strip->fader.setValue (-20.0, juce::sendNotificationSync);
    strip->fader.mouseDown (mouseEventOn (strip->fader, juce::ModifierKeys::altModifier));
    EXPECT_EQ (gain.load(), 1.0f);

    // Gain to fader: silence sits at the bottom, 0.5 shows -6.0 after snapping.
    for (const auto& [g, db] : { std::pair { 0.0f, -40.0 }, std::pair { 0.5f, -6.0 } })
    {
        // Gain 0 maps to the -40 dB floor. Gain 0.5 is -6.02 dB and shows as -6.0. The sync must
        // leave the gain field exactly as set.
        gain = g;
        strip->syncFromTrack();
        EXPECT_NEAR (strip->fader.getValue(), db, 1e-9);
        EXPECT_EQ (gain.load(), g) << "a sync must not write the field back";
    }
}

TEST_F (TrackStripTest, EachKnobWritesItsFieldOnlyOnTheUsersChange)
{
    auto strip = makeStrip (1);
    auto& t = *engine->tracks[1];

    // Names the dirty flag a knob is expected to raise, so each case can check both flags.
    enum Flag
    {
        none,
        hpf,
        eq
    };
    struct Case
    {
        juce::Slider& knob;
        double value;
        std::function<float()> field;
        float expected;
        Flag flag;
    };
    // Each case pairs a knob, the value it is set to, a reader for the track field it should write
    // and the value expected there. The head selector rounds to whole heads, so 2.4 gives 2 and
    // 5.6 gives 6.
    const Case cases[] = {
        { strip->panKnob, -0.25, [&] { return t.pan.load(); }, -0.25f, none },
        { strip->hpfKnob, 120.0, [&] { return t.hpfCutoff.load(); }, 120.0f, hpf },
        { strip->compKnob, 0.6, [&] { return t.compAmount.load(); }, 0.6f, none },
        { strip->lowKnob, -3.5, [&] { return t.eqLow.load(); }, -3.5f, eq },
        { strip->midKnob, 4.2, [&] { return t.eqMid.load(); }, 4.2f, eq },
        { strip->freqKnob, 700.0, [&] { return t.eqMidFreq.load(); }, 700.0f, eq },
        { strip->highKnob, 6.0, [&] { return t.eqHigh.load(); }, 6.0f, eq },
        { strip->driveKnob, 0.33, [&] { return t.tapeDrive.load(); }, 0.33f, none },
        { strip->charKnob, 0.75, [&] { return t.harmColor.load(); }, 0.75f, none },
        { strip->echoPanKnob, 0.5, [&] { return t.echoPan.load(); }, 0.5f, none },
        { strip->echoVolKnob, 0.2, [&] { return t.echoVol.load(); }, 0.2f, none },
        { strip->echoRateKnob, 0.9, [&] { return t.echoRate.load(); }, 0.9f, none },
        { strip->echoFeedbackKnob, 0.1, [&] { return t.echoFeedback.load(); }, 0.1f, none },
        { strip->echoTrebleKnob, 0.8, [&] { return t.echoTreble.load(); }, 0.8f, none },
        { strip->echoHeadKnob, 2.4, [&] { return (float) t.echoHeadSelect.load(); }, 2.0f, none },
        { strip->echoHeadKnob, 5.6, [&] { return (float) t.echoHeadSelect.load(); }, 6.0f, none },
        { strip->echoBassKnob, 0.05, [&] { return t.echoBass.load(); }, 0.05f, none },
        { strip->reverbPanKnob, -1.0, [&] { return t.reverbPan.load(); }, -1.0f, none },
        { strip->reverbVolKnob, 0.45, [&] { return t.reverbVol.load(); }, 0.45f, none },
        { strip->sendKnob, 0.65, [&] { return t.echoSendLevel.load(); }, 0.65f, none },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value);
        // Both flags are cleared before each case, so a case sees only the flag its own knob
        // raised.
        t.hpfDirty = false;
        t.eqDirty = false;
        c.knob.setValue (c.value, juce::sendNotificationSync);
        EXPECT_NEAR (c.field(), c.expected, 1e-6f);
        EXPECT_EQ (t.hpfDirty.load(), c.flag == hpf);
        EXPECT_EQ (t.eqDirty.load(), c.flag == eq);
    }

    // FRQ: skewed so that 1000 Hz is the middle of its travel; its reset is 2500 Hz and flags the EQ.
    EXPECT_NEAR (strip->freqKnob.proportionOfLengthToValue (0.5), 1000.0, 1e-6);
    t.eqDirty = false;
    strip->freqKnob.mouseDoubleClick (mouseEventOn (strip->freqKnob, {}, 2));
    EXPECT_EQ (t.eqMidFreq.load(), 2500.0f);
    EXPECT_TRUE (t.eqDirty.load());

    // A sync from the model runs no handler: the knobs follow, nothing is flagged or written back.
    t.hpfDirty = false;
    t.eqDirty = false;
    t.hpfCutoff = 333.0f;
    t.eqMidFreq = 1234.0f;
    t.pan = 0.123f;
    t.echoHeadSelect = 4;
    t.echoSendLevel = 0.3f;
    // The knobs take the model's values silently: pan stays exactly 0.123 and neither dirty flag
    // is raised, so no change handler ran.
    strip->syncFromTrack();
    EXPECT_EQ (strip->hpfKnob.getValue(), 333.0);
    EXPECT_EQ (strip->freqKnob.getValue(), 1234.0);
    EXPECT_EQ (strip->echoHeadKnob.getValue(), 4.0);
    EXPECT_NEAR (strip->sendKnob.getValue(), 0.3, 1e-6);
    EXPECT_EQ (t.pan.load(), 0.123f);
    EXPECT_FALSE (t.hpfDirty.load());
    EXPECT_FALSE (t.eqDirty.load());
}

TEST_F (TrackStripTest, LayoutAtTheConsoleSize)
{
    auto strip = makeStrip (0);
    auto echo = makeStrip (7);
    using R = juce::Rectangle<int>;

    // No echo return: no SEND, the fader takes its row.
    EXPECT_FALSE (strip->sendKnob.isVisible());
    EXPECT_TRUE (strip->sendCaptionBounds.isEmpty());
    EXPECT_EQ (strip->fader.getBounds(), R (8, 220, 67, 392));
    EXPECT_EQ (strip->meterBounds, R (81, 220, 34, 392));

    // Making track 7 the echo return changes both strips, so both are synced.
    ASSERT_TRUE (engine->setEchoSendTrack (7, true));
    strip->syncFromTrack();
    echo->syncFromTrack();

    // A normal strip with SEND.
    EXPECT_EQ (strip->numberBox, R (4, 2, 24, 20));
    EXPECT_EQ (strip->inputButton.getBounds(), R (32, 2, 85, 20));
    EXPECT_EQ (strip->panKnob.getBounds(), R (15, 24, 34, 34));
    EXPECT_EQ (strip->compKnob.getBounds(), R (71, 24, 34, 34));
    EXPECT_EQ (strip->hpfKnob.getY(), 72);
    EXPECT_EQ (strip->midKnob.getBounds(), R (5, 120, 34, 34));
    EXPECT_EQ (strip->freqKnob.getBounds(), R (42, 120, 34, 34));
    EXPECT_EQ (strip->highKnob.getBounds(), R (80, 120, 34, 34));
    EXPECT_EQ (strip->captionBounds[4], R (4, 154, 37, 12));  // MID
    EXPECT_EQ (strip->captionBounds[5], R (41, 154, 38, 12)); // FRQ
    EXPECT_EQ (strip->captionBounds[6], R (79, 154, 38, 12)); // HI
    EXPECT_EQ (strip->driveKnob.getY(), 168);
    EXPECT_TRUE (strip->sendKnob.isVisible());
    EXPECT_EQ (strip->sendKnob.getBounds(), R (49, 216, 22, 22));
    EXPECT_EQ (strip->sendCaptionBounds, R (4, 238, 113, 12));
    // The SEND row runs from y 216 to 250, so the meter and fader start at 254 and keep the same
    // bottom edge at 612.
    EXPECT_EQ (strip->meterBounds, R (81, 254, 34, 358));
    EXPECT_EQ (strip->fader.getBounds(), R (8, 254, 67, 358));
    EXPECT_EQ (strip->muteButton.getBounds(), R (5, 616, 35, 28));
    EXPECT_EQ (strip->soloButton.getBounds(), R (42, 616, 35, 28));
    EXPECT_EQ (strip->armButton.getBounds(), R (79, 616, 37, 28));
    EXPECT_EQ (strip->nameLabel.getBounds(), R (4, 644, 113, 28));

    // The echo return: its own knobs, "ECHO" on a disabled input button, no R, no SEND, and an
    // empty row that keeps its fader in line with the strips that show SEND.
    EXPECT_EQ (echo->inputButton.getButtonText(), "ECHO");
    EXPECT_FALSE (echo->inputButton.isEnabled());
    EXPECT_TRUE (echo->inputButton.isVisible());
    EXPECT_FALSE (echo->armButton.isVisible());
    EXPECT_FALSE (echo->sendKnob.isVisible());
    EXPECT_FALSE (echo->panKnob.isVisible());
    EXPECT_TRUE (echo->echoPanKnob.isVisible());
    EXPECT_TRUE (echo->reverbVolKnob.isVisible());
    EXPECT_EQ (echo->echoBassKnob.getBounds(), R (5, 120, 34, 34));
    EXPECT_EQ (echo->echoHeadKnob.getBounds(), R (42, 120, 34, 34));
    EXPECT_EQ (echo->echoTrebleKnob.getBounds(), R (80, 120, 34, 34));
    EXPECT_EQ (echo->echoCaptionBounds[6], R (4, 154, 37, 12)); // BASS
    // The echo strip shows no SEND, but its fader matches the other strip's fader through an empty
    // row of the same height.
    EXPECT_EQ (echo->fader.getBounds(), strip->fader.getBounds());
    EXPECT_TRUE (echo->muteButton.isVisible() && echo->soloButton.isVisible() && echo->nameLabel.isVisible());

    // Removing the echo return takes SEND away again.
    ASSERT_TRUE (engine->setEchoSendTrack (7, false));
    strip->syncFromTrack();
    echo->syncFromTrack();
    EXPECT_FALSE (strip->sendKnob.isVisible());
    EXPECT_EQ (echo->inputButton.getButtonText(), "IN1");
    EXPECT_TRUE (echo->armButton.isVisible() && echo->panKnob.isVisible());
    EXPECT_FALSE (echo->echoPanKnob.isVisible());

    // No control of the strip takes the keyboard focus.
    for (auto* child : strip->getChildren())
    {
        EXPECT_FALSE (child->getWantsKeyboardFocus()) << child->getName();
        EXPECT_FALSE (child->getMouseClickGrabsKeyboardFocus()) << child->getName();
    }
}

TEST_F (TrackStripTest, ArmAndTheRecordSafeLock)
{
    // Opens the fixture's default device; its 512-sample block size is checked after disarming.
    openDevice();
    auto strip = makeStrip (2);
    auto& t = *engine->tracks[2];
    // commandModifier is Ctrl on Windows and Linux and Cmd on macOS, so this works as the lock
    // gesture on each platform.
    const auto ctrl = juce::ModifierKeys (juce::ModifierKeys::commandModifier);

    // A plain click arms.
    click (strip->armButton);
    EXPECT_TRUE (t.armed.load());
    EXPECT_TRUE (strip->armButton.getToggleState());
    EXPECT_EQ (reported, (std::vector<Reported> { { 2, TrackStrip::Arm, true } }));

    // Ctrl-click locks: the track is disarmed through the engine and R dims.
    reported.clear();
    click (strip->armButton, ctrl);
    EXPECT_TRUE (t.armSafe.load());
    EXPECT_FALSE (t.armed.load());
    EXPECT_FALSE (strip->armButton.getToggleState());
    EXPECT_EQ (strip->armButton.getAlpha(), 0.4f);
    // Locking disarms through the engine, and disarming the last armed track restores the
    // 512-sample buffer.
    EXPECT_EQ (engine->blockSize, 512) << "disarming the last armed track restores the buffer size";
    EXPECT_EQ (reported, (std::vector<Reported> { { 2, TrackStrip::ArmSafe, true } }));

    // A plain click on a locked track does nothing at all.
    reported.clear();
    // A locked track ignores plain clicks completely: it stays disarmed and sends no report.
    click (strip->armButton);
    EXPECT_FALSE (t.armed.load());
    EXPECT_FALSE (strip->armButton.getToggleState());
    EXPECT_TRUE (reported.empty());

    // A second Ctrl-click unlocks and leaves the track disarmed.
    click (strip->armButton, ctrl);
    EXPECT_FALSE (t.armSafe.load());
    EXPECT_FALSE (t.armed.load());
    EXPECT_EQ (strip->armButton.getAlpha(), 1.0f);
    EXPECT_EQ (reported, (std::vector<Reported> { { 2, TrackStrip::ArmSafe, false } }));

    // The timer's mirror follows the engine's arm flag.
    engine->setTrackArmed (2, true);
    strip->updateFromEngine();
    EXPECT_TRUE (strip->armButton.getToggleState());
    engine->setTrackArmed (2, false);
    strip->updateFromEngine();
    EXPECT_FALSE (strip->armButton.getToggleState());
}

TEST_F (TrackStripTest, MuteSoloAndStripClicksReachTheTrackAndTheOwner)
{
    auto strip = makeStrip (4);
    auto& t = *engine->tracks[4];
    int clicked = -1;
    strip->onStripClicked = [&] (int i) { clicked = i; };

    // Mute, solo, mute leaves mute off and solo on, with three reports in click order.
    click (strip->muteButton);
    click (strip->soloButton);
    click (strip->muteButton);
    EXPECT_FALSE (t.muted.load());
    EXPECT_TRUE (t.soloed.load());
    EXPECT_EQ (reported, (std::vector<Reported> { { 4, TrackStrip::Mute, true },
                                                  { 4, TrackStrip::Solo, true },
                                                  { 4, TrackStrip::Mute, false } }));

    // A click on the strip's body reports the strip's index to the owner.
    strip->mouseDown (mouseEventOn (*strip));
    EXPECT_EQ (clicked, 4);

    // Unset callbacks are skipped.
    strip->onGroupAction = nullptr;
    strip->onStripClicked = nullptr;
    // Without callbacks the solo click still toggles the track, turning solo off, and the body
    // click does nothing further.
    click (strip->soloButton);
    strip->mouseDown (mouseEventOn (*strip));
    EXPECT_FALSE (t.soloed.load());
}

TEST_F (TrackStripTest, NameIsTrimmedAndUpperCasedAndFallsBackToTheTrackNumber)
{
    auto strip = makeStrip (2);
    auto& t = *engine->tracks[2];
    // With no name set, the label shows the 1-based track number: index 2 is "TRACK 3".
    EXPECT_EQ (strip->nameLabel.getText(), "TRACK 3");

    // The edited text is trimmed and upper-cased, and the result is written to the track and
    // shown.
    strip->nameLabel.setText ("  bass Gtr ", juce::sendNotificationSync);
    EXPECT_EQ (t.name, "BASS GTR");
    EXPECT_EQ (strip->nameLabel.getText(), "BASS GTR");

    // A blank edit stores an empty name, and the label falls back to the track number.
    strip->nameLabel.setText ("   ", juce::sendNotificationSync);
    EXPECT_EQ (t.name, "");
    EXPECT_EQ (strip->nameLabel.getText(), "TRACK 3");
}

TEST_F (TrackStripTest, InputMenuListsTheActiveInputsAndAppliesItsResult)
{
    // Flattens the menu to item ID, text and tick state, so its whole contents compare in one
    // assertion.
    auto items = [] (const juce::PopupMenu& menu) {
        std::vector<std::tuple<int, juce::String, bool>> out;
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
            out.emplace_back (it.getItem().itemID, it.getItem().text, it.getItem().isTicked);
        return out;
    };
    using Items = std::vector<std::tuple<int, juce::String, bool>>;

    auto strip = makeStrip (0);
    // Item IDs are 1-based input numbers, and the current input 0 is ticked. With no device the
    // menu offers two inputs.
    EXPECT_EQ (items (strip->createInputMenu()), (Items { { 1, "In 1", true }, { 2, "In 2", false } }))
        << "no device: two inputs";

    openDevice (1);
    // An open device with one input limits the menu to that input.
    EXPECT_EQ (items (strip->createInputMenu()), (Items { { 1, "In 1", true } }));

    // Choice 2 stores the 0-based channel 1 and labels the button "IN2", even though the open
    // device has one input.
    strip->applyInputChoice (2);
    EXPECT_EQ (engine->tracks[0]->inputCh.load(), 1);
    EXPECT_EQ (strip->inputButton.getButtonText(), "IN2");

    // A result of 0 means the menu was dismissed, so the channel and label stay as they were.
    strip->applyInputChoice (0); // dismissed
    EXPECT_EQ (engine->tracks[0]->inputCh.load(), 1);
    EXPECT_EQ (strip->inputButton.getButtonText(), "IN2");
}

TEST_F (TrackStripTest, MeterBallisticsAndHold)
{
    auto strip = makeStrip (0);

    // A step to full scale: the level follows by 40 % of the distance a tick; the hold takes a
    // peak above it and otherwise decays by 0.5 % a tick.
    const float levels[] = { 0.4f, 0.64f, 0.784f };
    const float holds[] = { 1.0f, 0.995f, 1.0f };
    for (int tick = 0; tick < 3; ++tick)
    {
        strip->updateMeters (1.0f, 0.0f);
        EXPECT_NEAR (strip->levelL, levels[tick], 1e-6f);
        EXPECT_NEAR (strip->holdL, holds[tick], 1e-7f);
        EXPECT_EQ (strip->levelR, 0.0f);
        EXPECT_EQ (strip->holdR, 0.0f);
    }

    // An input of 0.499 is below the hold, so the hold decays to 0.5 × 0.995 = 0.4975; 0.6 is
    // above it and is taken as the new hold.
    strip->holdL = 0.5f;
    strip->updateMeters (0.499f, 0.0f);
    EXPECT_NEAR (strip->holdL, 0.4975f, 1e-7f);
    strip->updateMeters (0.6f, 0.0f);
    EXPECT_EQ (strip->holdL, 0.6f);
}
