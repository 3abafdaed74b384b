/*
 * Tests a developer panel whose sliders each write one float field of a master bus's settings
 * record, plus wow, flutter and bleed controls that write every track and the engine. Each setting
 * slider is described by an entry in MasterBusDevPanel::sliderSpecs, giving its field, range, step
 * and caption. The checks compare whole settings records exactly. Audio is checked sample for
 * sample against reference buses that are seeded and prepared the same way. Other tests cover the
 * noise floor on the engine's running bus, pushing, reset without notifications, polling of
 * switches, and layout at normal and cramped sizes.
 */
#include "UiTestKit.h"

#include "ui/Colors.h"
#include "ui/MasterBusDevPanel.h"

#include <cmath>
#include <algorithm>

using namespace Corvane;
using Settings = MasterBus::Settings;

namespace
{
// Shared by every prepare and by runThrough's splitting: the 4096-sample programme is exactly
// eight blocks of 512.
constexpr double rate = 48000.0;
constexpr int blockSize = 512;

// The float fields that sameSettings compares, one pointer-to-member per field. A field missing
// here is never compared. The failure message reports a position in this list, not a field name.
const std::vector<float Settings::*> floatFields = {
    &Settings::driveLow, &Settings::driveHigh, &Settings::preEmphasisDb, &Settings::hfSoftDb,
    &Settings::biasScale, &Settings::outputCeiling, &Settings::compThresholdLowDb, &Settings::compThresholdHighDb,
    &Settings::compRatio, &Settings::makeupScale, &Settings::compAttackMs, &Settings::compReleaseMs,
    &Settings::thermalAttackSec, &Settings::thermalReleaseSec, &Settings::thermalCubic, &Settings::msNarrowingDb,
    &Settings::headBumpHz, &Settings::headBumpDb, &Settings::headBumpQ, &Settings::wowDepth,
    &Settings::wowRateHz, &Settings::flutterDepth, &Settings::flutterRateHz, &Settings::noiseFloorDb,
    &Settings::lowEndCrossoverHz, &Settings::lowEndThresholdDb, &Settings::lowEndMaxAttenDb, &Settings::lowEndAttackMs,
    &Settings::lowEndReleaseMs, &Settings::agcTargetDb, &Settings::agcDownTimeSec, &Settings::agcUpTimeSec,
    &Settings::agcDetectorTimeSec, &Settings::agcMaxBoostDb, &Settings::agcMaxCutDb, &Settings::agcAmount,
};

// Every field of two records, exactly; the first difference is reported.
::testing::AssertionResult sameSettings (const Settings& a, const Settings& b)
{
    // Exact inequality with no tolerance, because the panel is expected to store the slider value
    // cast to float unchanged.
    for (size_t i = 0; i < floatFields.size(); ++i)
        if (a.*floatFields[i] != b.*floatFields[i])
            return ::testing::AssertionFailure() << "float field " << i << ": " << a.*floatFields[i]
                                                 << " != " << b.*floatFields[i];
    // The only non-float field compared.
    if (a.agcEnabled != b.agcEnabled)
        return ::testing::AssertionFailure() << "agcEnabled differs";
    return ::testing::AssertionSuccess();
}

// Walks a's channel and sample counts. Every buffer compared here comes from programme(), so the
// sizes match.
bool identical (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        for (int i = 0; i < a.getNumSamples(); ++i)
            if (a.getSample (ch, i) != b.getSample (ch, i))
                return false;
    return true;
}

// Loud enough to drive the saturator, the compressor, the thermal state and the low-end limiter,
// with high-frequency content and a stereo difference.
juce::AudioBuffer<float> programme()
{
    constexpr int n = 4096;
    // The left channel peaks at up to 0.6 + 0.2 = 0.8 and the right at 0.4 + 0.4 = 0.8. The two
    // channels use different frequencies, so their difference is never zero.
    const auto l1 = TestKit::sine (n, 110.0, rate, 0.6f), l2 = TestKit::sine (n, 6000.0, rate, 0.2f);
    const auto r1 = TestKit::sine (n, 70.0, rate, 0.4f), r2 = TestKit::sine (n, 3000.0, rate, 0.4f);
    juce::AudioBuffer<float> buffer (2, n);
    for (int i = 0; i < n; ++i)
    {
        buffer.setSample (0, i, l1[(size_t) i] + l2[(size_t) i]);
        buffer.setSample (1, i, r1[(size_t) i] + r2[(size_t) i]);
    }
    return buffer;
}

// Renders a fresh programme through the bus in blockSize pieces and returns the processed samples.
juce::AudioBuffer<float> runThrough (MasterBus& bus)
{
    auto buffer = programme();
    for (int start = 0; start < buffer.getNumSamples(); start += blockSize)
    {
        // This AudioBuffer constructor refers to the parent's memory without copying, so
        // processing each block writes in place. jmin trims a final partial block, though 4096
        // leaves none.
        juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), 2, start,
                                        juce::jmin (blockSize, buffer.getNumSamples() - start));
        bus.process (block);
    }
    return buffer;
}

