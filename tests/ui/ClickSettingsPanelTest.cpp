/*
 * Checks the click settings panel against the fixture's engine. A fresh panel reads its starting
 * state from the engine's atomics. Its buttons, sliders and bpm text box then write back to those
 * atomics, some synchronously and some only after the message loop runs. Later tests pin the pitch
 * thresholds, the bpm range and the fixed layout.
 */
#include "UiTestKit.h"

#include "ui/ClickSettingsPanel.h"

using namespace Corvane;

namespace
{
// Returns the first Label child of the slider, which these tests treat as its value text box;
// nullptr when the slider has no such child.
juce::Label* textBoxOf (juce::Slider& slider)
{
    for (auto* child : slider.getChildren())
        if (auto* label = dynamic_cast<juce::Label*> (child))
            return label;
    return nullptr;
}

// Builds a double-click event (click count 2, not dragged) at the component's centre, with the
// component as both event target and originator, so mouseDoubleClick can be called directly.
juce::MouseEvent mouseEventOn (juce::Component& c)
{
    const juce::Point<float> centre = c.getLocalBounds().getCentre().toFloat();
    return { juce::Desktop::getInstance().getMainMouseSource(), centre, juce::ModifierKeys(), 0.0f, 0.0f, 0.0f,
             0.0f, 0.0f, &c, &c, juce::Time::getCurrentTime(), centre, juce::Time::getCurrentTime(), 2, false };
}
} // namespace

class ClickSettingsPanelTest : public UiTestKit::UiTest
{
};

TEST_F (ClickSettingsPanelTest, PitchButtonsWriteBothPitchesAndLightOnlyThemselves)
{
    ClickSettingsPanel panel (*engine);
    struct Case
    {
        juce::TextButton& button;
        float accent, beat;
    };
    // The beat pitch is two thirds of the accent in each case (2520 → 1680, 630 → 420). The order
    // high, low, med makes every click move the lit button.
    const Case cases[] = { { panel.highButton, 2520.0f, 1680.0f },
                           { panel.lowButton, 630.0f, 420.0f },
                           { panel.medButton, 1260.0f, 840.0f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.button.getButtonText());
        c.button.triggerClick();
        // The write can land after the click, so the loop is pumped until the accent arrives.
        UiTestKit::pumpUntil ([&] { return engine->clickAccentPitch.load() == c.accent; });
        EXPECT_EQ (engine->clickAccentPitch.load(), c.accent);
        EXPECT_EQ (engine->clickBeatPitch.load(), c.beat);
        // Exactly one of the three buttons is lit: the one just clicked.
        for (auto* b : { &panel.lowButton, &panel.medButton, &panel.highButton })
            EXPECT_EQ (b->getToggleState(), b == &c.button) << b->getButtonText();
    }
    // A second click on the lit button keeps it lit.
    panel.medButton.triggerClick();
    // Gives any queued update time to unlight the button before the state is read.
    UiTestKit::pumpFor (std::chrono::milliseconds (50));
    EXPECT_TRUE (panel.medButton.getToggleState());
}

TEST_F (ClickSettingsPanelTest, LitPitchButtonFollowsTheStoredAccent)
{
    struct Case
    {
        float accent;
        const char* lit;
    };
    // The cases sit on both sides of each threshold: 899 is LOW and 900 is MED; 1499 is MED and
    // 1500 is HIGH.
    for (const auto& c : { Case { 630.0f, "LOW" }, Case { 899.0f, "LOW" }, Case { 900.0f, "MED" },
                           Case { 1499.0f, "MED" }, Case { 1500.0f, "HIGH" }, Case { 2520.0f, "HIGH" } })
    {
        // Set before the panel is built, because the lit button comes from the stored value at
        // construction.
        engine->clickAccentPitch = c.accent;
        ClickSettingsPanel panel (*engine);
        SCOPED_TRACE (c.accent);
        for (auto* b : { &panel.lowButton, &panel.medButton, &panel.highButton })
            EXPECT_EQ (b->getToggleState(), b->getButtonText() == c.lit) << b->getButtonText();
        // Building the panel writes nothing.
        EXPECT_EQ (engine->clickAccentPitch.load(), c.accent);
        // Only the accent was set, so the beat pitch is expected at 840 whatever accent is stored.
        EXPECT_EQ (engine->clickBeatPitch.load(), 840.0f);
    }
}

