#include "UiTestKit.h"

#include "ui/Colors.h"
#include "ui/WaveformDisplay.h"

using namespace Corvane;

namespace
{
const juce::Colour background = Colors::darkBrown.darker (0.3f);

// Counts the thumbnail's change messages that reach the display.
struct CountingDisplay : WaveformDisplay
{
    void changeListenerCallback (juce::ChangeBroadcaster* source) override
    {
        ++changes;
        WaveformDisplay::changeListenerCallback (source);
    }
    int changes = 0;
};

// Blended colours may differ from the exact blend by a rounding step.
bool near (juce::Colour a, juce::Colour b)
{
    return std::abs (a.getRed() - b.getRed()) <= 2 && std::abs (a.getGreen() - b.getGreen()) <= 2
           && std::abs (a.getBlue() - b.getBlue()) <= 2;
}

// True when some pixel of the row between x0 and x1 differs from the background.
bool rowHasInk (const juce::Image& image, int y, int x0, int x1)
{
    for (int x = x0; x < x1; ++x)
        if (image.getPixelAt (x, y) != background)
            return true;
    return false;
}

class WaveformDisplayTest : public UiTestKit::UiTest
{
protected:
    // A take of a loud sine on track 0, slot 0, with its thumbnail fully read.
    Take& loadedTake()
    {
        giveTake (0, TestKit::sine (24000, 200.0, 48000.0, 0.9f));
        auto& take = *engine->tracks[0]->takes[0];
        EXPECT_TRUE (UiTestKit::pumpUntil ([&] {
            return take.thumbnail.isFullyLoaded() && take.thumbnail.getTotalLength() > 0.0;
        }));
        return take;
    }
};
} // namespace

TEST_F (WaveformDisplayTest, NoTakeDrawsFrameAndTextAndThePlayheadWhereItIsSet)
{
    WaveformDisplay display;
    display.setSize (200, 40);
    EXPECT_TRUE (display.isOpaque());

    auto image = UiTestKit::snapshot (display);
    EXPECT_EQ (image.getPixelAt (5, 5), background);
    EXPECT_TRUE (near (image.getPixelAt (0, 5), background.overlaidWith (Colors::midBrown.withAlpha (0.4f))));
    EXPECT_TRUE (rowHasInk (image, 20, 70, 130)) << "\"no take\" is written in the middle";
    EXPECT_FALSE (rowHasInk (image, 5, 1, 199)) << "no playhead at 0";

    display.setPlayheadPosition (0.5f);
    image = UiTestKit::snapshot (display);
    EXPECT_TRUE (near (image.getPixelAt (100, 5), background.overlaidWith (Colors::cream.withAlpha (0.85f))));
    EXPECT_EQ (image.getPixelAt (99, 5), background);
    EXPECT_EQ (image.getPixelAt (101, 5), background);
}

TEST_F (WaveformDisplayTest, DrawsTheThumbnailAndNoTakeOnceTheFileIsGone)
{
    auto& take = loadedTake();
    WaveformDisplay display;
    display.setSize (200, 40);
    display.setTake (&take);

    // A loud sine reaches well above and below the centre across the whole width.
    auto image = UiTestKit::snapshot (display);
    EXPECT_NE (image.getPixelAt (10, 20), background);
    EXPECT_NE (image.getPixelAt (190, 20), background);

    ASSERT_TRUE (take.file.deleteFile());
    image = UiTestKit::snapshot (display);
    EXPECT_EQ (image.getPixelAt (10, 20), background);
    EXPECT_TRUE (rowHasInk (image, 20, 70, 130));
}

TEST_F (WaveformDisplayTest, ListensToTheShownTakeOnlyAndOnlyOnce)
{
    auto& take = loadedTake();
    CountingDisplay display;

    display.setTake (&take);
    display.setTake (&take);
    take.thumbnail.sendSynchronousChangeMessage();
    EXPECT_EQ (display.changes, 1);

    display.setTake (nullptr);
    take.thumbnail.sendSynchronousChangeMessage();
    EXPECT_EQ (display.changes, 1);
}

// The track destroys its takes on several roads; a display showing one must never be left with a
// dangling take (AddressSanitizer checks the paint and the destructor).
TEST_F (WaveformDisplayTest, ATakeTheTrackDestroysLeavesTheDisplayEmptyAndSafe)
{
    const std::pair<const char*, std::function<void (Track&, const juce::File&)>> roads[] = {
        { "deleteTake", [] (Track& t, const juce::File&) { t.deleteTake (0); } },
        { "loadFileAsTake into its slot", [] (Track& t, const juce::File& f) { t.loadFileAsTake (f, 0); } },
        { "reset", [] (Track& t, const juce::File&) { t.reset(); } },
    };
    for (const auto& [name, destroy] : roads)
    {
        SCOPED_TRACE (name);
        auto& track = *engine->tracks[0];
        track.reset();
        auto& take = loadedTake();
        const auto other = home.getChildFile ("other.wav");
        ASSERT_TRUE (TestKit::writeWav (other, { TestKit::sine (480, 100.0, 48000.0) }));

        {
            auto display = std::make_unique<CountingDisplay>();
            display->setSize (100, 30);
            display->setTake (&take);

            destroy (track, other);
            EXPECT_EQ (display->getTake(), nullptr);
            const auto image = UiTestKit::snapshot (*display);
            EXPECT_TRUE (rowHasInk (image, 15, 30, 70)) << "draws \"no take\"";
            display->setTake (nullptr);
            display->setTake (track.takes[0].get());
        }
    }
}