// Every bus compared sample for sample is seeded with the same value, so its random parts can
// produce identical output.
void prepareSeeded (MasterBus& bus, const Settings& s)
{
    bus.seedRandom (7);
    bus.prepare (rate, blockSize, 2, s);
}

// Counts every slider change and button click it is told about. It is used to prove that reset
// changes controls without notifying anyone.
struct ChangeCounter : juce::Slider::Listener, juce::Button::Listener
{
    void sliderValueChanged (juce::Slider*) override { ++changes; }
    void buttonClicked (juce::Button*) override { ++changes; }
    int changes = 0;
};
} // namespace

class MasterBusDevPanelTest : public UiTestKit::UiTest
{
};

TEST_F (MasterBusDevPanelTest, EachSliderWritesItsFieldAndTheNextBlockUsesIt)
{
    // The time constants are baked into the bus's coefficients when it is prepared: they reach
    // its record at once and sound from the next prepare.
    const std::vector<float Settings::*> bakedFields = { &Settings::compAttackMs, &Settings::compReleaseMs,
                                                      &Settings::thermalAttackSec, &Settings::thermalReleaseSec,
                                                      &Settings::lowEndCrossoverHz, &Settings::lowEndAttackMs,
                                                      &Settings::lowEndReleaseMs };
    const Settings defaults;

    MasterBus unchanged;
    prepareSeeded (unchanged, defaults);
    const auto withDefaults = runThrough (unchanged);

    for (size_t i = 0; i < MasterBusDevPanel::sliderSpecs.size(); ++i)
    {
        const auto& spec = MasterBusDevPanel::sliderSpecs[i];
        SCOPED_TRACE (juce::String (spec.group) + " " + spec.caption);

        // Three steps away from the default, on the grid.
        const auto defaultSteps = std::round ((defaults.*spec.field - spec.min) / spec.step);
        const auto steps = spec.min + spec.step * (defaultSteps + 3) <= spec.max ? defaultSteps + 3 : defaultSteps - 3;
        const double value = spec.min + spec.step * steps;

        MasterBus bus;
        prepareSeeded (bus, defaults);
        // The bus is already prepared, and constructing the panel does not push anything into it
        // (see the construction test).
        MasterBusDevPanel panel (bus, *engine);
        // Synchronous notification runs the panel's handler before setValue returns, so the record
        // can be checked on the next line.
        panel.settingSliders[i].setValue (value, juce::sendNotificationSync);

        auto expected = defaults;
        expected.*spec.field = (float) value;
        EXPECT_TRUE (sameSettings (bus.settings, expected));

        const auto out = runThrough (bus);
        // A baked field changes only the record until the next prepare, so the output must still
        // equal the default run.
        if (std::find (bakedFields.begin(), bakedFields.end(), spec.field) != bakedFields.end())
        {
            EXPECT_TRUE (identical (out, withDefaults));
        }
        else
        {
            // The reference is prepared directly from the expected record. Equal output shows the
            // live change matches a fresh prepare, and the inequality below shows three steps are
            // audible on this programme.
            MasterBus reference;
            prepareSeeded (reference, expected);
            EXPECT_TRUE (identical (out, runThrough (reference)));
            EXPECT_FALSE (identical (out, withDefaults));
        }
    }
}

