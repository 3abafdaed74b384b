/*
 * Checks how the scrub bar maps the timeline onto the engine's playhead, when it reopens take
 * files to learn their lengths, when its timer asks for a repaint, and which pixels it paints.
 * Local helpers build mouse events that can be passed straight to the bar's handlers. They also
 * count repaint requests through a cached image and count reader opens on the message thread. A
 * canvas-filled parent gives snapshots a known background. Most tests stop the bar's timer and
 * call timerCallback by hand, so each update happens at a known point.
 */
#include "UiTestKit.h"

#include "ui/Colors.h"
#include "ui/ScrubBar.h"

using namespace Corvane;

namespace
{
// Mouse-down and event times are the same instant and the position equals the down position, so
// the bar sees a single click with no drag distance. Event and originator are both c, so the
// coordinates are local to it.
juce::MouseEvent mouseAt (juce::Component& c, float x, float y)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), { x, y }, {},
                             juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                             juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                             juce::MouseInputSource::defaultTiltY, &c, &c, now, { x, y }, now, 1, false);
}

// Counts the repaints asked of the component it is installed on; draws nothing.
struct RepaintCounter : juce::CachedComponentImage
{
    explicit RepaintCounter (int& n) : count (n) {}
    void paint (juce::Graphics&) override {}
    // The comma expression counts the request and then returns false. Whole and partial
    // invalidations each add one, so one repaint of the bar counts once.
    bool invalidateAll() override { return ++count, false; }
    bool invalidate (const juce::Rectangle<int>&) override { return ++count, false; }
    void releaseResources() override {}
    // Refers to the test's own int, which must outlive the image while it stays installed.
    int& count;
};

// A WAV reader that counts how often the message thread opens one (the thumbnail thread's reads
// are left out).
struct CountingWavFormat : juce::WavAudioFormat
{
    explicit CountingWavFormat (int& n) : opened (n) {}
    juce::AudioFormatReader* createReaderFor (juce::InputStream* in, bool deleteOnFailure) override
    {
        // Only opens on the message thread are counted, so background thumbnail reads on other
        // threads cannot change the totals the tests expect.
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
            ++opened;
        return WavAudioFormat::createReaderFor (in, deleteOnFailure);
    }
    int& opened;
};

// Paints canvas behind the bar, as the transport bar does.
struct Backing : juce::Component
{
    void paint (juce::Graphics& g) override { g.fillAll (Colors::canvas); }
};

// Compares red, green and blue only, each within the tolerance, because blended colours can round
// a unit or two differently from the computed overlay.
bool near (juce::Colour a, juce::Colour b, int tolerance = 3)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
           && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}

class ScrubBarTest : public UiTestKit::UiTest
{
protected:
    // A real mono 16-bit file at 8000 Hz that lasts the given time.
    juce::File longFile (const juce::String& name, double seconds)
    {
        auto file = home.getChildFile (name + ".wav");
        // Silence is enough because only the length matters: for example 400 s gives 3,200,000
        // zero samples.
        const std::vector<float> samples ((size_t) (seconds * 8000.0), 0.0f);
        EXPECT_TRUE (TestKit::writeWav (file, { samples }, 8000.0, 16));
        return file;
    }

    // Reads the playhead in seconds through the bar's own conversion, so the tests use the same
    // rate handling the bar does.
    double playhead() const { return ScrubBar::playheadSeconds (*engine); }
};
} // namespace

TEST_F (ScrubBarTest, TimelineIsThreeHundredSecondsOrTheLongestTakeAndAClickSeeksIntoIt)
{
    ScrubBar bar (*engine);
    // At 854 pixels wide, x = 427 is exactly half the width: 150 s of the default 300 s, and 200 s
    // once a 400 s take lengthens the timeline.
    bar.setSize (854, 20);

    EXPECT_DOUBLE_EQ (bar.getTimelineDuration(), 300.0);
    bar.mouseDown (mouseAt (bar, 427.0f, 10.0f));
    // The tolerance is one sample at the engine's rate.
    EXPECT_NEAR (playhead(), 150.0, 1.0 / engine->sampleRate);

    const auto file = longFile ("long", 400.0);
    engine->tracks[3]->loadFileAsTake (file, 1);
    EXPECT_DOUBLE_EQ (bar.getTimelineDuration(), 400.0);
    bar.mouseDown (mouseAt (bar, 427.0f, 10.0f));
    EXPECT_NEAR (playhead(), 200.0, 1.0 / engine->sampleRate);

    // Drags seek too, clamped to the ends of the timeline.
    bar.mouseDrag (mouseAt (bar, 2000.0f, 10.0f));
    EXPECT_NEAR (playhead(), 400.0, 1.0 / engine->sampleRate);
    bar.mouseDrag (mouseAt (bar, -30.0f, 10.0f));
    EXPECT_EQ (engine->playheadSamples.load(), 0);

    // A take whose file has gone, or no active slot, does not lengthen it.
    ASSERT_TRUE (file.deleteFile());
    EXPECT_DOUBLE_EQ (bar.getTimelineDuration(), 300.0);
    // The file is recreated first, so only activeTake = -1 can explain the 300 s that follows.
    longFile ("long", 400.0);
    engine->tracks[3]->activeTake = -1;
    EXPECT_DOUBLE_EQ (bar.getTimelineDuration(), 300.0);
}

