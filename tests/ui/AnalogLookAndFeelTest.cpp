#include "UiTestKit.h"

#include "ui/AnalogLookAndFeel.h"
#include "ui/Colors.h"

using namespace Corvane;

namespace
{
// A 12 x 102 meter: bars 4 wide and 100 high, the left bar at x 1..4, its bottom row at y 100.
juce::Image meterImage (float level, float hold)
{
    juce::Image image (juce::Image::RGB, 12, 102, true);
    juce::Graphics g (image);
    AnalogLookAndFeel::drawVUMeter (g, { 0, 0, 12, 102 }, level, 0.0f, hold, 0.0f);
    return image;
}

// The colour of the left bar's middle column at a height above the bar's bottom (0..99).
juce::Colour barAt (const juce::Image& image, int heightAboveBottom)
{
    return image.getPixelAt (3, 100 - heightAboveBottom);
}
} // namespace

TEST (AnalogLookAndFeel, MeterZonesFollowTheDecibelScale)
{
    struct Case
    {
        float level;
        int greenTop, amberTop, redTop; // heights above the bottom at which each zone still shows, -1 for none
        int firstEmpty;                 // first height that is canvas, -1 when full
    };
    const Case cases[] = {
        { 0.0f, -1, -1, -1, 0 },
        { 0.0039f, -1, -1, -1, 0 },   // below -48 dB: empty
        { 0.5f, 74, 86, -1, 88 },     // -6.02 dB: 87.5 %
        { 0.9f, 74, 89, 97, 99 },     // -0.92 dB: 98.1 %
        { 1.0f, 74, 89, 99, -1 },     // full scale fills the bar
        { 2.0f, 74, 89, 99, -1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.level);
        const auto image = meterImage (c.level, 0.0f);
        if (c.greenTop >= 0)
        {
            EXPECT_EQ (barAt (image, 1), Colors::vuGreen);
            EXPECT_EQ (barAt (image, c.greenTop), Colors::vuGreen);
        }
        if (c.amberTop >= 0)
        {
            EXPECT_EQ (barAt (image, 76), Colors::vuAmber);
            EXPECT_EQ (barAt (image, c.amberTop), Colors::vuAmber);
        }
        if (c.redTop >= 0)
        {
            EXPECT_EQ (barAt (image, 91), Colors::vuRed);
            EXPECT_EQ (barAt (image, c.redTop), Colors::vuRed);
        }
        if (c.firstEmpty >= 0)
        {
            EXPECT_EQ (barAt (image, c.firstEmpty), Colors::canvas);
        }
    }
}

TEST (AnalogLookAndFeel, MeterHoldLine)
{
    const auto ink = Colors::canvas.overlaidWith (Colors::ink.withAlpha (0.6f));
    auto near = [] (juce::Colour a, juce::Colour b) {
        return std::abs (a.getRed() - b.getRed()) < 40 && std::abs (a.getGreen() - b.getGreen()) < 40
               && std::abs (a.getBlue() - b.getBlue()) < 40;
    };

    // No line at or below 0.001.
    const auto none = meterImage (0.0f, 0.001f);
    for (int y = 1; y < 101; ++y)
        EXPECT_EQ (none.getPixelAt (3, y), Colors::canvas) << y;

    // Full scale: at the very top of the bar.
    const auto top = meterImage (0.0f, 1.0f);
    EXPECT_TRUE (near (top.getPixelAt (3, 1), ink));
    EXPECT_EQ (top.getPixelAt (3, 5), Colors::canvas);

    // Half scale (-6.02 dB): 12.5 % down from the top.
    const auto half = meterImage (0.0f, 0.5f);
    EXPECT_TRUE (near (half.getPixelAt (3, 14), ink));
    EXPECT_EQ (half.getPixelAt (3, 20), Colors::canvas);
}

TEST (AnalogLookAndFeel, MonospacedFaceAlwaysLoads)
{
    AnalogLookAndFeel lf;
    ASSERT_NE (lf.monoFont.getTypefacePtr(), nullptr);
    EXPECT_FALSE (AnalogLookAndFeel::monoTypefaceName().isEmpty());
    EXPECT_EQ (lf.monoFont.getHeight(), 11.0f);
    EXPECT_EQ (lf.flashMenuIndex, -1);
}

TEST (AnalogLookAndFeel, ToggledButtonKeepsItsOnColourUnderTheMouse)
{
    AnalogLookAndFeel lf;
    juce::TextButton button ("M");
    button.setLookAndFeel (&lf);
    button.setBounds (0, 0, 30, 20);
    button.setColour (juce::TextButton::buttonOnColourId, Colors::stateBlue);

    auto face = [&] (bool toggled, bool highlighted) {
        button.setToggleState (toggled, juce::dontSendNotification);
        juce::Image image (juce::Image::RGB, 30, 20, true);
        juce::Graphics g (image);
        lf.drawButtonBackground (g, button,
                                 button.findColour (toggled ? juce::TextButton::buttonOnColourId
                                                            : juce::TextButton::buttonColourId),
                                 highlighted, false);
        return image.getPixelAt (4, 4);
    };
    EXPECT_EQ (face (true, true), Colors::stateBlue);
    EXPECT_EQ (face (false, false), Colors::canvas);
    EXPECT_EQ (face (false, true), Colors::canvas.darker (0.04f));
    button.setLookAndFeel (nullptr);
}