TEST_F (MasterBusDevPanelTest, NoiseFloorReachesTheEnginesRunningBus)
{
    openDevice (2, 0, rate, blockSize);
    MasterBusDevPanel panel (engine->masterBus, *engine);
    // Relies on the noise floor being the last spec, which the assert below checks by caption.
    auto& noiseFloor = panel.settingSliders.back();
    ASSERT_EQ (juce::String (MasterBusDevPanel::sliderSpecs.back().caption), "Noise Floor");

    // The stopped engine still runs the master bus: its output is the hiss alone.
    auto hissLevel = [this] {
        // Measures RMS over the second half of the returned samples only.
        const auto out = runFor (blockSize * 40);
        return TestKit::rms (out.data() + out.size() / 2, (int) out.size() / 2);
    };
    const auto at72 = hissLevel();
    ASSERT_GT (at72, 0.0);

    noiseFloor.setValue (-42.0, juce::sendNotificationSync);
    const auto at42 = hissLevel();
    // A 30 dB level change is an amplitude ratio of 10^(30/20) ≈ 31.6, and the 20–50 window allows
    // for spread in the noise RMS.
    EXPECT_GT (at42 / at72, 20.0); // 30 dB more: a ratio of 31.6
    EXPECT_LT (at42 / at72, 50.0);

    noiseFloor.setValue (-96.0, juce::sendNotificationSync);
    // Requires the hiss to fall below 1% of its starting RMS, that is, more than 40 dB down.
    EXPECT_LT (hissLevel(), at72 * 0.01);
}

TEST_F (MasterBusDevPanelTest, ConstructionPushesNothingAndAPushSendsEverySlider)
{
    // Records that a bus starts with load and push back unchanged: they lie on the step grid.
    {
        MasterBus fresh; // its own pre-prepare record
        const auto initial = fresh.settings;
        MasterBusDevPanel panel (fresh, *engine);
        // pushToEngine writes every slider's value into the bus. Because these starting values are
        // on the grid and in range, the record comes back unchanged.
        panel.pushToEngine();
        EXPECT_TRUE (sameSettings (fresh.settings, initial));

        MasterBus prepared;
        prepared.prepare (rate, blockSize, 2, Settings {});
        MasterBusDevPanel warmPanel (prepared, *engine);
        warmPanel.pushToEngine();
        EXPECT_TRUE (sameSettings (prepared.settings, Settings {}));
    }

    MasterBus bus;
    bus.prepare (rate, blockSize, 2, Settings {});
    auto odd = Settings {};
    odd.driveLow = 1.2345f;      // off the grid
    odd.noiseFloorDb = -100.0f;  // below the slider's range
    odd.thermalCubic = 0.02f;    // no slider
    bus.applySettings (odd);

    // Construction leaves the odd record in place, while slider 0 shows 1.2345 snapped to the 0.01
    // grid.
    MasterBusDevPanel panel (bus, *engine);
    EXPECT_TRUE (sameSettings (bus.settings, odd));
    EXPECT_DOUBLE_EQ (panel.settingSliders[0].getValue(), 1.23);

    // Changed behind the panel's back: a slider's field is overwritten, a field without one kept.
    auto behind = bus.settings;
    behind.driveHigh = 5.0f;
    behind.thermalCubic = 0.03f;
    bus.applySettings (behind);

    // Moving one slider pushes all of them. driveLow becomes its snapped 1.23, noiseFloorDb is
    // clamped to the slider's -96 minimum, and driveHigh's 5.0 is replaced by the slider's value.
    // thermalCubic has no slider, so its 0.03 survives.
    panel.settingSliders[8].setValue (0.5, juce::sendNotificationSync); // Makeup Scale

    auto expected = odd;
    expected.driveLow = 1.23f;
    expected.noiseFloorDb = -96.0f;
    expected.makeupScale = 0.5f;
    expected.thermalCubic = 0.03f;
    EXPECT_TRUE (sameSettings (bus.settings, expected));
}