TEST_F (ScrubBarTest, TakeLengthsAreReadOnceAndFollowChangesOfTakeAndFile)
{
    int opened = 0;
    juce::AudioFormatManager counting;
    // Passing true makes the counting WAV reader the manager's default format.
    counting.registerFormat (new CountingWavFormat (opened), true);

    auto& track = *engine->tracks[0];
    const auto first = longFile ("first", 400.0);
    const auto second = longFile ("second", 500.0);
    track.takes[0] = std::make_unique<Take> (first, engine->thumbnailCache, counting);
    track.takes[1] = std::make_unique<Take> (second, engine->thumbnailCache, counting);
    track.activeTake = 0;

    ScrubBar bar (*engine);
    bar.stopTimer();
    // Resets the count after construction so only the bar's own reads are counted.
    opened = 0; // a take's thumbnail opens its file once when the take is made
    // Ten queries with a single open show that the length is cached between calls.
    for (int tick = 0; tick < 10; ++tick)
        EXPECT_DOUBLE_EQ (bar.getTimelineDuration(), 400.0);
    EXPECT_EQ (opened, 1);

    // Another active take shows at once.
    track.activeTake = 1;
    EXPECT_DOUBLE_EQ (bar.getTimelineDuration(), 500.0);

    // So does a new file under the same take.
    longFile ("second", 450.0);
    EXPECT_DOUBLE_EQ (bar.getTimelineDuration(), 450.0);
    EXPECT_DOUBLE_EQ (bar.getTimelineDuration(), 450.0);
    EXPECT_EQ (opened, 3);

    // And a new take object on the first file.
    track.takes[0] = std::make_unique<Take> (longFile ("first", 420.0), engine->thumbnailCache, counting);
    track.activeTake = 0;
    EXPECT_DOUBLE_EQ (bar.getTimelineDuration(), 420.0);

    // These takes were built with the local counting manager, which is destroyed at the end of
    // this body while the engine lives on, so they are released first.
    track.takes[0].reset();
    track.takes[1].reset();
}

TEST_F (ScrubBarTest, RepaintsOnlyWhenADrawnFractionChanges)
{
    ScrubBar bar (*engine);
    // Stops the timer so repaints come only from the explicit ticks below.
    bar.stopTimer();
    bar.setBounds (0, 0, 300, 20);
    bar.setVisible (true);
    int repaints = 0;
    bar.setCachedComponentImage (new RepaintCounter (repaints));
    // Installing the image already requested a repaint, so the count restarts from zero.
    repaints = 0; // installing it counts as one

    bar.timerCallback(); // nothing has moved from the initial state
    EXPECT_EQ (repaints, 0);

    // 30 s of the 300 s timeline gives a playhead fraction of 0.1.
    engine->playheadSamples = (juce::int64) (30.0 * engine->sampleRate);
    bar.timerCallback();
    EXPECT_EQ (repaints, 1);
    EXPECT_FLOAT_EQ (bar.playheadFraction, 0.1f);
    // A tick whose fractions have not changed must not ask for a repaint.
    bar.timerCallback();
    EXPECT_EQ (repaints, 1);

    // Three values change in one tick but cause one repaint: 90/300 = 0.3, 60/300 = 0.2, and 600 s
    // clamps to 1.0.
    engine->bookmarkSeconds = 90.0;
    engine->punchInSeconds = 60.0;
    engine->punchOutSeconds = 600.0; // beyond the timeline: drawn at its end
    bar.timerCallback();
    EXPECT_EQ (repaints, 2);
    EXPECT_FLOAT_EQ (bar.bookmarkFraction, 0.3f);
    EXPECT_FLOAT_EQ (bar.punchInFraction, 0.2f);
    EXPECT_FLOAT_EQ (bar.punchOutFraction, 1.0f);
    bar.timerCallback();
    EXPECT_EQ (repaints, 2);

    // Negative seconds mean the marker is unset, which the bar stores as a fraction of -1.
    engine->punchInSeconds = -1.0;
    engine->punchOutSeconds = -1.0;
    bar.timerCallback();
    EXPECT_EQ (repaints, 3);
    EXPECT_EQ (bar.punchInFraction, -1.0f);

    // A rate of 0 puts the playhead at 0.
    engine->sampleRate = 0.0;
    bar.timerCallback();
    EXPECT_EQ (repaints, 4);
    EXPECT_EQ (bar.playheadFraction, 0.0f);
}