TEST_F (ClickSettingsPanelTest, ControlsStartFromTheEngineAndWriteItAtOnce)
{
    engine->clickEnabled = true;
    engine->clickBpm = 96.0f;
    engine->clickVolume = 0.25f;
    ClickSettingsPanel panel (*engine);
    EXPECT_TRUE (panel.onButton.getToggleState());
    EXPECT_EQ (panel.bpmSlider.getValue(), 96.0);
    EXPECT_DOUBLE_EQ (panel.volumeSlider.getValue(), 0.25);

    panel.onButton.triggerClick();
    // An assertion, so a timeout ends the test instead of checking a stale toggle state.
    ASSERT_TRUE (UiTestKit::pumpUntil ([&] { return ! engine->clickEnabled.load(); }));
    EXPECT_FALSE (panel.onButton.getToggleState());

    // sendNotificationSync runs the slider's listener at once, so the engine can be read without
    // pumping.
    panel.volumeSlider.setValue (0.8, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (engine->clickVolume.load(), 0.8f);
    panel.bpmSlider.setValue (140.4, juce::sendNotificationSync);
    EXPECT_EQ (engine->clickBpm.load(), 140.0f); // whole beats per minute only
}

TEST_F (ClickSettingsPanelTest, BpmDoubleClickResetsTo120AndTypedTempoIsClampedToTheRange)
{
    engine->clickBpm = 80.0f;
    ClickSettingsPanel panel (*engine);
    // Gives the panel its bounds before the event is built from the slider's centre.
    panel.setSize (240, 208);

    panel.bpmSlider.mouseDoubleClick (mouseEventOn (panel.bpmSlider));
    EXPECT_EQ (engine->clickBpm.load(), 120.0f);

    auto* box = textBoxOf (panel.bpmSlider);
    ASSERT_NE (box, nullptr);
    EXPECT_TRUE (box->isEditable());
    // Typed values are clamped to 20..300: "500" becomes 300 and "5" becomes 20.
    box->setText ("500", juce::sendNotificationSync);
    EXPECT_EQ (engine->clickBpm.load(), 300.0f);
    box->setText ("5", juce::sendNotificationSync);
    EXPECT_EQ (engine->clickBpm.load(), 20.0f);
}

TEST_F (ClickSettingsPanelTest, LayoutAndNothingTakesTheKeyboardFocus)
{
    ClickSettingsPanel panel (*engine);
    // Controls are inset 12 pixels (216 = 240 − 2 × 12), and the rows are 48 apart at 32, 80 and
    // 128. The pitch buttons are 70 wide with 2-pixel gaps (13, 85, 157).
    EXPECT_EQ (panel.getBounds(), juce::Rectangle<int> (0, 0, 240, 208));
    EXPECT_EQ (panel.onButton.getBounds(), juce::Rectangle<int> (12, 32, 216, 22));
    EXPECT_EQ (panel.bpmSlider.getBounds(), juce::Rectangle<int> (12, 80, 216, 22));
    EXPECT_EQ (panel.volumeSlider.getBounds(), juce::Rectangle<int> (12, 128, 216, 22));
    EXPECT_EQ (panel.lowButton.getBounds(), juce::Rectangle<int> (13, 177, 70, 20));
    EXPECT_EQ (panel.medButton.getBounds(), juce::Rectangle<int> (85, 177, 70, 20));
    EXPECT_EQ (panel.highButton.getBounds(), juce::Rectangle<int> (157, 177, 70, 20));

    // Checked for the panel and each of its six controls.
    EXPECT_FALSE (panel.getWantsKeyboardFocus());
    for (auto* c : std::initializer_list<juce::Component*> { &panel.onButton, &panel.bpmSlider, &panel.volumeSlider,
                                                             &panel.lowButton, &panel.medButton, &panel.highButton })
        EXPECT_FALSE (c->getWantsKeyboardFocus());

    auto* box = textBoxOf (panel.bpmSlider);
    ASSERT_NE (box, nullptr);
    EXPECT_EQ (box->getWidth(), 48);
    EXPECT_EQ (box->getX(), 0); // text box on the left
}