TEST_F (MasterBusDevPanelTest, ResetToWarmRestoresTheDefaultsWithoutFiringHandlers)
{
    MasterBus bus;
    bus.prepare (rate, blockSize, 2, Settings {});
    MasterBusDevPanel panel (bus, *engine);

    // Every slider goes to its minimum, so each field differs from the defaults that reset must
    // restore.
    for (auto& slider : panel.settingSliders)
        slider.setValue (slider.getMinimum(), juce::sendNotificationSync);
    // These fields are changed directly on the bus. Reset must restore them too, because the check
    // compares the whole record with a default Settings.
    auto hidden = bus.settings;
    hidden.agcEnabled = true;
    hidden.headBumpQ = 2.0f;
    hidden.wowRateHz = 1.0f;
    bus.applySettings (hidden);
    panel.wowDepthSlider.setValue (3.0, juce::sendNotificationSync);
    panel.flutterDepthSlider.setValue (0.5, juce::sendNotificationSync);
    panel.bleedAmountSlider.setValue (0.04, juce::sendNotificationSync);
    for (auto& t : engine->tracks)
        t->wowEnabled = false;
    engine->bleedEnabled = false;
    // Called directly so the toggles pick up the switched-off wow and bleed before reset.
    panel.timerCallback();

    // Listeners are added only after setup, so only reset's own notifications would count.
    ChangeCounter counter;
    for (auto& slider : panel.settingSliders)
        slider.addListener (&counter);
    for (auto* slider : { &panel.wowDepthSlider, &panel.flutterDepthSlider, &panel.bleedAmountSlider })
        slider->addListener (&counter);
    panel.wowToggle.addListener (&counter);
    panel.bleedToggle.addListener (&counter);

    panel.resetButton.triggerClick();
    // Pumps messages until the engine's bleed switch is back on before anything else is checked.
    ASSERT_TRUE (UiTestKit::pumpUntil ([this] { return engine->bleedEnabled.load(); }));

    const Settings warm;
    EXPECT_TRUE (sameSettings (bus.settings, warm));
    for (size_t i = 0; i < MasterBusDevPanel::sliderSpecs.size(); ++i)
        EXPECT_EQ ((float) panel.settingSliders[i].getValue(), warm.*MasterBusDevPanel::sliderSpecs[i].field) << i;

    // The warm values are wow depth 1.5, flutter 0, bleed amount 0.015, and both switches on.
    EXPECT_DOUBLE_EQ (panel.wowDepthSlider.getValue(), 1.5);
    EXPECT_DOUBLE_EQ (panel.flutterDepthSlider.getValue(), 0.0);
    for (auto& t : engine->tracks)
    {
        EXPECT_TRUE (t->wowEnabled.load());
        EXPECT_EQ (t->wowDepth.load(), 1.5f);
        EXPECT_EQ (t->flutterDepth.load(), 0.0f);
    }
    EXPECT_TRUE (panel.wowToggle.getToggleState());
    EXPECT_EQ (panel.wowToggle.getButtonText(), "WOW ON");

    EXPECT_EQ (engine->bleedAmount.load(), 0.015f);
    EXPECT_DOUBLE_EQ (panel.bleedAmountSlider.getValue(), 0.015);
    EXPECT_TRUE (panel.bleedToggle.getToggleState());
    EXPECT_EQ (panel.bleedToggle.getButtonText(), "BLEED ON");

    // Zero notifications while the engine and bus still changed shows that reset writes them
    // itself, not through the control handlers.
    EXPECT_EQ (counter.changes, 0);
    // counter was declared after the panel, so it is destroyed first. Its registrations must go
    // before that.
    for (auto& slider : panel.settingSliders)
        slider.removeListener (&counter);
    for (auto* slider : { &panel.wowDepthSlider, &panel.flutterDepthSlider, &panel.bleedAmountSlider })
        slider->removeListener (&counter);
    panel.wowToggle.removeListener (&counter);
    panel.bleedToggle.removeListener (&counter);
}