TEST_F (ScrubBarTest, DrawsPlayheadPunchRangeBookmarkAndCentreLine)
{
    // 300 pixels for the 300-second timeline: one pixel per second. Lane rows 4..15, centre line
    // rows 9 and 10.
    Backing backing;
    backing.setSize (300, 20);
    ScrubBar bar (*engine);
    bar.stopTimer();
    backing.addAndMakeVisible (bar);
    bar.setBounds (0, 0, 300, 20);

    // Each call sets the engine state, runs one timer tick and snapshots the parent, so canvas
    // shows wherever the bar paints nothing.
    auto draw = [&] (double playheadSeconds, double in, double out, double bookmark) {
        engine->playheadSamples = (juce::int64) (playheadSeconds * engine->sampleRate);
        engine->punchInSeconds = in;
        engine->punchOutSeconds = out;
        engine->bookmarkSeconds = bookmark;
        bar.timerCallback();
        return UiTestKit::snapshot (backing);
    };
    // The punch band is red at 25 % alpha over canvas, so its pixels are compared with near rather
    // than exactly.
    const auto pale = Colors::canvas.overlaidWith (Colors::recordRed.withAlpha (0.25f));

    {
        SCOPED_TRACE ("playhead in the middle, no markers");
        const auto image = draw (150.0, -1.0, -1.0, -1.0);
        // At 150 s the playhead is a two-pixel line in columns 149 and 150. It covers the lane
        // rows 4 to 15 and nothing above or below.
        for (int y : { 4, 15 })
        {
            EXPECT_EQ (image.getPixelAt (149, y), Colors::ink);
            EXPECT_EQ (image.getPixelAt (150, y), Colors::ink);
            EXPECT_EQ (image.getPixelAt (148, y), Colors::canvas);
            EXPECT_EQ (image.getPixelAt (151, y), Colors::canvas);
        }
        EXPECT_EQ (image.getPixelAt (149, 3), Colors::canvas);
        EXPECT_EQ (image.getPixelAt (149, 16), Colors::canvas);
        for (int x : { 0, 60, 299 })
        {
            EXPECT_EQ (image.getPixelAt (x, 9), Colors::ink);
            EXPECT_EQ (image.getPixelAt (x, 10), Colors::ink);
            EXPECT_EQ (image.getPixelAt (x, 8), Colors::canvas);
            EXPECT_EQ (image.getPixelAt (x, 11), Colors::canvas);
        }
    }
    {
        SCOPED_TRACE ("playhead beyond the end draws at the right edge");
        // 400 s is past the 300 s timeline, so the line clamps to columns 298 and 299.
        const auto image = draw (400.0, -1.0, -1.0, -1.0);
        EXPECT_EQ (image.getPixelAt (298, 5), Colors::ink);
        EXPECT_EQ (image.getPixelAt (299, 5), Colors::ink);
        EXPECT_EQ (image.getPixelAt (297, 5), Colors::canvas);
    }
    {
        SCOPED_TRACE ("punch range with both points, bookmark");
        // Punch-in at 60 s draws red in columns 59 and 60, and punch-out at 120 s in columns 119
        // and 120. Pale fill lies between them. The bookmark at 200 s sits in row 0, above the
        // lane, and none of it shows inside the lane.
        const auto image = draw (0.0, 60.0, 120.0, 200.0);
        for (int y : { 4, 15 })
        {
            EXPECT_EQ (image.getPixelAt (58, y), Colors::canvas);
            EXPECT_EQ (image.getPixelAt (59, y), Colors::recordRed);
            EXPECT_EQ (image.getPixelAt (60, y), Colors::recordRed);
            EXPECT_TRUE (near (image.getPixelAt (61, y), pale));
            EXPECT_TRUE (near (image.getPixelAt (90, y), pale));
            EXPECT_TRUE (near (image.getPixelAt (118, y), pale));
            EXPECT_EQ (image.getPixelAt (119, y), Colors::recordRed);
            EXPECT_EQ (image.getPixelAt (120, y), Colors::recordRed);
            EXPECT_EQ (image.getPixelAt (121, y), Colors::canvas);
        }
        EXPECT_EQ (image.getPixelAt (90, 3), Colors::canvas);
        EXPECT_EQ (image.getPixelAt (90, 9), Colors::ink); // the centre line runs over the band

        // The bookmark points down at the lane from above it.
        EXPECT_TRUE (near (image.getPixelAt (199, 0), Colors::ink));
        EXPECT_TRUE (near (image.getPixelAt (200, 0), Colors::ink));
        EXPECT_EQ (image.getPixelAt (203, 0), Colors::canvas);
        EXPECT_EQ (image.getPixelAt (200, 5), Colors::canvas);

        // The playhead at 0 stays inside the bar.
        EXPECT_EQ (image.getPixelAt (0, 5), Colors::ink);
        EXPECT_EQ (image.getPixelAt (1, 5), Colors::ink);
    }
    {
        SCOPED_TRACE ("punch-in alone: one red bar and a 2-pixel pale band");
        // With no punch-out, the pale fill after the red bar stops before column 62.
        const auto image = draw (0.0, 60.0, -1.0, -1.0);
        EXPECT_EQ (image.getPixelAt (59, 5), Colors::recordRed);
        EXPECT_EQ (image.getPixelAt (60, 5), Colors::recordRed);
        EXPECT_TRUE (near (image.getPixelAt (61, 5), pale));
        EXPECT_EQ (image.getPixelAt (62, 5), Colors::canvas);
    }
}