TEST_F (MasterBusDevPanelTest, WowAndBleedControlsWriteAllTracksAndTheEngine)
{
    // Only track 0 is changed, and the sliders below show its values.
    engine->tracks[0]->wowDepth = 2.0f;
    engine->tracks[0]->flutterDepth = 0.25f;
    engine->bleedEnabled = false;
    engine->bleedAmount = 0.02f;

    MasterBusDevPanel panel (engine->masterBus, *engine);
    EXPECT_DOUBLE_EQ (panel.wowDepthSlider.getValue(), 2.0);
    EXPECT_DOUBLE_EQ (panel.flutterDepthSlider.getValue(), 0.25);
    EXPECT_FALSE (panel.wowToggle.getToggleState());
    EXPECT_EQ (panel.wowToggle.getButtonText(), "WOW OFF");
    EXPECT_FALSE (panel.bleedToggle.getToggleState());
    EXPECT_EQ (panel.bleedToggle.getButtonText(), "BLEED OFF");
    EXPECT_DOUBLE_EQ (panel.bleedAmountSlider.getValue(), 0.02);

    auto allTracks = [this] (auto pred) {
        for (auto& t : engine->tracks)
            if (! pred (*t))
                return false;
        return true;
    };

    panel.wowToggle.triggerClick();
    // The toggle's effect on the tracks is polled by pumping messages, not assumed to be
    // immediate.
    ASSERT_TRUE (UiTestKit::pumpUntil ([&] { return allTracks ([] (Track& t) { return t.wowEnabled.load(); }); }));
    EXPECT_EQ (panel.wowToggle.getButtonText(), "WOW ON");
    panel.wowToggle.triggerClick();
    ASSERT_TRUE (UiTestKit::pumpUntil ([&] { return allTracks ([] (Track& t) { return ! t.wowEnabled.load(); }); }));
    EXPECT_EQ (panel.wowToggle.getButtonText(), "WOW OFF");

    panel.wowDepthSlider.setValue (3.25, juce::sendNotificationSync);
    // Every track must now hold flutter 0.25, including tracks that never had it. So a wow depth
    // change also writes the flutter slider's current value.
    EXPECT_TRUE (allTracks ([] (Track& t) { return t.wowDepth.load() == 3.25f && t.flutterDepth.load() == 0.25f; }));
    panel.flutterDepthSlider.setValue (0.5, juce::sendNotificationSync);
    EXPECT_TRUE (allTracks ([] (Track& t) { return t.wowDepth.load() == 3.25f && t.flutterDepth.load() == 0.5f; }));

    panel.bleedToggle.triggerClick();
    ASSERT_TRUE (UiTestKit::pumpUntil ([this] { return engine->bleedEnabled.load(); }));
    EXPECT_EQ (panel.bleedToggle.getButtonText(), "BLEED ON");
    panel.bleedAmountSlider.setValue (0.031, juce::sendNotificationSync);
    // The bleed amount reaches the engine synchronously with the slider's notification.
    EXPECT_EQ (engine->bleedAmount.load(), 0.031f);
}

TEST_F (MasterBusDevPanelTest, SwitchesFollowChangesMadeElsewhereButDepthsDoNot)
{
    MasterBusDevPanel panel (engine->masterBus, *engine);
    ASSERT_FALSE (panel.wowToggle.getToggleState());
    ASSERT_TRUE (panel.bleedToggle.getToggleState());

    for (auto& t : engine->tracks)
    {
        t->wowEnabled = true;
        t->wowDepth = 3.0f;
    }
    engine->bleedEnabled = false;

    // The switches are expected to follow the engine through polling within two seconds. The wow
    // depth slider keeps 1.5 although every track now holds 3.0.
    EXPECT_TRUE (UiTestKit::pumpUntil (
        [&] { return panel.wowToggle.getToggleState() && ! panel.bleedToggle.getToggleState(); },
        std::chrono::milliseconds (2000)));
    EXPECT_EQ (panel.wowToggle.getButtonText(), "WOW ON");
    EXPECT_EQ (panel.bleedToggle.getButtonText(), "BLEED OFF");
    EXPECT_DOUBLE_EQ (panel.wowDepthSlider.getValue(), 1.5);
}

TEST_F (MasterBusDevPanelTest, LayoutAndPaint)
{
    MasterBusDevPanel panel (engine->masterBus, *engine);
    ASSERT_EQ (panel.getWidth(), 440);
    ASSERT_EQ (panel.getHeight(), 1040);

    // There are 8 group headings and 26 slider captions.
    ASSERT_EQ (panel.labels.size(), 8u + 26u);
    EXPECT_EQ (panel.labels[0].text, "SATURATION");
    EXPECT_TRUE (panel.labels[0].isHeading);
    EXPECT_EQ (panel.labels[0].bounds, juce::Rectangle<int> (8, 8, 424, 20));
    EXPECT_EQ (panel.labels[1].text, "Drive Low");
    EXPECT_EQ (panel.labels[1].bounds, juce::Rectangle<int> (8, 30, 130, 26));
    // x = 8 + 130 after the caption column, width = 440 − 8 − 138, and y = 30 + 3 to centre a
    // 20-pixel slider in a 26-pixel row.
    EXPECT_EQ (panel.settingSliders[0].getBounds(), juce::Rectangle<int> (138, 33, 294, 20));
    EXPECT_EQ (panel.labels[6].text, "COMPRESSION"); // after five rows and a 4-pixel gap
    // The 8 margin, a 20-pixel heading plus 2, five 26-pixel rows plus 2 each, and the 4-pixel gap
    // add up to 174.
    EXPECT_EQ (panel.labels[6].bounds.getY(), 8 + 22 + 5 * 28 + 4);
    EXPECT_EQ (panel.resetButton.getBounds(), juce::Rectangle<int> (8, 1004, 130, 26));
    EXPECT_EQ (panel.wowToggle.getWidth(), 120);
    EXPECT_EQ (panel.wowToggle.getHeight(), 20);

    const auto image = UiTestKit::snapshot (panel);
    // The corner pixel is the outline, (400, 18) lies inside the first heading bar at y 8 to 28,
    // and (430, 1035) is below the reset button's bottom edge at 1030.
    EXPECT_EQ (image.getPixelAt (0, 0), Colors::outline);
    EXPECT_EQ (image.getPixelAt (400, 18), Colors::ink);    // heading bar, right of its text
    EXPECT_EQ (image.getPixelAt (430, 1035), Colors::canvas); // bottom margin

    // Too small for its contents, even for its margins: nothing gets a negative size (the
    // captions' places are the panel's own rectangles, which nothing clamps), whatever shows stays
    // inside the panel, and it still paints.
    for (const auto& [width, height] : { std::pair { 100, 60 }, std::pair { 10, 10 } })
    {
        SCOPED_TRACE (juce::String (width) + " x " + juce::String (height));
        panel.setSize (width, height);
        // An empty rectangle passes wherever it sits. Anything with area must lie within the
        // panel.
        const auto inside = [&panel] (juce::Rectangle<int> r) {
            return r.isEmpty() || panel.getLocalBounds().contains (r);
        };
        for (const auto& label : panel.labels)
        {
            EXPECT_GE (label.bounds.getWidth(), 0) << label.text;
            EXPECT_GE (label.bounds.getHeight(), 0) << label.text;
            EXPECT_TRUE (inside (label.bounds)) << label.text << " at " << label.bounds.toString();
        }
        for (auto* child : panel.getChildren())
            EXPECT_TRUE (inside (child->getBounds())) << child->getBounds().toString();
        // Snapshotting still works and covers the panel's whole width, even at 10 by 10.
        EXPECT_EQ (UiTestKit::snapshot (panel).getWidth(), width);
    }
}
